// Platform access: binary registry values, UEFI firmware variables and ACPI
// control methods of the device. Every call opens, uses and releases its own
// resources; all run at PASSIVE_LEVEL except the completion routine.
#include <acpiioct.h>

#include "CtlInternal.h"
#include "common/RegistryKeys.h"
#include "Platform.h"

// Per-evaluation state shared with the completion routine.
typedef struct _ACPI_EVAL_WAIT {
    // Sits in the stack frame of AcpiSendEvalRequest, which therefore waits for it on each path
    // once the IRP has been sent.
    KEVENT Completed; // set by AcpiEvalCompletion; the IRP is then ours again
} ACPI_EVAL_WAIT, *PACPI_EVAL_WAIT;

// *Length is the buffer's capacity on entry and the value's size on success. A failure leaves it
// unchanged and does not report the size needed.
static NTSTATUS CtlRegReadBinary(WDFKEY Key, PCUNICODE_STRING Name, PVOID Buffer, PULONG64 Length)
{
    WDFMEMORY memory = NULL;
    size_t size = 0;
    PVOID data;
    NTSTATUS status;

    status = WdfRegistryQueryMemory(Key, Name, PagedPool, WDF_NO_OBJECT_ATTRIBUTES, &memory, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    data = WdfMemoryGetBuffer(memory, &size);
    // With a capacity of 6, a 4-byte value is copied and sets *Length to 4, while an 8-byte value
    // fails. An empty value or a missing buffer fails too.
    if (size == 0 || Buffer == NULL || size > *Length) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        RtlCopyMemory(Buffer, data, size);
        *Length = size;
    }
    WdfObjectDelete(memory);
    return status;
}

// The value written is the whole memory object, so the object is created exactly Length bytes long
// and is assigned only after the copy succeeded.
static NTSTATUS CtlRegWriteBinary(WDFKEY Key, PCUNICODE_STRING Name, PVOID Buffer, ULONG64 Length)
{
    WDFMEMORY memory = NULL;
    NTSTATUS status;

    status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, PLATFORM_POOL_TAG, (size_t)Length,
                             &memory, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfMemoryCopyFromBuffer(memory, 0, Buffer, (size_t)Length);
    if (NT_SUCCESS(status)) {
        status = WdfRegistryAssignMemory(Key, Name, REG_BINARY, memory, NULL);
    }
    WdfObjectDelete(memory);
    return status;
}

// PASSIVE_LEVEL. Mode 0 read, 1 write, 2 delete (read first, so a missing
// value fails as a read does).
_Use_decl_annotations_ NTSTATUS RegAccessBinary(WDFDEVICE Device, PCWSTR ValueName, ULONG Mode,
                                                PVOID Buffer, PULONG64 Length)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    UNICODE_STRING name;
    NTSTATUS status;

    // Refusing larger modes here lets the default branch of the switch stand for delete alone.
    // Buffer may be NULL for a delete, which does not use it.
    if (ValueName == NULL || Length == NULL || Mode > REG_ACCESS_DELETE) {
        CtlTrace(TRACE_LEVEL_ERROR, "bad arguments: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (Mode == REG_ACCESS_WRITE && (Buffer == NULL || *Length == 0)) {
        CtlTrace(TRACE_LEVEL_ERROR, "nothing to write: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    status = RegOpenDeviceOrParametersKey(Device, &key);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "key not opened: %#x", status);
        return status;
    }
    RtlInitUnicodeString(&name, ValueName);

    switch (Mode) {
    case REG_ACCESS_READ:
        status = CtlRegReadBinary(key, &name, Buffer, Length);
        break;
    case REG_ACCESS_WRITE:
        status = CtlRegWriteBinary(key, &name, Buffer, *Length);
        break;
    default: {
        WDFMEMORY memory = NULL;

        status =
            WdfRegistryQueryMemory(key, &name, PagedPool, WDF_NO_OBJECT_ATTRIBUTES, &memory, NULL);
        if (NT_SUCCESS(status)) {
            WdfObjectDelete(memory);
            (VOID) WdfRegistryRemoveValue(key, &name);
            *Length = 0;
        }
        break;
    }
    }
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_WARNING, "mode %u failed: %#x", Mode, status);
    }
    WdfRegistryClose(key);
    return status;
}

// PASSIVE_LEVEL. Only the size probe's STATUS_BUFFER_TOO_SMALL tells a size.
_Use_decl_annotations_ NTSTATUS UefiGetVariableSize(LPCGUID VendorGuid,
                                                    PUNICODE_STRING VariableName, PULONG Length)
{
    PAGED_CODE();
    ULONG scratch = 0;
    NTSTATUS status;

    if (VendorGuid == NULL || VariableName == NULL || Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Length = 0;
    // *Length is 0 here, so the variable cannot fit and the call answers with its size. scratch
    // only supplies a valid pointer.
    status =
        ExGetFirmwareEnvironmentVariable(VariableName, (LPGUID)VendorGuid, &scratch, Length, NULL);
    // Any other status, success included, gives no usable size. *Length is cleared again because
    // the call may have changed it.
    if (status != STATUS_BUFFER_TOO_SMALL || *Length == 0) {
        CtlTrace(TRACE_LEVEL_WARNING, "variable size probe: %#x, %u bytes", status, *Length);
        *Length = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. On success the caller owns *Buffer (ExFreePoolWithTag with
// PLATFORM_POOL_TAG).
_Use_decl_annotations_ NTSTATUS ReadUefiVariable(LPCGUID VendorGuid, PUNICODE_STRING VariableName,
                                                 PVOID* Buffer, PULONG Length)
{
    PAGED_CODE();
    PVOID block;
    ULONG size = 0;
    NTSTATUS status;

    if (Buffer == NULL || Length == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = NULL;
    *Length = 0;

    // Also checks VendorGuid and VariableName, which this function does not test itself. A zero
    // size comes back as a failure, so the allocation below is never empty.
    status = UefiGetVariableSize(VendorGuid, VariableName, &size);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    block = ExAllocatePoolWithTag(NonPagedPoolNx, size, PLATFORM_POOL_TAG);
    if (block == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no pool for %u bytes: %#x", size,
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, size);

    // size goes in as the capacity and comes back as the number of bytes read. A variable that
    // grew since the size probe no longer fits; the call then fails and the block is freed.
    status = ExGetFirmwareEnvironmentVariable(VariableName, (LPGUID)VendorGuid, block, &size, NULL);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "variable read failed: %#x", status);
        ExFreePoolWithTag(block, PLATFORM_POOL_TAG);
        return status;
    }
    *Buffer = block;
    *Length = size;
    return STATUS_SUCCESS;
}

// Takes buffers from AcpiAllocateOutputBuffer, whose pool tag the free has to repeat. NULL is
// traced and otherwise ignored.
_Use_decl_annotations_ VOID FreeAcpiOutputBuffer(PVOID Buffer)
{
    if (Buffer == NULL) {
        CtlTrace(TRACE_LEVEL_WARNING, "no ACPI output buffer to free");
        return;
    }
    ExFreePoolWithTag(Buffer, PLATFORM_POOL_TAG);
}

// IRQL <= DISPATCH_LEVEL. With an evaluation's wait block as context it hands
// the IRP back to the waiter, which finishes its completion once it no longer
// needs to cancel it; without one completion simply goes on.
_Use_decl_annotations_ NTSTATUS AcpiEvalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                   PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);

    // The IRP is read before the event is set: once signalled, the waiter may complete it and the
    // I/O manager may free it.
    CtlTrace(TRACE_LEVEL_VERBOSE, "ACPI evaluation completed: %#x", Irp->IoStatus.Status);
    if (Context != NULL) {
        KeSetEvent(&((PACPI_EVAL_WAIT)Context)->Completed, IO_NO_INCREMENT, FALSE);
        // Stops completion processing here, so the IRP stays allocated and its output is not
        // copied back until the waiter calls IoCompleteRequest.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

// A zeroed output buffer of Size bytes with its signature and length; NULL without pool.
_Use_decl_annotations_ PACPI_EVAL_OUTPUT_BUFFER AcpiAllocateOutputBuffer(ULONG Size)
{
    PACPI_EVAL_OUTPUT_BUFFER output =
        (PACPI_EVAL_OUTPUT_BUFFER)ExAllocatePoolWithTag(NonPagedPoolNx, Size, PLATFORM_POOL_TAG);
    if (output != NULL) {
        RtlZeroMemory(output, Size);
        output->Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
        output->Length = Size;
    }
    return output;
}

// PASSIVE_LEVEL. One IOCTL_ACPI_EVAL_METHOD round trip, bounded by 2 seconds.
// The IRP, its buffers, event and status block are never released while the
// ACPI driver may still touch them: a late request is cancelled and awaited.
_Use_decl_annotations_ NTSTATUS AcpiSendEvalRequest(WDFDEVICE Device, PDEVICE_OBJECT Lower,
                                                    PVOID Input, ULONG InputLength,
                                                    PACPI_EVAL_OUTPUT_BUFFER Output,
                                                    ULONG OutputLength)
{
    PAGED_CODE();
    KEVENT irpDone;
    ACPI_EVAL_WAIT wait;
    IO_STATUS_BLOCK ioStatus = {};
    LARGE_INTEGER timeout;
    BOOLEAN timedOut = FALSE;
    NTSTATUS status;
    PIRP irp;

    // Two events for two stages: wait.Completed says the lower driver is done with the IRP,
    // irpDone says the I/O manager has finished it.
    KeInitializeEvent(&irpDone, SynchronizationEvent, FALSE);
    KeInitializeEvent(&wait.Completed, SynchronizationEvent, FALSE);

    // The I/O manager releases an IRP built this way when it completes, so no path here frees it
    // directly.
    irp = IoBuildDeviceIoControlRequest(IOCTL_ACPI_EVAL_METHOD, Lower, Input, InputLength, Output,
                                        OutputLength, FALSE, &irpDone, &ioStatus);
    if (irp == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no IRP: %#x", STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // All three TRUE flags are needed: success, error and cancellation must each reach the
    // routine, or the unbounded waits below would not end.
    status = IoSetCompletionRoutineEx(WdfDeviceWdmGetDeviceObject(Device), irp, AcpiEvalCompletion,
                                      &wait, TRUE, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "completion routine not set: %#x", status);
        // The IRP was not sent, but it still has to be completed to be released. The wait then
        // keeps irpDone and ioStatus, both on this stack, in place until the I/O manager is
        // through with them.
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        (VOID) KeWaitForSingleObject(&irpDone, Executive, KernelMode, FALSE, NULL);
        return status;
    }

    status = IofCallDriver(Lower, irp);
    if (status == STATUS_PENDING) {
        timeout.QuadPart = -(LONGLONG)ACPI_EVAL_WAIT_100NS;
        // Compared with STATUS_SUCCESS because STATUS_TIMEOUT also passes NT_SUCCESS.
        if (KeWaitForSingleObject(&wait.Completed, Executive, KernelMode, FALSE, &timeout) !=
            STATUS_SUCCESS) {
            // Cancelling is only a request, so the wait after it has no limit; the time bound
            // covers the first wait alone. The IRP cannot vanish meanwhile, because the completion
            // routine holds it back even if it ends just now.
            timedOut = TRUE;
            CtlTrace(TRACE_LEVEL_ERROR, "ACPI evaluation timed out; cancelling");
            (VOID) IoCancelIrp(irp);
            (VOID) KeWaitForSingleObject(&wait.Completed, Executive, KernelMode, FALSE, NULL);
        }
    } else {
        (VOID) KeWaitForSingleObject(&wait.Completed, Executive, KernelMode, FALSE, NULL);
    }

    // The completion routine kept the IRP: finish its completion and wait
    // until the I/O manager has copied the output and released it.
    status = irp->IoStatus.Status;
    // The status was fetched first, as the IRP may be gone after this call.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    (VOID) KeWaitForSingleObject(&irpDone, Executive, KernelMode, FALSE, NULL);

    // A timeout is reported as a failure even if the request finished well while it was being
    // cancelled.
    return timedOut ? STATUS_UNSUCCESSFUL : status;
}

// Starts with the smallest output buffer and repeats once with the size the method asks for.
// Output and OutputLength are written unchecked, so the caller must pass valid pointers; they stay
// NULL and 0 unless the evaluation succeeds.
_Use_decl_annotations_ NTSTATUS AcpiEvaluateInput(WDFDEVICE Device, PVOID Input, ULONG InputLength,
                                                  PACPI_EVAL_OUTPUT_BUFFER* Output,
                                                  PULONG OutputLength)
{
    PAGED_CODE();
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG outputLength = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
    PDEVICE_OBJECT lower;
    NTSTATUS status;

    *Output = NULL;
    *OutputLength = 0;

    output = AcpiAllocateOutputBuffer(outputLength);
    if (output == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        CtlTrace(TRACE_LEVEL_ERROR, "no pool: %#x", status);
        return status;
    }
    lower = WdfDeviceWdmGetAttachedDevice(Device);
    if (lower == NULL) {
        status = STATUS_INVALID_PARAMETER;
        CtlTrace(TRACE_LEVEL_ERROR, "no device below: %#x", status);
        goto Exit;
    }

    status = AcpiSendEvalRequest(Device, lower, Input, InputLength, output, outputLength);
    // STATUS_BUFFER_OVERFLOW is a warning, so the I/O manager still copies the header back and
    // output->Length holds the size needed.
    if (status == STATUS_BUFFER_OVERFLOW) {
        ULONG needed = output->Length;

        // Believe the size asked for only when it is a sane output buffer.
        if (needed < sizeof(ACPI_EVAL_OUTPUT_BUFFER) || needed > ACPI_EVAL_MAX_OUTPUT) {
            status = STATUS_UNSUCCESSFUL;
            CtlTrace(TRACE_LEVEL_ERROR, "overflow asks for %u bytes: %#x", needed, status);
            goto Exit;
        }
        // needed was copied out of the buffer before this free. If the new allocation fails,
        // output is NULL and Exit does not free the old buffer a second time.
        FreeAcpiOutputBuffer(output);
        outputLength = needed;
        output = AcpiAllocateOutputBuffer(outputLength);
        if (output == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            CtlTrace(TRACE_LEVEL_ERROR, "no pool for %u bytes: %#x", needed, status);
            goto Exit;
        }
        // There is no third attempt: another overflow fails the NT_SUCCESS test below.
        status = AcpiSendEvalRequest(Device, lower, Input, InputLength, output, outputLength);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }

    *Output = output;
    *OutputLength = outputLength;
    // The caller owns the buffer now; clearing the local keeps Exit from freeing it.
    output = NULL;

Exit:
    if (output != NULL) {
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

// PASSIVE_LEVEL. Evaluates a named method of the device. On success the caller
// frees *Output with FreeAcpiOutputBuffer.
_Use_decl_annotations_ NTSTATUS AcpiEvaluateMethod(WDFDEVICE Device, ULONG MethodName,
                                                   PACPI_EVAL_OUTPUT_BUFFER* Output,
                                                   PULONG OutputLength)
{
    PACPI_EVAL_INPUT_BUFFER input;
    NTSTATUS status;

    PAGED_CODE();

    if (Device == NULL || Output == NULL || OutputLength == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "bad arguments: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    *Output = NULL;
    *OutputLength = 0;

    input = (PACPI_EVAL_INPUT_BUFFER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(*input),
                                                           PLATFORM_POOL_TAG);
    if (input == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        CtlTrace(TRACE_LEVEL_ERROR, "no pool: %#x", status);
        return status;
    }
    RtlZeroMemory(input, sizeof(*input));
    input->Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE;
    // The four name characters are packed with the first in the low byte: _STA is 0x4154535F. This
    // input form carries no arguments.
    input->MethodNameAsUlong = MethodName;

    status = AcpiEvaluateInput(Device, input, sizeof(*input), Output, OutputLength);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "method %#x failed: %#x", MethodName, status);
    }
    // Freed on success and failure alike; AcpiSendEvalRequest returns only after its IRP has
    // ended.
    ExFreePoolWithTag(input, PLATFORM_POOL_TAG);
    return status;
}
