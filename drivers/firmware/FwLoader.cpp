// Firmware loader: context, image selection and the command interface the
// download engines use. PASSIVE_LEVEL; a context belongs to one caller.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Builds a loader context from a version key, attaches the image that fits it and hands out that
// image one command at a time. FwLoaderOpen copies and classifies the key, and the class and flags
// then pick the image source. FwLoaderGetNextCommand uses the same class to pick the command
// generator and is called until it returns FW_LOADER_END; FwLoaderClose ends the sequence. The
// context carries all state between calls: Magic marks it as live, and Position and Cursor move
// through the image together.
_Use_decl_annotations_ BOOLEAN FwLoaderIsValid(const FW_LOADER_CONTEXT* Context)
{
    return (Context != NULL && Context->Magic == FW_LOADER_MAGIC) ? TRUE : FALSE;
}

// Unsigned addition wraps, so a sum smaller than A reveals an overflow. With A =
// 0xFFFFFFFFFFFFFFFF and B = 2 the sum is 1, which would pass almost any Limit but is below A and
// is refused. A sum equal to Limit is accepted. Sum may be NULL for a pure test, and it is not
// written on failure.
_Use_decl_annotations_ FwLoaderStatus FwCheckedAdd(ULONG64 A, ULONG64 B, ULONG64 Limit,
                                                   PULONG64 Sum)
{
    if (A + B < A || A + B > Limit) {
        return FW_LOADER_BAD_FORMAT;
    }
    if (Sum != NULL) {
        *Sum = A + B;
    }
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwCheckedAddByte(UCHAR A, UCHAR B, UCHAR Limit, PUCHAR Sum)
{
    // The sum is held in a ULONG, so 200 + 100 stays 300 and is refused; kept in a UCHAR it would
    // become 44 and pass a Limit of 50.
    ULONG sum = (ULONG)A + (ULONG)B;

    if (sum > 0xFF || sum > Limit) {
        return FW_LOADER_BAD_FORMAT;
    }
    if (Sum != NULL) {
        *Sum = (UCHAR)sum;
    }
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderHasBytes(const FW_LOADER_CONTEXT* Context,
                                                       ULONG64 Count)
{
    // A Count that ends exactly at the image's end is allowed: with Position 96 and ImageLength
    // 100, 4 bytes pass and 5 do not.
    return FwCheckedAdd(Context->Position, Count, Context->ImageLength, NULL);
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderAdvance(PFW_LOADER_CONTEXT Context, ULONG64 Count)
{
    // The range is tested before anything moves, so a refused Count leaves the context where it
    // was. Position and Cursor must move by the same amount, or the range test would no longer
    // describe the byte Cursor points to.
    FwLoaderStatus status = FwLoaderHasBytes(Context, Count);

    if (status == FW_LOADER_OK) {
        Context->Position += Count;
        Context->Cursor += Count;
    }
    return status;
}

//
// Releases everything a context holds: the image buffer unless it lies in the
// embedded table, the key copy and the context itself.
//
_Use_decl_annotations_ VOID FwLoaderFreeContext(PFW_LOADER_CONTEXT Context)
{
    if (Context == NULL) {
        return;
    }
    // This also runs on a context whose creation stopped half way. Fields not yet set are still
    // zero from the allocation, so the NULL tests skip what was never acquired.
    if (Context->ImageEmbedded == 0 && Context->ImageBase != NULL) {
        ExFreePoolWithTag((PVOID)Context->ImageBase, FW_TAG_IMAGE);
    }
    if (Context->Key != NULL) {
        ExFreePoolWithTag(Context->Key, FW_TAG_KEY);
    }
    // The magic is cleared before the memory is returned, so the released block does not keep the
    // mark that FwLoaderIsValid looks for.
    Context->Magic = 0;
    ExFreePoolWithTag(Context, FW_TAG_CONTEXT);
}

//
// Reads the image class from the key. A TLV key must be long enough for the
// fixed-place reads (byte 78 is the last), and no key may be longer than a
// version reply's parameters: a length computed from a truncated reply wraps.
//
static FwLoaderStatus FwLoaderClassifyKey(PFW_LOADER_CONTEXT Context)
{
    const UCHAR* key = Context->Key;
    UCHAR imageType = 0;
    SIZE_T typeLength = sizeof(imageType);
    FwLoaderStatus status;

    // A legacy key is told apart by its length alone and holds no TLVs; byte 3 decides its class.
    // ModernKey stays 0 here, which later selects the legacy-key command generator for secure
    // images.
    if (Context->KeyLength == FW_LEGACY_KEY_LENGTH) {
        Context->ImageClass = (key[3] == 6) ? FW_CLASS_SECURE : FW_CLASS_PATCH;
        return FW_LOADER_OK;
    }

    status = FwFindKeyTlv(key, Context->KeyLength, FW_TLV_IMAGE_TYPE, &imageType, &typeLength);
    if (status != FW_LOADER_OK) {
        FwTrace(TRACE_LEVEL_ERROR, "image type TLV not usable, status %u", status);
        return status;
    }

    // The type found by the TLV search is compared with a byte at a fixed place, so a key whose
    // two readings contradict each other is refused. For type 3 only the value 1 at that place is
    // a contradiction.
    if (imageType == 3) {
        if (key[FW_KEY_OFS_OPER_IMAGE_TYPE] == 1) {
            FwTrace(TRACE_LEVEL_ERROR, "operational key with bootloader image type");
            return FW_LOADER_BAD_FORMAT;
        }
        Context->ModernKey = 1;
        Context->ImageClass = FW_CLASS_PATCH;
    } else if (imageType == 1 || imageType == 2) {
        // The fixed-place byte must be 1 or 2 but need not equal the TLV value: a TLV type of 1
        // with a 2 here is accepted.
        UCHAR fixed = key[FW_KEY_OFS_BOOT_IMAGE_TYPE];

        if (fixed != 1 && fixed != 2) {
            FwTrace(TRACE_LEVEL_ERROR, "bootloader key with image type %u at its place", fixed);
            return FW_LOADER_BAD_FORMAT;
        }
        Context->ModernKey = 1;
        Context->ImageClass = FW_CLASS_SECURE;
    } else {
        FwTrace(TRACE_LEVEL_ERROR, "image type %u not known", imageType);
        return FW_LOADER_BAD_FORMAT;
    }
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderCreateContext(const UCHAR* Key, SIZE_T KeyLength,
                                                            PFW_LOADER_CONTEXT* Context)
{
    PFW_LOADER_CONTEXT context;
    FwLoaderStatus status;

    if (Key == NULL || Context == NULL || KeyLength == 0) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    *Context = NULL;

    // Accepted lengths are exactly FW_LEGACY_KEY_LENGTH, or FW_TLV_KEY_MIN_LENGTH up to
    // FW_KEY_MAX_LENGTH. The gap between the two forms is refused here because FwLoaderClassifyKey
    // treats every non-legacy length as a TLV key and reads at fixed offsets without further
    // length tests.
    if (KeyLength < FW_LEGACY_KEY_LENGTH ||
        (KeyLength > FW_LEGACY_KEY_LENGTH && KeyLength < FW_TLV_KEY_MIN_LENGTH) ||
        KeyLength > FW_KEY_MAX_LENGTH) {
        FwTrace(TRACE_LEVEL_ERROR, "key length %llu refused", (unsigned long long)KeyLength);
        return FW_LOADER_BAD_ARGUMENT;
    }

    context = (PFW_LOADER_CONTEXT)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FW_LOADER_CONTEXT),
                                                  FW_TAG_CONTEXT);
    if (context == NULL) {
        FwTrace(TRACE_LEVEL_ERROR, "no memory for the loader context");
        return FW_LOADER_NO_MEMORY;
    }
    // ExAllocatePool2 returns zeroed memory, so every field not set here starts as 0 or NULL. The
    // cleanup path, ModernKey, Alternate and Position all rely on that.
    context->Magic = FW_LOADER_MAGIC;

    context->Key = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, KeyLength, FW_TAG_KEY);
    if (context->Key == NULL) {
        FwTrace(TRACE_LEVEL_ERROR, "no memory for the key copy");
        status = FW_LOADER_NO_MEMORY;
        goto Exit;
    }
    memcpy(context->Key, Key, KeyLength);
    context->KeyLength = (UCHAR)KeyLength;

    status = FwLoaderClassifyKey(context);

Exit:
    // Every failure after the allocation ends here, so a partly built context is released in one
    // place and the caller's pointer stays NULL.
    if (status != FW_LOADER_OK) {
        FwLoaderFreeContext(context);
        return status;
    }
    *Context = context;
    return FW_LOADER_OK;
}

//
// Attaches the image from the source the flags select.
//
static FwLoaderStatus FwLoaderAttachImage(PFW_LOADER_CONTEXT Context)
{
    UCHAR flags = Context->Flags;

    // The requested flags are tested first and replace the class derived from the key. This branch
    // returns at once, so the unlock and disk flags have no effect when combined with them.
    if ((flags & (FW_LOAD_REQUESTED | FW_LOAD_REQUESTED_ALTERNATE)) != 0) {
        Context->ImageClass = FW_CLASS_REQUESTED;
        if ((flags & FW_LOAD_REQUESTED_ALTERNATE) != 0) {
            Context->Alternate = 1;
        }
        return FwLoadEmbeddedImage(Context);
    }

    // This flag only marks the context and picks no source, so it can be combined with the unlock
    // or disk flags tested below.
    if ((flags & FW_LOAD_ALTERNATE) != 0) {
        Context->Alternate = 1;
    }
    if ((flags & FW_LOAD_UNLOCKER) != 0) {
        if (Context->ImageClass != FW_CLASS_SECURE) {
            FwTrace(TRACE_LEVEL_ERROR, "unlock image asked for class %u", Context->ImageClass);
            return FW_LOADER_BAD_ARGUMENT;
        }
        return FwLoadImageFile(Context, FW_INSTALL_PATH FW_UNLOCKER_FILE_NAME);
    }
    if ((flags & FW_LOAD_FROM_DISK) != 0) {
        return FwLoaderSearchDisk(Context, (Context->ImageClass != FW_CLASS_PATCH) ? TRUE : FALSE);
    }
    return FwLoadEmbeddedImage(Context);
}

// The caller owns the returned context, and must close it, for four statuses: OK,
// PATCH_NOT_NEEDED, OLDER_PATCH and HEADER_WARNING. For any other status the context is already
// released and *Context is NULL, or untouched if an argument was NULL.
_Use_decl_annotations_ FwLoaderStatus FwLoaderOpen(const UCHAR* Key, SIZE_T KeyLength, UCHAR Flags,
                                                   PFW_LOADER_CONTEXT* Context)
{
    PFW_LOADER_CONTEXT context = NULL;
    FwLoaderStatus status;
    BOOLEAN notNeeded;
    BOOLEAN olderPresent;

    if (Key == NULL || Context == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    *Context = NULL;

    status = FwLoaderCreateContext(Key, KeyLength, &context);
    if (status != FW_LOADER_OK) {
        return status;
    }
    context->Flags = Flags;

    status = FwLoaderAttachImage(context);
    if (status != FW_LOADER_OK) {
        FwTrace(TRACE_LEVEL_ERROR, "no image attached, status %u", status);
        goto Exit;
    }
    // A requested image skips both the header parse and the patch level test; status is
    // FW_LOADER_OK at this point.
    if (context->ImageClass == FW_CLASS_REQUESTED) {
        goto Exit;
    }

    status = FwSfiParseHeader(context);
    if (status != FW_LOADER_OK && status != FW_LOADER_HEADER_WARNING) {
        FwTrace(TRACE_LEVEL_ERROR, "secure image header refused, status %u", status);
        goto Exit;
    }

    // ROM controllers only; a build-value fetch has no patch to compare.
    if (context->ModernKey == 0 && context->Key[1] < 11 && context->Position == 0 &&
        context->Flags != FW_LOAD_BUILD_VALUE) {
        // The verdict replaces the status of the header parse, a header warning included. If both
        // outputs are set, notNeeded wins. With neither set, the parse status stands.
        FwLoaderStatus levelStatus = FwCheckPatchLevel(context, &notNeeded, &olderPresent);

        if (levelStatus != FW_LOADER_OK) {
            FwTrace(TRACE_LEVEL_ERROR, "patch level test failed, status %u", levelStatus);
            status = levelStatus;
        } else if (notNeeded) {
            status = FW_LOADER_PATCH_NOT_NEEDED;
        } else if (olderPresent) {
            status = FW_LOADER_OLDER_PATCH;
        }
    }

Exit:
    if (status != FW_LOADER_OK && status != FW_LOADER_PATCH_NOT_NEEDED &&
        status != FW_LOADER_OLDER_PATCH && status != FW_LOADER_HEADER_WARNING) {
        FwLoaderFreeContext(context);
        return status;
    }
    *Context = context;
    return status;
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderGetNextCommand(PFW_LOADER_CONTEXT Context,
                                                             PUCHAR Buffer, PULONG Length)
{
    FwLoaderStatus status;

    // Length carries the buffer's capacity in and the command's length out, so it must be set
    // again before each call.
    if (Context == NULL || Buffer == NULL || Length == NULL || *Length == 0 ||
        !FwLoaderIsValid(Context)) {
        if (Length != NULL) {
            *Length = 0;
        }
        return FW_LOADER_BAD_ARGUMENT;
    }

    switch (Context->ImageClass) {
    case FW_CLASS_PATCH:
        status = FwBseqNextCommand(Context, Buffer, Length);
        break;
    case FW_CLASS_SECURE:
    case FW_CLASS_REQUESTED:
        // ModernKey was fixed when the key was classified, so one context uses the same generator
        // for its whole stream.
        status = Context->ModernKey ? FwSfiNextCommand(Context, Buffer, Length)
                                    : FwSfiNextCommandLegacyKey(Context, Buffer, Length);
        break;
    default:
        status = FW_LOADER_BAD_FORMAT;
        break;
    }

    // On an error the length is forced to 0, so a caller cannot mistake leftover buffer contents
    // for a command.
    if (status != FW_LOADER_OK && status != FW_LOADER_END) {
        *Length = 0;
    }
    return status;
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderClose(PFW_LOADER_CONTEXT Context)
{
    if (!FwLoaderIsValid(Context)) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    FwLoaderFreeContext(Context);
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwLoaderCopyImage(PFW_LOADER_CONTEXT Context, PUCHAR Buffer,
                                                        PSIZE_T Size)
{
    // A buffer that is too small is refused like any bad argument and *Size is left as it was;
    // only a successful copy writes the image length to it.
    if (!FwLoaderIsValid(Context) || Buffer == NULL || Size == NULL || Context->ImageBase == NULL ||
        *Size < Context->ImageLength) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    memcpy(Buffer, Context->ImageBase, (SIZE_T)Context->ImageLength);
    *Size = (SIZE_T)Context->ImageLength;
    return FW_LOADER_OK;
}
