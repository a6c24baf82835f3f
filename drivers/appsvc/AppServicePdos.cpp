// The app-service table and its raw child devices: creation at the first D0 entry, the
// properties set when PnP starts a child, and the forwarding of each child's I/O controls.
#include <ntddk.h>
#include <wdf.h>
#include <devpkey.h>
#include <ntstrsafe.h>

#include "AppService.h"
#include "AppServiceInternal.h"
#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AvqTrace.h"
#include "DriverContext.h"
#include "DriverUtils.h"
#include "Filter.h"

// {BBA6578A-B07B-4027-A7FE-3FF7918EDA1F}
#define APPSVC_GUID_BTSC {0xbba6578a, 0xb07b, 0x4027, {0xa7, 0xfe, 0x3f, 0xf7, 0x91, 0x8e, 0xda, 0x1f}}
// The initialiser is a macro because it is used twice, here and in the table. RpdoCreate registers
// the interface with the table's copy and the start callback looks it up with this constant, so
// the two must be equal.
const GUID GUID_AVQ_APPSVC_BTSC = APPSVC_GUID_BTSC;
// {ABA9A1DC-0772-4D54-A759-8E15AE950983}
#define APPSVC_GUID_KOLVAR {0xaba9a1dc, 0x0772, 0x4d54, {0xa7, 0x59, 0x8e, 0x15, 0xae, 0x95, 0x09, 0x83}}
const GUID GUID_AVQ_APPSVC_KOLVAR = APPSVC_GUID_KOLVAR;
// {1773D839-BC0F-43DE-9A0D-A0A8F1F66DC5}
#define APPSVC_GUID_VAMDO {0x1773d839, 0xbc0f, 0x43de, {0x9a, 0x0d, 0xa0, 0xa8, 0xf1, 0xf6, 0x6d, 0xc5}}
const GUID GUID_AVQ_APPSVC_VAMDO = APPSVC_GUID_VAMDO;
// {B67848D1-6433-4AF4-B75C-B9F0BC045DF5}
#define APPSVC_GUID_RENDIX {0xb67848d1, 0x6433, 0x4af4, {0xb7, 0x5c, 0xb9, 0xf0, 0xbc, 0x04, 0x5d, 0xf5}}
const GUID GUID_AVQ_APPSVC_RENDIX = APPSVC_GUID_RENDIX;
// {78ABCD58-5A9E-4F9F-A912-132C1D6E069B}
#define APPSVC_GUID_OEM_TOOLS {0x78abcd58, 0x5a9e, 0x4f9f, {0xa9, 0x12, 0x13, 0x2c, 0x1d, 0x6e, 0x06, 0x9b}}
const GUID GUID_AVQ_APPSVC_OEM_TOOLS = APPSVC_GUID_OEM_TOOLS;

// Filled by position. Each row's GUID also appears as text at the start of its device ID, and its
// callback passes the matching constant, so all three change together. The NULL is the child's
// handle, set by RpdoCreate and cleared by RpdoDeleteAll. The row number is also the index into
// AppServiceOwner.
APP_SERVICE_DESCRIPTOR AppServiceTable[APP_SERVICE_COUNT] = {
    {"BTSC", CFA_SERVICE_BTSC, APPSVC_GUID_BTSC, NULL,
     L"{BBA6578A-B07B-4027-A7FE-3FF7918EDA1F}\\ArvexBluetoothAppService",
     L"Arvex Bluetooth QRM App Service", AppServiceEvtDeviceSelfManagedIoInit},
    {"Kolvar", CFA_SERVICE_KOLVAR, APPSVC_GUID_KOLVAR, NULL,
     L"{ABA9A1DC-0772-4D54-A759-8E15AE950983}\\ArvexBluetoothKolvarAppService",
     L"Arvex Bluetooth Kolvar App Service", KolvarAppServiceEvtDeviceSelfManagedIoInit},
    {"Vamdo", CFA_SERVICE_VAMDO, APPSVC_GUID_VAMDO, NULL,
     L"{1773D839-BC0F-43DE-9A0D-A0A8F1F66DC5}\\ArvexBluetoothVamdoAppService",
     L"Arvex Bluetooth Vamdo App Service", VamdoAppServiceEvtDeviceSelfManagedIoInit},
    {"Rendix", CFA_SERVICE_RENDIX, APPSVC_GUID_RENDIX, NULL,
     L"{B67848D1-6433-4AF4-B75C-B9F0BC045DF5}\\ArvexBluetoothRendixAppService",
     L"Arvex Bluetooth Rendix App Service", RendixAppServiceEvtDeviceSelfManagedIoInit},
    {"OEM tools", CFA_SERVICE_OEM_TOOLS, APPSVC_GUID_OEM_TOOLS, NULL,
     L"{78ABCD58-5A9E-4F9F-A912-132C1D6E069B}\\ArvexBluetoothOemToolsAppService",
     L"Arvex OEM Tools Service Device", OemToolsAppServiceEvtDeviceSelfManagedIoInit},
};

// The filter device that created each entry's child: the table is one per driver, and a
// device's clean-up forgets only its own children.
static WDFDEVICE AppServiceOwner[APP_SERVICE_COUNT];

// Accepts a NULL handle, which the framework's context accessors do not, so callers can chain
// lookups and test once at the end.
PCFA_RPDO_DEVICE_DATA GetCfaRpdoDeviceData(WDFDEVICE Device)
{
    return (Device != NULL) ? GetCfaRpdoDeviceDataUnchecked(Device) : NULL;
}

// NULL for a NULL parent. AppServiceCreateParentData also tests for NULL to learn that a parent
// has no data yet.
PAPPSVC_PARENT_DATA AppServiceParentData(WDFDEVICE Parent)
{
    return (Parent != NULL) ? GetAppServiceParentData(Parent) : NULL;
}

// The parent's request lock, created with the first child (PnP serialises the D0 entries).
static NTSTATUS AppServiceCreateParentData(WDFDEVICE Parent)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    PAPPSVC_PARENT_DATA data = AppServiceParentData(Parent);
    NTSTATUS status;

    // From the second child on there is nothing left to do; all children of a filter device share
    // one lock.
    if (data != NULL && data->RequestLock != NULL) {
        return STATUS_SUCCESS;
    }
    // Context and lock are separate steps. If an earlier attempt allocated the context but failed
    // on the lock, this block is skipped and only the lock is created.
    if (data == NULL) {
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, APPSVC_PARENT_DATA);
        status = WdfObjectAllocateContext(Parent, &attributes, (PVOID*)&data);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A NULL RequestLock marks the lock as not yet created; both the test above and the
        // I/O-control handler depend on it.
        RtlZeroMemory(data, sizeof(*data));
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parented to the filter device, so the framework deletes the lock with it and no clean-up
    // code is needed.
    attributes.ParentObject = Parent;
    return WdfWaitLockCreate(&attributes, &data->RequestLock);
}

// Builds one child in the order the framework demands: identity, security and callbacks go into
// the init structure, then the device is created, then its queue and interface, and only at the
// end is it reported to PnP. Each failure after the allocation leaves through Fail, so no
// half-built child remains.
NTSTATUS RpdoCreate(WDFDEVICE Parent, PAPP_SERVICE_DESCRIPTOR Table, UCHAR Index,
                    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL Handler)
{
    DECLARE_CONST_UNICODE_STRING(description, L"Arvex Bluetooth Application Service");
    DECLARE_CONST_UNICODE_STRING(sddl, L"D:P(A;;GA;;;AU)");
    PAPP_SERVICE_DESCRIPTOR entry;
    UNICODE_STRING deviceId;
    UNICODE_STRING location;
    PWDFDEVICE_INIT init = NULL;
    WDFDEVICE child = NULL;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_IO_QUEUE_CONFIG queueConfig;
    PCFA_RPDO_DEVICE_DATA data;
    NTSTATUS status;

    PAGED_CODE();
    if (Handler == NULL || Parent == NULL || Table == NULL || Index >= APP_SERVICE_COUNT) {
        return STATUS_UNSUCCESSFUL;
    }
    entry = &Table[Index];
    // Done before the child exists, because the request handler refuses everything while the
    // parent has no lock.
    status = AppServiceCreateParentData(Parent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitUnicodeString(&deviceId, entry->DeviceId);
    RtlInitUnicodeString(&location, entry->DeviceLocation);

    // The init structure belongs to this method until WdfDeviceCreate succeeds, and must be freed
    // on each earlier failure.
    init = WdfPdoInitAllocate(Parent);
    if (init == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A raw device can start without a function driver. The interface GUID serves as its device
    // class as well.
    status = WdfPdoInitAssignRawDevice(init, &entry->InterfaceGuid);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // The framework requires a named device object before it accepts a security descriptor string,
    // and the generated name provides one.
    WdfDeviceInitSetCharacteristics(init, FILE_AUTOGENERATED_DEVICE_NAME, TRUE);
    status = WdfDeviceInitAssignSDDLString(init, &sddl);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    status = WdfPdoInitAssignDeviceID(init, &deviceId);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    if (!RtlIsNtDdiVersionAvailable(0x05010000)) {
        status = WdfPdoInitAddHardwareID(init, &deviceId);
        if (!NT_SUCCESS(status)) {
            goto Fail;
        }
    }
    // All children share the description; the location text tells them apart.
    status = WdfPdoInitAddDeviceText(init, &description, &location, 0x409);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // Names the locale whose text is used when PnP asks for one that was not added. It has to
    // match a locale passed with the device text, here 0x409.
    WdfPdoInitSetDefaultLocale(init, 0x409);
    WdfDeviceInitSetDeviceType(init, APPSVC_DEVICE_TYPE);

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    // The entry's own callback, which the framework calls when the child first starts; it sets the
    // properties on the interface created below.
    pnpPower.EvtDeviceSelfManagedIoInit = entry->SelfManagedIoInit;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnpPower);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CFA_RPDO_DEVICE_DATA);
    // On success the framework takes over the init structure; on failure it is still ours and Fail
    // frees it.
    status = WdfDeviceCreate(&init, &attributes, &child);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    init = NULL;
    // The handler is in place before the queue can deliver anything.
    data = GetCfaRpdoDeviceData(child);
    data->IoControlHandler = Handler;
    data->ParentDevice = Parent;

    // Sequential means the queue holds back the next request until the current one is completed.
    // That covers this child only; the parent's request lock covers its siblings.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = RpdoEvtIoDeviceControl;
    status = WdfIoQueueCreate(child, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, NULL);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }

    SetHiddenChildState(child, WdfFalse);

    // Registered without a reference string, and RpdoSetInterfaceProperties passes none either
    // when it asks for the symbolic link.
    status = WdfDeviceCreateDeviceInterface(child, &entry->InterfaceGuid, NULL);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // Comes after the queue and the interface, so PnP is told only about a finished child.
    status = WdfFdoAddStaticChild(Parent, child);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // Recorded only once nothing can fail any more, so the table never points to a child that Fail
    // deleted.
    entry->Device = child;
    AppServiceOwner[Index] = Parent;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PNP, "app service %s created", entry->Name);
    return STATUS_SUCCESS;

Fail:
    // Exactly one of the two needs undoing. A non-NULL init means the device was never created;
    // after creation init is NULL, and deleting the child takes its queue with it.
    if (init != NULL) {
        WdfDeviceInitFree(init);
    } else if (child != NULL) {
        WdfObjectDelete(child);
    }
    return status;
}

// The framework removes the children with their parent; only the records go here, and only
// those of this filter device.
VOID RpdoDeleteAll(WDFDEVICE Parent)
{
    // The index is signed because the loop counts down through 0 and ends at -1; an unsigned one
    // would never fail the test.
    for (LONG i = APP_SERVICE_COUNT - 1; i >= 0; i--) {
        // If another filter device has since created the child in a row, that device is the owner
        // and the row stays. The test of Parent keeps a NULL argument from matching rows that have
        // no owner.
        if (AppServiceOwner[i] == Parent && Parent != NULL) {
            AppServiceTable[i].Device = NULL;
            AppServiceOwner[i] = NULL;
        }
    }
}

_Use_decl_annotations_ VOID RpdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                                   size_t OutputBufferLength,
                                                   size_t InputBufferLength, ULONG IoControlCode)
{
    PCFA_RPDO_DEVICE_DATA data = GetCfaRpdoDeviceData(WdfIoQueueGetDevice(Queue));

    // Without a handler nobody else would complete the request, so it is completed here.
    if (data == NULL || data->IoControlHandler == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    // From here on the handler owns the request and must complete it. It gets the queue as well,
    // from which it finds the child again.
    data->IoControlHandler(Queue, Request, OutputBufferLength, InputBufferLength, IoControlCode);
}

// ---------------------------------------------------------------------------------------------
// Properties

typedef NTSTATUS IO_SET_DEVICE_INTERFACE_PROPERTY_DATA(PUNICODE_STRING SymbolicLinkName,
                                                       const DEVPROPKEY* PropertyKey, LCID Lcid,
                                                       ULONG Flags, DEVPROPTYPE Type, ULONG Size,
                                                       PVOID Data);

// Bytes must include the terminating null, as the string property type requires it. The persistent
// flag keeps the value across restarts, and locale 0 makes it language-neutral.
static NTSTATUS RpdoAssignString(WDFDEVICE Device, const DEVPROPKEY* Key, PCWSTR Text,
                                 ULONG Bytes)
{
    WDF_DEVICE_PROPERTY_DATA property;

    WDF_DEVICE_PROPERTY_DATA_INIT(&property, Key);
    property.Flags = PLUGPLAY_PROPERTY_PERSISTENT;
    property.Lcid = 0;
    return WdfDeviceAssignProperty(Device, &property, DEVPROP_TYPE_STRING, Bytes, (PVOID)Text);
}

// Best effort: apart from missing device data, each failure is traced and success is returned, so
// a child still starts without its properties. The interface capability comes first, and if that
// part cannot be done the device properties are not attempted either.
_Use_decl_annotations_ NTSTATUS RpdoSetInterfaceProperties(WDFDEVICE Device,
                                                           const GUID* InterfaceGuid)
{
    DECLARE_CONST_UNICODE_STRING(routineName, L"IoSetDeviceInterfacePropertyData");
    // The capability as a string list: the string, its terminator and the list's terminator.
    static const WCHAR capability[] = APPSVC_CAPABILITY L"\0";
    static const WCHAR manufacturer[] = APPSVC_MANUFACTURER;
    PCFA_RPDO_DEVICE_DATA data = GetCfaRpdoDeviceData(Device);
    IO_SET_DEVICE_INTERFACE_PROPERTY_DATA* setInterfaceProperty;
    WDFSTRING link = NULL;
    UNICODE_STRING linkText;
    WCHAR version[260];
    size_t versionLength = 0;
    WDF_DEVICE_PROPERTY_DATA property;
    LARGE_INTEGER driverDate = {}; // a FILETIME
    ULONG required = 0;
    DEVPROPTYPE type = 0;
    NTSTATUS status;

    // The list is 35 characters of two bytes: 33 of text and two terminators. The explicit null in
    // the literal is one, the compiler's own the other.
    static_assert(sizeof(capability) == 70, "capability list is 70 bytes");
    // 18 characters of two bytes, the terminator included.
    static_assert(sizeof(manufacturer) == 36, "manufacturer is 36 bytes");
    PAGED_CODE();
    if (data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Looked up at run time, so the driver still loads on a system whose kernel does not export
    // the routine.
    setInterfaceProperty = (IO_SET_DEVICE_INTERFACE_PROPERTY_DATA*)MmGetSystemRoutineAddress(
        (PUNICODE_STRING)&routineName);
    if (setInterfaceProperty == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PNP, "no IoSetDeviceInterfacePropertyData");
        return STATUS_SUCCESS;
    }
    // Created without a parent of its own, so it would live as long as the driver; it is therefore
    // deleted by hand on both paths below.
    status = WdfStringCreate(NULL, WDF_NO_OBJECT_ATTRIBUTES, &link);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "interface string %#x", (unsigned)status);
        return STATUS_SUCCESS;
    }
    status = WdfDeviceRetrieveDeviceInterfaceString(Device, InterfaceGuid, NULL, link);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "interface link %#x", (unsigned)status);
        WdfObjectDelete(link);
        return STATUS_SUCCESS;
    }
    // linkText points into the string object's buffer instead of copying it, so the object may be
    // deleted only after the property call.
    WdfStringGetUnicodeString(link, &linkText);
    // Flags of 0 mean the value is not persistent, unlike the device properties below, so it has
    // to be set each time the child starts.
    status = setInterfaceProperty(&linkText, &DEVPKEY_DeviceInterface_UnrestrictedAppCapabilities,
                                  0, 0, DEVPROP_TYPE_STRING_LIST, sizeof(capability),
                                  (PVOID)capability);
    WdfObjectDelete(link);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "capability property %#x", (unsigned)status);
        return STATUS_SUCCESS;
    }

    // From here on a failure is only traced and the next property is still tried. sizeof on the
    // array counts the terminator, as RpdoAssignString needs.
    status = RpdoAssignString(Device, &DEVPKEY_Device_Manufacturer, manufacturer,
                              sizeof(manufacturer));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "manufacturer %#x", (unsigned)status);
    }
    status = RpdoAssignString(Device, &DEVPKEY_Device_DriverProvider, manufacturer,
                              sizeof(manufacturer));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "driver provider %#x", (unsigned)status);
    }
    // %hs widens the narrow version text. The measured length leaves out the terminator, hence the
    // + 1: a text of 5 characters is stored as (5 + 1) * 2 = 12 bytes. An empty text is not stored
    // at all.
    if (NT_SUCCESS(RtlStringCchPrintfW(version, ARRAYSIZE(version), L"%hs",
                                       AVQ_DRIVER_VERSION_TEXT)) &&
        NT_SUCCESS(RtlStringCchLengthW(version, ARRAYSIZE(version), &versionLength)) &&
        versionLength != 0) {
        status = RpdoAssignString(Device, &DEVPKEY_Device_DriverVersion, version,
                                  (ULONG)((versionLength + 1) * sizeof(WCHAR)));
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "driver version %#x", (unsigned)status);
        }
    }

    WDF_DEVICE_PROPERTY_DATA_INIT(&property, &DEVPKEY_Device_DriverDate);
    // The date is copied from the parent filter device, not from the child itself.
    status = WdfDeviceQueryPropertyEx(data->ParentDevice, &property, sizeof(driverDate),
                                      &driverDate, &required, &type);
    // A value of another type is as unusable as a failed query. Whatever it left in the buffer is
    // wiped, and the child is given a zero date.
    if (!NT_SUCCESS(status) || type != DEVPROP_TYPE_FILETIME) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PNP, "parent driver date %#x", (unsigned)status);
        RtlZeroMemory(&driverDate, sizeof(driverDate));
    }
    // The structure still carries the driver-date key from the query; only the flags and the
    // locale are set for the write.
    property.Flags = PLUGPLAY_PROPERTY_PERSISTENT;
    property.Lcid = 0;
    status = WdfDeviceAssignProperty(Device, &property, DEVPROP_TYPE_FILETIME, sizeof(driverDate),
                                     &driverDate);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PNP, "driver date %#x", (unsigned)status);
    }
    return STATUS_SUCCESS;
}

// One start callback per entry; they differ only in the GUID.
NTSTATUS AppServiceEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    (VOID) RpdoSetInterfaceProperties(Device, &GUID_AVQ_APPSVC_BTSC);
    // Success regardless of the properties, because a failure returned from this callback would
    // make the framework treat the child as failed.
    return STATUS_SUCCESS;
}

// The framework passes only the device, not the table row, so each row has its own function. The
// GUID here must be the one in that row; with another, the link lookup fails and no property is
// set.
NTSTATUS KolvarAppServiceEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    (VOID) RpdoSetInterfaceProperties(Device, &GUID_AVQ_APPSVC_KOLVAR);
    return STATUS_SUCCESS;
}

NTSTATUS VamdoAppServiceEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    (VOID) RpdoSetInterfaceProperties(Device, &GUID_AVQ_APPSVC_VAMDO);
    return STATUS_SUCCESS;
}

NTSTATUS RendixAppServiceEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    (VOID) RpdoSetInterfaceProperties(Device, &GUID_AVQ_APPSVC_RENDIX);
    return STATUS_SUCCESS;
}

NTSTATUS OemToolsAppServiceEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    (VOID) RpdoSetInterfaceProperties(Device, &GUID_AVQ_APPSVC_OEM_TOOLS);
    return STATUS_SUCCESS;
}
