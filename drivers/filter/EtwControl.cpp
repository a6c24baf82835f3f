// BtFdEtw control provider: registration and the enable callback.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Filter.h"

// {6C1B3D52-4E2A-4C1F-9A57-2B8E0F6D4A11}
const GUID BtFdEtwProviderGuid = {
    0x6c1b3d52, 0x4e2a, 0x4c1f, {0x9a, 0x57, 0x2b, 0x8e, 0x0f, 0x6d, 0x4a, 0x11}};

#define BTFD_ETW_LEVEL_FIRST 0xA1
#define BTFD_ETW_LEVEL_LAST 0xA4

static VOID BtFdEtwWrite(PAVQUSB_DRIVER_EXTENSION DriverContext, PCWSTR Text)
{
    if (DriverContext->EtwRegHandle != 0) {
        (VOID) EtwWriteString(DriverContext->EtwRegHandle, 0, 0, NULL, Text);
    }
}

// PASSIVE_LEVEL, from DriverEntry. FALSE only without a driver context.
BOOLEAN BtFdEtwRegister(WDFDRIVER Driver)
{
    NTSTATUS status;
    REGHANDLE handle = 0;
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(Driver);

    if (driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "no driver context");
        return FALSE;
    }

    // Preset before registering: the enable callback may run inside EtwRegister and store a
    // level, which must survive.
    driverContext->EtwPreset = AVQ_ETW_NONE;
    driverContext->EtwLevel = AVQ_ETW_NONE;
    driverContext->EtwRegHandle = 0;

    status = EtwRegister(&BtFdEtwProviderGuid, BtFdEtwEnableCb, Driver, &handle);
    if (!NT_SUCCESS(status)) {
        driverContext->EtwRegHandle = 0;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "ETW Registration Unsuccessful %#x",
                    (unsigned)status);
        return TRUE;
    }
    driverContext->EtwRegHandle = handle;
    BtFdEtwWrite(driverContext, L"ETW Registration successful");
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_ETW, "ETW Registration successful");
    return TRUE;
}

// PASSIVE_LEVEL, from the unload path. FALSE only without a driver context.
BOOLEAN BtFdEtwUnregister(WDFDRIVER Driver)
{
    NTSTATUS status;
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(Driver);

    if (driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "no driver context");
        return FALSE;
    }
    if (driverContext->EtwRegHandle == 0) {
        return TRUE;
    }
    BtFdEtwWrite(driverContext, L"ETW UnRegistration triggered");
    status = EtwUnregister(driverContext->EtwRegHandle);
    if (NT_SUCCESS(status)) {
        driverContext->EtwRegHandle = 0;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_ETW, "EtwUnregister failed %#x", (unsigned)status);
    }
    return TRUE;
}

// ETW enable callback of the control provider; the context is the framework driver object.
// PASSIVE_LEVEL, on the thread that changes the session.
VOID NTAPI BtFdEtwEnableCb(LPCGUID SourceId, ULONG ControlCode, UCHAR Level,
                           ULONGLONG MatchAnyKeyword, ULONGLONG MatchAllKeyword,
                           PEVENT_FILTER_DESCRIPTOR FilterData, PVOID CallbackContext)
{
    PAVQUSB_DRIVER_EXTENSION driverContext;

    if (CallbackContext == NULL) {
        return;
    }
    driverContext = GetDriverExtension((WDFDRIVER)CallbackContext);
    if (driverContext == NULL) {
        return;
    }
    if (driverContext->FilterDevice == NULL) {
        // Before the first device (and always in test mode) a level is only remembered.
        if (Level >= BTFD_ETW_LEVEL_FIRST && Level <= BTFD_ETW_LEVEL_LAST) {
            driverContext->EtwLevel = Level;
        }
        return;
    }
    // not yet built: the preset and disable commands to the controller.
}
