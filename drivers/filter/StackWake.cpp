// Waking a selectively suspended controller through the Bluetooth stack: the stack is asked to
// send a read-only vendor command (Read Version), which brings the device back to D0; its
// Command Complete, seen on the way up, tells the caller that the controller is awake.
#include <ntddk.h>
#include <wdf.h>
#include <bthdef.h>
#include <bthioctl.h>

#include "AvqStatus.h"
#include "AvqTrace.h"
#include "CommandCompleteMatch.h"
#include "DriverUtils.h"
#include "Filter.h"

#define WAKE_WAIT_MS 4000
#define WAKE_MANUFACTURER_ID 0xFFFF // the Bluetooth company identifier the radio reports
#define WAKE_LMP_VERSION 6
#define WAKE_COMMAND_OPCODE 0xFC05
#define WAKE_REQUEST_SIZE 260
#define WAKE_POOL_TAG 'kWvA'

EVT_WDF_WORKITEM WakeWorkItemCallback;
NTSTATUS QueueWakeWorkItem(WDFDEVICE Device);
NTSTATUS WaitForWakeCompletion(WDFDEVICE Device);

static_assert(FIELD_OFFSET(BTH_VENDOR_SPECIFIC_COMMAND, HciHeader) == 6 &&
                  FIELD_OFFSET(BTH_VENDOR_SPECIFIC_COMMAND, Data) == 9,
              "vendor command layout");

static LONGLONG WakeRelativeTimeout(ULONG Ms)
{
    return -(LONGLONG)Ms * 10000;
}

//
// The caller owns ReadVersionWait.Pending: it marks a wake in progress here and clears it when
// its wait ends, whatever the work item does. PASSIVE_LEVEL.
//
NTSTATUS QueueWakeWorkItem(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    WDFWORKITEM workItem;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedExchange8((CHAR*)&ctx->ReadVersionWait.Pending, 1) != 0) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "a wake is already in progress");
        return AVQ_STATUS_WAKE_PENDING;
    }
    KeClearEvent(&ctx->ReadVersionWait.Event);
    ctx->ReadVersionWait.ReceivedOpcode = 0;

    status = FilterCreateWorkItem(Device, WakeWorkItemCallback, &workItem);
    if (!NT_SUCCESS(status)) {
        ctx->ReadVersionWait.Pending = 0;
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "wake work item not created 0x%08X",
                 (unsigned)status);
        return status;
    }
    WdfWorkItemEnqueue(workItem);
    return STATUS_SUCCESS;
}

NTSTATUS WaitForWakeCompletion(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    LARGE_INTEGER timeout;
    NTSTATUS wait;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    timeout.QuadPart = WakeRelativeTimeout(WAKE_WAIT_MS);
    wait =
        KeWaitForSingleObject(&ctx->ReadVersionWait.Event, Executive, KernelMode, FALSE, &timeout);
    if (wait == STATUS_SUCCESS) {
        status = STATUS_SUCCESS;
    } else if (wait == STATUS_TIMEOUT) {
        status = STATUS_DEVICE_BUSY;
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    ctx->ReadVersionWait.Pending = 0;
    KeClearEvent(&ctx->ReadVersionWait.Event);
    TraceDev(ctx, NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_DEVICE,
             "wake through the stack: 0x%08X", (unsigned)status);
    return status;
}

NTSTATUS WakeControllerViaStack(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a selectively suspended device is woken; one in D3 stays where it is.
    if (ctx->DevicePowerState != WdfPowerDeviceD2) {
        return STATUS_SUCCESS;
    }
    status = QueueWakeWorkItem(Device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WaitForWakeCompletion(Device);
}

// Keeps the request for the work item: it decides when the I/O manager may finish and free it.
static NTSTATUS WakeIoctlCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the vendor command through the first radio; the outcome is only traced.
static VOID WakeSendThroughRadio(tFILTER_EXTENSION* Ctx, PDEVICE_OBJECT Radio)
{
    PBTH_VENDOR_SPECIFIC_COMMAND command;
    PUCHAR buffer;
    KEVENT finished;
    KEVENT returned;
    IO_STATUS_BLOCK iosb;
    LARGE_INTEGER timeout;
    NTSTATUS status;
    PIRP irp;

    buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, WAKE_REQUEST_SIZE, WAKE_POOL_TAG);
    if (buffer == NULL) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "wake request buffer: no memory");
        return;
    }
    RtlZeroMemory(buffer, WAKE_REQUEST_SIZE);
    command = (PBTH_VENDOR_SPECIFIC_COMMAND)buffer;
    command->ManufacturerId = WAKE_MANUFACTURER_ID;
    command->LmpVersion = WAKE_LMP_VERSION;
    command->MatchAnySinglePattern = FALSE;
    command->HciHeader.OpCode = WAKE_COMMAND_OPCODE;
    command->HciHeader.TotalParameterLength = 0;

    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    RtlZeroMemory(&iosb, sizeof(iosb));
    irp = IoBuildDeviceIoControlRequest(IOCTL_BTH_HCI_VENDOR_COMMAND, Radio, buffer,
                                        FIELD_OFFSET(BTH_VENDOR_SPECIFIC_COMMAND, Data) +
                                            command->HciHeader.TotalParameterLength,
                                        buffer, WAKE_REQUEST_SIZE, FALSE, &finished, &iosb);
    if (irp == NULL) {
        TraceDev(Ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "wake request: 0x%08X",
                 (unsigned)STATUS_INSUFFICIENT_RESOURCES);
        ExFreePoolWithTag(buffer, WAKE_POOL_TAG);
        return;
    }
    IoSetCompletionRoutine(irp, WakeIoctlCompletion, &returned, TRUE, TRUE, TRUE);
    (VOID) IofCallDriver(Radio, irp);

    timeout.QuadPart = WakeRelativeTimeout(WAKE_WAIT_MS);
    if (KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, &timeout) ==
        STATUS_TIMEOUT) {
        // The request completes into this frame's storage: it is cancelled and waited for.
        TraceDev(Ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "wake request still out after 4 s");
        (VOID) IoCancelIrp(irp);
        (VOID) KeWaitForSingleObject(&returned, Executive, KernelMode, FALSE, NULL);
    }
    status = irp->IoStatus.Status;
    // Back to the I/O manager, which finishes and frees the request and then sets `finished`.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    (VOID) KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, NULL);
    TraceDev(Ctx, TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "wake request: 0x%08X", (unsigned)status);
    ExFreePoolWithTag(buffer, WAKE_POOL_TAG);
}

VOID WakeWorkItemCallback(WDFWORKITEM WorkItem)
{
    WDFDEVICE device = (WDFDEVICE)WdfWorkItemGetParentObject(WorkItem);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    PWSTR links = NULL;
    UNICODE_STRING name;
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT radio = NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        goto Exit;
    }
    status = IoGetDeviceInterfaces(&GUID_BTHPORT_DEVICE_INTERFACE, NULL, 0, &links);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "no radio interface list 0x%08X",
                 (unsigned)status);
        goto Exit;
    }
    if (links[0] == L'\0') {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "no enabled Bluetooth radio");
        ExFreePool(links);
        goto Exit;
    }
    RtlInitUnicodeString(&name, links);
    status = IoGetDeviceObjectPointer(&name, 0, &file, &radio);
    ExFreePool(links);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_DEVICE, "radio not opened 0x%08X", (unsigned)status);
        goto Exit;
    }
    WakeSendThroughRadio(ctx, radio);
    ObDereferenceObject(file);

Exit:
    WdfObjectDelete(WorkItem);
}
