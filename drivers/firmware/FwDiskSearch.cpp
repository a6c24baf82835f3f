// Disk search for firmware images: sibling driver folders, the install
// folder's container, then single image files. PASSIVE_LEVEL.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

typedef struct _FW_SIBLING_FOLDER {
    UCHAR HardwareVariant;
    const WCHAR* Folder;
} FW_SIBLING_FOLDER;

// The lookup takes its bound from the array size, so a new row needs no end marker. A variant
// without a row, such as 9, has no sibling folder.
static const FW_SIBLING_FOLDER FwSiblingFolders[] = {
    {7, L"QO\\Win10_UWDRelease\\x64"},   {8, L"DRA\\Win10_UWDRelease\\x64"},
    {11, L"LMO\\Win10_UWDRelease\\x64"}, {12, L"NUV\\Win10_UWDRelease\\x64"},
    {17, L"RQA\\Win10_UWDRelease\\x64"}, {18, L"VOE\\Win10_UWDRelease\\x64"},
    {19, L"ZIL\\Win10_UWDRelease\\x64"}, {20, L"YAB\\Win10_UWDRelease\\x64"},
};

// Hardware ids whose bootloader takes "iml.sfi" as its fallback image.
static const USHORT FwImlHardwareIds[] = {0x900, 0x901, 0xA00, 0xA10, 0xA20, 0xA30, 0xA40};

// The returned string is a constant from the table: callers must not free or change it, and must
// expect NULL for an unlisted variant.
_Use_decl_annotations_ const WCHAR* FwSiblingPlatformFolder(UCHAR HardwareVariant)
{
    for (ULONG i = 0; i < sizeof(FwSiblingFolders) / sizeof(FwSiblingFolders[0]); i++) {
        if (FwSiblingFolders[i].HardwareVariant == HardwareVariant) {
            return FwSiblingFolders[i].Folder;
        }
    }
    return NULL;
}

// Folder receives the path without a drive, and the copy with a drive serves only the existence
// check. Folder may already be filled when FALSE is returned, so its content counts only after
// TRUE.
_Use_decl_annotations_ BOOLEAN FwGetSiblingFirmwareFolder(UCHAR HardwareVariant, PWCHAR Folder,
                                                          SIZE_T FolderChars)
{
    // Index 4 is the drive letter, after the four characters of the prefix. It stays C when the
    // system drive cannot be found.
    WCHAR drive[8] = L"\\??\\C:";
    WCHAR onDrive[FW_MAX_PATH];
    const WCHAR* platform;
    WCHAR letter;

    if (Folder == NULL || HardwareVariant == 0) {
        return FALSE;
    }
    platform = FwSiblingPlatformFolder(HardwareVariant);
    if (platform == NULL) {
        return FALSE;
    }
    if (!NT_SUCCESS(FwFormatPath(FW_SIBLING_PREFIX, platform, Folder, FolderChars))) {
        return FALSE;
    }
    if (FwGetSystemDriveLetter(&letter)) {
        drive[4] = letter;
    }
    if (!NT_SUCCESS(FwFormatPath(drive, Folder, onDrive, FW_MAX_PATH))) {
        return FALSE;
    }
    return FwFolderExists(onDrive);
}

static BOOLEAN FwIsImlHardware(const FW_VERSION_KEY* Key)
{
    // Takes bits 4 to 15 of the little-endian word in bytes 0 and 1. Bytes 0x00 and 0xA1 give
    // 0xA100, and so 0xA10, which is in the list.
    USHORT idA = (USHORT)(((Key->Bytes[0] | (Key->Bytes[1] << 8)) >> 4) & 0xFFF);

    if (Key->Bytes[4] != 1) {
        return FALSE;
    }
    for (ULONG i = 0; i < sizeof(FwImlHardwareIds) / sizeof(FwImlHardwareIds[0]); i++) {
        if (FwImlHardwareIds[i] == idA) {
            return TRUE;
        }
    }
    return FALSE;
}

//
// Single image file named after the key, or its fallback name when missing.
//
static FwLoaderStatus FwLoadSingleImageFile(PFW_LOADER_CONTEXT Context, BOOLEAN Legacy,
                                            BOOLEAN SecureExtension)
{
    const WCHAR* extension = SecureExtension ? L"sfi" : L"bseq";
    const WCHAR* fallback;
    // The key and its suffix share one buffer, with the suffix starting right after the key, and
    // versionKey points at the start. Neither part is filled for a legacy platform.
    UCHAR keyAndSuffix[FW_VERSION_KEY_LENGTH + 258];
    PFW_VERSION_KEY versionKey = (PFW_VERSION_KEY)keyAndSuffix;
    SIZE_T suffixLength = 0;
    WCHAR name[FW_MAX_PATH];
    WCHAR path[FW_MAX_PATH];
    NTSTATUS status;

    if (Legacy) {
        status = FwFormatLegacyImageName(Context->Key, extension, name, FW_MAX_PATH);
    } else {
        if (FwBuildVersionKey(Context, versionKey) != FW_LOADER_OK) {
            FwTrace(TRACE_LEVEL_ERROR, "no version key for the image name");
            return FW_LOADER_BAD_ARGUMENT;
        }
        FwAppendImageSuffix(Context, keyAndSuffix + FW_VERSION_KEY_LENGTH, 258, &suffixLength);
        status = FwFormatImageName(keyAndSuffix, keyAndSuffix + FW_VERSION_KEY_LENGTH, suffixLength,
                                   extension, name, FW_MAX_PATH);
    }
    if (NT_SUCCESS(status)) {
        status = FwFormatPath(FW_INSTALL_PATH, name, path, FW_MAX_PATH);
    }
    if (!NT_SUCCESS(status)) {
        FwTrace(TRACE_LEVEL_ERROR, "image file name not formed, status 0x%08x", (ULONG)status);
        return FW_LOADER_NAME_FAILED;
    }
    // Once the file named after the key exists, its load result is final: a failed load does not
    // lead to the fallback.
    if (FwFileExists(path)) {
        return FwLoadImageFile(Context, path);
    }

    // Legacy is tested first because versionKey is unset in that case. This choice ignores
    // SecureExtension, so listed hardware gets "iml.sfi" even when the name tried before ended in
    // "bseq".
    if (!Legacy && FwIsImlHardware(versionKey)) {
        fallback = L"iml.sfi";
    } else {
        fallback = SecureExtension ? L"Fw.sfi" : L"Fw.bseq";
    }
    if (!NT_SUCCESS(FwFormatPath(FW_INSTALL_PATH, fallback, path, FW_MAX_PATH))) {
        return FW_LOADER_NAME_FAILED;
    }
    FwTrace(TRACE_LEVEL_INFORMATION, "image file by key missing, trying the fallback");
    return FwLoadImageFile(Context, path);
}

// Each stage runs only if the one before did not succeed, and any failure counts, not just a
// missing file. The caller sees the status of the last stage tried; earlier ones are overwritten.
_Use_decl_annotations_ FwLoaderStatus FwLoaderSearchDisk(PFW_LOADER_CONTEXT Context,
                                                         BOOLEAN SecureExtension)
{
    PAGED_CODE();
    WCHAR folder[FW_MAX_PATH];
    FwLoaderStatus status = FW_LOADER_NOT_FOUND;
    BOOLEAN legacy;
    BOOLEAN tried = FALSE;

    // Two key bytes are needed: byte 0 decides whether the platform is legacy, byte 1 selects the
    // sibling folder.
    if (!FwLoaderIsValid(Context) || Context->Key == NULL || Context->KeyLength < 2) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    legacy = FwIsLegacyPlatformKey(Context->Key[0]);

    if (FwGetSiblingFirmwareFolder(Context->Key[1], folder, FW_MAX_PATH)) {
        status = FwLoadFromContainerFolder(Context, folder, legacy);
        tried = TRUE;
    }
    if (!tried || status != FW_LOADER_OK) {
        status = FwLoadFromContainerFolder(Context, FW_INSTALL_FOLDER, legacy);
    }
    if (status != FW_LOADER_OK) {
        status = FwLoadSingleImageFile(Context, legacy, SecureExtension);
    }
    return status;
}
