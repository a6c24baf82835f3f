// The URB router between the transport driver above and the USB device below: classification,
// passive re-send, the hold queue and its release, and the pipe handles learned from the stack's
// own configuration request.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <usbioctl.h>

#include "FilterExtension.h"

#define HCI_OPCODE_HCI_RESET 0x0C03

// Routes a request delivered by the vendor-command queue. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ForwardHostVendorCommand(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                             _In_ ULONG IoControlCode);

// Sends the request to the device's default I/O target, with FilterUrbCompletion when
// WithCompletion is TRUE, else send-and-forget. A refused send completes the request with its
// status. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ForwardRequestToUsbTarget(_In_ WDFREQUEST Request, _In_ WDFDEVICE Device,
                              _In_ BOOLEAN WithCompletion);

// Classifies a URB request; called with UrbInspectLock held. Returns TRUE when the request is to
// be sent with the completion routine. PlatformReset is set only when the host's platform-reset
// request is intercepted.
_IRQL_requires_(DISPATCH_LEVEL) _Requires_lock_held_(Ctx->UrbInspectLock) BOOLEAN
    ClassifyUrbRequest(_In_ WDFREQUEST Request, _Inout_ tFILTER_EXTENSION* Ctx,
                       _Out_ PBOOLEAN SendNow, _Out_ PBOOLEAN Hold, _Out_ PBOOLEAN Intercepted,
                       _Out_ PBOOLEAN IsHciCommand, _Out_ PBOOLEAN PlatformReset);

// One work item per request placed in PassiveResendQueue.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    QueuePassiveResendWorkItem(_In_ WDFREQUEST Request, _In_ tFILTER_EXTENSION* Ctx);
EVT_WDF_WORKITEM PassiveResendWorkItemCallback;

// Hands the held requests to the USB target, in order, without completion routine.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS ReleaseHeldRequests(_In_opt_ WDFDEVICE Device);

// Records the interrupt-IN, bulk-IN and bulk-OUT pipe handles of a completed select-configuration.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    LearnPipeHandles(_In_ PURB Urb, _Inout_ tFILTER_EXTENSION* Ctx);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsEndpointIn(_In_ UCHAR EndpointAddress);
