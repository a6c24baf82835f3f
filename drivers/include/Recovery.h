// Recovery: product reset requests, the product-reset work item, the restart request, and the
// peer driver's product-reset interface as the transport sees it.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define RESET_DELAY_BEFORE_PEER_MS 200
#define HARDWARE_ERROR_FORCES_RESET 0x13
#define OS_BUILD_PLATFORM_RESET_BY_OS 17763

_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    QueueProductReset(_Inout_ tFILTER_EXTENSION* Context, _Out_opt_ PBOOLEAN PeerPathOut);
EVT_WDF_WORKITEM ProductResetWorkItemCallback;
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FlushProductReset(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RequestDeviceRestart(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegUpdatePldrSupported(_In_ WDFDEVICE Device, _In_ ULONG Value);

// Peer driver's product-reset capability interface.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN ProductResetIsInterfaceActive(VOID);
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG ProductResetNotifyPeer(VOID);

// Controller power and reset commands: the recovery reset.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    SendVendorResetAsync(_Inout_ tFILTER_EXTENSION* Context);

// Vendor-event dispatch for events the driver reads itself.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HandleVendorEvent(_Inout_ tFILTER_EXTENSION* Context, _In_reads_bytes_(Length) PUCHAR Event,
                      _In_ USHORT Length);
