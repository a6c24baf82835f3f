// The driver's own USB transfers (with the recovery ladder) and HCI command and event I/O.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdfusb.h>

#include "FilterExtension.h"
#include "HciTypes.h"

// Attempt time-outs.
#define USB_TRANSFER_TIMEOUT_MS 4000
#define USB_TRANSFER_TIMEOUT_LOW_POWER_MS 200
#define USB_TRANSFER_TIMEOUT_AFTER_RESET_MS 1700
#define USB_TRANSFER_MAX_ATTEMPTS 3

#define HCI_OPCODE_RESET 0x0C03
#define HCI_CMD_TIMER_MS 4000
#define HCI_ASYNC_SEND_TIMEOUT_MS 4000
#define HCI_ASYNC_POOL_TAG 'nysa' // "asyn"
#define ACL_OUT_CHUNK_BYTES 512
#define ACL_OUT_MAX_BYTES 2048

// RecoveryReason values.
#define RECOVERY_REASON_HARDWARE_ERROR 1
#define RECOVERY_REASON_TRANSFER_FAILURE 2
#define RECOVERY_REASON_DEVICE_GONE 3

// Ladder steps (FirstStep of UsbRecoverTransfer).
#define USB_RECOVER_PIPE_RESET 0
#define USB_RECOVER_PORT_RESET 1
#define USB_RECOVER_PORT_CYCLE 2

// Set to TRUE to dump every packet of the driver's own traffic to the default recorder.
extern BOOLEAN UsbTransportVerboseTracing;

NTSTATUS UsbSubmitUrbSync(WDFIOTARGET IoTarget, WDF_USB_PIPE_TYPE PipeType, UCHAR BulkIn,
                          PUCHAR Buffer, PULONG64 Length, ULONG TimeoutMs, PULONG UsbdStatus);
NTSTATUS UsbTransferWithRecovery(WDFIOTARGET IoTarget, PUCHAR Buffer, PULONG64 Length,
                                 UCHAR FirstAttempt, WDFUSBPIPE Pipe, UCHAR BulkIn);
NTSTATUS UsbRecoverTransfer(WDFDEVICE Device, WDFUSBPIPE Pipe, UCHAR FirstStep);
NTSTATUS UsbResetPipe(WDFIOTARGET IoTarget, WDFUSBPIPE Pipe);
NTSTATUS UsbResetPort(WDFIOTARGET IoTarget);
NTSTATUS UsbCyclePort(WDFIOTARGET IoTarget);

NTSTATUS HciSendCommandWithRetry(WDFIOTARGET IoTarget, PHCI_PACKET_BUFFER Command, ULONG64 Length,
                                 BOOLEAN ArmTimer);
NTSTATUS HciSendCommandOnce(WDFIOTARGET IoTarget, PHCI_PACKET_BUFFER Command, ULONG64 Length,
                            ULONG TimeoutMs, BOOLEAN ArmTimer);
NTSTATUS HciSendCommandWaitEvent(WDFDEVICE Device, PHCI_PACKET_BUFFER Command,
                                 ULONG64 CommandLength, PHCI_PACKET_BUFFER Event,
                                 PULONG64 EventLength, UCHAR EventCode);
NTSTATUS HciReadEventWithRetry(WDFIOTARGET IoTarget, PHCI_PACKET_BUFFER Buffer, PULONG64 Length,
                               WDFUSBPIPE Pipe);
NTSTATUS HciSendCommandAsync(WDFIOTARGET IoTarget, const UCHAR* Command, ULONG64 Length);
EVT_WDF_REQUEST_COMPLETION_ROUTINE HciSendCommandAsyncCompletion;
NTSTATUS UsbBulkOutWriteWithRetry(WDFIOTARGET IoTarget, PUCHAR Buffer, ULONG64 Length,
                                  WDFUSBPIPE Pipe);
VOID AclOutWrite(WDFDEVICE Device, WDFREQUEST Request, PUCHAR Packet, ULONG Length);
EVT_WDF_REQUEST_COMPLETION_ROUTINE AclOutChunkCompletion;
NTSTATUS HciSendCommandUrbAsync(WDFDEVICE Device, WDFREQUEST Request, PUCHAR Command, ULONG Length);
EVT_WDF_REQUEST_COMPLETION_ROUTINE HciCmdUrbCompletion;

// What a polled exchange does with an event it read.
typedef enum _HCI_REPLY_ACTION {
    HciReplyDrop,  // not the reply: read on
    HciReplyQueue, // not the reply but the stack's: keep it, read on
    HciReplyDone,  // the exchange ends with *Result
} HCI_REPLY_ACTION;

// Judges one event of a polled exchange. ReadStatus is the read's own (successful) status;
// JudgeContext is the poller's caller's.
typedef HCI_REPLY_ACTION HCI_REPLY_JUDGE(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                         const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                         PVOID JudgeContext, NTSTATUS* Result);

// HciPollForReply flag: a read time-out while StopRetries is set ends the exchange with
// 0xC006000E (the controller is locked down, not slow).
#define HCI_POLL_TIMEOUT_IS_LOCKDOWN 0x00000001u

// PASSIVE_LEVEL. After a command sent with the command timer armed, reads events from
// interrupt-IN until Judge ends the exchange, a read fails or the timer fires; stops the timer
// unless it fired. Every read gets Event (zeroed first) and *EventLength bytes; on return
// *EventLength is the length of the event that ended the exchange, 0 when none did.
NTSTATUS HciPollForReply(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                         HCI_REPLY_JUDGE* Judge, PVOID JudgeContext, ULONG Flags,
                         PHCI_PACKET_BUFFER Event, PULONG64 EventLength);

// Little-endian 32-bit word of a controller record or event.
static inline ULONG HciReadLe32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// Starts the command timer (4000 ms) after clearing CmdTimerExpired; stops it when not fired.
VOID HciArmCmdTimer(tFILTER_EXTENSION* Context);
VOID HciStopCmdTimer(tFILTER_EXTENSION* Context);
