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

// NT_SUCCESS() must not be used on these codes: it only asks whether the value is non-negative,
// and a byte always is, so even FW_LOADER_IO_ERROR would pass. Compare with FW_LOADER_OK instead.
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
// The first two values are swapped against the image classes above: patch is kind 0 but class 1,
// secure is kind 1 but class 0. Assigning a class to a kind directly would select the wrong image
// type; just the requested value, 3, agrees.
#define FW_KIND_PATCH 0
#define FW_KIND_SECURE 1
#define FW_KIND_UNUSED 2
#define FW_KIND_REQUESTED 3

#define FW_LOADER_MAGIC 0xFABFF73Fu

// Pool tags.
#define FW_TAG_CONTEXT 0x46554C30u // loader context
// The tag given when freeing must match the one used for the allocation. Separate tags also let
// pool tracking show which of the loader's buffers leaked.
#define FW_TAG_KEY 0x46575630u     // loader's copy of the version key
#define FW_TAG_IMAGE 0x00465730u   // image buffer read from disk
#define FW_TAG_INDEX 0x46574930u   // container index, lives for one lookup

// Key bounds. A TLV key is read at fixed places up to byte 78, and no version
// reply carries more than 254 parameter bytes; anything outside is refused.
#define FW_LEGACY_KEY_LENGTH 9
// The highest fixed place, 78, needs 79 bytes, so this minimum covers it with one byte to spare. A
// new fixed place beyond 79 needs a larger minimum.
#define FW_TLV_KEY_MIN_LENGTH 80
// Staying below 256 also lets an accepted SIZE_T length fit the one-byte KeyLength of the context
// without truncation.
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
// Add 6 to get the place in the full reply: key byte 8 is reply byte 14.
#define FW_KEY_OFS_HWID_B 8
#define FW_KEY_OFS_BOOT_IMAGE_TYPE 36
#define FW_KEY_OFS_OPER_IMAGE_TYPE 42
#define FW_KEY_OFS_LAYOUT_SELECTOR 78
// Equals the distance between the two image-type places, 42 - 36 = 6, so the three values have to
// change together.
#define FW_KEY_OPER_SHIFT 6

// Secure-send command.
#define FW_SECURE_SEND_OPCODE 0xFC09
// An HCI command states its parameter length in one byte, at most 255, so 252 data bytes leave
// room for three more parameter bytes. It is also a multiple of four: 63 * 4 = 252.
#define FW_SFI_MAX_FRAGMENT 252
#define FW_SFI_HEADER_SIZE 128
#define FW_SFI_HEADER_COPY 48
#define FW_SFI_SECTIONS_MARKER 0x00069700u
#define FW_SFI_LAYOUT1_SKIP 644
// The layout places are tied together: 644 + 320 = 964, so layout 1 data begins 320 bytes after
// the place where layout 0 data begins.
#define FW_SFI_LAYOUT1_DATA 964
#define FW_SFI_LAYOUT0_DATA 644
#define FW_SFI_LAYOUT0_SKIP 320
#define FW_SFI_LAYOUT0_SKIP_MARK 6

// Patch-image record kinds.
#define FW_BSEQ_COMMAND 0x01
// These values belong to the patch image and are not HCI UART packet types, where an event is
// 0x04.
#define FW_BSEQ_EVENT 0x02

// NT paths are at most this many wide characters, terminator included.
#define FW_MAX_PATH 260

// Read as a little-endian USHORT, so the file itself begins with byte 0x33 followed by 0xFE.
#define FW_CONTAINER_MAGIC 0xFE33
#define FW_CONTAINER_FILE_NAME L"avqfw.dat"
#define FW_INSTALL_FOLDER L"\\Program Files\\Arvex\\Bluetooth"
// Complete up to the file name: it has the NT prefix, a fixed C: drive and a closing backslash.
// FW_INSTALL_FOLDER has none of these, so the two cannot be exchanged.
#define FW_INSTALL_PATH L"\\??\\C:\\Program Files\\Arvex\\Bluetooth\\"
// Has no NT prefix or drive, which must be put in front, but ends in a backslash so that a name
// can follow directly.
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
    // Tells apart two kinds of ownership: embedded image bytes are shared driver data and must
    // never be given to the pool, while an image read from disk sits in a pool buffer that has to
    // be released.
    UCHAR ImageEmbedded;
    UCHAR ImageClass;
    // The size limit of 16 MiB, 16,777,216 bytes, would fit 32 bits; the 64-bit width matches the
    // counts taken by the cursor helpers.
    ULONG64 ImageLength;
    UCHAR State;
    ULONG64 Position;
    const UCHAR* Cursor;
    // Has to stay at the first byte of the image while Cursor moves on, because pool memory can be
    // freed only by its start address.
    const UCHAR* ImageBase;
    UCHAR Flags;
    // Holds 48 of the 128 header bytes, so valid indexes are 0 to 47; anything later in the header
    // must be read from the image.
    UCHAR SfiHeader[FW_SFI_HEADER_COPY];
    ULONG Fragment2Length;
    // One call yields one command, so progress through a longer section has to survive in the
    // context. At 252 bytes a fragment, 600 bytes would take three calls: 252, 252 and 96.
    ULONG Fragment4Remaining;
    UCHAR HasFragments3And2;
    UCHAR HasFragments5And4;
} FW_LOADER_CONTEXT, *PFW_LOADER_CONTEXT;
// With 8-byte pointers the packed members add up to 4 + 8 + 5 + 8 + 1 + 24 + 1 + 48 + 8 + 2 = 109.
// With 4-byte pointers the three pointers shrink it to 97 and this assertion stops the build.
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
    // One byte limits the index to 255 entries, or 255 * 23 = 5865 bytes. Zero is a representable
    // count.
    UCHAR EntryCount;
} FW_CONTAINER_HEADER, *PFW_CONTAINER_HEADER;
static_assert(sizeof(FW_CONTAINER_HEADER) == 4, "FW_CONTAINER_HEADER is 4 bytes");

typedef struct _FW_CONTAINER_ENTRY {
    UCHAR Kind;
    UCHAR Reserved;
    ULONG Offset;
    ULONG Size;
    // One byte longer than FW_VERSION_KEY, so a comparison needs the length of the key being
    // sought and not the size of this field.
    UCHAR Key[13];
} FW_CONTAINER_ENTRY, *PFW_CONTAINER_ENTRY;
// Packing is what makes the array stride match the file: 1 + 1 + 4 + 4 + 13 = 23. Natural
// alignment would pad each entry to 28 bytes and every entry after the first would be read from
// the wrong place.
static_assert(sizeof(FW_CONTAINER_ENTRY) == 23, "FW_CONTAINER_ENTRY is 23 bytes");

#pragma pack(pop)

// Embedded image table: groups of four records (kind, key, image, build value).
#define EMBEDDED_FW_TYPE_KIND 0
#define EMBEDDED_FW_TYPE_KEY 1
// A record's type is also its position in the group, so group g starts at record 4 * g. Group 2
// covers records 8 to 11 and has its image at record 10.
#define EMBEDDED_FW_TYPE_IMAGE 2
#define EMBEDDED_FW_TYPE_BUILD 3
#define EMBEDDED_FW_BUILD_MAX 20

// Declared after the packing ends, so the pointer keeps its natural alignment.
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
// The array is declared without a size, so sizeof cannot give its length here. With four records
// to a group, the count has to be a multiple of four.
extern const ULONG FwEmbeddedRecordCount;
extern const EMBEDDED_IMAGE_NAME FwEmbeddedImageNames[];
extern const ULONG FwEmbeddedImageNameCount;

// ---------------------------------------------------------------------------
// Loader interface used by the download engines
// ---------------------------------------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderOpen(_In_reads_bytes_(KeyLength) const UCHAR* Key, _In_ SIZE_T KeyLength,
                 _In_ UCHAR Flags, _Outptr_ PFW_LOADER_CONTEXT* Context);
// Length carries the buffer capacity in and the command size out, so it must be set again before
// each call. If a 260-byte buffer receives a 40-byte command and Length is left alone, the next
// call is told that only 40 bytes are available.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderGetNextCommand(_Inout_ PFW_LOADER_CONTEXT Context,
                           _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer,
                           _Inout_ PULONG Length);
// A null context is allowed. The pointer is passed by value, so the caller's own variable still
// holds the old address afterwards and must not be used again.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderClose(_In_opt_ PFW_LOADER_CONTEXT Context);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderCopyImage(_Inout_ PFW_LOADER_CONTEXT Context,
                      _Out_writes_bytes_to_(*Size, *Size) PUCHAR Buffer, _Inout_ PSIZE_T Size);

// Context and cursor helpers.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderCreateContext(_In_reads_bytes_(KeyLength) const UCHAR* Key, _In_ SIZE_T KeyLength,
                          _Outptr_ PFW_LOADER_CONTEXT* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FwLoaderFreeContext(_In_opt_ PFW_LOADER_CONTEXT Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN FwLoaderIsValid(_In_ const FW_LOADER_CONTEXT* Context);
// Takes a const context and so only answers the question; FwLoaderAdvance is the call that moves.
// Ask before reading at the cursor.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwLoaderHasBytes(_In_ const FW_LOADER_CONTEXT* Context, _In_ ULONG64 Count);
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwLoaderAdvance(_Inout_ PFW_LOADER_CONTEXT Context, _In_ ULONG64 Count);
// The limit is part of the call because a wrapped sum looks small: the largest ULONG64 plus 2
// gives 1, which a plain comparison after the addition would accept.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwCheckedAdd(_In_ ULONG64 A, _In_ ULONG64 B, _In_ ULONG64 Limit, _Out_ PULONG64 Sum);
// The same concern in one byte: 250 + 10 is 260, which stored in a UCHAR becomes 4.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwCheckedAddByte(_In_ UCHAR A, _In_ UCHAR B, _In_ UCHAR Limit, _Out_ PUCHAR Sum);

// Secure-send command generation.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwSfiParseHeader(_Inout_ PFW_LOADER_CONTEXT Context);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwSfiNextCommand(_Inout_ PFW_LOADER_CONTEXT Context,
                     _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer, _Inout_ PULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwSfiNextCommandLegacyKey(_Inout_ PFW_LOADER_CONTEXT Context,
                              _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer,
                              _Inout_ PULONG Length);
// Write and Size are both in/out, so the caller must continue with the updated values and not with
// copies taken before the call.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwSfiNextHeaderFragment(_Inout_ PFW_LOADER_CONTEXT Context, _Inout_ PUCHAR* Write,
                            _Inout_ PULONG Size);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwSfiPackDataRecords(_Inout_ PFW_LOADER_CONTEXT Context, _Inout_ PUCHAR* Write,
                         _Inout_ PULONG Size);

// Patch-sequence command generation.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwBseqNextCommand(_Inout_ PFW_LOADER_CONTEXT Context,
                      _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer, _Inout_ PULONG Length);
// The status and the two flags are separate answers: FW_LOADER_OK alone does not say whether the
// patch is needed, so the flags have to be tested as well.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwCheckPatchLevel(_Inout_ PFW_LOADER_CONTEXT Context, _Out_ PBOOLEAN PatchNotNeeded,
                      _Out_ PBOOLEAN OlderPatchPresent);

// Keys and names.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwFindKeyTlv(_In_reads_bytes_(KeyLength) const UCHAR* Key, _In_ SIZE_T KeyLength,
                 _In_ UCHAR Tag, _Out_writes_bytes_to_(*ValueLength, *ValueLength) PUCHAR Value,
                 _Inout_ PSIZE_T ValueLength);
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwBuildVersionKey(_In_ const FW_LOADER_CONTEXT* Context, _Out_ PFW_VERSION_KEY Key);
// Nothing in the signature bounds Key, so the caller must provide enough room itself.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwBuildShortKey2(_In_ const FW_LOADER_CONTEXT* Context, _Out_ PUCHAR Key);
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwBuildShortKey4(_In_ const FW_LOADER_CONTEXT* Context, _Out_ PUCHAR Key);
// Room stays the capacity and Count reports what was written, so nothing has to be reset between
// calls, unlike the in/out lengths elsewhere.
_IRQL_requires_max_(DISPATCH_LEVEL) FwLoaderStatus
    FwAppendImageSuffix(_In_ const FW_LOADER_CONTEXT* Context,
                        _Out_writes_bytes_to_(Room, *Count) PUCHAR Destination, _In_ SIZE_T Room,
                        _Out_ PSIZE_T Count);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN FwIsLegacyPlatformKey(_In_ UCHAR KeyByte0);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN FwIsSuffixCharacter(_In_ UCHAR Character);
// From here some helpers return NTSTATUS, which must be mapped and not cast to FwLoaderStatus:
// 0xC0000100 cut to one byte is 0, the loader's success value. NameChars counts wide characters,
// so sizeof of the array would be twice too large.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FwFormatLegacyImageName(_In_ const UCHAR* Key, _In_ const WCHAR* Extension,
                            _Out_writes_(NameChars) PWCHAR Name, _In_ SIZE_T NameChars);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FwFormatImageName(_In_ const UCHAR* VersionKey,
                      _In_reads_bytes_(SuffixLength) const UCHAR* Suffix, _In_ SIZE_T SuffixLength,
                      _In_ const WCHAR* Extension, _Out_writes_(NameChars) PWCHAR Name,
                      _In_ SIZE_T NameChars);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FwFormatPath(_In_ const WCHAR* Folder, _In_ const WCHAR* Name,
                 _Out_writes_(PathChars) PWCHAR Path, _In_ SIZE_T PathChars);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoaderSearchDisk(_Inout_ PFW_LOADER_CONTEXT Context, _In_ BOOLEAN SecureExtension);
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN
    FwGetSiblingFirmwareFolder(_In_ UCHAR HardwareVariant, _Out_writes_(FolderChars) PWCHAR Folder,
                               _In_ SIZE_T FolderChars);
_IRQL_requires_max_(PASSIVE_LEVEL) const WCHAR* FwSiblingPlatformFolder(_In_ UCHAR HardwareVariant);

// Image sources.
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoadEmbeddedImage(_Inout_ PFW_LOADER_CONTEXT Context);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoadFromContainerFolder(_Inout_ PFW_LOADER_CONTEXT Context, _In_ const WCHAR* Folder,
                              _In_ BOOLEAN LegacyKey);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoadFromContainerFile(_Inout_ PFW_LOADER_CONTEXT Context, _In_ const WCHAR* Path,
                            _In_ BOOLEAN LegacyKey);
_IRQL_requires_max_(PASSIVE_LEVEL) FwLoaderStatus
    FwLoadImageFile(_Inout_ PFW_LOADER_CONTEXT Context, _In_ const WCHAR* Path);
// Data receives a pointer to const bytes and not a copy, so the caller must neither modify nor
// free it. Taking the records as an argument lets the search run on a table other than the
// driver's own.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwStoreLookupTable(_In_ const EMBEDDED_FW_RECORD* Records, _In_ ULONG RecordCount,
                       _In_ FW_LOOKUP_KIND Kind, _In_reads_bytes_(KeyLength) const UCHAR* Key,
                       _In_ SIZE_T KeyLength, _In_ BOOLEAN BuildValue,
                       _Outptr_result_buffer_(*Length) const UCHAR** Data, _Out_ PULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwStoreLookupEmbedded(_In_ FW_LOOKUP_KIND Kind, _In_reads_bytes_(KeyLength) const UCHAR* Key,
                          _In_ SIZE_T KeyLength, _In_ BOOLEAN BuildValue,
                          _Outptr_result_buffer_(*Length) const UCHAR** Data, _Out_ PULONG Length);
// No length is passed, so an image is identified by its address and not by its content.
_IRQL_requires_max_(PASSIVE_LEVEL) const char* FwEmbeddedImageName(_In_ const UCHAR* Image);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwContainerCheckHeader(_In_ const FW_CONTAINER_HEADER* Header);
// The match is returned as a copy of the entry, which stays usable after the index buffer, kept
// for one lookup, is gone.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwContainerMatchIndex(_In_ const FW_CONTAINER_ENTRY* Index, _In_ ULONG EntryCount,
                          _In_ UCHAR Kind, _In_reads_bytes_(KeyLength) const UCHAR* Key,
                          _In_ SIZE_T KeyLength, _Out_ PFW_CONTAINER_ENTRY Entry);
// Offset and Size are 32-bit values from the file and their sum needs 64 bits: 0xFFFFFF00 + 0x200
// would wrap to 0x100 and seem to lie inside a small file.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwContainerCheckEntry(_In_ const FW_CONTAINER_ENTRY* Entry, _In_ ULONG64 FileSize);
// File is in/out here and in FwContainerReadImage, so initialise the handle variable before the
// first call and pass the same one to both.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwContainerFindEntry(_In_ const WCHAR* Path, _Inout_ PHANDLE File,
                         _Out_ PFW_CONTAINER_ENTRY Entry,
                         _In_reads_bytes_(KeyLength) const UCHAR* Key, _In_ SIZE_T KeyLength);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwContainerReadImage(_In_ const WCHAR* Path, _Inout_ PHANDLE File,
                         _In_ const FW_CONTAINER_ENTRY* Entry,
                         _Out_writes_bytes_to_(*Size, *Size) PUCHAR Buffer, _Inout_ PULONG Size);

// Kernel file layer.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwFileOpen(_In_ const WCHAR* Path, _Out_ PHANDLE File,
               _Out_ PFILE_STANDARD_INFORMATION Information);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwFileOpenHandle(_In_ const WCHAR* Path, _Out_ PHANDLE File);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwFileQueryStandard(_In_ HANDLE File, _Out_ PFILE_STANDARD_INFORMATION Information);
// Information must describe the same open file as the handle, since it supplies the file size that
// the requested range can be judged against.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwFileReadAt(_In_ HANDLE File, _In_ const FILE_STANDARD_INFORMATION* Information,
                 _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length, _In_ ULONG64 Offset);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS FwFileClose(_In_ HANDLE File);
// The answer holds only for the moment of the call; a later open can still fail and needs its own
// check.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN FwFileExists(_In_ const WCHAR* Path);
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN FwFolderExists(_In_ const WCHAR* Path);
// Letter receives a single wide character with no terminator, so it cannot be used as a string.
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN FwGetSystemDriveLetter(_Out_ PWCHAR Letter);
