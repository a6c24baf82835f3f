// Patch-sequence command generation: hands out the command records of a patch
// image one by one and skips the event records between them. PASSIVE_LEVEL.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Walks a patch image as a chain of records, each made of a kind byte, a short head and as many
// parameter bytes as the head announces. FwBseqNextCommand moves the loader context's cursor, and
// a caller repeats it until it returns FW_LOADER_END. FwCheckPatchLevel only looks at the record
// under the cursor, so it has to run before the first command is taken. Both rely on Position and
// Cursor describing the same place in the image.
#define BSEQ_COMMAND_HEAD 3 // opcode, parameter length
#define BSEQ_EVENT_HEAD 2   // event code, parameter length

FwLoaderStatus FwBseqNextCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PULONG Length)
{
    FwLoaderStatus status = FW_LOADER_BAD_FORMAT;
    ULONG64 size;

    if (Context == NULL || Buffer == NULL || Length == NULL || *Length == 0 ||
        !FwLoaderIsValid(Context)) {
        if (Length != NULL) {
            *Length = 0;
        }
        return FW_LOADER_BAD_ARGUMENT;
    }

    for (;;) {
        if (Context->Position > Context->ImageLength) {
            status = FW_LOADER_BAD_FORMAT;
            break;
        }
        if (Context->Position == Context->ImageLength) {
            status = FW_LOADER_END;
            break;
        }

        UCHAR kind = *Context->Cursor;

        if (kind == FW_BSEQ_COMMAND) {
            FwLoaderAdvance(Context, 1);
            if (FwLoaderHasBytes(Context, BSEQ_COMMAND_HEAD) != FW_LOADER_OK) {
                status = FW_LOADER_BAD_FORMAT;
                break;
            }
            // Cursor[2] is the parameter length, as the kind byte is already consumed. A length of
            // 8 gives 3 + 8 = 11 bytes to copy: opcode, length and parameters, without the kind
            // byte. Length must hold the buffer's capacity on entry and returns the copied size.
            size = BSEQ_COMMAND_HEAD + (ULONG64)Context->Cursor[2];
            if (size > *Length || FwLoaderHasBytes(Context, size) != FW_LOADER_OK) {
                status = FW_LOADER_BAD_FORMAT;
                break;
            }
            memcpy(Buffer, Context->Cursor, (SIZE_T)size);
            FwLoaderAdvance(Context, size);
            *Length = (ULONG)size;
            return FW_LOADER_OK;
        }
        if (kind == FW_BSEQ_EVENT) {
            FwLoaderAdvance(Context, 1);
            if (FwLoaderHasBytes(Context, BSEQ_EVENT_HEAD) != FW_LOADER_OK) {
                status = FW_LOADER_BAD_FORMAT;
                break;
            }
            size = BSEQ_EVENT_HEAD + (ULONG64)Context->Cursor[1];
            if (FwLoaderAdvance(Context, size) != FW_LOADER_OK) {
                status = FW_LOADER_BAD_FORMAT;
                break;
            }
            continue;
        }
        FwTrace(TRACE_LEVEL_ERROR, "patch record kind 0x%02x at %llu", kind,
                (unsigned long long)Context->Position);
        status = FW_LOADER_BAD_FORMAT;
        break;
    }

    // At the end of the image Length keeps the caller's value; a format error sets it to zero.
    if (status != FW_LOADER_END) {
        *Length = 0;
    }
    return status;
}

//
// Compares the patch level of the image (last parameter byte of its first
// command) with the controller's (FirmwarePatchNum, legacy key byte 8).
// Reads the first record without moving the cursor.
//
FwLoaderStatus FwCheckPatchLevel(PFW_LOADER_CONTEXT Context, PBOOLEAN PatchNotNeeded,
                                 PBOOLEAN OlderPatchPresent)
{
    ULONG64 last;
    UCHAR imageLevel;
    UCHAR controllerLevel;

    if (!FwLoaderIsValid(Context) || PatchNotNeeded == NULL || OlderPatchPresent == NULL ||
        Context->KeyLength < FW_LEGACY_KEY_LENGTH) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    if (FwLoaderHasBytes(Context, 4) != FW_LOADER_OK) {
        return FW_LOADER_BAD_FORMAT;
    }
    // The kind byte is still at index 0 here, so the length is at 3 and parameters start at 4:
    // with 8 parameters the last one is at 3 + 8 = 11.
    last = 3 + (ULONG64)Context->Cursor[3];
    if (Context->Position + last >= Context->ImageLength) {
        return FW_LOADER_BAD_FORMAT;
    }
    imageLevel = Context->Cursor[last];
    controllerLevel = Context->Key[8];

    *PatchNotNeeded = TRUE;
    *OlderPatchPresent = FALSE;
    // Image level 5 against controller level 3 needs the patch and reports an older one; against
    // level 0 it needs the patch with none present; against 5 or higher nothing is needed.
    if (imageLevel > controllerLevel) {
        *PatchNotNeeded = FALSE;
        *OlderPatchPresent = (controllerLevel != 0) ? TRUE : FALSE;
    }
    return FW_LOADER_OK;
}
