// Platform device-reset interface and the _DSM functions of the device's ACPI node: the general
// evaluator, the PLDR duration and the platform reset method.
#include <ntddk.h>
#include <wdf.h>
#include <acpiioct.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "Platform.h"
#include "PlatformSources.h"
#include "Recovery.h"

// Layout of the input that DsmBuildInput fills: a 16-byte header, the GUID argument at 16,
// revision at 36, function index at 44 and argument 3 at 52. Each argument begins with a 4-byte
// type and length header, so argument 3's data starts at 56. These offsets depend on one another
// and must change together.
#define DSM_INPUT_SIZE 64
#define DSM_ARG3_OFFSET 52
#define DSM_ARG3_DATA_OFFSET 56
// 64 - 56 leaves 8 bytes for argument 3. AcpiEvaluateDsm refuses a longer buffer argument before
// anything is copied.
#define DSM_MAX_BUFFER_ARGUMENT (DSM_INPUT_SIZE - DSM_ARG3_DATA_OFFSET)
#define DSM_FIXED_ARGUMENTS_SIZE 36 // GUID buffer (20), revision and function (8 each)

// How argument 3 is encoded: left zeroed, as a 4-byte integer, or as a counted buffer.
typedef enum _DSM_ARG3_KIND { DsmArg3None, DsmArg3Integer, DsmArg3Buffer } DSM_ARG3_KIND;

// The fixed argument of each reset method; byte 2 carries the method's number.
typedef struct _DSM_RESET_METHOD {
    PCSTR Name;
    // Sent unchanged as argument 3 of the set function. Byte 2 is also what
    // DsmSetDefaultResetMethod records as ResetMethodType.
    UCHAR Argument[4];
    // Reported for this method in place of its number, and merged into ResetCapabilityBits when
    // the method is set explicitly.
    ULONG CapabilityBit;
} DSM_RESET_METHOD;

// Indexed directly by the RESET_METHOD_ constants, by the caller's Method and by the integer the
// platform returns. Each row must therefore sit at the position equal to the number in its byte 2;
// reordering rows would send one method and report another.
static const DSM_RESET_METHOD DsmResetMethods[] = {
    {"WDISABLE2", {0x01, 0x00, RESET_METHOD_WDISABLE2, 0x00}, 0x00000001},
    {"VSEC", {0x01, 0x00, RESET_METHOD_VSEC, 0x00}, 0x40000000},
    {"VGPIO", {0x01, 0x00, RESET_METHOD_VGPIO, 0x00}, 0x80000000},
};

// Picks the encoding from the function index first and the GUID second, because the same index
// takes different argument types under different GUIDs. Setting the duration, for example, is an
// integer under the reset GUID but a buffer under the tile GUID.
static DSM_ARG3_KIND DsmArgument3Kind(LPCGUID Guid, ULONG FunctionIndex)
{
    BOOLEAN resetGuid = IsEqualGUID(*Guid, DSM_RESET_METHOD_GUID);
    BOOLEAN tileGuid = IsEqualGUID(*Guid, DSM_TILE_GUID);

    switch (FunctionIndex) {
    case DSM_FN_SET_PLDR_DURATION:
        return resetGuid ? DsmArg3Integer : (tileGuid ? DsmArg3Buffer : DsmArg3None);
    case DSM_FN_SET_RESET_METHOD:
        return resetGuid ? DsmArg3Buffer : DsmArg3None;
    case DSM_FN_READ_PLDR_DURATION:
    case DSM_FN_GET_RESET_METHOD:
        return DsmArg3None;
    default:
        // Function indexes not listed above pass the caller's bytes through as a buffer, whatever
        // the GUID.
        return DsmArg3Buffer;
    }
}

// Writes the 4 bytes in front of an argument's data: type, then data length, both low byte first.
// DataLength counts the data alone, not this header.
static VOID DsmPutArgumentHeader(PUCHAR At, USHORT Type, USHORT DataLength)
{
    At[0] = (UCHAR)Type;
    At[1] = (UCHAR)(Type >> 8);
    At[2] = (UCHAR)DataLength;
    At[3] = (UCHAR)(DataLength >> 8);
}

// Stores the value low byte first, so 0x12345678 becomes 78 56 34 12. Writing bytes keeps the
// buffer a plain UCHAR array with no alignment demands.
static VOID DsmPutUlong(PUCHAR At, ULONG Value)
{
    At[0] = (UCHAR)Value;
    At[1] = (UCHAR)(Value >> 8);
    At[2] = (UCHAR)(Value >> 16);
    At[3] = (UCHAR)(Value >> 24);
}

// Fills the 64-byte complex input. Size counts every argument byte, argument 3 included.
static VOID DsmBuildInput(PUCHAR Input, LPCGUID Guid, ULONG Revision, ULONG FunctionIndex,
                          DSM_ARG3_KIND Kind, const UCHAR* Argument, UCHAR ArgumentLength)
{
    USHORT arg3Length = 0;

    // Later steps rely on this clearing: the upper three bytes of an integer argument 3, and the
    // whole of argument 3 when none is given, are never written again.
    RtlZeroMemory(Input, DSM_INPUT_SIZE);
    DsmPutUlong(&Input[0], ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
    DsmPutUlong(&Input[4], ACPI_METHOD_NAME('_', 'D', 'S', 'M'));
    // The argument count is 4 even when argument 3 is empty, since _DSM is defined with four
    // arguments.
    DsmPutUlong(&Input[12], 4);

    DsmPutArgumentHeader(&Input[16], ACPI_METHOD_ARGUMENT_BUFFER, sizeof(GUID));
    RtlCopyMemory(&Input[20], Guid, sizeof(GUID));
    DsmPutArgumentHeader(&Input[36], ACPI_METHOD_ARGUMENT_INTEGER, sizeof(ULONG));
    DsmPutUlong(&Input[40], Revision);
    DsmPutArgumentHeader(&Input[44], ACPI_METHOD_ARGUMENT_INTEGER, sizeof(ULONG));
    DsmPutUlong(&Input[48], FunctionIndex);

    if (Kind == DsmArg3Integer) {
        arg3Length = sizeof(ULONG);
        DsmPutArgumentHeader(&Input[DSM_ARG3_OFFSET], ACPI_METHOD_ARGUMENT_INTEGER, arg3Length);
        // Only the first byte of the caller's argument is used; the other three stay zero. A
        // duration of 180 goes out as B4 00 00 00, and an empty argument as 0.
        Input[DSM_ARG3_DATA_OFFSET] = (ArgumentLength > 0) ? Argument[0] : 0;
    } else if (Kind == DsmArg3Buffer && ArgumentLength > 0) {
        arg3Length = ArgumentLength;
        DsmPutArgumentHeader(&Input[DSM_ARG3_OFFSET], ACPI_METHOD_ARGUMENT_BUFFER, arg3Length);
        RtlCopyMemory(&Input[DSM_ARG3_DATA_OFFSET], Argument, ArgumentLength);
    }
    // The macro adds the 4-byte header and counts at least 4 data bytes. No argument gives 36 + 8
    // = 44, and a full 8-byte buffer gives 36 + 12 = 48, which with the 16-byte header fills the
    // 64 bytes exactly.
    DsmPutUlong(&Input[8], DSM_FIXED_ARGUMENTS_SIZE + ACPI_METHOD_ARGUMENT_LENGTH(arg3Length));
}

// Chooses the argument encoding, builds the input in pool and hands it to AcpiEvaluateInput. On
// success the caller owns *Output and releases it with FreeAcpiOutputBuffer, as the functions
// below do. Both out values are cleared before the remaining checks, so a refused call leaves NULL
// and 0.
_Use_decl_annotations_ NTSTATUS AcpiEvaluateDsm(WDFDEVICE Device, LPCGUID Guid, ULONG Revision,
                                                ULONG FunctionIndex, const UCHAR* Argument,
                                                UCHAR ArgumentLength,
                                                PACPI_EVAL_OUTPUT_BUFFER* Output, PULONG OutputSize)
{
    PUCHAR input;
    DSM_ARG3_KIND kind;
    NTSTATUS status;

    PAGED_CODE();

    if (Output == NULL || OutputSize == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Output = NULL;
    *OutputSize = 0;
    // Device is tested before GetFilterExtension uses it. A NULL Argument is accepted only
    // together with a zero length.
    if (Device == NULL || Guid == NULL || GetFilterExtension(Device) == NULL ||
        (ArgumentLength > 0 && Argument == NULL)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "bad arguments %#x",
                    (unsigned)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    kind = DsmArgument3Kind(Guid, FunctionIndex);
    // The limit matters only for buffers: the integer form reads one byte and the empty form
    // copies nothing, so a longer length cannot overrun the input there.
    if (kind == DsmArg3Buffer && ArgumentLength > DSM_MAX_BUFFER_ARGUMENT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "_DSM buffer argument of %u bytes refused",
                    ArgumentLength);
        return STATUS_INVALID_PARAMETER;
    }

    input = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, DSM_INPUT_SIZE, PLATFORM_POOL_TAG);
    if (input == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "no pool %#x", (unsigned)status);
        return status;
    }
    DsmBuildInput(input, Guid, Revision, FunctionIndex, kind, Argument, ArgumentLength);

    status = AcpiEvaluateInput(Device, input, DSM_INPUT_SIZE, Output, OutputSize);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "_DSM function %u failed %#x",
                    FunctionIndex, (unsigned)status);
    }
    // The input is freed on success and failure alike; only the output outlives this call.
    ExFreePoolWithTag(input, PLATFORM_POOL_TAG);
    return status;
}

// Evaluates one reset-method function; failures are traced to both logs.
static NTSTATUS DsmEvaluateResetFunction(WDFDEVICE Device, PFILTER_EXTENSION Context,
                                         ULONG FunctionIndex, const UCHAR* Argument,
                                         UCHAR ArgumentLength, PACPI_EVAL_OUTPUT_BUFFER* Output,
                                         PULONG OutputSize)
{
    // Fixes the reset-method GUID and revision 0 for the callers below. Ownership of the output
    // passes through unchanged, so each caller frees it after success.
    NTSTATUS status = AcpiEvaluateDsm(Device, &DSM_RESET_METHOD_GUID, 0, FunctionIndex, Argument,
                                      ArgumentLength, Output, OutputSize);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_PLATFORM, "reset-method _DSM %u failed %#x",
                 FunctionIndex, (unsigned)status);
    }
    return status;
}

// Traces each returned integer; State, when given, takes the capability bit of the method an
// integer names.
static BOOLEAN DsmVisitElement(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Index,
                               const ACPI_OUTPUT_ELEMENT* Element, PVOID State)
{
    PULONG capabilityBit = (PULONG)State;
    ULONG value;

    UNREFERENCED_PARAMETER(Context);
    if (AcpiOutputInteger(Output, Element, &value)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "_DSM element %u: %u", Index, value);
        // The bound keeps a number supplied by the firmware from indexing past the table. A value
        // of 1 yields 0x40000000, while 3 or more is traced but leaves the caller's value as it
        // was. If several integers qualify, the last one visited wins.
        if (capabilityBit != NULL && value < ARRAYSIZE(DsmResetMethods)) {
            *capabilityBit = DsmResetMethods[value].CapabilityBit;
        }
    }
    return TRUE;
}

// Runs DsmVisitElement over an output buffer with CapabilityBit as its state. When no integer
// names a known method, *CapabilityBit keeps its earlier value, so callers should initialize it.
_Use_decl_annotations_ VOID DsmTakeResetMethod(tFILTER_EXTENSION* Context, const UCHAR* Output,
                                               ULONG OutputLength, PULONG CapabilityBit)
{
    AcpiWalkOutput(Context, Output, OutputLength, "DSM_RESET_METHOD_PAYLOAD", DsmVisitElement,
                   CapabilityBit);
}

// Function 1: the configured "PrrDuration", accepted only within 150..200 ms.
_Use_decl_annotations_ NTSTATUS DsmSetPldrDuration(WDFDEVICE Device)
{
    PAGED_CODE();
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG size = 0;
    ULONG duration = 0;
    UCHAR argument;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegReadPrrDuration(Device, &duration);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PrrDuration not read %#x",
                    (unsigned)status);
        return status;
    }
    // An out-of-range value is refused rather than clamped: no ACPI call is made and the reported
    // duration stays unchanged.
    if (duration < PLDR_DURATION_MIN || duration > PLDR_DURATION_MAX) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PrrDuration %u outside %u..%u", duration,
                    PLDR_DURATION_MIN, PLDR_DURATION_MAX);
        return STATUS_UNSUCCESSFUL;
    }
    // The cast loses nothing because the range check has already capped the value at 200, which
    // fits in a byte.
    argument = (UCHAR)duration;
    status = DsmEvaluateResetFunction(Device, context, DSM_FN_SET_PLDR_DURATION, &argument, 1,
                                      &output, &size);
    if (NT_SUCCESS(status)) {
        // Recorded only after the platform accepted the value, so the report does not show a
        // duration that was merely attempted.
        context->ConfigReport.PldrDuration = argument;
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

// Function 2: traces what the platform holds; nothing is stored.
_Use_decl_annotations_ NTSTATUS DsmReadPldrDuration(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG size = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = DsmEvaluateResetFunction(Device, context, DSM_FN_READ_PLDR_DURATION, NULL, 0, &output,
                                      &size);
    if (NT_SUCCESS(status)) {
        // The NULL state makes the visitor trace only. Otherwise a duration could be taken for a
        // reset method number.
        AcpiWalkOutput(context, (const UCHAR*)output, size, "DSM_METHOD_PLDR_DURATION",
                       DsmVisitElement, NULL);
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

// Shared by the default and the explicit setter. It discards the returned data and leaves the
// context alone, so each caller decides what to record.
static NTSTATUS DsmSendResetMethod(WDFDEVICE Device, PFILTER_EXTENSION Context,
                                   const DSM_RESET_METHOD* Method)
{
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG size = 0;
    NTSTATUS status;

    status = DsmEvaluateResetFunction(Device, Context, DSM_FN_SET_RESET_METHOD, Method->Argument,
                                      sizeof(Method->Argument), &output, &size);
    if (NT_SUCCESS(status)) {
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

// Function 3 with the method the controller calls for; the capability bits stay as they are.
_Use_decl_annotations_ NTSTATUS DsmSetDefaultResetMethod(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    const DSM_RESET_METHOD* method;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The order decides: a controller matching both checks gets VGPIO, and one matching neither
    // gets WDISABLE2.
    if (IsHwIdInList8(context)) {
        method = &DsmResetMethods[RESET_METHOD_VGPIO];
    } else if (IsHwId910(context)) {
        method = &DsmResetMethods[RESET_METHOD_VSEC];
    } else {
        method = &DsmResetMethods[RESET_METHOD_WDISABLE2];
    }
    status = DsmSendResetMethod(Device, context, method);
    if (NT_SUCCESS(status)) {
        context->ResetMethodType = method->Argument[2];
    }
    return status;
}

// Function 3 with a given method; keeps capability bits 0..3 and adds the method's bit.
_Use_decl_annotations_ NTSTATUS DsmSetResetMethod(WDFDEVICE Device, ULONG Method)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    const DSM_RESET_METHOD* method;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Rejects numbers beyond the table before they are used as an index; nothing is sent or
    // stored.
    if (Method >= ARRAYSIZE(DsmResetMethods)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_PLATFORM, "no reset method %u", Method);
        return STATUS_UNSUCCESSFUL;
    }
    method = &DsmResetMethods[Method];
    // Dumped before the call, so the bytes are in the log even if the evaluation fails.
    TraceHexDump(context, method->Name, method->Argument, sizeof(method->Argument), FALSE);
    status = DsmSendResetMethod(Device, context, method);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->ResetMethodType = Method;
    // Drops the bit of a method held in the upper range before adding the new one. With 0x80000005
    // stored, choosing VSEC gives 0x5 | 0x40000000 = 0x40000005.
    context->ResetCapabilityBits = (context->ResetCapabilityBits & 0xF) | method->CapabilityBit;
    status = RegUpdatePldrSupported(Device, context->ResetCapabilityBits);
    // The platform has already taken the method and the context reflects it, so a failed registry
    // update is only traced and the call still succeeds.
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "PLDRSupported not updated %#x",
                 (unsigned)status);
    }
    return STATUS_SUCCESS;
}

// Function 4: the method the platform holds, as its capability bit; untouched on failure.
_Use_decl_annotations_ NTSTATUS DsmGetResetMethod(WDFDEVICE Device, PULONG CapabilityBit)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG size = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL || CapabilityBit == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status =
        DsmEvaluateResetFunction(Device, context, DSM_FN_GET_RESET_METHOD, NULL, 0, &output, &size);
    if (NT_SUCCESS(status)) {
        // The walk reads straight from the output buffer, so the buffer is freed only afterwards.
        DsmTakeResetMethod(context, (const UCHAR*)output, size, CapabilityBit);
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

// Get, set the default, get again. The out value starts at 0, so a device whose reads all fail
// reports no capability rather than stack contents.
_Use_decl_annotations_ NTSTATUS DsmResetMethodSequence(WDFDEVICE Device, PULONG CapabilityBitsOut)
{
    NTSTATUS status;

    PAGED_CODE();

    if (CapabilityBitsOut == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *CapabilityBitsOut = 0;
    // Failures of this read and of the set below are traced but do not end the sequence. If the
    // last read fails, the value found here remains in the out parameter.
    status = DsmGetResetMethod(Device, CapabilityBitsOut);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "reset method not read %#x",
                    (unsigned)status);
    }
    status = DsmSetDefaultResetMethod(Device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "default reset method not set %#x",
                    (unsigned)status);
    }
    // Only this read decides the returned status. It asks the platform again instead of assuming
    // the default took effect, so after a failed set it reports whatever method is still held.
    return DsmGetResetMethod(Device, CapabilityBitsOut);
}

// Queries the platform device-reset interface from the stack below. A refused query is not an
// error: the device simply has no platform-level reset.
_Use_decl_annotations_ NTSTATUS QueryPlatformBusInterface(WDFDEVICE Device)
{
    NTSTATUS status;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&context->DeviceResetInterface, sizeof(context->DeviceResetInterface));
    status = WdfFdoQueryForInterface(Device, &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                     (PINTERFACE)&context->DeviceResetInterface,
                                     sizeof(DEVICE_RESET_INTERFACE_STANDARD), 1, NULL);
    if (!NT_SUCCESS(status)) {
        // Cleared again because a failed query may have left partial data in the structure. The
        // interface is meaningful only while DeviceResetInterfacePresent is 1.
        RtlZeroMemory(&context->DeviceResetInterface, sizeof(context->DeviceResetInterface));
        context->DeviceResetInterfacePresent = 0;
        TraceDev(context, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM,
                 "no platform device-reset interface %#x", (unsigned)status);
        return STATUS_SUCCESS;
    }
    context->DeviceResetInterfacePresent = 1;
    return status;
}
