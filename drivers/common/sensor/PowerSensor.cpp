// Platform WMI power sensor: watches the platform's SAR-sensor event block, asks its method
// block for the state, reloads the table the state selects and has the client program the
// controller through its callbacks. One module-wide sensor context serves the driver.
// PASSIVE_LEVEL throughout.
#include <ntddk.h>
#include <wdf.h>
#include <acpiioct.h>
#include <wmistr.h>

#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "Platform.h"
#include "PlatformSources.h"
#include "PowerSensor.h"

// Pool tag of the query's data buffer. The allocation and the free in PowerSensorQuery must use
// the same value, because the free names its tag.
#define SENSOR_POOL_TAG 'rsnS'
#define SENSOR_VERSION_MAJOR 1
#define SENSOR_VERSION_MINOR 5
#define SENSOR_METHOD_RESULT_BYTES 4
#define SENSOR_STATE_BRDS 1
// States 2 to 4 pick an EBRD set: state n needs at least n - 1 sets, so 2 works with one set and 4
// needs all three. State 1 and states above 4 use the BRDS table, and state 0 reloads nothing.
#define SENSOR_STATE_EBRD_FIRST 2
#define SENSOR_STATE_EBRD_LAST 4
#define SENSOR_ACCESS_EVENTS (WMIGUID_NOTIFICATION | SYNCHRONIZE)
// One revision byte, four bytes of enable and four bytes of set count: 1 + 4 + 4 = 9. The sets
// start at this offset.
#define SENSOR_EBRD_HEADER 9
// Upper bound for every loop that fills the EBRD tables. A variable naming more sets is refused,
// so raising this also means enlarging the tables and the range of EBRD states.
#define SENSOR_EBRD_MAX_SETS 3
// Byte offset in Record where the query stores the two bytes of SelectedSetA. Init fills bytes 0
// to 7 with the version pair.
#define SENSOR_RECORD_SET_OFFSET 14
// Signature, length and element count ahead of the elements.
#define SENSOR_ACPI_OUTPUT_HEADER 12

// The platform's SAR sensor blocks.
const POWER_SENSOR_DESCRIPTOR PowerSensorSarDescriptor = {
    "SAR power sensor",
    {0xe8a1c5d3, 0x7b20, 0x4f96, {0x8c, 0x4e, 0x0d, 0x5b, 0x93, 0xa2, 0xf6, 0x1c}},
    {0x7d3f0b92, 0x1e5a, 0x4c6b, {0x9f, 0x08, 0xb2, 0xa4, 0xc6, 0xe8, 0x1d, 0x53}},
    PowerSensorQuery,
    PowerSensorApply,
};

// The reload functions write here directly and not through a context argument, so the tables that
// Apply reads are right only when the query and Apply run on this same context.
static POWER_SENSOR_CONTEXT PowerSensorModule;
// A copy made by Init, so the caller's callback table need not outlive that call. The notification
// callback, the work item and Apply all call through it.
static POWER_SENSOR_CALLBACKS PowerSensorClient;
// One work item and one run lock per client device: two notifications' work never overlaps,
// nor overlaps the first run.
static WDFWORKITEM PowerSensorWorkItem;
static WDFWAITLOCK PowerSensorRunLock;
// The device that owns the two handles above. PowerSensorCreateObjects compares it to decide
// whether they can be kept, so it is set only after both objects exist and cleared as soon as
// either goes.
static WDFDEVICE PowerSensorObjectsDevice;
// Idle stops taken by notifications and not yet resumed.
static volatile LONG PowerSensorHeldIdle;

static NTSTATUS PowerSensorRunOps(PPOWER_SENSOR_CONTEXT Context);

// Only forgets state: it closes no block, deletes no object and resumes no idle stop. It therefore
// belongs before the first Init or after Unregister, when nothing is registered and no work is
// queued.
_Use_decl_annotations_ VOID PowerSensorModuleReset(VOID)
{
    RtlZeroMemory(&PowerSensorModule, sizeof(PowerSensorModule));
    RtlZeroMemory(&PowerSensorClient, sizeof(PowerSensorClient));
    PowerSensorWorkItem = NULL;
    PowerSensorRunLock = NULL;
    PowerSensorObjectsDevice = NULL;
    PowerSensorHeldIdle = 0;
}

_Use_decl_annotations_ PPOWER_SENSOR_CONTEXT PowerSensorModuleContext(VOID)
{
    return &PowerSensorModule;
}

_Use_decl_annotations_ VOID PowerSensorSetVersion(ULONG Major, ULONG Minor)
{
    UNREFERENCED_PARAMETER(Major);
    UNREFERENCED_PARAMETER(Minor);
    // Init sets the pair; nothing changes here.
}

// Gate for the accessors below. A zeroed context has major version 0, so before Init the getters
// return NULL and the setters change nothing. The minor version is not looked at here;
// PowerSensorQuery checks both.
static BOOLEAN PowerSensorVersionOk(PPOWER_SENSOR_CONTEXT Context)
{
    return Context->VersionMajor == SENSOR_VERSION_MAJOR ? TRUE : FALSE;
}

// NULL means either that no event block is open or that the context was never initialised. Init
// and Unregister both rely on this to tell whether there is a registration to undo.
_Use_decl_annotations_ PVOID PowerSensorGetBlock(PPOWER_SENSOR_CONTEXT Context)
{
    return PowerSensorVersionOk(Context) ? Context->NotificationBlock : NULL;
}

_Use_decl_annotations_ const POWER_SENSOR_DESCRIPTOR*
PowerSensorGetDescriptor(PPOWER_SENSOR_CONTEXT Context)
{
    return PowerSensorVersionOk(Context) ? Context->Descriptor : NULL;
}

_Use_decl_annotations_ VOID PowerSensorSetBlock(PPOWER_SENSOR_CONTEXT Context, PVOID Block)
{
    if (PowerSensorVersionOk(Context)) {
        Context->NotificationBlock = Block;
    }
}

// The cast drops const because the field is not const. The descriptor bound here is a constant
// object, so nothing may write through the field.
_Use_decl_annotations_ VOID PowerSensorSetDescriptor(PPOWER_SENSOR_CONTEXT Context,
                                                     const POWER_SENSOR_DESCRIPTOR* Descriptor)
{
    if (PowerSensorVersionOk(Context)) {
        Context->Descriptor = (PPOWER_SENSOR_DESCRIPTOR)Descriptor;
    }
}

// Gives both sets the value 1, the plain BRDS state, until the first query stores what the
// platform reports.
_Use_decl_annotations_ VOID PowerSensorResetSets(PPOWER_SENSOR_CONTEXT Context)
{
    if (PowerSensorVersionOk(Context)) {
        Context->SelectedSetA = 1;
        Context->SelectedSetB = 1;
    }
}

// Ties an open event block to the context. From here on the context owns the block's reference,
// which Unregister or a failed callback registration gives back.
static VOID PowerSensorBindBlock(PPOWER_SENSOR_CONTEXT Context, PVOID Block)
{
    PowerSensorResetSets(Context);
    PowerSensorSetBlock(Context, Block);
    PowerSensorSetDescriptor(Context, &PowerSensorSarDescriptor);
}

// IoWMIOpenBlock hands back a referenced object, so closing a block means dropping that reference.
// Call it once per successful open.
static VOID PowerSensorCloseBlock(PVOID Block)
{
    ObDereferenceObject(Block);
}

// Opens the method block only to learn whether the platform has it, then opens the event block and
// keeps it. The query opens the method block again for each run, so no method handle is held
// between events.
static NTSTATUS PowerSensorOpenBlocks(PPOWER_SENSOR_CONTEXT Context)
{
    PVOID probe = NULL;
    PVOID events = NULL;
    NTSTATUS status;

    // Cleared first, so that a failed open leaves no old pointer for Unregister to close a second
    // time.
    Context->NotificationBlock = NULL;
    status = IoWMIOpenBlock(&PowerSensorSarDescriptor.MethodGuid, WMIGUID_EXECUTE, &probe);
    if (!NT_SUCCESS(status) || probe == NULL) {
        // A platform without the sensor is an ordinary case and is traced as information; other
        // failures are traced as errors. The status is returned either way, so Start stops here.
        if (status == STATUS_WMI_GUID_NOT_FOUND) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "no %s on this platform",
                        PowerSensorSarDescriptor.Name);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "method block not opened: 0x%08X",
                        (unsigned)status);
        }
        // A success status with no object counts as a failure, because the caller would otherwise
        // go on with a NULL block.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    PowerSensorCloseBlock(probe);

    status =
        IoWMIOpenBlock(&PowerSensorSarDescriptor.NotificationGuid, SENSOR_ACCESS_EVENTS, &events);
    if (!NT_SUCCESS(status) || events == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "event block not opened: 0x%08X",
                    (unsigned)status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    PowerSensorSetVersion(SENSOR_VERSION_MAJOR, SENSOR_VERSION_MINOR);
    // The block is stored before the callback is set, since PowerSensorRegisterNotification
    // fetches it from the context.
    PowerSensorBindBlock(Context, events);
    return STATUS_SUCCESS;
}

static VOID PowerSensorWorkItemCallback(WDFWORKITEM WorkItem);

// Moves the work out of the WMI callback. The run itself takes the lock, opens blocks and calls
// the client, and may take long.
static VOID PowerSensorQueueWork(PPOWER_SENSOR_CONTEXT Context)
{
    UNREFERENCED_PARAMETER(Context);
    if (PowerSensorWorkItem == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "no sensor work item: notification lost");
        return;
    }
    // Queued once however many notifications arrive before it runs.
    WdfWorkItemEnqueue(PowerSensorWorkItem);
}

// Decides from the device's power state whether an event may lead to a run. The event's own data
// is not used: the work item asks the method block for the current state, so several events can
// share one run without losing the latest state.
static VOID PowerSensorNotificationCallback(PVOID Wnode, PVOID NotificationContext)
{
    PPOWER_SENSOR_CONTEXT context = (PPOWER_SENSOR_CONTEXT)NotificationContext;
    LONG state;
    LONG mayPowerUp;
    LONG blocked;

    UNREFERENCED_PARAMETER(Wnode);
    if (context == NULL || context->Device == NULL) {
        return;
    }
    state = PowerSensorClient.GetDevicePowerState(context->Device);
    context->LastDevicePowerState = state;
    // Without a power reference an event in D3 or lower is dropped. The framework counts D0 as 1,
    // so D3 is 4 and the trace subtracts one to print the usual number.
    if (context->HoldPowerReference == 0 && state >= WdfPowerDeviceD3) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "sensor event in D%d ignored",
                    state - 1);
        return;
    }
    mayPowerUp = PowerSensorClient.MayPowerUp(context->Device);
    blocked = PowerSensorClient.IsNotificationBlocked(context->Device);
    // With a power reference the event is dropped only if the device is below D2 and may not power
    // up. A block set by the client drops it in any state, as does a system action past sleep,
    // such as hibernation or shutdown; sleep itself still passes.
    if ((context->HoldPowerReference == 1 && state > WdfPowerDeviceD2 && mayPowerUp == 0) ||
        blocked != 0 || WdfDeviceGetSystemPowerAction(context->Device) > PowerActionSleep) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "sensor event ignored");
        return;
    }
    // In mode 0 a device in D2 is woken through the client before work is queued. If that fails
    // the event is dropped, and no idle stop has been taken yet that would need undoing.
    if (context->Mode == 0 && state == WdfPowerDeviceD2) {
        NTSTATUS status = PowerSensorClient.WakeController(context->Device);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "controller not woken: 0x%08X",
                        (unsigned)status);
            return;
        }
    }
    if (context->HoldPowerReference == 1 && mayPowerUp == 1) {
        // TRUE makes the call wait until the device is in D0, so the queued work finds it powered.
        // The stop is counted only after success, because a failed stop must not be resumed.
        if (!NT_SUCCESS(WdfDeviceStopIdle(context->Device, TRUE))) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "device not held in D0");
            return;
        }
        // Each stop is paired with one resume by the work item.
        InterlockedIncrement(&PowerSensorHeldIdle);
    }
    PowerSensorQueueWork(context);
}

// Runs query and apply under the run lock, then gives back the idle stops. It can run well after
// the notification, so it checks the power state again instead of relying on the check made there.
static VOID PowerSensorWorkItemCallback(WDFWORKITEM WorkItem)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    NTSTATUS status;
    LONG held;

    if (WdfWorkItemGetParentObject(WorkItem) == NULL || PowerSensorRunLock == NULL) {
        return;
    }
    // Waits without a timeout for the first run or another run to end. Both change the same tables
    // and the Synchronous flag, so they must not interleave.
    WdfWaitLockAcquire(PowerSensorRunLock, NULL);
    if (context->Device != NULL && context->HoldPowerReference == 0 &&
        PowerSensorClient.GetDevicePowerState(context->Device) >= WdfPowerDeviceD3) {
        // The device left D0 since the notification: nothing may reach the controller now.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        // Set under the lock, because the first run uses the same flag with the opposite value.
        // Zero makes Apply ask the client for asynchronous writes.
        context->Synchronous = 0;
        status = PowerSensorRunOps(context);
    }
    WdfWaitLockRelease(PowerSensorRunLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "sensor work: 0x%08X", (unsigned)status);
    }
    // One resume for every stop taken by a notification whose work this run served.
    held = InterlockedExchange(&PowerSensorHeldIdle, 0);
    while (held-- > 0 && context->Device != NULL) {
        WdfDeviceResumeIdle(context->Device);
    }
}

// The device deletes its children before its own clean-up runs: the handles go with them.
static VOID PowerSensorWorkItemCleanup(WDFOBJECT Object)
{
    // Compares handles first: after a new device has replaced the objects, the late clean-up of
    // the old ones must not wipe the new handles.
    if ((WDFWORKITEM)Object == PowerSensorWorkItem) {
        PowerSensorWorkItem = NULL;
        PowerSensorObjectsDevice = NULL;
    }
}

static VOID PowerSensorRunLockCleanup(WDFOBJECT Object)
{
    if ((WDFWAITLOCK)Object == PowerSensorRunLock) {
        PowerSensorRunLock = NULL;
        PowerSensorObjectsDevice = NULL;
    }
}

// The work item and run lock live with the client device; a new device gets its own.
static NTSTATUS PowerSensorCreateObjects(WDFDEVICE Device)
{
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    // A second Init for the same device keeps its objects. Creating new ones would leave the old
    // pair alive under the device until the device is deleted.
    if (PowerSensorObjectsDevice == Device && PowerSensorWorkItem != NULL &&
        PowerSensorRunLock != NULL) {
        return STATUS_SUCCESS;
    }
    // These handles belong to another device or to an incomplete pair. They are only forgotten
    // here, since their parent device deletes them.
    PowerSensorWorkItem = NULL;
    PowerSensorRunLock = NULL;
    PowerSensorObjectsDevice = NULL;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    attributes.EvtCleanupCallback = PowerSensorRunLockCleanup;
    // The lock comes before the work item because the work callback needs it and returns at once
    // without it.
    status = WdfWaitLockCreate(&attributes, &PowerSensorRunLock);
    if (!NT_SUCCESS(status)) {
        PowerSensorRunLock = NULL;
        return status;
    }
    WDF_WORKITEM_CONFIG_INIT(&config, PowerSensorWorkItemCallback);
    // The run lock already keeps runs apart, so the framework's own serialization with the
    // parent's callbacks is not used.
    config.AutomaticSerialization = FALSE;
    // This initialiser resets the whole structure, so the parent and the clean-up callback must be
    // set again after it.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SARWORKITEM_CONTEXT);
    attributes.ParentObject = Device;
    attributes.EvtCleanupCallback = PowerSensorWorkItemCleanup;
    status = WdfWorkItemCreate(&config, &attributes, &PowerSensorWorkItem);
    if (!NT_SUCCESS(status)) {
        PowerSensorWorkItem = NULL;
        // Removes the lock again, so a failed call leaves neither object behind and a later Init
        // starts from nothing.
        WdfObjectDelete(PowerSensorRunLock);
        PowerSensorRunLock = NULL;
        return status;
    }
    PowerSensorObjectsDevice = Device;
    return STATUS_SUCCESS;
}

// On failure the block is closed and forgotten here, so the caller has nothing to undo and a later
// Unregister finds no block. The context is passed as the callback's argument and must stay valid
// while registered; it is static.
static NTSTATUS PowerSensorRegisterNotification(PPOWER_SENSOR_CONTEXT Context)
{
    PVOID block = PowerSensorGetBlock(Context);
    NTSTATUS status;

    if (block == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = IoWMISetNotificationCallback(block, PowerSensorNotificationCallback, Context);
    if (!NT_SUCCESS(status)) {
        PowerSensorCloseBlock(block);
        Context->NotificationBlock = NULL;
    }
    return status;
}

// Needs the run lock, so PowerSensorCreateObjects must have succeeded. It opens the blocks, sets
// the callback and then runs once itself, so the controller gets the current state without waiting
// for an event.
static NTSTATUS PowerSensorStart(PPOWER_SENSOR_CONTEXT Context)
{
    NTSTATUS status;

    Context->StartCount++;
    status = PowerSensorOpenBlocks(Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PowerSensorRegisterNotification(Context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor callback not set: 0x%08X",
                    (unsigned)status);
        return status;
    }
    // Events can already arrive, since the callback was set above. The lock makes their work wait
    // until this first run has finished.
    WdfWaitLockAcquire(PowerSensorRunLock, NULL);
    // Makes Apply pass 0 for asynchronous, so the client's writers are called in synchronous form
    // during start.
    Context->Synchronous = 1;
    status = PowerSensorRunOps(Context);
    if (NT_SUCCESS(status)) {
        Context->Synchronous = 0;
    }
    WdfWaitLockRelease(PowerSensorRunLock);
    // A failed first run leaves the callback registered and the block open. Later events still run
    // the sensor, and Unregister is still needed to close the block.
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "sensor first run: 0x%08X",
                    (unsigned)status);
        if (Context->IfrLog != NULL) {
            WppTraceMessage(Context->IfrLog, TRACE_LEVEL_WARNING, TRACE_PLATFORM, __func__,
                            "sensor first run: 0x%08X", (unsigned)status);
        }
    }
    return status;
}

// Fills the module context, then creates the objects and starts the sensor. ClientContext is only
// checked for NULL; the work is done on the module's own context.
_Use_decl_annotations_ NTSTATUS PowerSensorInit(WDFDEVICE Device,
                                                const POWER_SENSOR_CALLBACKS* Callbacks, ULONG Mode,
                                                UCHAR HoldPowerReference, RECORDER_LOG IfrLog,
                                                ULONG GlaiValue,
                                                PPOWER_SENSOR_CONTEXT ClientContext)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    ULONG v;
    NTSTATUS status;

    PAGED_CODE();

    if (ClientContext == NULL || Callbacks == NULL || Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A block still open from an earlier registration would keep its callback for good.
    if (PowerSensorGetBlock(context) != NULL) {
        (VOID) PowerSensorUnregister();
    }
    // The fields are replaced only after the old registration is gone, because until then its
    // callback and queued work still read them.
    context->Device = Device;
    context->HoldPowerReference = HoldPowerReference;
    // The version opens the gate for the accessors, so it must be set before Start binds the block
    // and the descriptor through them.
    context->VersionMajor = SENSOR_VERSION_MAJOR;
    context->VersionMinor = SENSOR_VERSION_MINOR;
    v = SENSOR_VERSION_MAJOR;
    RtlCopyMemory(&context->Record[0], &v, sizeof(v));
    v = SENSOR_VERSION_MINOR;
    RtlCopyMemory(&context->Record[4], &v, sizeof(v));
    context->StartCount = 0;
    // Only the low byte is kept: a Mode of 0x100 becomes 0 and behaves as mode 0 in the
    // notification callback.
    context->Mode = Mode & 0xFF;
    context->EbrdInvalid = 0;
    context->IfrLog = IfrLog;
    context->GlaiValue = GlaiValue;
    RtlCopyMemory(&PowerSensorClient, Callbacks, sizeof(PowerSensorClient));

    // Must come before Start, because an event can arrive as soon as the callback is set, and the
    // first run takes the lock.
    status = PowerSensorCreateObjects(Device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor objects: 0x%08X", (unsigned)status);
        return status;
    }
    status = PowerSensorStart(context);
    if (!NT_SUCCESS(status) && IfrLog != NULL) {
        WppTraceMessage(IfrLog, TRACE_LEVEL_WARNING, TRACE_PLATFORM, __func__,
                        "sensor start: 0x%08X", (unsigned)status);
    }
    return status;
}

// Safe to repeat: with no block open it returns success. It must not be called from the work item
// or with the run lock held, since the flush below waits for work that needs that lock.
_Use_decl_annotations_ NTSTATUS PowerSensorUnregister(VOID)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    PVOID block = PowerSensorGetBlock(context);
    NTSTATUS status;

    PAGED_CODE();

    if (block == NULL) {
        return STATUS_SUCCESS;
    }
    // A NULL callback removes the registration. It goes first, so that no new event can queue work
    // behind the flush. If it fails, the block is closed all the same and the failure is returned.
    status = IoWMISetNotificationCallback(block, NULL, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor callback not removed: 0x%08X",
                    (unsigned)status);
        if (context->IfrLog != NULL) {
            WppTraceMessage(context->IfrLog, TRACE_LEVEL_ERROR, TRACE_PLATFORM, __func__,
                            "sensor callback not removed: 0x%08X", (unsigned)status);
        }
    }
    PowerSensorCloseBlock(block);
    context->NotificationBlock = NULL;
    // Work already queued must not run once the device left D0.
    if (PowerSensorWorkItem != NULL) {
        WdfWorkItemFlush(PowerSensorWorkItem);
    }
    return status;
}

// Shared by the first run and the work item; both hold the run lock. It calls Query and Apply
// through the descriptor, and a query that returns anything but plain STATUS_SUCCESS leaves the
// controller as it was.
static NTSTATUS PowerSensorRunOps(PPOWER_SENSOR_CONTEXT Context)
{
    const POWER_SENSOR_DESCRIPTOR* descriptor = PowerSensorGetDescriptor(Context);
    NTSTATUS status;

    if (descriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = descriptor->Query(Context, descriptor);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "sensor query: 0x%08X, nothing applied",
                    (unsigned)status);
        return status;
    }
    descriptor->Apply(Context);
    return STATUS_SUCCESS;
}

// One method of the block's first instance: no input, exactly four bytes back.
static NTSTATUS PowerSensorMethod(PVOID Block, PUNICODE_STRING Instance, ULONG MethodId,
                                  PULONG Value)
{
    UCHAR out[SENSOR_METHOD_RESULT_BYTES] = {};
    // Goes in as the room in the buffer and comes back as the bytes returned. An answer of another
    // length is refused, so a short one is not read as if zero bytes filled it up.
    ULONG size = sizeof(out);
    NTSTATUS status;

    *Value = 0;
    status = IoWMIExecuteMethod(Block, Instance, MethodId, 0, &size, out);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor method %u: 0x%08X", MethodId,
                    (unsigned)status);
        return status;
    }
    if (size != SENSOR_METHOD_RESULT_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor method %u: %u bytes", MethodId,
                    size);
        return STATUS_INVALID_PARAMETER;
    }
    *Value = (ULONG)out[0] | ((ULONG)out[1] << 8) | ((ULONG)out[2] << 16) | ((ULONG)out[3] << 24);
    return STATUS_SUCCESS;
}

// Finds the first instance name in a WMI all-data buffer: an offset table gives the name's offset,
// and a 16-bit byte count precedes the characters. Name points into Data with nothing copied and
// no terminator, so it is valid only while Data lives. On failure Name stays empty.
_Use_decl_annotations_ NTSTATUS PowerSensorFirstInstanceName(const UCHAR* Data, ULONG Size,
                                                             PUNICODE_STRING Name)
{
    const WNODE_ALL_DATA* node = (const WNODE_ALL_DATA*)Data;
    ULONG64 offsets;
    ULONG nameOffset;
    USHORT nameLength;

    RtlZeroMemory(Name, sizeof(*Name));
    if (Data == NULL || Size < sizeof(WNODE_ALL_DATA)) {
        return STATUS_UNSUCCESSFUL;
    }
    offsets = node->OffsetInstanceNameOffsets;
    // The sums use 64 bits so that a large offset cannot wrap. An offset of 0xFFFFFFFE plus 2
    // would be 0 in 32 bits and would pass the tests.
    if (node->InstanceCount == 0 || (ULONG64)Size < offsets + sizeof(ULONG)) {
        return STATUS_UNSUCCESSFUL;
    }
    // Copied byte by byte, since the offset need not be aligned for a direct read.
    RtlCopyMemory(&nameOffset, Data + offsets, sizeof(nameOffset));
    if ((ULONG64)Size < (ULONG64)nameOffset + sizeof(USHORT)) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(&nameLength, Data + nameOffset, sizeof(nameLength));
    // The name's bytes must lie inside the buffer too.
    if ((ULONG64)nameOffset + sizeof(USHORT) + nameLength > (ULONG64)Size ||
        (nameLength % sizeof(WCHAR)) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    Name->Buffer = (PWCH)(Data + nameOffset + sizeof(USHORT));
    Name->Length = nameLength;
    Name->MaximumLength = nameLength;
    return STATUS_SUCCESS;
}

// Asks the methods for the state, stores it in the context and reloads the table it selects.
// Methods 1 and 2 are gates that must pass before method 3's value is used. Failures before that
// leave the stored state unchanged; a failing reload comes after it was stored.
_Use_decl_annotations_ NTSTATUS PowerSensorQuery(PPOWER_SENSOR_CONTEXT Context,
                                                 const POWER_SENSOR_DESCRIPTOR* Descriptor)
{
    PVOID block = NULL;
    PUCHAR data = NULL;
    ULONG size = 0;
    ULONG value = 0;
    UNICODE_STRING instance;
    NTSTATUS status;

    if (Context == NULL || Descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Context->VersionMajor != SENSOR_VERSION_MAJOR ||
        Context->VersionMinor != SENSOR_VERSION_MINOR) {
        return STATUS_UNSUCCESSFUL;
    }
    status = IoWMIOpenBlock(&Descriptor->MethodGuid, WMIGUID_EXECUTE, &block);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The first call passes no buffer and only asks for the size, so the expected answer is
    // STATUS_BUFFER_TOO_SMALL with a non-zero size.
    status = IoWMIQueryAllData(block, &size, NULL);
    if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
        // A probe that answers anything else gives no data to read: never a success.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor size probe: 0x%08X, %u bytes",
                    (unsigned)status, size);
        status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        goto Exit;
    }
    data = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, size, SENSOR_POOL_TAG);
    if (data == NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    status = IoWMIQueryAllData(block, &size, data);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // The instance name points into data, so the buffer is kept until all three methods have run.
    status = PowerSensorFirstInstanceName(data, size, &instance);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "sensor data of %u bytes has no name", size);
        goto Exit;
    }
    status = PowerSensorMethod(block, &instance, 1, &value);
    // Method 1 must answer with a non-zero value. A zero is turned into an error, although the
    // call itself worked.
    if (NT_SUCCESS(status) && value == 0) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = PowerSensorMethod(block, &instance, 2, &value);
    // Method 2 must answer exactly 1; other values end the query like a failed call.
    if (NT_SUCCESS(status) && value != 1) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = PowerSensorMethod(block, &instance, 3, &value);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // The low half is the state and the high half the second set. The bytes 02 00 01 00 give
    // 0x00010002, so SelectedSetA is 2 and SelectedSetB is 1.
    Context->SelectedSetA = (USHORT)(value & 0xFFFF);
    Context->SelectedSetB = (USHORT)(value >> 16);
    RtlCopyMemory(&Context->Record[SENSOR_RECORD_SET_OFFSET], &Context->SelectedSetA,
                  sizeof(USHORT));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "sensor state %u/%u",
                (unsigned)Context->SelectedSetA, (unsigned)Context->SelectedSetB);

    // The state is stored before this point because PowerSensorCheckEbrd reads it from the module
    // context. State 0 reloads nothing and keeps the success of method 3, so Apply still runs.
    if (Context->Device != NULL) {
        USHORT state = Context->SelectedSetA;
        if (state >= SENSOR_STATE_EBRD_FIRST && state <= SENSOR_STATE_EBRD_LAST) {
            status = PowerSensorReloadEbrd(Context->Device);
            // Falls back to BRDS only when the EBRD variable was read but is disabled or has no
            // set for this state. A variable that cannot be read or is too short returns its own
            // status, and nothing is applied.
            if (status == STATUS_INVALID_PARAMETER && Context->EbrdInvalid == 1) {
                status = PowerSensorReloadBrds(Context->Device);
            }
        } else if (state != 0) {
            status = PowerSensorReloadBrds(Context->Device);
        }
    }

// Reached only after the method block was opened, so its reference is dropped on each path through
// here. The earlier returns happen before there is anything to release.
Exit:
    ObDereferenceObject(block);
    if (data != NULL) {
        ExFreePoolWithTag(data, SENSOR_POOL_TAG);
    }
    return status;
}

// Calls one client writer and traces its result. A missing writer becomes STATUS_NOT_SUPPORTED, so
// callers treat it like a failed write and move on to their next choice.
static VOID PowerSensorCall(POWER_SENSOR_SET_POWER* Writer, PCSTR Name, WDFDEVICE Device,
                            ULONG Async, NTSTATUS* Status)
{
    if (Writer == NULL) {
        // A controller of neither SAR family has no writers.
        *Status = STATUS_NOT_SUPPORTED;
    } else {
        *Status = Writer(Device, Async);
    }
    TraceEvents(NT_SUCCESS(*Status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                "%s: 0x%08X", Name, (unsigned)*Status);
}

// Tries the platform's table first and the default power if that fails, so a failing table write
// still leads to an attempt to set a limit.
static VOID PowerSensorBiosThenDefault(PPOWER_SENSOR_CONTEXT Context, ULONG Async)
{
    NTSTATUS status;

    PowerSensorCall(PowerSensorClient.SetBiosPower, "SetBiosPower", Context->Device, Async,
                    &status);
    if (!NT_SUCCESS(status)) {
        PowerSensorCall(PowerSensorClient.SetDefaultPower, "SetDefaultPower", Context->Device,
                        Async, &status);
    }
}

// Chooses the writer from the state and the loaded tables. For example, state 3 with a valid
// two-set EBRD calls SetDynamicSar; state 1 with an enabled revision 1 BRDS calls SetBiosPower;
// state 0 with no EBRD marked invalid calls SetDefaultPower.
_Use_decl_annotations_ VOID PowerSensorApply(PPOWER_SENSOR_CONTEXT Context)
{
    ULONG async = (Context->Synchronous == 0) ? 1 : 0;
    USHORT state = Context->SelectedSetA;
    BOOLEAN brdsState = (state == SENSOR_STATE_BRDS || state > SENSOR_STATE_EBRD_LAST);
    // A table counts only if it is enabled and has the matching revision. A revision 0 legacy
    // table satisfies neither flag, so the choice then falls to EBRD or the default.
    BOOLEAN l1 = (Context->BrdsLegacy.Enable != 0 && Context->BrdsLegacy.Revision == 1);
    BOOLEAN r2 = (Context->BrdsRev2Table.Enable != 0 && Context->BrdsRev2Table.Revision == 2);
    NTSTATUS status;

    if (Context->Device == NULL) {
        return;
    }
    if (Context->EbrdValid == 1 && state >= SENSOR_STATE_EBRD_FIRST &&
        state <= SENSOR_STATE_EBRD_LAST && Context->EbrdInvalid == 0) {
        PowerSensorCall(PowerSensorClient.SetDynamicSar, "SetDynamicSar", Context->Device, async,
                        &status);
        // If the dynamic write fails, the BRDS table is used when there is one. The default power
        // is not tried on this path.
        if (!NT_SUCCESS(status) && (l1 || r2)) {
            PowerSensorCall(PowerSensorClient.SetBiosPower, "SetBiosPower", Context->Device, async,
                            &status);
        }
    } else if ((l1 || r2) && brdsState) {
        PowerSensorBiosThenDefault(Context, async);
    } else if ((l1 || r2) && Context->EbrdInvalid == 1) {
        // This is the fallback for an EBRD without a set for the state: the query has reloaded
        // BRDS instead. The mark is cleared as it is used, so the next reload decides afresh.
        Context->EbrdInvalid = 0;
        PowerSensorBiosThenDefault(Context, async);
    } else {
        // No usable table is left, so the EBRD mark and the SAR mode flag are dropped before the
        // default power is set.
        Context->EbrdValid = 0;
        Context->SarModeFlag = 0;
        PowerSensorCall(PowerSensorClient.SetDefaultPower, "SetDefaultPower", Context->Device,
                        async, &status);
    }
}

// ---------------------------------------------------------------------------------------------
// Table reload, into the module's own tables.

static ULONG PowerSensorLe32(const UCHAR* p)
{
    // Assembled from single bytes, so p may have any alignment. The bytes 01 00 00 00 give 1.
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

// Count must be at least 1, because the first value is read before the loop.
static UCHAR PowerSensorMin(const UCHAR* Values, ULONG Count)
{
    UCHAR m = Values[0];
    for (ULONG i = 1; i < Count; i++) {
        if (Values[i] < m) {
            m = Values[i];
        }
    }
    return m;
}

// Needs at least nine readable bytes, which the caller checks. It tells whether the variable is
// enabled and has a set for the current state, and sets EbrdInvalid if not; that mark lets the
// query and Apply turn to BRDS.
_Use_decl_annotations_ NTSTATUS PowerSensorCheckEbrd(const UCHAR* Variable, ULONG Revision)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    LONG enable = (LONG)PowerSensorLe32(Variable + 1);
    LONG sets = (LONG)PowerSensorLe32(Variable + 5);
    USHORT state = context->SelectedSetA;

    UNREFERENCED_PARAMETER(Revision);
    // One set serves only state 2 and two sets serve states 2 and 3. With sets = 2 and state = 4
    // the variable is refused, with state = 3 it is accepted.
    if (enable == 0 || sets == 0 || (sets == 1 && (state == 3 || state == 4)) ||
        (sets == 2 && state == 4)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "EBRD of %d sets has no set for %u", sets,
                    (unsigned)state);
        context->EbrdInvalid = 1;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Bytes an EBRD variable of this revision and set count must hold.
static ULONG PowerSensorEbrdNeeded(UCHAR Revision, ULONG Sets)
{
    // Revision 0 has seven bytes per set, so two sets need 9 + 14 = 23. Revision 1 has five rows,
    // six bytes apart, with two bytes per set; the last row needs only the sets in use. Two sets
    // need 9 + 24 + 4 = 37, and the last byte read is at offset 36.
    return (Revision == 0) ? SENSOR_EBRD_HEADER + 7 * Sets : SENSOR_EBRD_HEADER + 6 * 4 + 2 * Sets;
}

// Checks the whole variable before it changes a table, so a refused variable leaves the tables as
// they were. Both EBRD tables are then filled from either revision, each in its own form, before
// the client is told.
static NTSTATUS PowerSensorLoadEbrd(WDFDEVICE Device, const UCHAR* v, ULONG Length)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    LONG enable;
    ULONG sets;
    NTSTATUS status;

    if (Length < SENSOR_EBRD_HEADER) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // An unknown revision counts as success and changes nothing, so the query does not fall back
    // to BRDS and Apply goes by the tables already held.
    if (v[0] != 0 && v[0] != 1) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "EBRD revision %u not loaded", v[0]);
        return STATUS_SUCCESS;
    }
    status = PowerSensorCheckEbrd(v, v[0]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    enable = (LONG)PowerSensorLe32(v + 1);
    // Unsigned here, so a negative count, which passes the check above, becomes a huge number and
    // is refused by the limit below. The limit also keeps the size calculation from overflowing.
    sets = PowerSensorLe32(v + 5);
    // A set count the table cannot hold is refused before anything is marked valid.
    if (sets > SENSOR_EBRD_MAX_SETS) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length < PowerSensorEbrdNeeded(v[0], sets)) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    if (v[0] == 0) {
        RtlZeroMemory(&context->EbrdTable, sizeof(context->EbrdTable));
        context->EbrdValid = 1;
        context->EbrdTable.Revision = 0;
        context->EbrdTable.Domain = PLATFORM_DOMAIN_BLUETOOTH;
        context->EbrdTable.Enable = enable;
        context->EbrdTable.SetCount = (LONG)sets;
        for (ULONG k = 0; k < sets; k++) {
            // Each set is a block of seven bytes: set 0 starts at offset 9, set 1 at 16 and set 2
            // at 23.
            RtlCopyMemory(context->EbrdTable.Sets[k], v + SENSOR_EBRD_HEADER + 7 * k, 7);
        }
        RtlZeroMemory(&context->EbrdRev1Table, sizeof(context->EbrdRev1Table));
        context->EbrdRev1Table.Revision = context->EbrdTable.Revision;
        context->EbrdRev1Table.Domain = context->EbrdTable.Domain;
        context->EbrdRev1Table.Enable = context->EbrdTable.Enable;
        context->EbrdRev1Table.SetCount = context->EbrdTable.SetCount;
        for (ULONG k = 0; k < sets; k++) {
            // Computed in place: no allocation can fail here.
            UCHAR m = PowerSensorMin(&context->EbrdTable.Sets[k][1], 6);
            context->EbrdRev1Table.Values[2 * k] = m;
            context->EbrdRev1Table.Values[2 * k + 1] = m;
        }
    } else {
        RtlZeroMemory(&context->EbrdRev1Table, sizeof(context->EbrdRev1Table));
        RtlZeroMemory(&context->EbrdTable, sizeof(context->EbrdTable));
        context->EbrdValid = 1;
        context->EbrdRev1Table.Revision = context->EbrdTable.Revision = v[0];
        context->EbrdRev1Table.Domain = context->EbrdTable.Domain = PLATFORM_DOMAIN_BLUETOOTH;
        context->EbrdRev1Table.Enable = context->EbrdTable.Enable = enable;
        context->EbrdRev1Table.SetCount = context->EbrdTable.SetCount = (LONG)sets;
        for (ULONG k = 0; k < sets; k++) {
            for (ULONG i = 0; i < 5; i++) {
                // Row i starts at 6 * i and set k takes two bytes within it. Row 1 of set 2 is at
                // 10 and 11. With fewer than three sets, the unused places in each row stay zero
                // from the clearing above.
                ULONG at = 6 * i + 2 * k;
                context->EbrdRev1Table.Values[at] = v[SENSOR_EBRD_HEADER + at];
                context->EbrdRev1Table.Values[at + 1] = v[SENSOR_EBRD_HEADER + at + 1];
            }
        }
        context->BrdsTable.Enable = enable;
        for (ULONG k = 0; k < sets; k++) {
            // The seven-byte form has no rows, so each set is filled with the first value of its
            // first row.
            RtlFillMemory(context->EbrdTable.Sets[k], 7, context->EbrdRev1Table.Values[2 * k]);
        }
    }
    // Called last, because the client receives the context and must find both tables complete.
    PowerSensorClient.TakeEbrdResult(context, Device);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS PowerSensorReloadEbrd(WDFDEVICE Device)
{
    UNICODE_STRING name;
    PVOID buffer = NULL;
    ULONG length = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&name, L"UefiOzkBtEBRD");
    status = ReadUefiVariable(&PLATFORM_BLUETOOTH_VARIABLE_GUID, &name, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The read succeeded, so the buffer is freed below even when the variable is empty. An empty
    // one is refused before its first byte is read.
    if (length == 0) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        TraceHexDumpDefault("EBRD", buffer, length);
        status = PowerSensorLoadEbrd(Device, (const UCHAR*)buffer, length);
    }
    ExFreePool(buffer);
    return status;
}

// Loads one of three layouts, chosen by the revision byte. The length is checked against that
// layout before the first table write, so a refused variable leaves the earlier tables and
// BrdsValid untouched.
static NTSTATUS PowerSensorLoadUefiBrds(const UCHAR* v, ULONG Length)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    LONG enable;

    if (Length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (v[0] > 2) {
        return STATUS_INVALID_PARAMETER;
    }
    // Revision 0 has a 5-byte head and 6 values, 11 bytes. Revision 1 has a 10-byte head with mode
    // and one extra value, then 6 values, 16 bytes. Revision 2 has a 9-byte head and 10 values, 19
    // bytes.
    if ((v[0] == 0 && Length < 11) || (v[0] == 1 && Length < 16) || (v[0] == 2 && Length < 19)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    enable = (LONG)PowerSensorLe32(v + 1);
    if (v[0] == 0 || v[0] == 1) {
        context->BrdsLegacy.Revision = context->BrdsTable.Revision = v[0];
        context->BrdsLegacy.Domain = context->BrdsTable.Domain = PLATFORM_DOMAIN_BLUETOOTH;
        context->BrdsLegacy.Enable = context->BrdsTable.Enable = enable;
    }
    if (v[0] == 0) {
        RtlCopyMemory(context->BrdsLegacy.Values, v + 5, 6);
        // Revision 0 carries no byte for Values[0], so the six values start at index 1 to line up
        // with revision 1.
        RtlCopyMemory(&context->BrdsTable.Values[1], v + 5, 6);
    } else if (v[0] == 1) {
        context->BrdsTable.Mode = (LONG)PowerSensorLe32(v + 5);
        context->BrdsTable.Values[0] = v[9];
        RtlCopyMemory(&context->BrdsTable.Values[1], v + 10, 6);
        RtlCopyMemory(context->BrdsLegacy.Values, v + 10, 6);
        if (context->BrdsTable.Mode != 0) {
            context->SarModeFlag = 0;
        } else {
            context->SarModeFlag = 1;
            RtlZeroMemory(&context->BrdsRev2Table, sizeof(context->BrdsRev2Table));
            context->BrdsRev2Table.Enable = context->BrdsTable.Enable;
            context->BrdsRev2Table.Mode = context->BrdsTable.Mode;
            // In mode 0 the revision 2 table gets the lowest of the seven values. Its Revision
            // stays 0 from the clearing, so Apply still recognises this load by the legacy table.
            context->BrdsRev2Table.Values[0] = PowerSensorMin(context->BrdsTable.Values, 7);
        }
    } else {
        context->BrdsRev2Table.Revision = 2;
        context->BrdsRev2Table.Domain = PLATFORM_DOMAIN_BLUETOOTH;
        context->BrdsRev2Table.Enable = enable;
        context->BrdsRev2Table.Mode = (LONG)PowerSensorLe32(v + 5);
        RtlCopyMemory(context->BrdsRev2Table.Values, v + 9, 10);
        if (context->BrdsRev2Table.Mode == 0) {
            context->SarModeFlag = 1;
        }
        context->BrdsTable.Enable = context->BrdsRev2Table.Enable;
        context->BrdsTable.Mode = context->BrdsRev2Table.Mode;
        // Revision 2 has no seven-value form, so the first of its ten values fills all seven
        // places. The legacy table is not written for this revision.
        RtlFillMemory(context->BrdsTable.Values, 7, context->BrdsRev2Table.Values[0]);
    }
    context->BrdsValid = 1;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS PowerSensorReadUefiBrds(VOID)
{
    UNICODE_STRING name;
    PVOID buffer = NULL;
    ULONG length = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&name, L"UefiOzkBtBRDS");
    status = ReadUefiVariable(&PLATFORM_BLUETOOTH_VARIABLE_GUID, &name, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    TraceHexDumpDefault("BRDS", buffer, length);
    status = PowerSensorLoadUefiBrds((const UCHAR*)buffer, length);
    ExFreePool(buffer);
    return status;
}

// Reads a package of Count integers, each lying inside Limit.
static BOOLEAN PowerSensorPackageIntegers(const UCHAR* Output, const ACPI_OUTPUT_ELEMENT* Package,
                                          ULONG Count, ULONG* Values)
{
    // The package's own end is the limit for its elements, so an integer that lies after the
    // package is not read as part of it.
    ULONG end = Package->DataOffset + Package->DataLength;
    ULONG offset = Package->DataOffset;
    ACPI_OUTPUT_ELEMENT element;

    for (ULONG i = 0; i < Count; i++) {
        if (!AcpiOutputElementAt(Output, end, offset, &element) ||
            !AcpiOutputInteger(Output, &element, &Values[i])) {
            return FALSE;
        }
        // Elements are chained: each one tells where the next begins. Values may be partly filled
        // when FALSE is returned, so callers use them only on TRUE.
        offset = element.NextOffset;
    }
    return TRUE;
}

// Walks the method's output elements. An integer sets the revision, and a later package is read in
// the layout of that revision, so the order of elements matters. HandOver tells the caller to pass
// the result to the client.
_Use_decl_annotations_ NTSTATUS PowerSensorStoreAcpiBrds(const UCHAR* Output, ULONG OutputLength,
                                                         PBOOLEAN HandOver)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    ULONG limit = AcpiOutputLimit(Output, OutputLength);
    ULONG offset = SENSOR_ACPI_OUTPUT_HEADER;
    BOOLEAN found = FALSE;
    ACPI_OUTPUT_ELEMENT element;
    ULONG count;

    *HandOver = FALSE;
    if (limit == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    count = PowerSensorLe32(Output + 8);
    for (ULONG i = 0; i < count; i++) {
        ULONG values[10] = {};
        ULONG value;

        // The count comes from the output itself, so the walk also ends at the first element that
        // does not fit the limit.
        if (!AcpiOutputElementAt(Output, limit, offset, &element)) {
            break;
        }
        offset = element.NextOffset;
        TraceHexDumpDefault("TX_PWR_ACPI", Output + element.DataOffset, element.DataLength);
        if (AcpiOutputInteger(Output, &element, &value)) {
            context->BrdsLegacy.Revision = context->BrdsTable.Revision = (LONG)value;
            continue;
        }
        if (element.Type != ACPI_METHOD_ARGUMENT_PACKAGE) {
            continue;
        }
        // An integer argument takes eight bytes in a package: 8 integers make 64 bytes and 10 make
        // 80. The length must match the revision exactly, otherwise the package is skipped.
        if (context->BrdsTable.Revision == 0 && element.DataLength == 64 &&
            PowerSensorPackageIntegers(Output, &element, 8, values)) {
            context->BrdsLegacy.Domain = context->BrdsTable.Domain = (LONG)values[0];
            context->BrdsLegacy.Enable = context->BrdsTable.Enable = (LONG)values[1];
            for (ULONG k = 0; k < 6; k++) {
                context->BrdsLegacy.Values[k] = (UCHAR)values[2 + k];
                context->BrdsTable.Values[1 + k] = (UCHAR)values[2 + k];
            }
        } else if (context->BrdsTable.Revision == 1 && element.DataLength == 80 &&
                   PowerSensorPackageIntegers(Output, &element, 10, values)) {
            context->BrdsLegacy.Domain = context->BrdsTable.Domain = (LONG)values[0];
            context->BrdsLegacy.Enable = context->BrdsTable.Enable = (LONG)values[1];
            context->BrdsTable.Mode = (LONG)values[2];
            context->BrdsTable.Values[0] = (UCHAR)values[3];
            for (ULONG k = 0; k < 6; k++) {
                context->BrdsLegacy.Values[k] = (UCHAR)values[4 + k];
                context->BrdsTable.Values[1 + k] = (UCHAR)values[4 + k];
            }
            context->SarModeFlag = (context->BrdsTable.Mode == 0) ? 1 : 0;
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "BRDS package of %u bytes skipped",
                        element.DataLength);
            continue;
        }
        context->BrdsValid = 1;
        // Found covers this output alone. BrdsValid cannot stand in for it, since it may still be
        // 1 from an earlier load.
        found = TRUE;
    }
    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    *HandOver = (context->BrdsTable.Revision == 1 && context->BrdsTable.Mode == 0) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// Evaluates the BRDS method and stores its result. The client is called while the output buffer
// still exists, and the buffer is released on success and failure alike.
_Use_decl_annotations_ NTSTATUS PowerSensorReadAcpiBrds(WDFDEVICE Device)
{
    PPOWER_SENSOR_CONTEXT context = &PowerSensorModule;
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG length = 0;
    BOOLEAN handOver = FALSE;
    NTSTATUS status;

    status = AcpiEvaluateMethod(Device, ACPI_METHOD_NAME('B', 'R', 'D', 'S'), &output, &length);
    if (NT_SUCCESS(status)) {
        status = PowerSensorStoreAcpiBrds((const UCHAR*)output, length, &handOver);
        if (NT_SUCCESS(status) && handOver) {
            PowerSensorClient.TakeBrdsResult(context, Device);
        }
    }
    FreeAcpiOutputBuffer(output);
    // Without a package a lone revision may have been stored. The tables are cleared then, unless
    // BrdsValid shows that an earlier load filled them; that data is kept.
    if (context->BrdsValid != 1) {
        RtlZeroMemory(&context->BrdsLegacy, sizeof(context->BrdsLegacy));
        RtlZeroMemory(&context->BrdsTable, sizeof(context->BrdsTable));
    }
    return status;
}

// The UEFI variable is tried only for a GlaiValue of 1 or 2. In other cases, or when that read
// fails, the ACPI method supplies the table and its status is the one returned.
_Use_decl_annotations_ NTSTATUS PowerSensorReloadBrds(WDFDEVICE Device)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    if (PowerSensorModule.GlaiValue == 1 || PowerSensorModule.GlaiValue == 2) {
        status = PowerSensorReadUefiBrds();
    }
    if (!NT_SUCCESS(status)) {
        status = PowerSensorReadAcpiBrds(Device);
    }
    return status;
}
