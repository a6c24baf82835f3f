// Firmware loader: turns a controller version key into a stream of ready HCI
// commands from an embedded, container or single-file image.
//
// Everything here runs at PASSIVE_LEVEL on the caller's thread. A loader
// context belongs to the one download that opened it; the embedded image
// table is read-only and shared.
#pragma once

#include <ntddk.h>

// ---------------------------------------------------------------------------
// Loader results (one byte; not NTSTATUS values)
// ---------------------------------------------------------------------------
typedef UCHAR FwLoaderStatus;

#define FW_LOADER_OK 0
#define FW_LOADER_NAME_FAILED 1
#define FW_LOADER_BAD_ARGUMENT 2
#define FW_LOADER_TLV_MISSING 3
#define FW_LOADER_END 4
#define FW_LOADER_PATCH_NOT_NEEDED 6
#define FW_LOADER_NOT_FOUND 11
#define FW_LOADER_BAD_FORMAT 12
#define FW_LOADER_NO_MEMORY 13
#define FW_LOADER_IO_ERROR 14
#define FW_LOADER_OLDER_PATCH 15
#define FW_LOADER_HEADER_WARNING 16

// Image classes.
#define FW_CLASS_SECURE 0
#define FW_CLASS_PATCH 1
#define FW_CLASS_REQUESTED 3

// Loader flags.
#define FW_LOAD_FROM_DISK 0x01
#define FW_LOAD_ALTERNATE 0x02
#define FW_LOAD_UNLOCKER 0x04
#define FW_LOAD_BUILD_VALUE 0x08 // only as the whole flags value
#define FW_LOAD_REQUESTED 0x10
#define FW_LOAD_REQUESTED_ALTERNATE 0x20

// Image kinds as the embedded table and the container index label them.
typedef UCHAR FW_LOOKUP_KIND;
#define FW_KIND_PATCH 0
#define FW_KIND_SECURE 1
#define FW_KIND_UNUSED 2
#define FW_KIND_REQUESTED 3

#define FW_LOADER_MAGIC 0xFABFF73Fu

// Pool tags.
#define FW_TAG_CONTEXT 0x46554C30u // loader context
#define FW_TAG_KEY 0x46575630u     // loader's copy of the version key
#define FW_TAG_IMAGE 0x00465730u   // image buffer read from disk
#define FW_TAG_INDEX 0x46574930u   // container index, lives for one lookup

// Key bounds. A TLV key is read at fixed places up to byte 78, and no version
// reply carries more than 254 parameter bytes; anything outside is refused.
#define FW_LEGACY_KEY_LENGTH 9
#define FW_TLV_KEY_MIN_LENGTH 80
#define FW_KEY_MAX_LENGTH 254
#define FW_VERSION_KEY_LENGTH 12

// Largest image any source accepts; a larger one is refused with
// FW_LOADER_BAD_FORMAT (loader) or STATUS_FILE_TOO_LARGE (file layer).
#define FW_MAX_IMAGE_SIZE (16u * 1024u * 1024u)

// Version reply tags read from a TLV key.
#define FW_TLV_IMAGE_TYPE 0x1C
#define FW_TLV_IMAGE_SUFFIX 0x50
#define FW_SUFFIX_MAX_VALUE 250

// Fixed places in a TLV key (the reply from its byte 6 on).
#define FW_KEY_OFS_HWID_A 2
#define FW_KEY_OFS_HWID_B 8
#define FW_KEY_OFS_BOOT_IMAGE_TYPE 36
#define FW_KEY_OFS_OPER_IMAGE_TYPE 42
#define FW_KEY_OFS_LAYOUT_SELECTOR 78
#define FW_KEY_OPER_SHIFT 6

// Secure-send command.
#define FW_SECURE_SEND_OPCODE 0xFC09
#define FW_SFI_MAX_FRAGMENT 252
#define FW_SFI_HEADER_SIZE 128
#define FW_SFI_HEADER_COPY 48
#define FW_SFI_SECTIONS_MARKER 0x00069700u
#define FW_SFI_LAYOUT1_SKIP 644
#define FW_SFI_LAYOUT1_DATA 964
#define FW_SFI_LAYOUT0_DATA 644
#define FW_SFI_LAYOUT0_SKIP 320
#define FW_SFI_LAYOUT0_SKIP_MARK 6

// Patch-image record kinds.
#define FW_BSEQ_COMMAND 0x01
#define FW_BSEQ_EVENT 0x02

// NT paths are at most this many wide characters, terminator included.
#define FW_MAX_PATH 260

#define FW_CONTAINER_MAGIC 0xFE33
#define FW_CONTAINER_FILE_NAME L"avqfw.dat"
#define FW_INSTALL_FOLDER L"\\Program Files\\Arvex\\Bluetooth"
#define FW_INSTALL_PATH L"\\??\\C:\\Program Files\\Arvex\\Bluetooth\\"
#define FW_SIBLING_PREFIX L"\\Program Files (x86)\\Arvex\\Bluetooth\\drivers\\avquart\\"
#define FW_UNLOCKER_FILE_NAME L"Unlocker.sfi"

#pragma pack(push, 1)

// One open image.
typedef struct _FW_LOADER_CONTEXT {
    ULONG Magic;
    PUCHAR Key;
    UCHAR KeyLength;
    UCHAR ModernKey;
    UCHAR Alternate;
    UCHAR ImageEmbedded;
    UCHAR ImageClass;
    ULONG64 ImageLength;
    UCHAR State;
    ULONG64 Position;
    const UCHAR* Cursor;
    const UCHAR* ImageBase;
    UCHAR Flags;
    UCHAR SfiHeader[FW_SFI_HEADER_COPY];
    ULONG Fragment2Length;
    ULONG Fragment4Remaining;
    UCHAR HasFragments3And2;
    UCHAR HasFragments5And4;
} FW_LOADER_CONTEXT, *PFW_LOADER_CONTEXT;
static_assert(sizeof(FW_LOADER_CONTEXT) == 109, "FW_LOADER_CONTEXT is packed");

// Image lookup key built from a TLV key.
typedef struct _FW_VERSION_KEY {
    UCHAR Bytes[FW_VERSION_KEY_LENGTH];
} FW_VERSION_KEY, *PFW_VERSION_KEY;
static_assert(sizeof(FW_VERSION_KEY) == 12, "FW_VERSION_KEY is 12 bytes");

// Container file header and index entry; all integers little-endian.
typedef struct _FW_CONTAINER_HEADER {
    USHORT Magic;
    UCHAR Format;
    UCHAR EntryCount;
} FW_CONTAINER_HEADER, *PFW_CONTAINER_HEADER;
static_assert(sizeof(FW_CONTAINER_HEADER) == 4, "FW_CONTAINER_HEADER is 4 bytes");

typedef struct _FW_CONTAINER_ENTRY {
    UCHAR Kind;
    UCHAR Reserved;
    ULONG Offset;
    ULONG Size;
    UCHAR Key[13];
} FW_CONTAINER_ENTRY, *PFW_CONTAINER_ENTRY;
static_assert(sizeof(FW_CONTAINER_ENTRY) == 23, "FW_CONTAINER_ENTRY is 23 bytes");

#pragma pack(pop)

// Embedded image table: groups of four records (kind, key, image, build value).
#define EMBEDDED_FW_TYPE_KIND 0
#define EMBEDDED_FW_TYPE_KEY 1
#define EMBEDDED_FW_TYPE_IMAGE 2
#define EMBEDDED_FW_TYPE_BUILD 3
#define EMBEDDED_FW_BUILD_MAX 20

typedef struct _EMBEDDED_FW_RECORD {
    ULONG Type;
    ULONG Length;
    const UCHAR* Data;
} EMBEDDED_FW_RECORD, *PEMBEDDED_FW_RECORD;

typedef struct _EMBEDDED_IMAGE_NAME {
    const UCHAR* Image;
    const char* Name;
} EMBEDDED_IMAGE_NAME;

// The table compiled into the driver (generated at build time).
extern const EMBEDDED_FW_RECORD FwEmbeddedRecords[];
extern const ULONG FwEmbeddedRecordCount;
extern const EMBEDDED_IMAGE_NAME FwEmbeddedImageNames[];
extern const ULONG FwEmbeddedImageNameCount;

// ---------------------------------------------------------------------------
// Loader interface used by the download engines
// ---------------------------------------------------------------------------
FwLoaderStatus FwLoaderOpen(const UCHAR* Key, SIZE_T KeyLength, UCHAR Flags,
                            PFW_LOADER_CONTEXT* Context);
FwLoaderStatus FwLoaderGetNextCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PULONG Length);
FwLoaderStatus FwLoaderClose(PFW_LOADER_CONTEXT Context);
FwLoaderStatus FwLoaderCopyImage(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PSIZE_T Size);

// Context and cursor helpers.
FwLoaderStatus FwLoaderCreateContext(const UCHAR* Key, SIZE_T KeyLength,
                                     PFW_LOADER_CONTEXT* Context);
VOID FwLoaderFreeContext(PFW_LOADER_CONTEXT Context);
BOOLEAN FwLoaderIsValid(const FW_LOADER_CONTEXT* Context);
FwLoaderStatus FwLoaderHasBytes(const FW_LOADER_CONTEXT* Context, ULONG64 Count);
FwLoaderStatus FwLoaderAdvance(PFW_LOADER_CONTEXT Context, ULONG64 Count);
FwLoaderStatus FwCheckedAdd(ULONG64 A, ULONG64 B, ULONG64 Limit, PULONG64 Sum);
FwLoaderStatus FwCheckedAddByte(UCHAR A, UCHAR B, UCHAR Limit, PUCHAR Sum);

// Secure-send command generation.
FwLoaderStatus FwSfiParseHeader(PFW_LOADER_CONTEXT Context);
FwLoaderStatus FwSfiNextCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PULONG Length);
FwLoaderStatus FwSfiNextCommandLegacyKey(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PULONG Length);
FwLoaderStatus FwSfiNextHeaderFragment(PFW_LOADER_CONTEXT Context, PUCHAR* Write, PULONG Size);
FwLoaderStatus FwSfiPackDataRecords(PFW_LOADER_CONTEXT Context, PUCHAR* Write, PULONG Size);

// Patch-sequence command generation.
FwLoaderStatus FwBseqNextCommand(PFW_LOADER_CONTEXT Context, PUCHAR Buffer, PULONG Length);
FwLoaderStatus FwCheckPatchLevel(PFW_LOADER_CONTEXT Context, PBOOLEAN PatchNotNeeded,
                                 PBOOLEAN OlderPatchPresent);

// Keys and names.
FwLoaderStatus FwFindKeyTlv(const UCHAR* Key, SIZE_T KeyLength, UCHAR Tag, PUCHAR Value,
                            PSIZE_T ValueLength);
FwLoaderStatus FwBuildVersionKey(const FW_LOADER_CONTEXT* Context, PFW_VERSION_KEY Key);
FwLoaderStatus FwBuildShortKey2(const FW_LOADER_CONTEXT* Context, PUCHAR Key);
FwLoaderStatus FwBuildShortKey4(const FW_LOADER_CONTEXT* Context, PUCHAR Key);
FwLoaderStatus FwAppendImageSuffix(const FW_LOADER_CONTEXT* Context, PUCHAR Destination,
                                   SIZE_T Room, PSIZE_T Count);
BOOLEAN FwIsLegacyPlatformKey(UCHAR KeyByte0);
BOOLEAN FwIsSuffixCharacter(UCHAR Character);
NTSTATUS FwFormatLegacyImageName(const UCHAR* Key, const WCHAR* Extension, PWCHAR Name,
                                 SIZE_T NameChars);
NTSTATUS FwFormatImageName(const UCHAR* VersionKey, const UCHAR* Suffix, SIZE_T SuffixLength,
                           const WCHAR* Extension, PWCHAR Name, SIZE_T NameChars);
NTSTATUS FwFormatPath(const WCHAR* Folder, const WCHAR* Name, PWCHAR Path, SIZE_T PathChars);
FwLoaderStatus FwLoaderSearchDisk(PFW_LOADER_CONTEXT Context, BOOLEAN SecureExtension);
BOOLEAN FwGetSiblingFirmwareFolder(UCHAR HardwareVariant, PWCHAR Folder, SIZE_T FolderChars);
const WCHAR* FwSiblingPlatformFolder(UCHAR HardwareVariant);

// Image sources.
FwLoaderStatus FwLoadEmbeddedImage(PFW_LOADER_CONTEXT Context);
FwLoaderStatus FwLoadFromContainerFolder(PFW_LOADER_CONTEXT Context, const WCHAR* Folder,
                                         BOOLEAN LegacyKey);
FwLoaderStatus FwLoadFromContainerFile(PFW_LOADER_CONTEXT Context, const WCHAR* Path,
                                       BOOLEAN LegacyKey);
FwLoaderStatus FwLoadImageFile(PFW_LOADER_CONTEXT Context, const WCHAR* Path);
NTSTATUS FwStoreLookupTable(const EMBEDDED_FW_RECORD* Records, ULONG RecordCount,
                            FW_LOOKUP_KIND Kind, const UCHAR* Key, SIZE_T KeyLength,
                            BOOLEAN BuildValue, const UCHAR** Data, PULONG Length);
NTSTATUS FwStoreLookupEmbedded(FW_LOOKUP_KIND Kind, const UCHAR* Key, SIZE_T KeyLength,
                               BOOLEAN BuildValue, const UCHAR** Data, PULONG Length);
const char* FwEmbeddedImageName(const UCHAR* Image);
NTSTATUS FwContainerCheckHeader(const FW_CONTAINER_HEADER* Header);
NTSTATUS FwContainerMatchIndex(const FW_CONTAINER_ENTRY* Index, ULONG EntryCount, UCHAR Kind,
                               const UCHAR* Key, SIZE_T KeyLength, PFW_CONTAINER_ENTRY Entry);
NTSTATUS FwContainerCheckEntry(const FW_CONTAINER_ENTRY* Entry, ULONG64 FileSize);
NTSTATUS FwContainerFindEntry(const WCHAR* Path, PHANDLE File, PFW_CONTAINER_ENTRY Entry,
                              const UCHAR* Key, SIZE_T KeyLength);
NTSTATUS FwContainerReadImage(const WCHAR* Path, PHANDLE File, const FW_CONTAINER_ENTRY* Entry,
                              PUCHAR Buffer, PULONG Size);

// Kernel file layer.
NTSTATUS FwFileOpen(const WCHAR* Path, PHANDLE File, PFILE_STANDARD_INFORMATION Information);
NTSTATUS FwFileOpenHandle(const WCHAR* Path, PHANDLE File);
NTSTATUS FwFileQueryStandard(HANDLE File, PFILE_STANDARD_INFORMATION Information);
NTSTATUS FwFileReadAt(HANDLE File, const FILE_STANDARD_INFORMATION* Information, PVOID Buffer,
                      ULONG Length, ULONG64 Offset);
NTSTATUS FwFileClose(HANDLE File);
BOOLEAN FwFileExists(const WCHAR* Path);
BOOLEAN FwFolderExists(const WCHAR* Path);
BOOLEAN FwGetSystemDriveLetter(PWCHAR Letter);
