// ACPI platform methods GLAI, SADS, AOLD and BRDS of the device's ACPI node. An evaluation's
// output is outside input: an element is read only when its header and data lie whole inside
// the output, and a package is taken only when it holds exactly the integers its reader needs.
#include <ntddk.h>
#include <wdf.h>
#include <acpiioct.h>

#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "Platform.h"
#include "PlatformSources.h"

// Evaluates four ACPI methods and keeps their results in the filter extension. A reader evaluates
// its method, hands status and output to a store routine even when the evaluation failed, and then
// frees the buffer. The store routine walks the top-level elements with a visitor, which picks out
// the integers or packages it understands. Offsets count from the start of the output.
// AcpiOutputLimit yields the bound for the walk, and AcpiOutputElementAt must accept an element
// before its data are read.
#define ACPI_OUTPUT_HEADER_SIZE 12 // signature, length, count
#define ACPI_ELEMENT_HEADER_SIZE 4 // type, data length
// 12 bytes of output header, 8 for the first integer, 4 for the package header and 2 * 8 for its
// integers make 40.
#define ACPI_GLAI_MIN_OUTPUT 40    // {integer, {integer, integer}}
#define ACPI_BRDS_REV0_ELEMENTS 8
#define ACPI_BRDS_REV1_ELEMENTS 10
// Sizes the visitors' value arrays, so it must not fall below the largest element count a visitor
// asks for, now the 10 of BRDS revision 1.
#define ACPI_MAX_PACKAGE_INTEGERS 10

// Reads byte by byte because an element may start at an unaligned offset: 5 data bytes move the
// next header on by 9. The casts come before the shifts so that a top byte of 0x80 or more does
// not shift into an int's sign bit.
static ULONG AcpiLe32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

static USHORT AcpiLe16(const UCHAR* Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

// Returns how many bytes of the output may be read, or 0 when it is NULL, shorter than its header
// or wrongly signed. A nonzero result implies that the 12 header bytes are present, so callers may
// then read the count at offset 8.
_Use_decl_annotations_ ULONG AcpiOutputLimit(const UCHAR* Output, ULONG OutputLength)
{
    ULONG claimed;

    if (Output == NULL || OutputLength < ACPI_OUTPUT_HEADER_SIZE ||
        AcpiLe32(Output) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
        return 0;
    }
    claimed = AcpiLe32(&Output[4]);
    // The smaller length wins: with 40 bytes received, a claim of 60 gives 40 and a claim of 30
    // gives 30. A claim below 12 is passed on as it is, and the walk then refuses its first
    // element at offset 12.
    return claimed < OutputLength ? claimed : OutputLength;
}

// Describes the element at Offset if its header and data end within Limit. After a FALSE return
// the Element must not be used, as Type and DataLength may already be filled in while the offsets
// are still zero.
_Use_decl_annotations_ BOOLEAN AcpiOutputElementAt(const UCHAR* Output, ULONG Limit, ULONG Offset,
                                                   PACPI_OUTPUT_ELEMENT Element)
{
    ULONG span;

    RtlZeroMemory(Element, sizeof(*Element));
    // Offset is compared first because the subtraction is unsigned: offset 44 with limit 42 would
    // wrap to a huge remainder and pass.
    if (Offset > Limit || Limit - Offset < ACPI_ELEMENT_HEADER_SIZE) {
        return FALSE;
    }
    Element->Type = AcpiLe16(&Output[Offset]);
    Element->DataLength = AcpiLe16(&Output[Offset + 2]);
    // Cannot wrap, since the test above left at least the 4 header bytes between Offset and Limit.
    if (Element->DataLength > Limit - Offset - ACPI_ELEMENT_HEADER_SIZE) {
        return FALSE;
    }
    Element->DataOffset = Offset + ACPI_ELEMENT_HEADER_SIZE;
    // An element's data take at least a ULONG, as the ACPI driver lays them out.
    span = Element->DataLength < sizeof(ULONG) ? sizeof(ULONG) : Element->DataLength;
    // May point up to 3 bytes past Limit, when a last element has a single data byte. That is
    // harmless because the next call checks Offset before reading.
    Element->NextOffset = Element->DataOffset + span;
    return TRUE;
}

// Element must have been accepted by AcpiOutputElementAt, since only type and length are checked
// here. Longer integer data yield their low 32 bits; a refusal leaves Value at 0.
_Use_decl_annotations_ BOOLEAN AcpiOutputInteger(const UCHAR* Output,
                                                 const ACPI_OUTPUT_ELEMENT* Element, PULONG Value)
{
    *Value = 0;
    if (Element->Type != ACPI_METHOD_ARGUMENT_INTEGER || Element->DataLength < sizeof(ULONG)) {
        return FALSE;
    }
    *Value = AcpiLe32(&Output[Element->DataOffset]);
    return TRUE;
}

// Reads a package's first Count elements as 32-bit integers; with Exact they must also be all
// it holds. Anything else refuses the package.
static BOOLEAN AcpiPackageIntegers(const UCHAR* Output, const ACPI_OUTPUT_ELEMENT* Package,
                                   ULONG Count, ULONG Values[ACPI_MAX_PACKAGE_INTEGERS],
                                   BOOLEAN Exact)
{
    // The package was accepted against the output's limit, so this end lies inside the output too.
    ULONG end = Package->DataOffset + Package->DataLength;
    ULONG offset = Package->DataOffset;
    ACPI_OUTPUT_ELEMENT element;

    if (Count > ACPI_MAX_PACKAGE_INTEGERS) {
        return FALSE;
    }
    for (ULONG i = 0; i < Count; i++) {
        // The bound is the package's end rather than the output's, so an inner element cannot
        // borrow bytes that follow the package. Values may be partly filled on a refusal, and
        // callers use them only after TRUE.
        if (!AcpiOutputElementAt(Output, end, offset, &element) ||
            element.DataLength != sizeof(ULONG) ||
            !AcpiOutputInteger(Output, &element, &Values[i])) {
            return FALSE;
        }
        offset = element.NextOffset;
    }
    // Two integers take 2 * (4 + 4) = 16 bytes. A package of 24 data bytes therefore fails with
    // Exact and Count 2, but passes without Exact.
    return !Exact || offset == end;
}

// Visits the top-level elements in order until the count is reached, the visitor returns FALSE or
// an element does not fit. Nothing is undone when the walk breaks off, so what earlier visits
// stored remains and the caller must decide whether it counts.
_Use_decl_annotations_ VOID AcpiWalkOutput(tFILTER_EXTENSION* Context, const UCHAR* Output,
                                           ULONG OutputLength, PCSTR Label,
                                           ACPI_OUTPUT_VISIT* Visit, PVOID State)
{
    ULONG limit = AcpiOutputLimit(Output, OutputLength);
    ULONG count;
    ULONG offset = ACPI_OUTPUT_HEADER_SIZE;
    ACPI_OUTPUT_ELEMENT element;

    if (limit == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "%s output of %u bytes is no result",
                    Label, OutputLength);
        return;
    }
    count = AcpiLe32(&Output[8]);
    // The count comes from the output and needs no bound of its own: each step advances at least 8
    // bytes, so an excessive count ends at the limit.
    for (ULONG i = 0; i < count; i++) {
        if (!AcpiOutputElementAt(Output, limit, offset, &element)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                        "%s element %u of %u reaches beyond %u bytes", Label, i, count, limit);
            return;
        }
        // AcpiStoreGlai passes no label because AcpiReadGlai already has the whole output dumped.
        if (Label != NULL) {
            TraceHexDump(Context, Label, &Output[element.DataOffset], element.DataLength, FALSE);
        }
        if (!Visit(Context, Output, i, &element, State)) {
            return;
        }
        offset = element.NextOffset;
    }
}

// The walk of a reader whose visitor sets a BOOLEAN state once it took a table: success only
// then, and an evaluation that failed stays failed without a walk.
static NTSTATUS AcpiWalkForTable(tFILTER_EXTENSION* Context, NTSTATUS Status, const UCHAR* Output,
                                 ULONG OutputLength, PCSTR Label, ACPI_OUTPUT_VISIT* Visit)
{
    // Reaches the visitor as State, so a visitor used here must treat State as a BOOLEAN pointer.
    BOOLEAN found = FALSE;

    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    AcpiWalkOutput(Context, Output, OutputLength, Label, Visit, &found);
    return found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// GLAI

typedef struct _ACPI_GLAI_STATE {
    // Element count from the output's header; stays 0 when the output is refused.
    ULONG Count;
    ULONG OutputLength;
    BOOLEAN Found;
} ACPI_GLAI_STATE;

// Takes the first package that starts with two integers and ends the walk there. Bare integers are
// traced and passed over, and a package that does not fit is skipped so that a later one can still
// match.
static BOOLEAN AcpiVisitGlai(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Index,
                             const ACPI_OUTPUT_ELEMENT* Element, PVOID State)
{
    ACPI_GLAI_STATE* glai = (ACPI_GLAI_STATE*)State;
    ULONG values[ACPI_MAX_PACKAGE_INTEGERS];
    ULONG value;

    if (Element->Type == ACPI_METHOD_ARGUMENT_INTEGER) {
        if (AcpiOutputInteger(Output, Element, &value)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "GLAI element %u: %#x", Index,
                        value);
        }
        return TRUE;
    }
    if (Element->Type != ACPI_METHOD_ARGUMENT_PACKAGE ||
        (glai->Count <= 2 && glai->OutputLength < ACPI_GLAI_MIN_OUTPUT) ||
        !AcpiPackageIntegers(Output, Element, 2, values, FALSE)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                    "GLAI element %u type %u length %u skipped", Index, Element->Type,
                    Element->DataLength);
        return TRUE;
    }
    // The second integer is the result: {0, {7, 2}} stores 2. The sensor context holds its own
    // copy, so both must be written together.
    Context->GlaiValue = values[1];
    Context->PowerSensor.GlaiValue = values[1];
    glai->Found = TRUE;
    return FALSE;
}

// A failed evaluation or an output without a fitting package leaves the previous GlaiValue in
// place, whereas AcpiStoreSads clears its block.
_Use_decl_annotations_ NTSTATUS AcpiStoreGlai(tFILTER_EXTENSION* Context, NTSTATUS Status,
                                              const UCHAR* Output, ULONG OutputLength)
{
    ACPI_GLAI_STATE state = {0, OutputLength, FALSE};

    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (AcpiOutputLimit(Output, OutputLength) != 0) {
        // Readable because a nonzero limit proves that the output holds its 12-byte header.
        state.Count = AcpiLe32(&Output[8]);
    }
    AcpiWalkOutput(Context, Output, OutputLength, NULL, AcpiVisitGlai, &state);
    return state.Found ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// SADS

static BOOLEAN AcpiVisitSads(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Index,
                             const ACPI_OUTPUT_ELEMENT* Element, PVOID State)
{
    ULONG values[ACPI_MAX_PACKAGE_INTEGERS];
    ULONG value;

    // A top-level integer is the revision. A package must hold exactly two integers, 16 bytes, to
    // supply domain and value. The walk goes on after either, so the last fitting element wins.
    if (AcpiOutputInteger(Output, Element, &value)) {
        Context->Sads.Block.Revision = (LONG)value;
    } else if (Element->Type == ACPI_METHOD_ARGUMENT_PACKAGE && Element->DataLength == 16 &&
               AcpiPackageIntegers(Output, Element, 2, values, TRUE)) {
        Context->Sads.Block.Domain = (LONG)values[0];
        Context->Sads.Block.Value = (LONG)values[1];
        *(BOOLEAN*)State = TRUE;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                    "SADS element %u type %u length %u skipped", Index, Element->Type,
                    Element->DataLength);
    }
    return TRUE;
}

_Use_decl_annotations_ NTSTATUS AcpiStoreSads(tFILTER_EXTENSION* Context, NTSTATUS Status,
                                              const UCHAR* Output, ULONG OutputLength)
{
    Status = AcpiWalkForTable(Context, Status, Output, OutputLength, "ANT_DIV_ACPI", AcpiVisitSads);
    if (NT_SUCCESS(Status)) {
        Context->Sads.Valid = 1;
    } else {
        Context->Sads.Valid = 0;
        // The visitor may have stored a revision although no package followed, so the whole block
        // is cleared rather than left half filled.
        RtlZeroMemory(&Context->Sads.Block, sizeof(Context->Sads.Block));
    }
    return Status;
}

// ---------------------------------------------------------------------------------------------
// AOLD

static BOOLEAN AcpiVisitAold(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Index,
                             const ACPI_OUTPUT_ELEMENT* Element, PVOID State)
{
    ULONG value;

    UNREFERENCED_PARAMETER(State);
    // Integers are assigned by position, without a package. A skipped element still uses up its
    // index, so the ones after it keep their meaning.
    if (!AcpiOutputInteger(Output, Element, &value)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "AOLD element %u type %u skipped", Index,
                    Element->Type);
    } else if (Index == 0) {
        Context->AoldTable.Revision = (LONG)value;
    } else if (Index == 1) {
        Context->AoldTable.Domain = (LONG)value;
    } else if (Index == 2) {
        Context->AoldTable.Value = (LONG)value;
    }
    return TRUE;
}

// Stores the table and derives the value that AcpiReadAold writes to the registry. ScoType is 0
// unless the table's value turns the offload on.
_Use_decl_annotations_ NTSTATUS AcpiStoreAold(tFILTER_EXTENSION* Context, NTSTATUS Status,
                                              const UCHAR* Output, ULONG OutputLength,
                                              PULONG ScoType)
{
    *ScoType = 0;
    if (!NT_SUCCESS(Status)) {
        Context->AudioOffloadEnabled = 0;
        RtlZeroMemory(&Context->AoldTable, sizeof(Context->AoldTable));
        return Status;
    }
    AcpiWalkOutput(Context, Output, OutputLength, "AUD_OFF_ACPI", AcpiVisitAold, NULL);
    Context->AudioOffloadEnabled = 1;
    Context->AudioConfigSource = 1;
    // Values 1 and 3 keep the offload on and give type 2. With 2, for instance, ScoType stays 0
    // and the offload goes off again, though AudioConfigSource remains 1.
    if (Context->AoldTable.Value == 1 || Context->AoldTable.Value == 3) {
        *ScoType = 2;
    } else {
        Context->AudioOffloadEnabled = 0;
    }
    return Status;
}

// ---------------------------------------------------------------------------------------------
// BRDS

static BOOLEAN AcpiVisitBrds(tFILTER_EXTENSION* Context, const UCHAR* Output, ULONG Index,
                             const ACPI_OUTPUT_ELEMENT* Element, PVOID State)
{
    ULONG v[ACPI_MAX_PACKAGE_INTEGERS];
    ULONG value;
    UCHAR limits[7];
    // The package layout depends on the revision, so the revision integer has to come before the
    // package in the output.
    LONG revision = Context->BrdsTable.Revision;

    if (AcpiOutputInteger(Output, Element, &value)) {
        Context->BrdsTable.Revision = (LONG)value;
        Context->BrdsLegacy.Revision = (LONG)value;
        return TRUE;
    }
    if (Element->Type != ACPI_METHOD_ARGUMENT_PACKAGE) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM, "BRDS element %u type %u skipped", Index,
                    Element->Type);
        return TRUE;
    }
    // Revision 0 is 8 integers of 8 bytes, 64 in all: two leading values, then six limits from
    // v[2] to v[7]. The seventh entry of limits stays unset. Each limit keeps its low byte only,
    // so 0x150 becomes 0x50.
    if (revision == 0 && Element->DataLength == 8 * ACPI_BRDS_REV0_ELEMENTS &&
        AcpiPackageIntegers(Output, Element, ACPI_BRDS_REV0_ELEMENTS, v, TRUE)) {
        for (ULONG i = 0; i < 6; i++) {
            limits[i] = (UCHAR)v[2 + i];
        }
        // Revision 1 is 10 integers, 80 bytes: three leading values, then seven limits from v[3]
        // to v[9].
        SarStoreBrdsRev0(Context, (LONG)v[0], (LONG)v[1], limits);
    } else if (revision == 1 && Element->DataLength == 8 * ACPI_BRDS_REV1_ELEMENTS &&
               AcpiPackageIntegers(Output, Element, ACPI_BRDS_REV1_ELEMENTS, v, TRUE)) {
        for (ULONG i = 0; i < 7; i++) {
            limits[i] = (UCHAR)v[3 + i];
        }
        SarStoreBrdsRev1(Context, (LONG)v[0], (LONG)v[1], (LONG)v[2], limits, FALSE);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PLATFORM,
                    "BRDS package %u of length %u does not fit revision %d", Index,
                    Element->DataLength, revision);
        return TRUE;
    }
    // Reached only after a package was stored; both mismatch paths return before it.
    Context->BrdsValid = 1;
    *(BOOLEAN*)State = TRUE;
    return TRUE;
}

_Use_decl_annotations_ NTSTATUS AcpiStoreBrds(tFILTER_EXTENSION* Context, NTSTATUS Status,
                                              const UCHAR* Output, ULONG OutputLength)
{
    Status = AcpiWalkForTable(Context, Status, Output, OutputLength, "TX_PWR_ACPI", AcpiVisitBrds);
    // Tests BrdsValid, not Status: a read that fails does not wipe tables that were already marked
    // valid.
    if (Context->BrdsValid != 1) {
        RtlZeroMemory(&Context->BrdsLegacy, sizeof(Context->BrdsLegacy));
        RtlZeroMemory(&Context->BrdsTable, sizeof(Context->BrdsTable));
    }
    return Status;
}

// ---------------------------------------------------------------------------------------------
// Readers

static NTSTATUS AcpiEvaluateNamed(WDFDEVICE Device, ULONG Method, PACPI_EVAL_OUTPUT_BUFFER* Output,
                                  PULONG OutputLength)
{
    NTSTATUS status = AcpiEvaluateMethod(Device, Method, Output, OutputLength);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "method %#x not evaluated %#x", Method,
                    (unsigned)status);
    }
    return status;
}

// A store routine is also called with a failed Status, when Output may be NULL and the length 0,
// so it must look at Status first. What it returns becomes the reader's result.
typedef NTSTATUS ACPI_STORE(tFILTER_EXTENSION* Context, NTSTATUS Status, const UCHAR* Output,
                            ULONG OutputLength);

// Evaluates Method and hands what it gave, or its failure, to Store. With DumpLabel the whole
// output goes to the trace first.
static NTSTATUS AcpiReadAndStore(WDFDEVICE Device, ULONG Method, PCSTR DumpLabel, ACPI_STORE* Store)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    // Starts as NULL so that the cleanup below can go by the pointer alone, whatever the
    // evaluation returned.
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG length = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = AcpiEvaluateNamed(Device, Method, &output, &length);
    if (NT_SUCCESS(status) && DumpLabel != NULL) {
        TraceHexDump(context, DumpLabel, (const UCHAR*)output, length, FALSE);
    }
    // Runs after a failed evaluation too, which lets the store routine clear its old state. The
    // buffer is freed right afterwards, so a store routine must copy values and keep no pointer
    // into it.
    status = Store(context, status, (const UCHAR*)output, length);
    if (output != NULL) {
        FreeAcpiOutputBuffer(output);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS AcpiReadGlai(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    NTSTATUS status;

    PAGED_CODE();

    // Checked here as well as in AcpiReadAndStore, because the trace below reads GlaiValue through
    // the context.
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status =
        AcpiReadAndStore(Device, ACPI_METHOD_NAME('G', 'L', 'A', 'I'), "GLAI_ACPI", AcpiStoreGlai);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "GLAI %u (%#x)", context->GlaiValue,
                (unsigned)status);
    return status;
}

_Use_decl_annotations_ NTSTATUS AcpiReadSads(WDFDEVICE Device)
{
    PAGED_CODE();

    // No whole-output dump is asked for; the walk dumps each element under the store routine's own
    // label.
    return AcpiReadAndStore(Device, ACPI_METHOD_NAME('S', 'A', 'D', 'S'), NULL, AcpiStoreSads);
}

// Returns the status of the "Sco Support Type" write, whatever the method gave.
_Use_decl_annotations_ NTSTATUS AcpiReadAold(WDFDEVICE Device)
{
    PFILTER_EXTENSION context = GetFilterExtension(Device);
    PACPI_EVAL_OUTPUT_BUFFER output = NULL;
    ULONG length = 0;
    ULONG scoType = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Does the steps of AcpiReadAndStore itself, since AcpiStoreAold has an extra output that does
    // not fit ACPI_STORE.
    status = AcpiEvaluateNamed(Device, ACPI_METHOD_NAME('A', 'O', 'L', 'D'), &output, &length);
    (VOID) AcpiStoreAold(context, status, (const UCHAR*)output, length, &scoType);
    if (output != NULL) {
        FreeAcpiOutputBuffer(output);
    }

    // Also runs when the method failed. scoType is then 0, so the registry does not keep a type 2
    // from an earlier read.
    status = RegWriteScoSupportType(Device, scoType);
    if (!NT_SUCCESS(status)) {
        // Type 2 did not reach the registry, so the offload is switched off to keep the context in
        // line with it.
        if (scoType == 2) {
            context->AudioOffloadEnabled = 0;
        }
        TraceDev(context, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "Sco Support Type not written %#x",
                 (unsigned)status);
    }
    return status;
}

_Use_decl_annotations_ NTSTATUS AcpiReadBrds(WDFDEVICE Device)
{
    PAGED_CODE();

    // A failure here does not mean that there is no table: BrdsValid may still be 1 from before,
    // and AcpiStoreBrds then leaves the tables in place.
    return AcpiReadAndStore(Device, ACPI_METHOD_NAME('B', 'R', 'D', 'S'), NULL, AcpiStoreBrds);
}
