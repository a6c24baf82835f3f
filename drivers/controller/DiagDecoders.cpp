// Diagnostic decoders and dumps of controller and platform records.
#include "CtlInternal.h"
#include "DiagDecoders.h"

// Turns controller error replies, exception records and telemetry payloads into trace lines or a
// filtered byte buffer. ParseFseqErrorInfo picks the record layout from the opcode; the short one
// goes to TraceExceptionType, the long one to TraceExceptionInfo, which passes a record of nonzero
// type on to the same TraceExceptionType. FilterTelemetryPayload skips a fixed header and either
// walks the tagged elements with DiagRenderChain or copies the bytes as they are, both through
// DiagRenderAppend, which limits what reaches the destination. Input is only read, and nothing is
// kept between calls.
#define DIAG_HEX_DEFAULT_MAX_BYTES 1025
#define DIAG_HEX_DEFAULT_TEXT_CHARS 1026

#define FSEQ_OPCODE_SHORT 0xFCA4
#define FSEQ_OPCODE_LONG 0xFCB3
#define FSEQ_PLEN_SHORT 17
#define FSEQ_PLEN_LONG 77
// The parameter length counts from byte 2, so four bytes of it precede the record. A short reply
// leaves 17 - 4 = 13 bytes: the type byte and three 32-bit words at record offsets 1, 5 and 9.
#define FSEQ_RECORD_OFFSET 6

#define TELEMETRY_HEADER_BYTES 3

// Assembles a little-endian value byte by byte, so Bytes needs no alignment: 78 56 34 12 gives
// 0x12345678.
static ULONG DiagReadU32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

_Use_decl_annotations_ VOID TraceHexDumpDefault(PCSTR Label, const VOID* Data, ULONG Length)
{
    static const CHAR digits[] = "0123456789ABCDEF";
    CHAR text[DIAG_HEX_DEFAULT_TEXT_CHARS];
    const UCHAR* bytes = (const UCHAR*)Data;
    ULONG pos = 0;
    ULONG i;

    if (Data == NULL) {
        Length = 0;
    }
    if (Length > DIAG_HEX_DEFAULT_MAX_BYTES) {
        Length = DIAG_HEX_DEFAULT_MAX_BYTES;
    }
    // Truncating formatting: "XX " per byte until the text is full, the terminator kept.
    for (i = 0; i < Length && pos + 1 < sizeof(text); i++) {
        CHAR piece[3] = {digits[bytes[i] >> 4], digits[bytes[i] & 0x0F], ' '};
        // The text holds 1025 characters and a terminator. That is 341 bytes of three characters
        // plus the two digits of one more, so for longer data the traced length exceeds what the
        // text shows.
        for (ULONG k = 0; k < 3 && pos + 1 < sizeof(text); k++) {
            text[pos++] = piece[k];
        }
    }
    text[pos] = '\0';
    CtlTrace(TRACE_LEVEL_VERBOSE, "%s (%lu) %s", Label != NULL ? Label : "", (unsigned long)Length,
             text);
}

_Use_decl_annotations_ VOID TraceExceptionType(const FSEQ_ERROR_INFO_SHORT* Record)
{
    ULONG status;

    if (Record == NULL) {
        return;
    }
    status = Record->Status;
    switch (Record->Type) {
    case 1:
        CtlTrace(TRACE_LEVEL_ERROR, "exception type 1, status 0x%08X", (unsigned)status);
        // The fields are decoded only when bit 0 is set, and each label is the mask. Status 0x135
        // traces 0x2 as 0, 0x30 as 3, 0x40 as 0 and 0x300 as 1.
        if ((status & 0x1) != 0) {
            CtlTrace(TRACE_LEVEL_ERROR, "fields: 0x2 %u, 0x30 %u, 0x40 %u, 0x300 %u",
                     (unsigned)((status & 0x2) >> 1), (unsigned)((status & 0x30) >> 4),
                     (unsigned)((status & 0x40) >> 6), (unsigned)((status & 0x300) >> 8));
            CtlTrace(TRACE_LEVEL_ERROR, "fields: 0xC00 %u, 0x3000 %u, 0xC000 %u",
                     (unsigned)((status & 0xC00) >> 10), (unsigned)((status & 0x3000) >> 12),
                     (unsigned)((status & 0xC000) >> 14));
            if ((status & 0x20000) != 0) {
                CtlTrace(TRACE_LEVEL_ERROR, "field 0x20000 set");
            }
        }
        break;
    case 2:
        CtlTrace(TRACE_LEVEL_ERROR, "exception type 2");
        break;
    case 3:
        CtlTrace(TRACE_LEVEL_ERROR, "exception type 3");
        break;
    default:
        CtlTrace(TRACE_LEVEL_ERROR, "exception type %u", (unsigned)Record->Type);
        break;
    }
}

_Use_decl_annotations_ NTSTATUS TraceExceptionInfo(const EXCEPTION_INFO* Record, UCHAR Length)
{
    ULONG i;

    if (Record == NULL || Length != sizeof(EXCEPTION_INFO)) {
        CtlTrace(TRACE_LEVEL_ERROR, "exception record %p of %u bytes not decoded", Record,
                 (unsigned)Length);
        return STATUS_UNSUCCESSFUL;
    }
    CtlTrace(TRACE_LEVEL_ERROR, "exception: type %u status 0x%08X 0x%08X 0x%08X",
             (unsigned)Record->Type, (unsigned)Record->Status, (unsigned)Record->Word5,
             (unsigned)Record->Word9);
    CtlTrace(TRACE_LEVEL_ERROR, "exception: %02X%02X%02X%02X %02X%02X%02X%02X", Record->Bytes13[0],
             Record->Bytes13[1], Record->Bytes13[2], Record->Bytes13[3], Record->Bytes13[4],
             Record->Bytes13[5], Record->Bytes13[6], Record->Bytes13[7]);
    for (i = 0; i < ARRAYSIZE(Record->Words21); i++) {
        CtlTrace(TRACE_LEVEL_ERROR, "exception: word %lu 0x%08X", (unsigned long)i,
                 (unsigned)Record->Words21[i]);
    }
    // TraceExceptionType reads only Type and Status, so the cast holds as long as both layouts
    // start with those two fields alike.
    if (Record->Type != 0) {
        TraceExceptionType((const FSEQ_ERROR_INFO_SHORT*)Record);
    }
    return STATUS_SUCCESS;
}

// The status alone does not tell whether an error was reported. A short reply with a nonzero type
// sets *Type and returns STATUS_UNSUCCESSFUL, while a long reply of the right length returns
// STATUS_SUCCESS whatever its type. A caller has to look at *Type as well, which is left unwritten
// when an argument is missing or the parameter length is below 4.
_Use_decl_annotations_ NTSTATUS ParseFseqErrorInfo(const UCHAR* Event, PULONG Type)
{
    const UCHAR* record;
    UCHAR paramLength;
    USHORT opcode;

    if (Event == NULL || Type == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "FSEQ reply: missing event or type");
        return STATUS_UNSUCCESSFUL;
    }
    paramLength = Event[1];
    // Four parameter bytes reach up to offset 5, which covers the opcode at offsets 3 and 4.
    if (paramLength < 4) {
        CtlTrace(TRACE_LEVEL_ERROR, "FSEQ reply: parameter length %u", (unsigned)paramLength);
        return STATUS_UNSUCCESSFUL;
    }
    *Type = 0;
    opcode = (USHORT)(Event[3] | (Event[4] << 8));
    record = Event + FSEQ_RECORD_OFFSET;

    if (opcode == FSEQ_OPCODE_SHORT) {
        const FSEQ_ERROR_INFO_SHORT* info = (const FSEQ_ERROR_INFO_SHORT*)record;
        if (paramLength != FSEQ_PLEN_SHORT) {
            CtlTrace(TRACE_LEVEL_ERROR, "FSEQ 0xFCA4 reply of length %u", (unsigned)paramLength);
            return STATUS_UNSUCCESSFUL;
        }
        CtlTrace(TRACE_LEVEL_INFORMATION, "FSEQ: type %u 0x%08X 0x%08X 0x%08X",
                 (unsigned)info->Type, (unsigned)DiagReadU32(record + 1),
                 (unsigned)DiagReadU32(record + 5), (unsigned)DiagReadU32(record + 9));
        if (info->Type == 0) {
            return STATUS_SUCCESS;
        }
        *Type = info->Type;
        TraceExceptionType(info);
        return STATUS_UNSUCCESSFUL;
    }
    if (opcode == FSEQ_OPCODE_LONG) {
        if (paramLength != FSEQ_PLEN_LONG) {
            CtlTrace(TRACE_LEVEL_ERROR, "FSEQ 0xFCB3 reply of length %u", (unsigned)paramLength);
            return STATUS_UNSUCCESSFUL;
        }
        (VOID) TraceExceptionInfo((const EXCEPTION_INFO*)record, (UCHAR)sizeof(EXCEPTION_INFO));
        *Type = record[0];
        return STATUS_SUCCESS;
    }
    CtlTrace(TRACE_LEVEL_ERROR, "FSEQ reply for opcode 0x%04X", (unsigned)opcode);
    return STATUS_UNSUCCESSFUL;
}

// Copies Count bytes to the destination at *Written, never past its end.
static VOID DiagRenderAppend(PUCHAR Destination, LONG* Written, const UCHAR* Source, LONG Count)
{
    LONG room = TELEMETRY_RENDER_BUFFER_SIZE - *Written;
    if (Count > room) {
        Count = room;
    }
    // A full destination makes Count 0 and nothing is copied; the excess is cut without an error.
    if (Count > 0) {
        RtlCopyMemory(Destination + *Written, Source, (SIZE_T)Count);
        *Written += Count;
    }
}

// Only kinds 0 and 5 get here: kind 0 drops tag 0x41, kind 5 drops 0x6F to 0x72 inclusive.
static BOOLEAN DiagTagDropped(UCHAR Kind, UCHAR Tag)
{
    if (Kind == 0) {
        return (Tag == 0x41) ? TRUE : FALSE;
    }
    return (Tag >= 0x6F && Tag <= 0x72) ? TRUE : FALSE;
}

// Kinds 0 and 5: the element chain without the tags the kind drops. A malformed chain renders
// nothing.
static LONG DiagRenderChain(const UCHAR* Position, LONG Remaining, PUCHAR Destination, UCHAR Kind)
{
    LONG written = 0;

    while (Remaining > 0) {
        UCHAR tag;
        LONG length;
        LONG element;

        if (Remaining < 2) {
            CtlTrace(TRACE_LEVEL_ERROR, "telemetry chain ends inside an element header");
            return 0;
        }
        tag = Position[0];
        length = Position[1];
        // length excludes the two header bytes: with 10 bytes left, 8 is the largest accepted.
        // Returning 0 disowns elements already copied, so the caller must go by the result, not by
        // the destination's content.
        if (length == 0 || length > Remaining - 2) {
            CtlTrace(TRACE_LEVEL_ERROR, "telemetry element 0x%02X of %ld bytes, %ld left",
                     (unsigned)tag, (long)length, (long)Remaining);
            return 0;
        }
        element = length + 2;
        // Elements are dropped whole, header included. For kind 0 the chain 41 01 AA 42 02 BB CC
        // renders 42 02 BB CC and returns 4.
        if (!DiagTagDropped(Kind, tag)) {
            DiagRenderAppend(Destination, &written, Position,
                             element > TELEMETRY_RENDER_MAX_BYTES ? TELEMETRY_RENDER_MAX_BYTES
                                                                  : element);
        }
        // Advances by the full element even when the copy was cut, so the rest of the chain is
        // still checked.
        Remaining -= element;
        Position += element;
    }
    return written;
}

_Use_decl_annotations_ LONG FilterTelemetryPayload(const UCHAR* Payload, LONG Length,
                                                   PUCHAR Destination, ULONG Ignored, UCHAR Kind)
{
    LONG remaining;
    LONG written = 0;

    UNREFERENCED_PARAMETER(Ignored);

    if (Payload == NULL || Destination == NULL) {
        return 0;
    }
    // A payload without its whole header has nothing to render.
    if (Length < TELEMETRY_HEADER_BYTES) {
        CtlTrace(TRACE_LEVEL_ERROR, "telemetry payload of %ld bytes", (long)Length);
        return 0;
    }
    remaining = Length - TELEMETRY_HEADER_BYTES;
    if (remaining > TELEMETRY_RENDER_MAX_BYTES) {
        CtlTrace(TRACE_LEVEL_INFORMATION, "telemetry payload of %ld bytes", (long)remaining);
    }

    switch (Kind) {
    case 0:
    case 5:
        return DiagRenderChain(Payload + TELEMETRY_HEADER_BYTES, remaining, Destination, Kind);
    case 1:
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
        // These kinds are copied unparsed after the header, so a malformed chain is not noticed
        // here.
        DiagRenderAppend(Destination, &written, Payload + TELEMETRY_HEADER_BYTES,
                         remaining > TELEMETRY_RENDER_MAX_BYTES ? TELEMETRY_RENDER_MAX_BYTES
                                                                : remaining);
        return written;
    default:
        CtlTrace(TRACE_LEVEL_VERBOSE, "telemetry kind %u not rendered", (unsigned)Kind);
        return 0;
    }
}
