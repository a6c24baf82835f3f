// Event injection into the stack's reads, the host's platform reset and the debug poke.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "FilterExtension.h"

// Satisfies an interrupt-IN read about to be sent from the oldest pending event. Caller holds
// UrbInspectLock.
VOID InjectPendingEvent(tFILTER_EXTENSION* Ctx, PURB Urb, PBOOLEAN Intercepted);

// Platform-level device reset through the platform's device-reset interface. IRQL: PASSIVE_LEVEL
// (the reset handler's contract); refused above it.
NTSTATUS RequestPlatformReset(tFILTER_EXTENSION* Ctx);

// Carries out the host's intercepted platform-reset request and completes it: at once at
// PASSIVE_LEVEL, else from a work item. A failed reset marks the device failed without restart
// and fails the request with STATUS_UNSUCCESSFUL. IRQL: <= DISPATCH_LEVEL.
VOID CompleteHostPlatformReset(WDFREQUEST Request, tFILTER_EXTENSION* Ctx);
EVT_WDF_WORKITEM PlatformResetWorkItemCallback;

// FALSE for a request without URB or a command of exactly one zero byte.
BOOLEAN DbgCheckHostCommand(WDFREQUEST Request, tFILTER_EXTENSION* Ctx);

// Context of the platform-reset work item: the host's request it completes.
typedef struct _PLATFORM_RESET_WORK_CONTEXT {
    WDFREQUEST Request;
} PLATFORM_RESET_WORK_CONTEXT, *PPLATFORM_RESET_WORK_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PLATFORM_RESET_WORK_CONTEXT, GetPlatformResetWorkContext)
