// Driver object, driver context and teardown.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Filter.h"
#include "ProductReset.h"
#include "PowerSensor.h"

static VOID FilterFillDriverVersionRecord(PDRIVER_VERSION_RECORD Record)
{
    RtlZeroMemory(Record, sizeof(*Record));
    Record->Field0 = AVQ_DRIVER_VERSION_MAJOR;
    Record->Field1 = AVQ_DRIVER_VERSION_MINOR;
    Record->Field5 = AVQ_DRIVER_VERSION_BUILD;
    Record->Field6 = AVQ_DRIVER_VERSION_REVISION;
}

// DriverEntry: PASSIVE_LEVEL, once at load.
// Once WdfDriverCreate has succeeded, a failure is only returned: the framework deletes the
// driver object, and its cleanup callback undoes the registrations.
_Use_decl_annotations_ extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                       PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    NTSTATUS status;
    WDF_DRIVER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFDRIVER driver = NULL;
    PAVQUSB_DRIVER_EXTENSION driverContext;

    WPP_INIT_TRACING(DriverObject, RegistryPath);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "avqdrv %s loading",
                AVQ_DRIVER_VERSION_TEXT);
    // The sensor module starts from zero with every load of the image.
    PowerSensorModuleReset();

    status = EventRegisterBtFdEvents();
    if (!NT_SUCCESS(status)) {
        // The driver runs without its event provider.
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DRIVER, "BtFdEvents registration failed %#x",
                    (unsigned)status);
    }

    WDF_DRIVER_CONFIG_INIT(&config, FilterEvtDeviceAdd);
    config.EvtDriverUnload = FilterEvtDriverUnload;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, AVQUSB_DRIVER_EXTENSION);
    attributes.EvtCleanupCallback = FilterEvtDriverContextCleanup;

    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed %#x",
                    (unsigned)status);
        // No driver object, so no cleanup callback: undo here.
        EventUnregisterBtFdEvents();
        WPP_CLEANUP(DriverObject);
        return status;
    }

    driverContext = GetDriverExtension(driver);
    if (driverContext == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "no driver context");
        return STATUS_INVALID_PARAMETER;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = driver;
    status = WdfWaitLockCreate(&attributes, &driverContext->WaitLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfWaitLockCreate failed %#x",
                    (unsigned)status);
        return status;
    }
    FilterFillDriverVersionRecord(&driverContext->CurrentDriverVersion);
    ProductResetDriverInit();

    // A failed registration leaves the control channel off; the load goes on.
    (VOID) BtFdEtwRegister(driver);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver loaded");
    return STATUS_SUCCESS;
}

// EvtDriverUnload: PASSIVE_LEVEL, after every device is gone.
_Use_decl_annotations_ VOID FilterEvtDriverUnload(WDFDRIVER Driver)
{
    PAGED_CODE();
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(Driver);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver unload");
    if (driverContext != NULL && driverContext->EtwRegHandle != 0) {
        (VOID) BtFdEtwUnregister(Driver);
    }
}

// Cleanup of the framework driver object: PASSIVE_LEVEL. Runs once, after a normal unload or
// after DriverEntry failed past WdfDriverCreate; each step is safe whatever was registered.
_Use_decl_annotations_ VOID FilterEvtDriverContextCleanup(WDFOBJECT DriverObject)
{
    WDFDRIVER driver = (WDFDRIVER)DriverObject;
    PAVQUSB_DRIVER_EXTENSION driverContext = GetDriverExtension(driver);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "driver object cleanup");

    // The unload callback does not run when the load failed: drop the control provider here.
    if (driverContext != NULL && driverContext->EtwRegHandle != 0) {
        (VOID) BtFdEtwUnregister(driver);
    }
    EventUnregisterBtFdEvents();
    WPP_CLEANUP(WdfDriverWdmGetDriverObject(driver));
}
