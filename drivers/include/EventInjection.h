// Event injection into the stack's reads, the host's platform reset and the debug poke.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>

#include "FilterExtension.h"

// Satisfies an interrupt-IN read about to be sent from the oldest pending event. Caller holds
// UrbInspectLock.
_IRQL_requires_(DISPATCH_LEVEL) VOID
    InjectPendingEvent(_Inout_ tFILTER_EXTENSION* Ctx, _Inout_ PURB Urb,
                       _Out_ PBOOLEAN Intercepted);

// Platform-level device reset through the platform's device-reset interface. IRQL: PASSIVE_LEVEL
// (the reset handler's contract); refused above it.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RequestPlatformReset(_Inout_ tFILTER_EXTENSION* Ctx);

// Carries out the host's intercepted platform-reset request and completes it: at once at
// PASSIVE_LEVEL, else from a work item. A failed reset marks the device failed without restart
// and fails the request with STATUS_UNSUCCESSFUL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    CompleteHostPlatformReset(_In_ WDFREQUEST Request, _Inout_ tFILTER_EXTENSION* Ctx);
EVT_WDF_WORKITEM PlatformResetWorkItemCallback;

// FALSE for a request without URB or a command of exactly one zero byte.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    DbgCheckHostCommand(_In_ WDFREQUEST Request, _Inout_ tFILTER_EXTENSION* Ctx);

// Context of the platform-reset work item: the host's request it completes.
typedef struct _PLATFORM_RESET_WORK_CONTEXT {
    WDFREQUEST Request;
} PLATFORM_RESET_WORK_CONTEXT, *PPLATFORM_RESET_WORK_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PLATFORM_RESET_WORK_CONTEXT, GetPlatformResetWorkContext)
