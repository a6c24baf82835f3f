// Secure-send command generation: cuts an open secure image into typed
// SECURE_SEND_CMD fragments. PASSIVE_LEVEL; no allocation per command.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Header dword offsets of the declared section sizes (in 4-byte words).
#define SFI_OFS_MARKER 8
// Offsets count bytes into Context->SfiHeader, while the dwords found there count words until
// FwSfiParseHeader rewrites them as bytes.
#define SFI_OFS_TYPE3 28
#define SFI_OFS_TYPE2A 32
#define SFI_OFS_TYPE2B 36
#define SFI_OFS_TYPE5 40
#define SFI_OFS_TYPE4 44

// Expected sizes are in bytes, so they compare only with converted values: a type-4 dword of 436
// words becomes 1744. A different size raises a warning, not an error.
#define SFI_EXPECTED_TYPE3 96
#define SFI_EXPECTED_TYPE2 96
#define SFI_EXPECTED_TYPE5 52
#define SFI_EXPECTED_TYPE4 1744

// Fixed section sizes of the two layouts.
#define SFI_L0_TYPE3_FIRST 252
// Each 256-byte section goes out as 252 + 4, because SfiFinishCommand accepts at most 254 bytes
// per command.
#define SFI_L0_TYPE3_LAST 4
#define SFI_L0_GAP 4
#define SFI_L0_TYPE2_FIRST 252
#define SFI_L0_TYPE2_LAST 4
#define SFI_L1_TYPE3 96
#define SFI_L1_TYPE2 96

#define SFI_COMMAND_HEAD 4 // opcode, parameter length, fragment type

// Hot-path forms of the context checks (one call per command).
static inline BOOLEAN SfiIsValid(const FW_LOADER_CONTEXT* Context)
{
    return (Context != NULL && Context->Magic == FW_LOADER_MAGIC) ? TRUE : FALSE;
}

// Compares Count with the remainder instead of adding it to Position, so a huge Count cannot wrap.
// At Position 100 of 120 bytes, 20 passes and 21 fails.
static inline BOOLEAN SfiHasBytes(const FW_LOADER_CONTEXT* Context, ULONG64 Count)
{
    return (Context->Position <= Context->ImageLength &&
            Count <= Context->ImageLength - Context->Position)
               ? TRUE
               : FALSE;
}

// Offset is not checked, so the caller must keep Offset + 4 inside the array.
static inline ULONG SfiReadDword(const UCHAR* Bytes, ULONG Offset)
{
    ULONG value;

    // Little-endian host: one unaligned load.
    memcpy(&value, Bytes + Offset, sizeof(value));
    return value;
}

// Writes the lowest byte first, so SfiReadDword on the little-endian host returns the same value.
static inline VOID SfiWriteDword(PUCHAR Bytes, ULONG Offset, ULONG Value)
{
    Bytes[Offset] = (UCHAR)Value;
    Bytes[Offset + 1] = (UCHAR)(Value >> 8);
    Bytes[Offset + 2] = (UCHAR)(Value >> 16);
    Bytes[Offset + 3] = (UCHAR)(Value >> 24);
}

// Rewrites one header word count as a byte count; 12 when it does not fit.
static FwLoaderStatus SfiWordsToBytes(PFW_LOADER_CONTEXT Context, ULONG Offset, PULONG Bytes)
{
    ULONG words = SfiReadDword(Context->SfiHeader, Offset);

    // The largest accepted count is 0x3FFFFFFF words; one more would wrap the 32-bit product to 0.
    if (words > 0xFFFFFFFFu / 4) {
        return FW_LOADER_BAD_FORMAT;
    }
    *Bytes = words * 4;
    // The byte count replaces the word count in the context's copy, where SfiNextSectionsFragment
    // later reads it. Converting the same copy twice would multiply by 16, so each parse must
    // start from a fresh copy of the image header.
    SfiWriteDword(Context->SfiHeader, Offset, *Bytes);
    return FW_LOADER_OK;
}

static inline BOOLEAN SfiHasSectionsMarker(const FW_LOADER_CONTEXT* Context)
{
    return (SfiReadDword(Context->SfiHeader, SFI_OFS_MARKER) == FW_SFI_SECTIONS_MARKER) ? TRUE
                                                                                        : FALSE;
}

// Prepares the schedule that SfiNextSectionsFragment follows, so it has to run before the first
// command of a sectioned image. FW_LOADER_HEADER_WARNING is a usable result: flags, sizes and
// State are set just as for FW_LOADER_OK.
_Use_decl_annotations_ FwLoaderStatus FwSfiParseHeader(PFW_LOADER_CONTEXT Context)
{
    ULONG type3;
    ULONG type2a;
    ULONG type2b;
    ULONG type5;
    ULONG type4;
    BOOLEAN warning = FALSE;

    if (!FwLoaderIsValid(Context)) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    // Cleared before the early returns, so a context that needs no sections keeps none from an
    // earlier parse.
    memset(Context->SfiHeader, 0, sizeof(Context->SfiHeader));
    Context->Fragment2Length = 0;
    Context->Fragment4Remaining = 0;
    Context->HasFragments3And2 = 0;
    Context->HasFragments5And4 = 0;

    if (Context->Flags == FW_LOAD_BUILD_VALUE || Context->ImageClass != FW_CLASS_SECURE) {
        return FW_LOADER_OK;
    }
    if (Context->ImageLength < FW_SFI_HEADER_COPY) {
        FwTrace(TRACE_LEVEL_ERROR, "secure image of %llu bytes has no header",
                (unsigned long long)Context->ImageLength);
        return FW_LOADER_BAD_FORMAT;
    }
    memcpy(Context->SfiHeader, Context->ImageBase, FW_SFI_HEADER_COPY);

    // Without the marker the size dwords have no meaning here, and FwSfiNextCommand picks a fixed
    // layout by selector instead.
    if (!SfiHasSectionsMarker(Context)) {
        return FW_LOADER_OK;
    }
    if (Context->ImageLength < FW_SFI_HEADER_SIZE) {
        FwTrace(TRACE_LEVEL_ERROR, "sectioned header cut short");
        return FW_LOADER_BAD_FORMAT;
    }

    // Conversion stops at the first failure and may leave some dwords in bytes and others in
    // words, so a failed parse must not be followed by command generation.
    if (SfiWordsToBytes(Context, SFI_OFS_TYPE5, &type5) != FW_LOADER_OK ||
        SfiWordsToBytes(Context, SFI_OFS_TYPE4, &type4) != FW_LOADER_OK) {
        FwTrace(TRACE_LEVEL_ERROR, "type-5/4 section size overflows");
        return FW_LOADER_BAD_FORMAT;
    }
    // Kept as a running remainder because type 4 may span several commands; state 4 counts it
    // down.
    Context->Fragment4Remaining = type4;
    // Types 5 and 4 are valid only as a pair. Both zero is accepted at this point, provided the
    // type-3/2 pair turns out to be present.
    if (type5 != 0 && type4 != 0) {
        Context->HasFragments5And4 = 1;
        if (type5 != SFI_EXPECTED_TYPE5 || type4 != SFI_EXPECTED_TYPE4) {
            warning = TRUE;
        }
    } else if (type5 != 0 || type4 != 0) {
        FwTrace(TRACE_LEVEL_ERROR, "type-5/4 sections not paired (%u, %u)", type5, type4);
        return FW_LOADER_BAD_FORMAT;
    }

    // Both type-2 parts can pass conversion and still wrap when added: 0x80000000 + 0x80000000
    // gives 0, which is below the first part and is rejected.
    if (SfiWordsToBytes(Context, SFI_OFS_TYPE3, &type3) != FW_LOADER_OK ||
        SfiWordsToBytes(Context, SFI_OFS_TYPE2A, &type2a) != FW_LOADER_OK ||
        SfiWordsToBytes(Context, SFI_OFS_TYPE2B, &type2b) != FW_LOADER_OK ||
        type2a + type2b < type2a) {
        FwTrace(TRACE_LEVEL_ERROR, "type-3/2 section size overflows");
        return FW_LOADER_BAD_FORMAT;
    }
    // The two type-2 parts travel as one fragment, so only their sum matters: 64 and 32 bytes
    // would make the expected 96.
    Context->Fragment2Length = type2a + type2b;

    // Types 3, 2 and 5 each get a single command and must fit in it. Type 4 is left out of this
    // test because state 4 splits it.
    if (type3 > FW_SFI_MAX_FRAGMENT || Context->Fragment2Length > FW_SFI_MAX_FRAGMENT ||
        type5 > FW_SFI_MAX_FRAGMENT) {
        FwTrace(TRACE_LEVEL_ERROR, "section longer than one fragment");
        return FW_LOADER_BAD_FORMAT;
    }
    if (type3 != 0 && Context->Fragment2Length != 0) {
        Context->HasFragments3And2 = 1;
        if (type3 != SFI_EXPECTED_TYPE3 || Context->Fragment2Length != SFI_EXPECTED_TYPE2) {
            warning = TRUE;
        }
    } else if (type3 != 0 || Context->Fragment2Length != 0) {
        FwTrace(TRACE_LEVEL_ERROR, "type-3/2 sections not paired");
        return FW_LOADER_BAD_FORMAT;
    }

    // State 0 needs at least one pair to know where to go after the header fragment.
    if (!Context->HasFragments3And2 && !Context->HasFragments5And4) {
        FwTrace(TRACE_LEVEL_ERROR, "sectioned header declares no section");
        return FW_LOADER_BAD_FORMAT;
    }
    Context->State = 0;
    if (warning) {
        FwTrace(TRACE_LEVEL_WARNING, "unexpected section sizes, image still usable");
        return FW_LOADER_HEADER_WARNING;
    }
    return FW_LOADER_OK;
}

// Advances the caller's pointer past the type byte. The command functions pass Buffer + 3, which
// puts the type in the last byte of the command head.
static inline VOID SfiPutType(PUCHAR* Write, UCHAR Type)
{
    **Write = Type;
    *Write += 1;
}

//
// Data fragment: the fewest whole records whose total is a multiple of four,
// at most one fragment long. Records are never split.
//
static inline FwLoaderStatus SfiPackData(PFW_LOADER_CONTEXT Context, PUCHAR* Write, PULONG Size)
{
    const UCHAR* cursor = Context->Cursor;
    // Relies on Position not being past ImageLength, since the unsigned difference would otherwise
    // wrap to a huge value.
    ULONG64 available = Context->ImageLength - Context->Position;
    // Counts bytes from the cursor. This function only measures: the copy and the move of Cursor
    // and Position are left to SfiFinishCommand.
    ULONG n = 0;

    SfiPutType(Write, 1);
    for (;;) {
        // The three-byte record head must lie inside the image before its length byte is read. An
        // image that ends before the total reaches a multiple of four also fails here.
        if ((ULONG64)n + 3 > available) {
            return FW_LOADER_BAD_FORMAT;
        }
        n += 3;
        if (n > FW_SFI_MAX_FRAGMENT) {
            return FW_LOADER_BAD_FORMAT;
        }
        // The third byte of a record holds its payload length. With lengths 2 and 4, n goes 3, 5,
        // 8, 12 and the loop stops at 12; a first length of 1 stops it at 4.
        n += cursor[n - 1];
        // Checked again because the payload length can add up to 255 bytes, beyond either limit.
        if (n > FW_SFI_MAX_FRAGMENT || (ULONG64)n > available) {
            return FW_LOADER_BAD_FORMAT;
        }
        if ((n & 3) == 0) {
            break;
        }
    }
    *Size = n;
    return FW_LOADER_OK;
}

//
// Header-driven schedule: the sections the image header declares.
//
static inline FwLoaderStatus SfiNextSectionsFragment(PFW_LOADER_CONTEXT Context, PUCHAR* Write,
                                                     PULONG Size)
{
    // State runs 0, 1, 2, 3, 4, 5, and a missing pair is stepped over. It moves here, before
    // SfiFinishCommand checks bounds and capacity, so a command that fails there cannot simply be
    // repeated.
    switch (Context->State) {
    case 0:
        SfiPutType(Write, 0);
        *Size = FW_SFI_HEADER_SIZE;
        if (Context->HasFragments3And2) {
            Context->State = 1;
        } else if (Context->HasFragments5And4) {
            Context->State = 3;
        } else {
            return FW_LOADER_BAD_ARGUMENT;
        }
        return FW_LOADER_OK;
    case 1:
        SfiPutType(Write, 3);
        *Size = SfiReadDword(Context->SfiHeader, SFI_OFS_TYPE3);
        Context->State = 2;
        return FW_LOADER_OK;
    case 2:
        SfiPutType(Write, 2);
        *Size = Context->Fragment2Length;
        // Without types 5 and 4 the data follows type 2 directly.
        Context->State = Context->HasFragments5And4 ? 3 : 5;
        return FW_LOADER_OK;
    case 3:
        SfiPutType(Write, 5);
        *Size = SfiReadDword(Context->SfiHeader, SFI_OFS_TYPE5);
        Context->State = 4;
        return FW_LOADER_OK;
    case 4:
        SfiPutType(Write, 4);
        // The strict comparison makes a remainder of exactly one full fragment the last one, so no
        // empty type-4 command follows. State stays 4 until the remainder is used up.
        if (Context->Fragment4Remaining > FW_SFI_MAX_FRAGMENT) {
            *Size = FW_SFI_MAX_FRAGMENT;
            Context->Fragment4Remaining -= FW_SFI_MAX_FRAGMENT;
        } else {
            *Size = Context->Fragment4Remaining;
            Context->Fragment4Remaining = 0;
            Context->State = 5;
        }
        return FW_LOADER_OK;
    // The last state repeats for each data command; FwSfiNextCommand ends the sequence when
    // Position reaches ImageLength.
    case 5:
        return SfiPackData(Context, Write, Size);
    default:
        return FW_LOADER_BAD_ARGUMENT;
    }
}

// Gives the measuring step alone: type byte 1 is written and *Size set, but no data is copied.
// Until the caller moves Cursor and Position, another call measures the same records.
_Use_decl_annotations_ FwLoaderStatus FwSfiPackDataRecords(PFW_LOADER_CONTEXT Context,
                                                           PUCHAR* Write, PULONG Size)
{
    if (!SfiIsValid(Context) || Write == NULL || *Write == NULL || Size == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    return SfiPackData(Context, Write, Size);
}

// Writes the type and gives the size without copying, yet a successful call can advance State and
// reduce Fragment4Remaining. Repeating it therefore moves on through the schedule.
_Use_decl_annotations_ FwLoaderStatus FwSfiNextHeaderFragment(PFW_LOADER_CONTEXT Context,
                                                              PUCHAR* Write, PULONG Size)
{
    if (!SfiIsValid(Context) || Write == NULL || *Write == NULL || Size == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    return SfiNextSectionsFragment(Context, Write, Size);
}

//
// Layout 0: fixed sections from offset 0, data from 644. With a TLV key the
// data may begin 320 bytes later, behind a second set of sections marked 6.
//
static FwLoaderStatus SfiNextLayout0Fragment(PFW_LOADER_CONTEXT Context, PUCHAR* Write, PULONG Size,
                                             BOOLEAN AllowSkip, FwLoaderStatus BadState)
{
    FwLoaderStatus status;

    switch (Context->State) {
    case 0:
        SfiPutType(Write, 0);
        *Size = FW_SFI_HEADER_SIZE;
        break;
    case 1:
        SfiPutType(Write, 3);
        *Size = SFI_L0_TYPE3_FIRST;
        break;
    case 2:
        SfiPutType(Write, 3);
        *Size = SFI_L0_TYPE3_LAST;
        break;
    case 3:
        // The four bytes between types 3 and 2 are sent in no command, so they are passed over
        // before the type-2 size is set.
        status = FwLoaderAdvance(Context, SFI_L0_GAP);
        if (status != FW_LOADER_OK) {
            return status;
        }
        SfiPutType(Write, 2);
        *Size = SFI_L0_TYPE2_FIRST;
        break;
    case 4:
        SfiPutType(Write, 2);
        *Size = SFI_L0_TYPE2_LAST;
        break;
    case 5:
        // Position equals the data start only before the first data command, so a later byte with
        // the same value is never taken for the mark. After the skip the data begins at 644 + 320
        // = 964.
        if (AllowSkip && Context->Position == FW_SFI_LAYOUT0_DATA &&
            *Context->Cursor == FW_SFI_LAYOUT0_SKIP_MARK) {
            status = FwLoaderAdvance(Context, FW_SFI_LAYOUT0_SKIP);
            if (status != FW_LOADER_OK) {
                return status;
            }
        }
        // Returns past the increment below, so State stays 5 for all data commands.
        return SfiPackData(Context, Write, Size);
    default:
        // The caller chooses this status: FwSfiNextCommand reports a bad argument,
        // FwSfiNextCommandLegacyKey a bad format.
        return BadState;
    }
    Context->State += 1;
    return FW_LOADER_OK;
}

//
// Layout 1: 644 bytes skipped, then header, type 3, type 2 and data from 964.
//
static FwLoaderStatus SfiNextLayout1Fragment(PFW_LOADER_CONTEXT Context, PUCHAR* Write, PULONG Size)
{
    FwLoaderStatus status;

    switch (Context->State) {
    case 0:
        // The skip belongs to state 0 because the header fragment must be copied from the new
        // cursor. If it fails, State stays 0.
        status = FwLoaderAdvance(Context, FW_SFI_LAYOUT1_SKIP);
        if (status != FW_LOADER_OK) {
            return status;
        }
        SfiPutType(Write, 0);
        *Size = FW_SFI_HEADER_SIZE;
        break;
    case 1:
        SfiPutType(Write, 3);
        *Size = SFI_L1_TYPE3;
        break;
    case 2:
        SfiPutType(Write, 2);
        *Size = SFI_L1_TYPE2;
        break;
    case 3:
        return SfiPackData(Context, Write, Size);
    default:
        return FW_LOADER_BAD_ARGUMENT;
    }
    Context->State += 1;
    return FW_LOADER_OK;
}

//
// Common end of every fragment: bounds, then one copy from the cursor.
//
static FwLoaderStatus SfiFinishCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, ULONG Capacity,
                                       ULONG Size, PULONG Length)
{
    // The parameter length also counts the type byte, so Size may be at most 254. A 96-byte
    // section gives length byte 97 and a command of 100 bytes. The sum is formed in 64 bits so
    // that it cannot wrap before the capacity test.
    if (!SfiHasBytes(Context, Size) || (ULONG64)Size + SFI_COMMAND_HEAD > Capacity ||
        Size + 1 > 0xFF) {
        return FW_LOADER_BAD_FORMAT;
    }
    Buffer[2] = (UCHAR)(Size + 1);
    memcpy(Buffer + SFI_COMMAND_HEAD, Context->Cursor, Size);
    // Cursor and Position must move by the same amount, because the remaining length is computed
    // from Position while data is read through Cursor.
    Context->Cursor += Size;
    Context->Position += Size;
    *Length = Size + SFI_COMMAND_HEAD;
    return FW_LOADER_OK;
}

static inline VOID SfiPutOpcode(PUCHAR Buffer)
{
    Buffer[0] = (UCHAR)(FW_SECURE_SEND_OPCODE & 0xFF);
    Buffer[1] = (UCHAR)(FW_SECURE_SEND_OPCODE >> 8);
}

// Produces one command per call until FW_LOADER_END. *Length holds the capacity on entry and the
// command length on success, so the caller must set it again before each call; other results leave
// it unchanged.
_Use_decl_annotations_ FwLoaderStatus FwSfiNextCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer,
                                                       PULONG Length)
{
    FwLoaderStatus status;
    PUCHAR write;
    ULONG capacity;
    ULONG size = 0;
    UCHAR selector;

    if (Context == NULL || Buffer == NULL || Length == NULL || *Length == 0 ||
        !SfiIsValid(Context)) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    if (Context->Position > Context->ImageLength) {
        return FW_LOADER_BAD_FORMAT;
    }
    // Tested before any schedule runs, which also guarantees a readable byte at the cursor for the
    // layout 0 mark test.
    if (Context->Position == Context->ImageLength) {
        return FW_LOADER_END;
    }

    // This class has no selector byte of its own: it takes layout 1 and requires a key of exactly
    // the minimum TLV length.
    if (Context->ImageClass == FW_CLASS_REQUESTED) {
        if (Context->KeyLength != FW_TLV_KEY_MIN_LENGTH) {
            return FW_LOADER_BAD_ARGUMENT;
        }
        selector = 1;
    } else {
        selector = Context->Key[FW_KEY_OFS_LAYOUT_SELECTOR];
    }

    capacity = *Length;
    // Covers the opcode and type bytes, which are written before the fragment size is known.
    if (capacity < SFI_COMMAND_HEAD) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    SfiPutOpcode(Buffer);
    // Byte 2 is left for SfiFinishCommand, which knows the length.
    write = Buffer + 3;

    // The marker in the header takes precedence over the selector from the key.
    if (SfiHasSectionsMarker(Context)) {
        status = SfiNextSectionsFragment(Context, &write, &size);
    } else if (selector == 0) {
        status = SfiNextLayout0Fragment(Context, &write, &size, TRUE, FW_LOADER_BAD_ARGUMENT);
    } else if (selector == 1) {
        status = SfiNextLayout1Fragment(Context, &write, &size);
    } else {
        FwTrace(TRACE_LEVEL_ERROR, "layout selector %u not known", selector);
        return FW_LOADER_BAD_ARGUMENT;
    }
    if (status != FW_LOADER_OK) {
        return status;
    }
    return SfiFinishCommand(Context, Buffer, capacity, size, Length);
}

// Differs from FwSfiNextCommand in that it consults neither the sections marker nor a selector: it
// uses layout 0 and never skips a second set of sections.
_Use_decl_annotations_ FwLoaderStatus FwSfiNextCommandLegacyKey(PFW_LOADER_CONTEXT Context,
                                                                PUCHAR Buffer, PULONG Length)
{
    FwLoaderStatus status;
    PUCHAR write;
    ULONG capacity;
    ULONG size = 0;

    if (Context == NULL || Buffer == NULL || Length == NULL || *Length == 0 ||
        !FwLoaderIsValid(Context)) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    if (Context->Position > Context->ImageLength) {
        return FW_LOADER_BAD_FORMAT;
    }
    if (Context->Position == Context->ImageLength) {
        return FW_LOADER_END;
    }
    capacity = *Length;
    if (capacity < SFI_COMMAND_HEAD) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    SfiPutOpcode(Buffer);
    write = Buffer + 3;

    status = SfiNextLayout0Fragment(Context, &write, &size, FALSE, FW_LOADER_BAD_FORMAT);
    if (status != FW_LOADER_OK) {
        return status;
    }
    return SfiFinishCommand(Context, Buffer, capacity, size, Length);
}
