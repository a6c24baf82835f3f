// Firmware image sources: the embedded image table, the container file and
// single image files. PASSIVE_LEVEL; each source attaches one image to an
// open loader context and changes nothing else on failure.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Finds a firmware image for the controller described by a loader context and attaches it as a
// memory range. The image class is first turned into a lookup kind, then a key taken or built from
// the context's key selects a record in the embedded table or an entry in a container file; a
// single image file needs neither. Embedded images are attached in place, while file images are
// read into a pool buffer that passes to the context. The context is written in one last step,
// after every check and read has succeeded.
#define FW_LOOKUP_BUFFER 270

// Maps a class to the kind stored in the tables. The requested class passes only if AllowRequested
// is set: the embedded table is searched with it set, the container without it, so a requested
// image cannot come from a container.
static FwLoaderStatus FwKindFromClass(UCHAR ImageClass, BOOLEAN AllowRequested,
                                      FW_LOOKUP_KIND* Kind)
{
    switch (ImageClass) {
    case FW_CLASS_SECURE:
        *Kind = FW_KIND_SECURE;
        return FW_LOADER_OK;
    case FW_CLASS_PATCH:
        *Kind = FW_KIND_PATCH;
        return FW_LOADER_OK;
    case 2:
        *Kind = FW_KIND_UNUSED;
        return FW_LOADER_OK;
    case FW_CLASS_REQUESTED:
        if (AllowRequested) {
            *Kind = FW_KIND_REQUESTED;
            return FW_LOADER_OK;
        }
        return FW_LOADER_BAD_ARGUMENT;
    default:
        return FW_LOADER_BAD_ARGUMENT;
    }
}

// Replaces the image fields together, so that Cursor and Position both stand at the start of the
// new image. Embedded tells memory of the built-in table from a pool buffer handed over to the
// context.
static VOID FwAttachImage(PFW_LOADER_CONTEXT Context, const UCHAR* Image, ULONG64 Length,
                          BOOLEAN Embedded)
{
    Context->ImageBase = Image;
    Context->Cursor = Image;
    Context->ImageLength = Length;
    Context->Position = 0;
    Context->ImageEmbedded = Embedded ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Embedded image table
// ---------------------------------------------------------------------------

_Use_decl_annotations_ NTSTATUS FwStoreLookupTable(const EMBEDDED_FW_RECORD* Records,
                                                   ULONG RecordCount, FW_LOOKUP_KIND Kind,
                                                   const UCHAR* Key, SIZE_T KeyLength,
                                                   BOOLEAN BuildValue, const UCHAR** Data,
                                                   PULONG Length)
{
    // Records come in groups of four: kind, key, image, build value. A count that is not a
    // multiple of four means the table is malformed.
    if (Records == NULL || Key == NULL || Data == NULL || Length == NULL || RecordCount == 0 ||
        (RecordCount % 4) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first group that matches wins, so the order of the groups matters when a short key fits
    // several of them.
    for (ULONG g = 0; g + 3 < RecordCount; g += 4) {
        const EMBEDDED_FW_RECORD* kind = &Records[g];
        const EMBEDDED_FW_RECORD* key = &Records[g + 1];
        const EMBEDDED_FW_RECORD* found;

        // A wrongly typed record ends the search instead of being skipped, because the grouping of
        // everything after it is then in doubt.
        if (kind->Type != EMBEDDED_FW_TYPE_KIND || kind->Length != 1 || kind->Data == NULL) {
            return STATUS_NOT_FOUND;
        }
        if (kind->Data[0] != Kind) {
            continue;
        }
        if (key->Type != EMBEDDED_FW_TYPE_KEY) {
            return STATUS_NOT_FOUND;
        }
        // This is a prefix match: the stored key may be longer than the one searched for. A 5-byte
        // lookup key fits a 12-byte stored key if the first five bytes agree. The length test
        // comes first so that memcmp stays inside the record.
        if (key->Length < KeyLength || memcmp(key->Data, Key, KeyLength) != 0) {
            continue;
        }
        found = BuildValue ? &Records[g + 3] : &Records[g + 2];
        if (found->Type != (BuildValue ? EMBEDDED_FW_TYPE_BUILD : EMBEDDED_FW_TYPE_IMAGE)) {
            return STATUS_NOT_FOUND;
        }
        *Data = found->Data;
        *Length = found->Length;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

// Compares addresses, not contents, so it must be given the very pointer that the table lookup
// returned. A NULL result only means that no name is listed.
_Use_decl_annotations_ const char* FwEmbeddedImageName(const UCHAR* Image)
{
    for (ULONG i = 0; i < FwEmbeddedImageNameCount; i++) {
        if (FwEmbeddedImageNames[i].Image == Image) {
            return FwEmbeddedImageNames[i].Name;
        }
    }
    return NULL;
}

_Use_decl_annotations_ NTSTATUS FwStoreLookupEmbedded(FW_LOOKUP_KIND Kind, const UCHAR* Key,
                                                      SIZE_T KeyLength, BOOLEAN BuildValue,
                                                      const UCHAR** Data, PULONG Length)
{
    NTSTATUS status = FwStoreLookupTable(FwEmbeddedRecords, FwEmbeddedRecordCount, Kind, Key,
                                         KeyLength, BuildValue, Data, Length);

    if (NT_SUCCESS(status)) {
        const char* name = FwEmbeddedImageName(*Data);

        FwTrace(TRACE_LEVEL_INFORMATION, "embedded image %s, %u bytes",
                (name != NULL) ? name : "(unnamed)", *Length);
    }
    return status;
}

_Use_decl_annotations_ FwLoaderStatus FwLoadEmbeddedImage(PFW_LOADER_CONTEXT Context)
{
    UCHAR lookup[FW_LOOKUP_BUFFER];
    UCHAR suffix[FW_SUFFIX_MAX_VALUE];
    SIZE_T suffixLength = sizeof(suffix);
    SIZE_T lookupLength;
    BOOLEAN hasSuffix;
    BOOLEAN buildValue = FALSE;
    FW_LOOKUP_KIND kind;
    const UCHAR* data = NULL;
    ULONG length = 0;
    FwLoaderStatus status;
    NTSTATUS ntStatus;

    if (!FwLoaderIsValid(Context) || Context->Key == NULL || Context->KeyLength == 0) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    // A missing suffix is a normal case and just leaves hasSuffix FALSE. The value itself is not
    // used here; FwAppendImageSuffix searches for it again later.
    hasSuffix = (FwFindKeyTlv(Context->Key, Context->KeyLength, FW_TLV_IMAGE_SUFFIX, suffix,
                              &suffixLength) == FW_LOADER_OK &&
                 suffixLength >= 1)
                    ? TRUE
                    : FALSE;

    status = FwKindFromClass(Context->ImageClass, TRUE, &kind);
    if (status != FW_LOADER_OK) {
        return status;
    }

    // Requested images have short keys of their own, and the hardware id decides which form
    // applies. The id is the low 12 bits of key bytes 2 and 3: bytes 01 24 give 0x2401, masked to
    // 0x401, which selects the 2-byte key.
    if (Context->ModernKey && Context->ImageClass == FW_CLASS_REQUESTED) {
        ULONG idA = ((ULONG)Context->Key[2] | ((ULONG)Context->Key[3] << 8)) & 0xFFF;

        if (idA == 0x400 || idA == 0x401) {
            status = FwBuildShortKey2(Context, lookup);
            lookupLength = 2;
        } else if (idA == 0x910 || idA == 0x930) {
            status = FwBuildShortKey4(Context, lookup);
            lookupLength = 4;
        } else {
            FwTrace(TRACE_LEVEL_ERROR, "no requested-image key for hardware 0x%03x", idA);
            return FW_LOADER_BAD_ARGUMENT;
        }
    } else if (Context->ModernKey) {
        status = FwBuildVersionKey(Context, (PFW_VERSION_KEY)lookup);
        // Five bytes cover both hardware words and the byte after them, so the later version bytes
        // do not take part in the match. Alternate changes only byte 7 of the version key, which a
        // 5-byte prefix would not see, so it needs the full key. A suffix also needs it, since it
        // follows the complete key.
        lookupLength = (Context->Alternate || hasSuffix) ? FW_VERSION_KEY_LENGTH : 5;
    } else {
        memcpy(lookup, Context->Key, Context->KeyLength);
        // As in the container: a legacy key is matched without FirmwarePatchNum, so that a
        // controller that already carries a patch still finds its image.
        lookupLength = (Context->KeyLength == FW_LEGACY_KEY_LENGTH) ? FW_LEGACY_KEY_LENGTH - 1
                                                                    : Context->KeyLength;
    }
    // In the legacy branch status still holds the OK from FwKindFromClass; in the others it is the
    // result of the key builder.
    if (status != FW_LOADER_OK) {
        return status;
    }

    // Flags is compared as a whole, so this mode does not combine with other flag bits. It returns
    // the build value record of the group instead of the image, and is refused for requested
    // images, whose keys have only 2 or 4 bytes.
    if (Context->Flags == FW_LOAD_BUILD_VALUE) {
        if (Context->ImageClass == FW_CLASS_REQUESTED) {
            return FW_LOADER_BAD_ARGUMENT;
        }
        buildValue = TRUE;
        lookupLength = 5;
    }
    // The suffix is written directly behind the bytes that count, and lookupLength grows with it.
    // For a legacy key shortened by one, it overwrites the patch number that was copied along.
    if (hasSuffix) {
        FwAppendImageSuffix(Context, lookup + lookupLength, sizeof(lookup) - lookupLength,
                            &lookupLength);
    }

    ntStatus = FwStoreLookupEmbedded(kind, lookup, lookupLength, buildValue, &data, &length);
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "no embedded image of kind %u, status 0x%08x", kind,
                (ULONG)ntStatus);
        return FW_LOADER_IO_ERROR;
    }
    // The table data is attached without a copy, so the image pointer stays inside the embedded
    // table.
    FwAttachImage(Context, data, length, TRUE);
    return FW_LOADER_OK;
}

// ---------------------------------------------------------------------------
// Container file
// ---------------------------------------------------------------------------

_Use_decl_annotations_ NTSTATUS FwContainerCheckHeader(const FW_CONTAINER_HEADER* Header)
{
    // Only the low three bits of Format are compared: 0x09 passes, 0x02 does not. Refusing an
    // empty container here also keeps the index size computed later from being zero.
    if (Header == NULL || Header->Magic != FW_CONTAINER_MAGIC || Header->EntryCount == 0 ||
        (Header->Format & 7) != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Only the low three bits of the kind count, on both sides, so other bits in a stored entry do not
// prevent a match. The caller must keep MatchLength within both keys.
static BOOLEAN FwContainerEntryMatches(const FW_CONTAINER_ENTRY* Entry, UCHAR Kind,
                                       const UCHAR* Key, SIZE_T MatchLength)
{
    return ((Entry->Kind & 7) == (Kind & 7) && memcmp(Entry->Key, Key, MatchLength) == 0) ? TRUE
                                                                                          : FALSE;
}

// Searches the index in two passes and copies the winning entry out, so the result stays valid
// after the index is freed. An entry found here has not been checked against the file size;
// FwContainerCheckEntry does that.
_Use_decl_annotations_ NTSTATUS FwContainerMatchIndex(const FW_CONTAINER_ENTRY* Index,
                                                      ULONG EntryCount, UCHAR Kind,
                                                      const UCHAR* Key, SIZE_T KeyLength,
                                                      PFW_CONTAINER_ENTRY Entry)
{
    SIZE_T match;

    // The upper limit keeps memcmp within the key field of an entry, the lower one makes sure that
    // the 8 or 4 bytes compared below exist in Key.
    if (Index == NULL || Key == NULL || Entry == NULL || KeyLength < FW_LEGACY_KEY_LENGTH ||
        KeyLength > FW_VERSION_KEY_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    // A legacy key is matched without its patch number.
    match = (KeyLength == FW_LEGACY_KEY_LENGTH) ? 8 : KeyLength;

    for (ULONG i = 0; i < EntryCount; i++) {
        if (FwContainerEntryMatches(&Index[i], Kind, Key, match)) {
            *Entry = Index[i];
            return STATUS_SUCCESS;
        }
    }
    // Any image of the same hardware (the two hardware-id words).
    if (KeyLength >= 10) {
        // This runs only after the whole index has failed the full comparison, so an exact match
        // near the end still beats a same-hardware entry near the start. Keys shorter than 10
        // bytes get no such fallback.
        for (ULONG i = 0; i < EntryCount; i++) {
            if (FwContainerEntryMatches(&Index[i], Kind, Key, 4)) {
                *Entry = Index[i];
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_UNSUCCESSFUL;
}

// An entry must describe a non-empty image inside the file, and no image may
// be larger than the loader accepts.
_Use_decl_annotations_ NTSTATUS FwContainerCheckEntry(const FW_CONTAINER_ENTRY* Entry,
                                                      ULONG64 FileSize)
{
    // The sum is made in 64 bits because it could wrap in 32: offset 0xFFFFFFF0 with size 0x20
    // would become 0x10 and look as if it were inside the file. An entry outside the file is
    // reported as such even if it is also too large.
    if (Entry == NULL || Entry->Size == 0 ||
        (ULONG64)Entry->Offset + (ULONG64)Entry->Size > FileSize) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Entry->Size > FW_MAX_IMAGE_SIZE) {
        return STATUS_FILE_TOO_LARGE;
    }
    return STATUS_SUCCESS;
}

// Entry is both input and output: the caller sets Entry->Kind to the kind it wants, and a match
// overwrites the whole structure. On success the open file passes to the caller through *File; on
// failure it is closed here and *File stays NULL.
_Use_decl_annotations_ NTSTATUS FwContainerFindEntry(const WCHAR* Path, PHANDLE File,
                                                     PFW_CONTAINER_ENTRY Entry, const UCHAR* Key,
                                                     SIZE_T KeyLength)
{
    PAGED_CODE();
    FILE_STANDARD_INFORMATION information;
    FW_CONTAINER_HEADER header;
    PFW_CONTAINER_ENTRY index = NULL;
    HANDLE file = NULL;
    ULONG indexSize;
    NTSTATUS status;

    if (Path == NULL || File == NULL || Entry == NULL || Key == NULL ||
        KeyLength < FW_LEGACY_KEY_LENGTH || KeyLength > FW_VERSION_KEY_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    *File = NULL;

    status = FwFileOpen(Path, &file, &information);
    if (!NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "container not opened, status 0x%08x", (ULONG)status);
        return status;
    }
    // The read is bounded by the file size, so a file shorter than the header fails here and no
    // partial header is examined.
    status = FwFileReadAt(file, &information, &header, sizeof(header), 0);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = FwContainerCheckHeader(&header);
    if (!NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "container header refused");
        goto Exit;
    }

    indexSize = (ULONG)header.EntryCount * sizeof(FW_CONTAINER_ENTRY);
    index = (PFW_CONTAINER_ENTRY)ExAllocatePool2(POOL_FLAG_NON_PAGED, indexSize, FW_TAG_INDEX);
    if (index == NULL) {
        status = STATUS_NO_MEMORY;
        goto Exit;
    }
    // The index follows the header directly. If EntryCount claims more entries than the file
    // holds, the range check in FwFileReadAt refuses the read.
    status = FwFileReadAt(file, &information, index, indexSize, sizeof(header));
    if (!NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "container index not read, status 0x%08x", (ULONG)status);
        goto Exit;
    }
    // Kind is passed by value, so the routine can overwrite Entry while the search still uses the
    // wanted kind.
    status = FwContainerMatchIndex(index, header.EntryCount, Entry->Kind, Key, KeyLength, Entry);

Exit:
    if (index != NULL) {
        ExFreePoolWithTag(index, FW_TAG_INDEX);
    }
    // Exactly one side ends up with the handle: the caller after a match, or FwFileClose after any
    // failure since the open.
    if (NT_SUCCESS(status)) {
        *File = file;
    } else {
        FwFileClose(file);
    }
    return status;
}

// Consumes the handle: whatever the result, *File is closed and set to NULL, even when the buffer
// is too small. *Size is the buffer capacity on entry and the image size after success.
_Use_decl_annotations_ NTSTATUS FwContainerReadImage(const WCHAR* Path, PHANDLE File,
                                                     const FW_CONTAINER_ENTRY* Entry, PUCHAR Buffer,
                                                     PULONG Size)
{
    PAGED_CODE();
    FILE_STANDARD_INFORMATION information;
    NTSTATUS status;

    if (Path == NULL || File == NULL || Entry == NULL || Buffer == NULL || Size == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (*Size == 0 || *Size < Entry->Size) {
        status = STATUS_BUFFER_TOO_SMALL;
        goto Exit;
    }
    // The size is queried again on the same handle, so the read is bounded by what the file holds
    // now and not by an earlier answer.
    status = FwFileQueryStandard(*File, &information);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = FwFileReadAt(*File, &information, Buffer, Entry->Size, Entry->Offset);
    if (NT_SUCCESS(status)) {
        *Size = Entry->Size;
    }

Exit:
    if (File != NULL && *File != NULL) {
        FwFileClose(*File);
        *File = NULL;
    }
    return status;
}

// Joins drive, folder and container file name. No separator is put between drive and folder, so
// Folder must begin with a backslash; the one before the file name is added here.
static FwLoaderStatus FwBuildContainerPath(const WCHAR* Folder, PWCHAR Path)
{
    WCHAR drive[8] = L"\\??\\C:";
    WCHAR folderOnDrive[FW_MAX_PATH];
    WCHAR letter;

    if (FwGetSystemDriveLetter(&letter)) {
        drive[4] = letter;
    }
    if (!NT_SUCCESS(FwFormatPath(drive, Folder, folderOnDrive, FW_MAX_PATH)) ||
        !NT_SUCCESS(FwFormatPath(folderOnDrive, L"\\" FW_CONTAINER_FILE_NAME, Path, FW_MAX_PATH))) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwLoadFromContainerFolder(PFW_LOADER_CONTEXT Context,
                                                                const WCHAR* Folder,
                                                                BOOLEAN LegacyKey)
{
    PAGED_CODE();
    WCHAR path[FW_MAX_PATH];
    FwLoaderStatus status;

    if (!FwLoaderIsValid(Context) || Folder == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    status = FwBuildContainerPath(Folder, path);
    if (status != FW_LOADER_OK) {
        FwTrace(TRACE_LEVEL_ERROR, "container path too long");
        return status;
    }
    // Tested before the call so that a missing container is reported as not found, which a caller
    // can tell from a container that exists but fails to load.
    if (!FwFileExists(path)) {
        return FW_LOADER_NOT_FOUND;
    }
    return FwLoadFromContainerFile(Context, path, LegacyKey);
}

// Runs in a fixed order: choose kind and key, find the entry, check it against the file, allocate,
// read, attach. The context changes only in the attach step.
_Use_decl_annotations_ FwLoaderStatus FwLoadFromContainerFile(PFW_LOADER_CONTEXT Context,
                                                              const WCHAR* Path, BOOLEAN LegacyKey)
{
    PAGED_CODE();
    FILE_STANDARD_INFORMATION information;
    FW_CONTAINER_ENTRY entry;
    FW_VERSION_KEY versionKey;
    const UCHAR* key;
    SIZE_T keyLength;
    FW_LOOKUP_KIND kind;
    HANDLE file = NULL;
    PUCHAR buffer = NULL;
    ULONG size;
    FwLoaderStatus status;
    NTSTATUS ntStatus;

    if (!FwLoaderIsValid(Context) || Path == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    if (!FwFileExists(Path)) {
        return FW_LOADER_NOT_FOUND;
    }
    status = FwKindFromClass(Context->ImageClass, FALSE, &kind);
    if (status != FW_LOADER_OK) {
        return status;
    }
    // A legacy key is used straight from the context, with its own length. If that length is
    // outside the range the container search accepts, the result is an I/O error.
    if (LegacyKey) {
        key = Context->Key;
        keyLength = Context->KeyLength;
    } else {
        status = FwBuildVersionKey(Context, &versionKey);
        if (status != FW_LOADER_OK) {
            return status;
        }
        key = versionKey.Bytes;
        keyLength = FW_VERSION_KEY_LENGTH;
    }

    // The wanted kind travels in the entry itself, and the rest is cleared because a successful
    // search fills it.
    memset(&entry, 0, sizeof(entry));
    entry.Kind = kind;
    ntStatus = FwContainerFindEntry(Path, &file, &entry, key, keyLength);
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "no container entry, status 0x%08x", (ULONG)ntStatus);
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }
    if ((entry.Kind & 7) != kind) {
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }

    // Check the entry against the file before trusting its size.
    ntStatus = FwFileQueryStandard(file, &information);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = FwContainerCheckEntry(&entry, (ULONG64)information.EndOfFile.QuadPart);
    }
    // An oversized image has a status of its own so that it can be reported as bad format, while
    // an entry that does not fit the file counts as an I/O error. Both are caught before the size
    // is used for an allocation.
    if (ntStatus == STATUS_FILE_TOO_LARGE) {
        FwTrace(TRACE_LEVEL_ERROR, "container image of %u bytes above the limit", entry.Size);
        status = FW_LOADER_BAD_FORMAT;
        goto Exit;
    }
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "container entry outside the file, status 0x%08x",
                (ULONG)ntStatus);
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }

    buffer = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, entry.Size, FW_TAG_IMAGE);
    if (buffer == NULL) {
        status = FW_LOADER_NO_MEMORY;
        goto Exit;
    }
    size = entry.Size;
    // This call closes file and sets it to NULL on success and on failure alike, so the exit code
    // below does not close it a second time.
    ntStatus = FwContainerReadImage(Path, &file, &entry, buffer, &size);
    if (!NT_SUCCESS(ntStatus) || size != entry.Size) {
        FwTrace(TRACE_LEVEL_ERROR, "container image not read, status 0x%08x", (ULONG)ntStatus);
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }
    FwTrace(TRACE_LEVEL_INFORMATION, "container image %ws, entry at %u, %u bytes", Path,
            entry.Offset, entry.Size);
    FwAttachImage(Context, buffer, entry.Size, FALSE);
    // The context now holds the buffer. Clearing the local pointer keeps the exit code from
    // freeing an attached image.
    buffer = NULL;
    status = FW_LOADER_OK;

Exit:
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, FW_TAG_IMAGE);
    }
    if (file != NULL) {
        FwFileClose(file);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Single image file
// ---------------------------------------------------------------------------

_Use_decl_annotations_ FwLoaderStatus FwLoadImageFile(PFW_LOADER_CONTEXT Context, const WCHAR* Path)
{
    PAGED_CODE();
    FILE_STANDARD_INFORMATION information;
    HANDLE file = NULL;
    PUCHAR buffer = NULL;
    LONGLONG length;
    FwLoaderStatus status;
    NTSTATUS ntStatus;

    if (!FwLoaderIsValid(Context) || Path == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    ntStatus = FwFileOpenHandle(Path, &file);
    // Any failure to open counts as not found here, including a denied access or a sharing
    // conflict.
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "image file not opened, status 0x%08x", (ULONG)ntStatus);
        return FW_LOADER_NOT_FOUND;
    }
    ntStatus = FwFileQueryStandard(file, &information);
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "image file size not known, status 0x%08x", (ULONG)ntStatus);
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }

    length = information.EndOfFile.QuadPart;
    // Zero must be refused before the allocation and the read, which both need a positive length.
    // The upper limit is then tested on the 64-bit value, before it is narrowed for the read.
    if (length <= 0) {
        FwTrace(TRACE_LEVEL_ERROR, "image file is empty");
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }
    if (length > (LONGLONG)FW_MAX_IMAGE_SIZE) {
        FwTrace(TRACE_LEVEL_ERROR, "image file of %lld bytes above the limit", (long long)length);
        status = FW_LOADER_BAD_FORMAT;
        goto Exit;
    }
    buffer = (PUCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)length, FW_TAG_IMAGE);
    if (buffer == NULL) {
        status = FW_LOADER_NO_MEMORY;
        goto Exit;
    }
    ntStatus = FwFileReadAt(file, &information, buffer, (ULONG)length, 0);
    if (!NT_SUCCESS(ntStatus)) {
        FwTrace(TRACE_LEVEL_ERROR, "image file not read, status 0x%08x", (ULONG)ntStatus);
        status = FW_LOADER_IO_ERROR;
        goto Exit;
    }
    FwTrace(TRACE_LEVEL_INFORMATION, "image file %ws, %u bytes", Path, (ULONG)length);
    FwAttachImage(Context, buffer, (ULONG64)length, FALSE);
    buffer = NULL;
    status = FW_LOADER_OK;

Exit:
    if (buffer != NULL) {
        ExFreePoolWithTag(buffer, FW_TAG_IMAGE);
    }
    // Each jump to the exit comes after a successful open, so file is a valid handle here.
    FwFileClose(file);
    return status;
}
