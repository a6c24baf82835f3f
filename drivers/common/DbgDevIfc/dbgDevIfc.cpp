// Debug device interface: the raw child device, its channel files, reads, I/O controls, command
// ownership and the delivery of the controller's packets. Knows nothing of USB: everything that
// reaches the controller goes through the parent's callback table.
#include <ntddk.h>
#include <ntstrsafe.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "DbgDevIfc.h"
#include "DriverUtils.h"
#include "FilterExtension.h" // REQUEST_CONTEXT, shared with the parent's ACL writer

// Serves as the raw device class, as the text inside the device ID and as the interface class that
// tools open, so a change here changes all three.
const GUID GUID_AVQ_DEBUG_INTERFACE = {
    0x7c9e41a3, 0x55d2, 0x4b0f, {0x9a, 0x6e, 0x3f, 0x1c, 0x2d, 0x8b, 0x5e, 0x40}};

// Counted in bytes, not characters: the ID buffer holds half as many WCHARs, terminator included.
#define DBG_DEVICE_ID_BYTES 256

static EVT_WDF_DEVICE_FILE_CREATE DbgDevIfcEvtDeviceFileCreate;
static EVT_WDF_FILE_CLEANUP DbgDevIfcEvtFileCleanup;
static EVT_WDF_IO_QUEUE_IO_READ DbgDevIfcEvtIoRead;
static EVT_WDF_IO_QUEUE_IO_WRITE DbgDevIfcEvtIoWrite;
static EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL DbgDevIfcEvtIoDeviceControl;
static EVT_WDF_IO_QUEUE_IO_STOP DbgDevIfcEvtIoStop;
static EVT_WDF_OBJECT_CONTEXT_CLEANUP DbgDevIfcEvtDeviceCleanup;
static EVT_WDF_TIMER DbgDevIfcEvtOwnerTimer;

// Declared ahead because the two call each other: a finished data send may start a queued command,
// and starting a queued command is itself a send.
static NTSTATUS DbgDevIfcSendUserPacket(PDBG_DEVICE_IFC_DATA Data, WDFREQUEST Request,
                                        ULONG Channel);
static VOID DbgDevIfcSendNextCommand(PDBG_DEVICE_IFC_DATA Data);

// Supplies the bus part of the device ID. An unlisted bus type gives an empty name instead of an
// error, so creation still goes on.
PCWSTR DbgDevIfcBusName(ULONG BusType)
{
    switch (BusType) {
    case DBG_BUS_PCI:
        return L"Pci";
    case DBG_BUS_USB:
        return L"Usb";
    default:
        return L"";
    }
}

// Returns the handle without adding a reference, and NULL once the child's cleanup has run.
WDFDEVICE DbgDevIfcGetPdo(PVOID DbgDevice)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    return (data != NULL && data->Removed == 0) ? data->Device : NULL;
}

// The child is removed before its parent powers down, so the parent can still deliver to it
// then: it holds a reference on the child from creation on, and every entry point below
// refuses a removed child.
VOID DbgDevIfcRelease(PVOID DbgDevice)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    if (data != NULL) {
        WdfObjectDereferenceWithTag(data->Device, (PVOID)DBG_PARENT_REFERENCE_TAG);
    }
}

// Reading Removed is valid even after the child is deleted, because the parent's tagged reference
// keeps the device context in memory until DbgDevIfcRelease.
static BOOLEAN DbgDevIfcUsable(PDBG_DEVICE_IFC_DATA Data)
{
    return (Data != NULL && Data->Removed == 0) ? TRUE : FALSE;
}

// The default queue is created with queue synchronization scope, so this is the same lock the
// framework already holds around the read, write and I/O control callbacks. Those callbacks and
// whatever they call must not take it again, or the thread deadlocks on itself. File, timer and
// parent entry points take it explicitly.
static VOID DbgDevIfcLock(PDBG_DEVICE_IFC_DATA Data)
{
    WdfObjectAcquireLock(Data->DefaultQueue);
}

static VOID DbgDevIfcUnlock(PDBG_DEVICE_IFC_DATA Data)
{
    WdfObjectReleaseLock(Data->DefaultQueue);
}

// ---------------------------------------------------------------- creation

static NTSTATUS DbgDevIfcFormatDeviceId(UCHAR Instance, ULONG BusType, PWCHAR Buffer, size_t Bytes)
{
    // For instance 0 on USB the result is {7C9E41A3-55D2-4B0F-9A6E-3F1C2D8B5E40}\avqDbgIfc_Usb_0,
    // which is 54 characters and fits the 128 available. The bus name and instance number keep IDs
    // of different controllers apart.
    const GUID* g = &GUID_AVQ_DEBUG_INTERFACE;

    return RtlStringCbPrintfW(
        Buffer, Bytes, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\\avqDbgIfc_%ws_%u",
        (unsigned long)g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2],
        g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7], DbgDevIfcBusName(BusType),
        (unsigned)Instance);
}

static NTSTATUS DbgDevIfcCreateInterfaces(WDFDEVICE Device, BOOLEAN HasSend, BOOLEAN DataChannels)
{
    // The order matters: with data channels off only the first entry, CMD, is registered. The
    // reference string becomes the file name seen at open, which DbgDevIfcOpenChannel classifies
    // by its first three letters, so ISOC there matches iso.
    static const PCWSTR references[] = {L"CMD", L"ACL", L"SCO", L"ISOC"};
    UNICODE_STRING reference;
    NTSTATUS status;
    ULONG i;
    ULONG count;

    // The interface without a reference string exists in every configuration. A parent without a
    // Send callback gets just this one, and the child then serves I/O controls alone.
    status = WdfDeviceCreateDeviceInterface(Device, &GUID_AVQ_DEBUG_INTERFACE, NULL);
    if (!NT_SUCCESS(status) || !HasSend) {
        return status;
    }
    count = DataChannels ? 4 : 1;
    for (i = 0; i < count; i++) {
        RtlInitUnicodeString(&reference, references[i]);
        status = WdfDeviceCreateDeviceInterface(Device, &GUID_AVQ_DEBUG_INTERFACE, &reference);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// The read and command queues and the channel stores: they must exist before the child is
// reported, because a tool may open it as soon as it is.
static NTSTATUS DbgDevIfcCreateStores(PDBG_DEVICE_IFC_DATA Data)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_TIMER_CONFIG timerConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    // Manual dispatch means requests stay parked until this code retrieves them: reads by file
    // when a packet arrives, commands one by one when the channel frees up. With power management
    // off, the queues do not stop with the device's power state.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.PowerManaged = WdfFalse;
    queueConfig.EvtIoStop = DbgDevIfcEvtIoStop;
    status =
        WdfIoQueueCreate(Data->Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &Data->ReadQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status =
        WdfIoQueueCreate(Data->Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &Data->CommandQueue);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_TIMER_CONFIG_INIT(&timerConfig, DbgDevIfcEvtOwnerTimer);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The timer callback finds its data through the timer's parent object, so the parent has to be
    // the child device.
    attributes.ParentObject = Data->Device;
    status = WdfTimerCreate(&timerConfig, &attributes, &Data->OwnerTimer);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Data->DataChannelsEnabled == 0) {
        return STATUS_SUCCESS;
    }
    // A failure partway returns with some stores already created. The caller then deletes the
    // child, and DbgDevIfcEvtDeviceCleanup destroys those that are not NULL.
    status = BufferQueueCreate(&Data->AclBuffer, DBG_DATA_QUEUE_CAPACITY);
    if (NT_SUCCESS(status)) {
        status = BufferQueueCreate(&Data->ScoBuffer, DBG_DATA_QUEUE_CAPACITY);
    }
    if (NT_SUCCESS(status)) {
        status = BufferQueueCreate(&Data->IsoBuffer, DBG_DATA_QUEUE_CAPACITY);
    }
    return status;
}

//
// Creates the raw child device of Parent with its queues, stores and device interfaces, and
// reports it as a static child. PASSIVE_LEVEL.
//
NTSTATUS DbgDevIfcCreate(WDFDEVICE Parent, UCHAR Instance, UCHAR DataChannelsEnabled,
                         PDBG_PARENT_CALLBACKS Callbacks, ULONG BusType, PDBG_DEVICE_IFC_DATA* Out)
{
    // Full access for the system account and the built-in administrators; the protected list
    // grants nothing to others.
    DECLARE_CONST_UNICODE_STRING(sddl, L"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    DECLARE_CONST_UNICODE_STRING(location, L"avqDbgIfc");
    WCHAR idBuffer[DBG_DEVICE_ID_BYTES / sizeof(WCHAR)];
    WCHAR instanceBuffer[8];
    WCHAR textBuffer[32];
    UNICODE_STRING deviceId;
    UNICODE_STRING instanceId;
    UNICODE_STRING description;
    PWDFDEVICE_INIT init = NULL;
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDFDEVICE child = NULL;
    PDBG_DEVICE_IFC_DATA data;
    BOOLEAN hasSend;
    NTSTATUS status;

    PAGED_CODE();

    status = DbgDevIfcFormatDeviceId(Instance, BusType, idBuffer, sizeof(idBuffer));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Out == NULL || Callbacks == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Out = NULL;
    // Decides the shape of the whole child: without a Send callback there are no file callbacks,
    // no read or write handlers and no stores.
    hasSend = (Callbacks->Send != NULL) ? TRUE : FALSE;

    init = WdfPdoInitAllocate(Parent);
    if (init == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "debug PDO init %#x",
                    (unsigned)STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = WdfPdoInitAssignRawDevice(init, &GUID_AVQ_DEBUG_INTERFACE);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // The security descriptor assigned next applies to a named device object, so the framework is
    // asked to generate a name.
    WdfDeviceInitSetCharacteristics(init, FILE_AUTOGENERATED_DEVICE_NAME, TRUE);
    status = WdfDeviceInitAssignSDDLString(init, &sddl);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    RtlInitUnicodeString(&deviceId, idBuffer);
    status = WdfPdoInitAssignDeviceID(init, &deviceId);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // Instance 7 becomes 07, and the largest value, 255, takes three digits plus the terminator,
    // within the eight characters available.
    status = RtlStringCbPrintfW(instanceBuffer, sizeof(instanceBuffer), L"%02d", (int)Instance);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    RtlInitUnicodeString(&instanceId, instanceBuffer);
    status = WdfPdoInitAssignInstanceID(init, &instanceId);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    status = RtlStringCbPrintfW(textBuffer, sizeof(textBuffer), L"avqDbgIfc_%02d", (int)Instance);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    RtlInitUnicodeString(&description, textBuffer);
    status = WdfPdoInitAddDeviceText(init, &description, &location, 0x409);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }

    // Request and file object attributes must be set on the init structure, since they cannot be
    // changed once the device exists. File callbacks run at PASSIVE_LEVEL, as their PAGED_CODE
    // checks demand, and with no framework synchronization, which is why they take the
    // default-queue lock themselves.
    if (hasSend) {
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
        WdfDeviceInitSetRequestAttributes(init, &attributes);
        WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, DbgDevIfcEvtDeviceFileCreate, NULL,
                                   DbgDevIfcEvtFileCleanup);
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FILE_CONTEXT);
        attributes.ExecutionLevel = WdfExecutionLevelPassive;
        attributes.SynchronizationScope = WdfSynchronizationScopeNone;
        WdfDeviceInitSetFileObjectConfig(init, &fileConfig, &attributes);
    }
    WdfPdoInitAllowForwardingRequestToParent(init);
    // Selects which language's device text is the default, so it has to agree with the locale
    // passed with the description above.
    WdfPdoInitSetDefaultLocale(init, 0x409);
    WdfDeviceInitSetDeviceType(init, 0xFFDC);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DBG_DEVICE_IFC_DATA);
    attributes.EvtCleanupCallback = DbgDevIfcEvtDeviceCleanup;
    status = WdfDeviceCreate(&init, &attributes, &child);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // From here on the framework owns the init structure, and the NULL makes the failure path
    // delete the child instead.
    init = NULL;

    data = GetDbgDeviceIfcData(child);
    RtlZeroMemory(data, sizeof(*data));
    data->Device = child;
    data->ParentDevice = Parent;
    data->DataChannelsEnabled = DataChannelsEnabled;
    data->HoldCommands = 0;
    // Copied by value, so the caller's table need not outlive this call.
    data->ParentCallbacks = *Callbacks;

    // Sequential dispatch hands over the next request only after the current one is completed or
    // forwarded. A read that has to wait is therefore moved to ReadQueue, and a command that has
    // to wait to CommandQueue; left here, either would block the requests behind it.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = DbgDevIfcEvtIoDeviceControl;
    if (hasSend) {
        queueConfig.EvtIoRead = DbgDevIfcEvtIoRead;
        queueConfig.EvtIoWrite = DbgDevIfcEvtIoWrite;
        queueConfig.EvtIoStop = DbgDevIfcEvtIoStop;
    }
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Makes the queue's lock cover its callbacks. DbgDevIfcLock relies on this scope to exclude
    // them.
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    status = WdfIoQueueCreate(child, &queueConfig, &attributes, &data->DefaultQueue);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }

    SetHiddenChildState(child, WdfTrue);

    status = DbgDevIfcCreateInterfaces(child, hasSend, DataChannelsEnabled != 0);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    if (hasSend) {
        status = DbgDevIfcCreateStores(data);
        if (!NT_SUCCESS(status)) {
            goto Fail;
        }
    }
    // The last step that can fail. Everything a tool may touch on opening the child is in place by
    // now, and after this the parent's reference is taken and the pointer handed out.
    status = WdfFdoAddStaticChild(Parent, child);
    if (!NT_SUCCESS(status)) {
        goto Fail;
    }
    // Balanced by DbgDevIfcRelease with the same tag. It keeps the context valid after the
    // framework deletes the child, so late calls from the parent can still read Removed.
    WdfObjectReferenceWithTag(child, (PVOID)DBG_PARENT_REFERENCE_TAG);
    *Out = data;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "debug child device avqDbgIfc_%02d",
                (int)Instance);
    return STATUS_SUCCESS;

Fail:
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "debug child device creation %#x",
                (unsigned)status);
    // A non-NULL init means no device was created and the structure is still ours to free.
    // Otherwise deleting the child also disposes of its queues, timer and, through the cleanup
    // callback, its stores.
    if (init != NULL) {
        WdfDeviceInitFree(init);
    } else if (child != NULL) {
        WdfObjectDelete(child);
    }
    return status;
}

// ---------------------------------------------------------------- files

static NTSTATUS DbgDevIfcAddCommandFile(PDBG_DEVICE_IFC_DATA Data, WDFFILEOBJECT File)
{
    // Takes the first free slot, so slots vacated by closed files are reused. With all
    // DBG_COMMAND_FILES slots taken, the open fails. The lock must be held, since event routing
    // walks the same table.
    ULONG i;

    for (i = 0; i < DBG_COMMAND_FILES; i++) {
        if (Data->CommandFiles[i] == NULL) {
            Data->CommandFiles[i] = File;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Does nothing when the file is not in the table. Lock held.
static VOID DbgDevIfcRemoveCommandFile(PDBG_DEVICE_IFC_DATA Data, WDFFILEOBJECT File)
{
    ULONG i;

    for (i = 0; i < DBG_COMMAND_FILES; i++) {
        if (Data->CommandFiles[i] == File) {
            Data->CommandFiles[i] = NULL;
            return;
        }
    }
}

// Folds ASCII letters only, which is enough for the channel names.
static WCHAR DbgDevIfcLower(WCHAR c)
{
    return (c >= L'A' && c <= L'Z') ? (WCHAR)(c - L'A' + L'a') : c;
}

// Characters 2..4 of the name against a channel name; the interfaces carry the names in upper
// case, so the comparison ignores case.
static BOOLEAN DbgDevIfcNameIs(PCUNICODE_STRING Name, PCWSTR Channel)
{
    ULONG i;

    // Skips the leading character, normally a backslash, and compares three letters: \CMD matches
    // cmd. Anything after the third letter is ignored. Channel must be in lower case, and the
    // caller has to make sure that Name has at least four characters.
    for (i = 0; i < 3; i++) {
        if (DbgDevIfcLower(Name->Buffer[i + 1]) != Channel[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// Classifies the opened name. Called with the lock held.
static NTSTATUS DbgDevIfcOpenChannel(PDBG_DEVICE_IFC_DATA Data, WDFFILEOBJECT File,
                                     PFILE_CONTEXT FileContext, PCUNICODE_STRING Name,
                                     PBOOLEAN CommandFile)
{
    static const struct {
        PCWSTR Name;
        ULONG Channel;
    } channels[] = {
        {L"acl", DBG_CHANNEL_ACL}, {L"sco", DBG_CHANNEL_SCO}, {L"iso", DBG_CHANNEL_ISO}};
    WDFFILEOBJECT* holder;
    ULONG i;

    *CommandFile = FALSE;
    // Length is in bytes and the buffer need not be terminated, so this bound is what keeps the
    // comparison inside the name: \ACL is 8 bytes, or 4 characters, and just passes.
    if (Name->Buffer == NULL || Name->Length / sizeof(WCHAR) < 4) {
        return STATUS_INVALID_PARAMETER;
    }
    for (i = 0; i < ARRAYSIZE(channels); i++) {
        if (!DbgDevIfcNameIs(Name, channels[i].Name)) {
            continue;
        }
        holder = (channels[i].Channel == DBG_CHANNEL_ACL)   ? &Data->AclFile
                 : (channels[i].Channel == DBG_CHANNEL_SCO) ? &Data->ScoFile
                                                            : &Data->IsoFile;
        // A data channel has one file at a time, because all its packets go to a single holder and
        // a single store. A second open fails until the holder's cleanup clears the pointer.
        if (*holder != NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        if (Data->DataChannelsEnabled == 0) {
            return STATUS_NOT_SUPPORTED;
        }
        FileContext->Channel = channels[i].Channel;
        *holder = File;
        return STATUS_SUCCESS;
    }
    // Command files may be several, so no holder is recorded here; the flag tells the caller to
    // give the file its own event queue and a slot in the table.
    if (DbgDevIfcNameIs(Name, L"cmd")) {
        FileContext->Channel = DBG_CHANNEL_COMMAND;
        *CommandFile = TRUE;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

static VOID DbgDevIfcEvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request,
                                         WDFFILEOBJECT FileObject)
{
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData(Device);
    PFILE_CONTEXT fileContext = GetFileContext(FileObject);
    PUNICODE_STRING name = WdfFileObjectGetFileName(FileObject);
    BufferQueue* events = NULL;
    BOOLEAN commandFile = FALSE;
    NTSTATUS status;

    PAGED_CODE();

    if (data == NULL) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    // An open without a name succeeds but gets no channel and no event queue, which is how the
    // cleanup recognizes it.
    if (name == NULL || name->Length == 0) {
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    if (fileContext == NULL) {
        WdfRequestComplete(Request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }

    // Held across classification, allocation and registration, so that an event cannot be routed
    // to a command file listed in the table before its EventBuffer is set.
    DbgDevIfcLock(data);
    status = DbgDevIfcOpenChannel(data, FileObject, fileContext, name, &commandFile);
    if (NT_SUCCESS(status) && commandFile) {
        status = BufferQueueCreate(&events, DBG_EVENT_QUEUE_CAPACITY);
        if (NT_SUCCESS(status)) {
            status = DbgDevIfcAddCommandFile(data, FileObject);
            if (NT_SUCCESS(status)) {
                fileContext->EventBuffer = events;
            } else {
                // With no free slot the new queue belongs to nobody yet, so it is destroyed here
                // and the open fails.
                BufferQueueDestroy(events);
            }
        }
    }
    DbgDevIfcUnlock(data);

    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "debug channel open %#x", (unsigned)status);
    }
    WdfRequestComplete(Request, status);
}

// Fails the file's requests waiting in Queue.
static VOID DbgDevIfcPurgeFileRequests(WDFQUEUE Queue, WDFFILEOBJECT File)
{
    // Retrieves by file until the queue has no more for it, leaving other files' requests where
    // they are.
    WDFREQUEST request;

    if (Queue == NULL) {
        return;
    }
    while (NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(Queue, File, &request))) {
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    }
}

static VOID DbgDevIfcEvtFileCleanup(WDFFILEOBJECT FileObject)
{
    WDFDEVICE device = WdfFileObjectGetDevice(FileObject);
    PDBG_DEVICE_IFC_DATA data = (device != NULL) ? GetDbgDeviceIfcData(device) : NULL;
    PFILE_CONTEXT fileContext = GetFileContext(FileObject);
    WDFREQUEST request;

    PAGED_CODE();

    if (data == NULL || fileContext == NULL) {
        return;
    }
    DbgDevIfcLock(data);
    switch (fileContext->Channel) {
    case DBG_CHANNEL_ACL:
    case DBG_CHANNEL_SCO:
    case DBG_CHANNEL_ISO:
        // The holder is cleared only when it is this very file, so the cleanup of one file cannot
        // evict another that holds the channel.
        if (fileContext->Channel == DBG_CHANNEL_ACL && data->AclFile == FileObject) {
            data->AclFile = NULL;
        } else if (fileContext->Channel == DBG_CHANNEL_SCO && data->ScoFile == FileObject) {
            data->ScoFile = NULL;
        } else if (fileContext->Channel == DBG_CHANNEL_ISO && data->IsoFile == FileObject) {
            data->IsoFile = NULL;
        }
        // One retrieval is enough: DbgDevIfcEvtIoRead refuses a second read while one of the same
        // file is waiting.
        if (data->ReadQueue != NULL && NT_SUCCESS(WdfIoQueueRetrieveRequestByFileObject(
                                           data->ReadQueue, FileObject, &request))) {
            WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
        }
        break;
    default:
        if (fileContext->EventBuffer == NULL) {
            break; // opened without a name
        }
        DbgDevIfcPurgeFileRequests(data->ReadQueue, FileObject);
        DbgDevIfcPurgeFileRequests(data->CommandQueue, FileObject);
        DbgDevIfcRemoveCommandFile(data, FileObject);
        // The owner stays recorded after its file closes, since the controller may still answer
        // its command. The channel remains taken until the reply or the timeout, and the flag
        // makes DbgDevIfcRouteEvent swallow that reply instead of delivering it to a closed file.
        if (data->CommandOwner == FileObject) {
            data->OwnerClosed = 1;
        }
        // Releases events the tool never read. The file has left the table by now and the lock is
        // held, so no event can be pushed into the freed queue.
        BufferQueueDestroy(fileContext->EventBuffer);
        fileContext->EventBuffer = NULL;
        break;
    }
    DbgDevIfcUnlock(data);
}

// ---------------------------------------------------------------- reads and I/O controls

// Completes a read with a packet; a buffer too short consumes the packet all the same.
static VOID DbgDevIfcCompleteRead(WDFREQUEST Request, ULONG64 Length, const VOID* Packet)
{
    PVOID buffer = NULL;
    size_t bufferLength = 0;
    NTSTATUS status;

    // The packet length is passed as the minimum size, so a 16-byte buffer for a 20-byte packet
    // fails here and the read completes with zero bytes. Packets are never split over two reads.
    // The packet's reference is not touched; it remains the caller's to release.
    status = WdfRequestRetrieveOutputBuffer(Request, (size_t)Length, &buffer, &bufferLength);
    if (!NT_SUCCESS(status) || buffer == NULL || bufferLength < Length || Packet == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "debug read of %llu bytes too short",
                    (unsigned long long)Length);
        WdfRequestCompleteWithInformation(Request, STATUS_UNSUCCESSFUL, 0);
        return;
    }
    RtlCopyMemory(buffer, Packet, (size_t)Length);
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, (ULONG_PTR)Length);
}

// Events are stored per command file, as each one gets its own copy of the stream, while data
// packets are stored per channel on the device. The result is NULL if the store was not created.
static BufferQueue* DbgDevIfcStoreOf(PDBG_DEVICE_IFC_DATA Data, PFILE_CONTEXT FileContext)
{
    switch (FileContext->Channel) {
    case DBG_CHANNEL_COMMAND:
        return FileContext->EventBuffer;
    case DBG_CHANNEL_ACL:
        return Data->AclBuffer;
    case DBG_CHANNEL_SCO:
        return Data->ScoBuffer;
    case DBG_CHANNEL_ISO:
        return Data->IsoBuffer;
    default:
        return NULL;
    }
}

// Tells whether the file already has a read waiting. Each request found comes back with a
// reference added by the framework, and it also marks where the next search starts, so it is
// released only after that search. If the search cannot continue, the answer is FALSE. Lock held.
static BOOLEAN DbgDevIfcReadPending(PDBG_DEVICE_IFC_DATA Data, WDFFILEOBJECT File)
{
    WDFREQUEST found = NULL;
    WDFREQUEST next;
    WDF_REQUEST_PARAMETERS parameters;
    BOOLEAN pending = FALSE;

    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    if (NT_SUCCESS(WdfIoQueueFindRequest(Data->ReadQueue, NULL, File, &parameters, &found))) {
        while (found != NULL) {
            if (WdfRequestGetFileObject(found) == File) {
                pending = TRUE;
                WdfObjectDereference(found);
                break;
            }
            next = NULL;
            if (!NT_SUCCESS(
                    WdfIoQueueFindRequest(Data->ReadQueue, found, File, &parameters, &next))) {
                next = NULL;
            }
            WdfObjectDereference(found);
            found = next;
        }
    }
    return pending;
}

// Serves a stored packet at once or parks the read. Together with DbgDevIfcDeliverToFile this
// keeps one rule: a read waits only while the store is empty, and a packet is stored only while no
// read waits. The framework holds the lock here, so no packet can slip in between the check and
// the forward.
static VOID DbgDevIfcEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData(device);
    WDFFILEOBJECT file = WdfRequestGetFileObject(Request);
    PFILE_CONTEXT fileContext = (file != NULL) ? GetFileContext(file) : NULL;
    BufferQueue* store;
    WDFOBJECT packet = NULL;
    ULONG64 packetLength = 0;
    NTSTATUS status;

    if (Length == 0) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (data == NULL || fileContext == NULL) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    if (fileContext->Channel != DBG_CHANNEL_COMMAND && fileContext->Channel != DBG_CHANNEL_ACL &&
        fileContext->Channel != DBG_CHANNEL_SCO && fileContext->Channel != DBG_CHANNEL_ISO) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    store = DbgDevIfcStoreOf(data, fileContext);
    if (store == NULL) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    // Tested before the store is touched, so a refused read does not consume a packet.
    if (DbgDevIfcReadPending(data, file)) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    if (!BufferQueueIsEmpty(store) && NT_SUCCESS(BufferQueuePop(store, &packet, &packetLength))) {
        DbgDevIfcCompleteRead(Request, packetLength, WdfMemoryGetBuffer((WDFMEMORY)packet, NULL));
        // Releases the reference the store had taken over, after the bytes were copied out.
        WdfObjectDereference(packet);
        return;
    }
    status = WdfRequestForwardToIoQueue(Request, data->ReadQueue);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

static VOID DbgDevIfcEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request,
                                        size_t OutputBufferLength, size_t InputBufferLength,
                                        ULONG IoControlCode)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData(device);
    ULONG64 information = 0;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);

    if (data == NULL || data->ParentCallbacks.IoControl == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // On STATUS_PENDING the parent has kept the request and must complete it later; completing it
    // here as well would be a double completion. With any other status the request is still ours.
    status =
        data->ParentCallbacks.IoControl(data->ParentDevice, Request, IoControlCode, &information);
    if (status != STATUS_PENDING) {
        WdfRequestCompleteWithInformation(Request, status, (ULONG_PTR)information);
    }
}

static VOID DbgDevIfcEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    UNREFERENCED_PARAMETER(Queue);
    // Acknowledging without requeueing leaves the request with its present owner while the device
    // powers down. Without the acknowledgement the framework would hold up the power change until
    // the request completed.
    if (ActionFlags & WdfRequestStopActionSuspend) {
        WdfRequestStopAcknowledge(Request, FALSE);
    }
}

static VOID DbgDevIfcEvtDeviceCleanup(WDFOBJECT Object)
{
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData((WDFDEVICE)Object);

    if (data == NULL) {
        return;
    }
    // The context outlives this callback through the parent's reference, so it is left in a state
    // the entry points recognize: Removed set and the handles NULL.
    data->Removed = 1;
    // The owner timer is a child of the device and is gone already.
    data->OwnerTimer = NULL;
    // A NULL store is normal when data channels are off. The test avoids the warning that
    // BufferQueueDestroy would trace for it.
    if (data->AclBuffer != NULL) {
        BufferQueueDestroy(data->AclBuffer);
        data->AclBuffer = NULL;
    }
    if (data->ScoBuffer != NULL) {
        BufferQueueDestroy(data->ScoBuffer);
        data->ScoBuffer = NULL;
    }
    if (data->IsoBuffer != NULL) {
        BufferQueueDestroy(data->IsoBuffer);
        data->IsoBuffer = NULL;
    }
    // The read and command queues are children of the device and went before this callback;
    // the framework failed what they still held when it purged them at removal.
    data->ReadQueue = NULL;
    data->CommandQueue = NULL;
    data->DefaultQueue = NULL;
}

// ---------------------------------------------------------------- writes and ownership

// Whether a written command makes its file the owner of the command channel.
BOOLEAN DbgDevIfcCommandTakesOwnership(const UCHAR* Packet, size_t Length)
{
    USHORT opcode;

    if (Packet == NULL || Length < 2) {
        return FALSE;
    }
    // The opcode is stored low byte first: 01 FC reads as 0xFC01.
    opcode = (USHORT)(Packet[0] | (Packet[1] << 8));
    if (opcode != 0xFC01) {
        return TRUE;
    }
    // The length test also guards the read of byte 6 below. A 0xFC01 packet takes ownership only
    // with byte 3 zero and byte 6 equal to 0 or 2; with byte 6 equal to 1 it is sent but leaves
    // the channel without an owner.
    if (Length < 11 || Packet[3] != 0) {
        return FALSE;
    }
    return (Packet[6] == 0 || Packet[6] == 2) ? TRUE : FALSE;
}

// Starting a timer that is already running sets it anew, so each owning command gets the full
// timeout. Lock held.
static VOID DbgDevIfcArmOwnerTimer(PDBG_DEVICE_IFC_DATA Data)
{
    Data->OwnerGeneration++;
    if (Data->OwnerTimer != NULL) {
        WdfTimerStart(Data->OwnerTimer, WDF_REL_TIMEOUT_IN_MS(DBG_COMMAND_TIMEOUT_MS));
    }
}

// Frees the command channel but does not send the next command; callers do that when it is due.
// Lock held.
static VOID DbgDevIfcDropOwner(PDBG_DEVICE_IFC_DATA Data)
{
    Data->CommandOwner = NULL;
    Data->OwnerClosed = 0;
    Data->OwnerGeneration++;
    if (Data->OwnerTimer != NULL) {
        // Stops without waiting. The timer callback takes the lock held here and also calls this
        // function itself, so waiting for it to finish would deadlock.
        WdfTimerStop(Data->OwnerTimer, FALSE);
    }
}

// A command transfer that failed will bring no reply: its owner lets go. Lock held.
static VOID DbgDevIfcTakeUpCompletion(PDBG_DEVICE_IFC_DATA Data, NTSTATUS Status)
{
    // Marks only the transfer as finished. After a success the owner stays, because its reply
    // arrives separately as an event.
    Data->CommandInFlight = 0;
    if (!NT_SUCCESS(Status) && Data->CommandOwner != NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "debug command failed %#x: owner dropped",
                    (unsigned)Status);
        DbgDevIfcDropOwner(Data);
    }
}

//
// Hands one written packet to the parent, which completes the request. The owner is recorded
// before the send, so that a reply arriving inside it finds its owner. Lock held.
//
static NTSTATUS DbgDevIfcSendUserPacket(PDBG_DEVICE_IFC_DATA Data, WDFREQUEST Request,
                                        ULONG Channel)
{
    WDFFILEOBJECT file = WdfRequestGetFileObject(Request);
    PVOID packet = NULL;
    size_t length = 0;
    BOOLEAN owns = FALSE;
    NTSTATUS status;

    status = WdfRequestRetrieveInputBuffer(Request, 0, &packet, &length);
    // Until the packet is accepted no ownership state has changed, and the request is completed
    // here because the parent never sees it.
    if (NT_SUCCESS(status) && (packet == NULL || length == 0)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestCompleteWithInformation(Request, status, 0);
        return status;
    }
    if (Channel == DBG_CHANNEL_COMMAND) {
        owns = DbgDevIfcCommandTakesOwnership((const UCHAR*)packet, length);
        if (owns) {
            Data->CommandOwner = file;
            Data->OwnerClosed = 0;
            DbgDevIfcArmOwnerTimer(Data);
        }
        // Set before the send, since the completion may come before Send returns. Clearing the
        // note keeps an older completion from being taken for this command's.
        Data->CommandInFlight = 1;
        Data->CompletionNoted = 0;
    }
    // Tells DbgDevIfcCommandCompleted to leave a note instead of taking the lock, which this
    // thread already holds.
    Data->InSend = 1;
    status = Data->ParentCallbacks.Send(Data->ParentDevice, Request, (PUCHAR)packet, (ULONG)length,
                                        Channel);
    Data->InSend = 0;
    if (Channel != DBG_CHANNEL_COMMAND) {
        // A command's completion that came while this data packet was being sent was noted,
        // not taken up: take it up now, or the command channel stays busy for good.
        if (Data->CompletionNoted != 0) {
            Data->CompletionNoted = 0;
            DbgDevIfcTakeUpCompletion(Data, Data->CompletionStatus);
            // Goes no deeper than one level: the command started here takes the command branch
            // below, which does not start another.
            DbgDevIfcSendNextCommand(Data);
        }
        return status;
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "debug command not sent %#x", (unsigned)status);
        Data->CommandInFlight = 0;
        // Only a packet that took ownership gives it up. With no reply to come, keeping the owner
        // would block the channel until the timeout.
        if (owns && Data->CommandOwner == file) {
            DbgDevIfcDropOwner(Data);
        }
    } else if (Data->CompletionNoted != 0) {
        Data->CompletionNoted = 0;
        DbgDevIfcTakeUpCompletion(Data, Data->CompletionStatus);
    }
    return status;
}

// An owner still awaits its reply, a hold is set, a transfer is under way or the parent is busy.
// Transfer and reply are separate conditions: once a command's transfer completes, CommandInFlight
// is 0 but the owner remains, so a further command still waits, even one from the same file.
// IsBusy is optional and is called with the lock held.
static BOOLEAN DbgDevIfcCommandMustWait(PDBG_DEVICE_IFC_DATA Data)
{
    if (Data->CommandOwner != NULL || Data->HoldCommands != 0 || Data->CommandInFlight != 0) {
        return TRUE;
    }
    if (Data->ParentCallbacks.IsBusy != NULL && Data->ParentCallbacks.IsBusy(Data->ParentDevice)) {
        return TRUE;
    }
    return FALSE;
}

// Data packets go straight to the parent, whatever the state of the command channel. Commands are
// sent only when the channel is free and are otherwise parked for DbgDevIfcSendNextCommand, which
// runs after a completion, a reply, a timeout or a kick by the parent.
static VOID DbgDevIfcEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData(device);
    WDFFILEOBJECT file = WdfRequestGetFileObject(Request);
    PFILE_CONTEXT fileContext = (file != NULL) ? GetFileContext(file) : NULL;
    NTSTATUS status;

    if (Length == 0 || data == NULL || fileContext == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (data->ParentCallbacks.Send == NULL) {
        WdfRequestComplete(Request, STATUS_UNSUCCESSFUL);
        return;
    }
    switch (fileContext->Channel) {
    case DBG_CHANNEL_ACL:
    case DBG_CHANNEL_SCO:
    case DBG_CHANNEL_ISO:
        (VOID) DbgDevIfcSendUserPacket(data, Request, fileContext->Channel);
        return;
    case DBG_CHANNEL_COMMAND:
        break;
    default:
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    if (DbgDevIfcCommandMustWait(data)) {
        status = WdfRequestForwardToIoQueue(Request, data->CommandQueue);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
        }
        return;
    }
    (VOID) DbgDevIfcSendUserPacket(data, Request, DBG_CHANNEL_COMMAND);
}

// Sends one queued command when the channel and the parent allow. Lock held.
static VOID DbgDevIfcSendNextCommand(PDBG_DEVICE_IFC_DATA Data)
{
    WDFREQUEST request;
    NTSTATUS status;

    // Both the transfer and the reply of the previous command have to be over. Callers may
    // therefore call this after either one, in whichever order they come, and the later call is
    // the one that sends.
    if (Data->CommandQueue == NULL || Data->CommandInFlight != 0 || Data->CommandOwner != NULL) {
        return;
    }
    if (Data->DataChannelsEnabled == 0 && Data->ParentCallbacks.CanSendQueued != NULL) {
        if (Data->ParentCallbacks.CanSendQueued(Data->ParentDevice) == STATUS_SUCCESS) {
            return;
        }
    }
    status = WdfIoQueueRetrieveNextRequest(Data->CommandQueue, &request);
    // An empty queue ends up here, which is the usual outcome when no command is waiting.
    if (!NT_SUCCESS(status)) {
        return;
    }
    Data->OwnerClosed = 0;
    (VOID) DbgDevIfcSendUserPacket(Data, request, DBG_CHANNEL_COMMAND);
}

// Called by the parent when a command transfer ends. If the reply came first, DbgDevIfcRouteEvent
// has dropped the owner but could not send, as the transfer still counted as in flight; the next
// command then starts from here. If this comes first, the owner blocks the send until its reply.
VOID DbgDevIfcCommandCompleted(PVOID DbgDevice, NTSTATUS Status)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    if (!DbgDevIfcUsable(data)) {
        return;
    }
    if (data->InSend != 0) {
        // Completed inside Send, on the thread that holds the lock.
        data->CompletionStatus = Status;
        data->CompletionNoted = 1;
        return;
    }
    DbgDevIfcLock(data);
    DbgDevIfcTakeUpCompletion(data, Status);
    DbgDevIfcSendNextCommand(data);
    DbgDevIfcUnlock(data);
}

// Frees the channel when the controller does not answer, so one lost reply cannot stall the queued
// commands.
static VOID DbgDevIfcEvtOwnerTimer(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    PDBG_DEVICE_IFC_DATA data = GetDbgDeviceIfcData(device);

    if (data == NULL) {
        return;
    }
    DbgDevIfcLock(data);
    // The reply may have arrived while this callback waited for the lock; with no owner left there
    // is nothing to do.
    if (data->CommandOwner != NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE,
                    "debug command unanswered after %u ms: owner dropped",
                    (unsigned)DBG_COMMAND_TIMEOUT_MS);
        DbgDevIfcDropOwner(data);
        DbgDevIfcSendNextCommand(data);
    }
    DbgDevIfcUnlock(data);
}

// ---------------------------------------------------------------- delivery

static VOID DbgDevIfcDeliverToFile(PDBG_DEVICE_IFC_DATA Data, WDFFILEOBJECT File, WDFMEMORY Packet,
                                   ULONG64 Length)
{
    PFILE_CONTEXT fileContext = GetFileContext(File);
    BufferQueue* store;
    WDFREQUEST read;
    NTSTATUS status;

    if (fileContext == NULL) {
        return;
    }
    // A waiting read takes the packet directly. The bytes are copied during completion, so no
    // reference on the packet is needed in this case.
    status = WdfIoQueueRetrieveRequestByFileObject(Data->ReadQueue, File, &read);
    if (NT_SUCCESS(status)) {
        DbgDevIfcCompleteRead(read, Length, WdfMemoryGetBuffer(Packet, NULL));
        return;
    }
    // Only this status means that no read of the file is waiting. On any other failure the packet
    // is dropped rather than stored.
    if (status != STATUS_NO_MORE_ENTRIES) {
        return;
    }
    store = DbgDevIfcStoreOf(Data, fileContext);
    if (store == NULL) {
        return;
    }
    // The store takes over one reference, so one is added for it and the deliverer keeps its own.
    // When an event goes to several command files, each store holds a separate reference. A failed
    // push has not taken it over, so it is released again.
    WdfObjectReference(Packet);
    if (!NT_SUCCESS(BufferQueuePush(store, Packet, Length))) {
        WdfObjectDereference(Packet);
    }
}

// Events 0x0E and 0x0F answer a command and go to its owner alone; other events go to each open
// command file. Lock held.
static VOID DbgDevIfcRouteEvent(PDBG_DEVICE_IFC_DATA Data, WDFMEMORY Packet, ULONG64 Length)
{
    const UCHAR* event = (const UCHAR*)WdfMemoryGetBuffer(Packet, NULL);
    ULONG i;

    if (event == NULL || Length == 0) {
        return;
    }
    if (event[0] == 0x0E || event[0] == 0x0F) {
        if (Data->CommandOwner != NULL) {
            // The owner's file is closed, so its reply is consumed here without delivery.
            if (Data->OwnerClosed == 1) {
                Data->OwnerClosed = 0;
            } else {
                DbgDevIfcDeliverToFile(Data, Data->CommandOwner, Packet, Length);
            }
        }
        // A reply ends the ownership whether or not it was delivered, stops the timeout and lets
        // the next command go if the transfer has finished too.
        DbgDevIfcDropOwner(Data);
        DbgDevIfcSendNextCommand(Data);
        return;
    }
    for (i = 0; i < DBG_COMMAND_FILES; i++) {
        if (Data->CommandFiles[i] != NULL) {
            DbgDevIfcDeliverToFile(Data, Data->CommandFiles[i], Packet, Length);
        }
    }
}

// Entry point for packets from the controller. It copies the packet or adds its own references, so
// the parent's reference on Memory stays the parent's. It takes the lock and must not be called by
// a thread that already holds it.
VOID DbgDevIfcDeliver(PVOID DbgDevice, UCHAR PacketType, WDFMEMORY Memory, ULONG Length)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;
    size_t size = 0;

    if (!DbgDevIfcUsable(data) || Memory == NULL || data->ReadQueue == NULL) {
        return;
    }
    // A length beyond the memory object would read past it.
    WdfMemoryGetBuffer(Memory, &size);
    if (Length == 0 || Length > size) {
        return;
    }
    DbgDevIfcLock(data);
    switch (PacketType) {
    case DBG_DELIVER_EVENT:
        DbgDevIfcRouteEvent(data, Memory, Length);
        break;
    case DBG_DELIVER_ACL:
        // Data for a channel that nobody has open is dropped, not stored.
        if (data->AclFile != NULL) {
            DbgDevIfcDeliverToFile(data, data->AclFile, Memory, Length);
        }
        break;
    case DBG_DELIVER_SCO:
        if (data->ScoFile != NULL) {
            DbgDevIfcDeliverToFile(data, data->ScoFile, Memory, Length);
        }
        break;
    case DBG_DELIVER_ISO:
        if (data->IsoFile != NULL) {
            DbgDevIfcDeliverToFile(data, data->IsoFile, Memory, Length);
        }
        break;
    default:
        break;
    }
    DbgDevIfcUnlock(data);
}

// Reads the owner without the lock, so the answer may be out of date as soon as it returns.
// Commands still queued, or sent without taking ownership, do not count.
BOOLEAN DbgDevIfcIsCommandPending(PVOID DbgDevice)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    return (DbgDevIfcUsable(data) && data->CommandOwner != NULL) ? TRUE : FALSE;
}

// Returns TRUE only if the callback was called; FALSE covers an owned channel as well as a removed
// child or a missing callback.
BOOLEAN DbgDevIfcNotifyIfIdle(PVOID DbgDevice)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;
    BOOLEAN idle = FALSE;

    if (!DbgDevIfcUsable(data) || data->ParentCallbacks.IdleNotification == NULL) {
        return FALSE;
    }
    DbgDevIfcLock(data);
    if (data->CommandOwner == NULL) {
        // Called under the lock, so no command can take ownership between the test and the
        // notification. The callback must not call back into functions that take the lock, such as
        // DbgDevIfcKickCommandQueue.
        data->ParentCallbacks.IdleNotification(data->ParentDevice);
        idle = TRUE;
    }
    DbgDevIfcUnlock(data);
    return idle;
}

// Lets the parent restart the queue when a condition on its side has changed, for example when it
// is no longer busy. At most one command is sent; the following ones are started by its completion
// or reply.
VOID DbgDevIfcKickCommandQueue(PVOID DbgDevice)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    if (!DbgDevIfcUsable(data)) {
        return;
    }
    DbgDevIfcLock(data);
    if (data->CommandOwner == NULL) {
        DbgDevIfcSendNextCommand(data);
    }
    DbgDevIfcUnlock(data);
}

// The hold is read when a command is written, and a nonzero value parks that command. Clearing it
// sends nothing by itself: the parked commands wait for DbgDevIfcKickCommandQueue or for the next
// event that starts a queued command.
VOID DbgDevIfcSetHold(PVOID DbgDevice, UCHAR Value)
{
    PDBG_DEVICE_IFC_DATA data = (PDBG_DEVICE_IFC_DATA)DbgDevice;

    if (DbgDevIfcUsable(data)) {
        data->HoldCommands = Value;
    }
}
