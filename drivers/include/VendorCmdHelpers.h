// Command timer, event predicates and URB helpers shared by the transport and the URB filter.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "FilterExtension.h"

#define HCI_EVENT_COMMAND_COMPLETE 0x0E
#define HCI_EVENT_COMMAND_STATUS 0x0F
#define HCI_EVENT_HARDWARE_ERROR 0x10
#define HCI_EVENT_VENDOR 0xFF

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS CreateSyncCmdTimer(_In_ WDFDEVICE Device);
EVT_WDF_TIMER SyncCmdTimerCallback;

BOOLEAN IsCmdResponseForOpcode(const UCHAR* Event, ULONG64 Length, USHORT Opcode, PUCHAR EventCode);
BOOLEAN IsVendorEvent(WDFDEVICE Device, const UCHAR* Event);
BOOLEAN CaptureHardwareErrorEvent(WDFDEVICE Device, const UCHAR* Event);

PURB GetUrbFromRequest(WDFREQUEST Request);
VOID GetUrbTransferBuffer(PURB Urb, PUCHAR* Buffer, PUSHORT Length);
BOOLEAN IsTransferDirectionIn(ULONG TransferFlags);
BOOLEAN IsHostVendorCmdFC00(WDFREQUEST Request);
BOOLEAN IsHostVendorCmdFE3A(PURB Urb);
