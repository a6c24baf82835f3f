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
VOID ForwardHostVendorCommand(WDFQUEUE Queue, WDFREQUEST Request, ULONG IoControlCode);

// Sends the request to the device's default I/O target, with FilterUrbCompletion when
// WithCompletion is TRUE, else send-and-forget. A refused send completes the request with its
// status. IRQL: <= DISPATCH_LEVEL.
VOID ForwardRequestToUsbTarget(WDFREQUEST Request, WDFDEVICE Device, BOOLEAN WithCompletion);

// Classifies a URB request; called with UrbInspectLock held. Returns TRUE when the request is to
// be sent with the completion routine. PlatformReset is set only when the host's platform-reset
// request is intercepted.
BOOLEAN ClassifyUrbRequest(WDFREQUEST Request, tFILTER_EXTENSION* Ctx, PBOOLEAN SendNow,
                           PBOOLEAN Hold, PBOOLEAN Intercepted, PBOOLEAN IsHciCommand,
                           PBOOLEAN PlatformReset);

// One work item per request placed in PassiveResendQueue.
VOID QueuePassiveResendWorkItem(WDFREQUEST Request, tFILTER_EXTENSION* Ctx);
EVT_WDF_WORKITEM PassiveResendWorkItemCallback;

// Hands the held requests to the USB target, in order, without completion routine.
// IRQL: <= DISPATCH_LEVEL.
NTSTATUS ReleaseHeldRequests(WDFDEVICE Device);

// Records the interrupt-IN, bulk-IN and bulk-OUT pipe handles of a completed select-configuration.
VOID LearnPipeHandles(PURB Urb, tFILTER_EXTENSION* Ctx);

BOOLEAN IsEndpointIn(UCHAR EndpointAddress);
