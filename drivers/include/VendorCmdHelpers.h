// Command timer, event predicates and URB helpers shared by the transport and the URB filter.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "FilterExtension.h"

// Declares the sync command timer, the tests that recognise an HCI event or a host vendor command,
// and the access to a request's URB and buffer. The codes below are the first byte of an HCI
// event.
#define HCI_EVENT_COMMAND_COMPLETE 0x0E
#define HCI_EVENT_COMMAND_STATUS 0x0F
#define HCI_EVENT_HARDWARE_ERROR 0x10
#define HCI_EVENT_VENDOR 0xFF

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS CreateSyncCmdTimer(_In_ WDFDEVICE Device);
EVT_WDF_TIMER SyncCmdTimerCallback;

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsCmdResponseForOpcode(_In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length,
                           _In_ USHORT Opcode, _Out_ PUCHAR EventCode);
// Takes no length, unlike IsCmdResponseForOpcode, so the caller must know that the event's bytes
// are present.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsVendorEvent(_In_ WDFDEVICE Device, _In_ const UCHAR* Event);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    CaptureHardwareErrorEvent(_In_ WDFDEVICE Device, _In_ const UCHAR* Event);

_IRQL_requires_max_(DISPATCH_LEVEL) PURB GetUrbFromRequest(_In_ WDFREQUEST Request);
// Length is a USHORT while a URB counts its transfer in a ULONG, so it cannot express more than
// 65535 bytes.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    GetUrbTransferBuffer(_In_ PURB Urb, _Out_ PUCHAR* Buffer, _Out_ PUSHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsTransferDirectionIn(_In_ ULONG TransferFlags);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHostVendorCmdFC00(_In_ WDFREQUEST Request);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHostVendorCmdFE3A(_In_ PURB Urb);
