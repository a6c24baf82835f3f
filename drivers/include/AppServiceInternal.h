// What the app-service child devices keep on their parent, the filter device.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// A typed context of its own on the filter device (the device context's layout is fixed),
// allocated with the first app-service child.
typedef struct _APPSVC_PARENT_DATA {
    // One app-service request at a time across the five children's queues: they share the FID
    // list, the CFA wait block and the monitor handle.
    WDFWAITLOCK RequestLock;
    // Set by the Command Complete matcher when it captured a monitor handle; the monitor request
    // clears it before it sends.
    volatile LONG MonitorHandleCaptured;
} APPSVC_PARENT_DATA, *PAPPSVC_PARENT_DATA;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(APPSVC_PARENT_DATA, GetAppServiceParentData)

EXTERN_C_START

// The parent's app-service data, or NULL before its first child.
PAPPSVC_PARENT_DATA AppServiceParentData(WDFDEVICE Parent);
// The matcher captured a monitor handle in Context->CfaMonitorHandle. Any IRQL up to DISPATCH.
VOID AppServiceNoteMonitorHandle(tFILTER_EXTENSION* Context);

EXTERN_C_END
