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

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UsbSubmitUrbSync(_In_ WDFIOTARGET IoTarget, _In_ WDF_USB_PIPE_TYPE PipeType, _In_ UCHAR BulkIn,
                     _Inout_updates_bytes_opt_(*Length) PUCHAR Buffer, _Inout_ PULONG64 Length,
                     _In_ ULONG TimeoutMs, _Out_ PULONG UsbdStatus);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UsbTransferWithRecovery(_In_ WDFIOTARGET IoTarget,
                            _Inout_updates_bytes_opt_(*Length) PUCHAR Buffer,
                            _Inout_ PULONG64 Length, _In_ UCHAR FirstAttempt,
                            _In_opt_ WDFUSBPIPE Pipe, _In_ UCHAR BulkIn);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UsbRecoverTransfer(_In_ WDFDEVICE Device, _In_opt_ WDFUSBPIPE Pipe, _In_ UCHAR FirstStep);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UsbResetPipe(_In_ WDFIOTARGET IoTarget, _In_ WDFUSBPIPE Pipe);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UsbResetPort(_In_ WDFIOTARGET IoTarget);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UsbCyclePort(_In_ WDFIOTARGET IoTarget);

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    HciSendCommandWithRetry(_In_ WDFIOTARGET IoTarget, _In_ PHCI_PACKET_BUFFER Command,
                            _In_ ULONG64 Length, _In_ BOOLEAN ArmTimer);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    HciSendCommandOnce(_In_ WDFIOTARGET IoTarget, _In_ PHCI_PACKET_BUFFER Command,
                       _In_ ULONG64 Length, _In_ ULONG TimeoutMs, _In_ BOOLEAN ArmTimer);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    HciSendCommandWaitEvent(_In_ WDFDEVICE Device, _In_ PHCI_PACKET_BUFFER Command,
                            _In_ ULONG64 CommandLength, _Out_ PHCI_PACKET_BUFFER Event,
                            _Inout_ PULONG64 EventLength, _In_ UCHAR EventCode);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    HciReadEventWithRetry(_In_ WDFIOTARGET IoTarget, _Out_ PHCI_PACKET_BUFFER Buffer,
                          _Inout_ PULONG64 Length, _In_ WDFUSBPIPE Pipe);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    HciSendCommandAsync(_In_ WDFIOTARGET IoTarget, _In_reads_bytes_(Length) const UCHAR* Command,
                        _In_ ULONG64 Length);
EVT_WDF_REQUEST_COMPLETION_ROUTINE HciSendCommandAsyncCompletion;
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UsbBulkOutWriteWithRetry(_In_ WDFIOTARGET IoTarget, _In_reads_bytes_(Length) PUCHAR Buffer,
                             _In_ ULONG64 Length, _In_ WDFUSBPIPE Pipe);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    AclOutWrite(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request,
                _In_reads_bytes_(Length) PUCHAR Packet, _In_ ULONG Length);
EVT_WDF_REQUEST_COMPLETION_ROUTINE AclOutChunkCompletion;
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    HciSendCommandUrbAsync(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request,
                           _In_reads_bytes_(Length) PUCHAR Command, _In_ ULONG Length);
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

// A judge for a command whose only reply is its Command Complete: JudgeContext points to the
// USHORT opcode; a non-zero status fails, every other event is dropped.
HCI_REPLY_JUDGE HciJudgeCommandComplete;

// HciPollForReply flag: a read time-out while StopRetries is set ends the exchange with
// 0xC006000E (the controller is locked down, not slow).
#define HCI_POLL_TIMEOUT_IS_LOCKDOWN 0x00000001u

// PASSIVE_LEVEL. After a command sent with the command timer armed, reads events from
// interrupt-IN until Judge ends the exchange, a read fails or the timer fires; stops the timer
// unless it fired. Every read gets Event (zeroed first) and *EventLength bytes; on return
// *EventLength is the length of the event that ended the exchange, 0 when none did.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    HciPollForReply(_In_ WDFDEVICE Device, _Inout_ tFILTER_EXTENSION* Context,
                    _In_ WDFIOTARGET Target, _In_ HCI_REPLY_JUDGE* Judge,
                    _In_opt_ PVOID JudgeContext, _In_ ULONG Flags, _Out_ PHCI_PACKET_BUFFER Event,
                    _Inout_ PULONG64 EventLength);

// Little-endian 32-bit word of a controller record or event.
static inline ULONG HciReadLe32(const UCHAR* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// Starts the command timer (4000 ms) after clearing CmdTimerExpired; stops it when not fired.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID HciArmCmdTimer(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID HciStopCmdTimer(_Inout_ tFILTER_EXTENSION* Context);
