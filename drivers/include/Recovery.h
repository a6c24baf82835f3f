// Recovery: product reset requests, the product-reset work item, the restart request, and the
// peer driver's product-reset interface as the transport sees it.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define RESET_DELAY_BEFORE_PEER_MS 200
#define HARDWARE_ERROR_FORCES_RESET 0x13
#define OS_BUILD_PLATFORM_RESET_BY_OS 17763

NTSTATUS QueueProductReset(tFILTER_EXTENSION* Context, PBOOLEAN PeerPathOut);
EVT_WDF_WORKITEM ProductResetWorkItemCallback;
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FlushProductReset(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RequestDeviceRestart(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegUpdatePldrSupported(_In_ WDFDEVICE Device, _In_ ULONG Value);

// Peer driver's product-reset capability interface.
BOOLEAN ProductResetIsInterfaceActive(VOID);
ULONG ProductResetNotifyPeer(VOID);

// Controller power and reset commands: the recovery reset.
NTSTATUS SendVendorResetAsync(tFILTER_EXTENSION* Context);

// Vendor-event dispatch for events the driver reads itself.
VOID HandleVendorEvent(tFILTER_EXTENSION* Context, PUCHAR Event, USHORT Length);
