// Firmware image keys: TLV search in a version key, the lookup keys derived
// from it, and the single-file names. Pure routines, any IRQL.
#include <ntddk.h>

#include "FwLoader.h"
#include "FwTrace.h"

// Turns the controller's key bytes into the lookup keys and file names used to find an image. A
// linear tag search extracts optional values, and the builders pack fields from fixed places into
// a 12-byte version key or a 2- or 4-byte short key. The name routines share a small writer that
// is begun, filled and ended in that order; an overflow is remembered on the way and turned into
// an error and an empty string at the end. Nothing is allocated, and results go into buffers owned
// by the caller.
static inline ULONG FwKeyReadU32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) |
           ((ULONG)Bytes[3] << 24);
}

// The hardware id is the low 12 bits and the step is bits 24 to 27, so 0x02000910 splits into id
// 0x910 and step 2.
static inline ULONG FwHwId(ULONG Word)
{
    return Word & 0xFFF;
}

static inline ULONG FwHwStep(ULONG Word)
{
    return (Word >> 24) & 0xF;
}

// A TLV key long enough for every fixed-place read.
static inline BOOLEAN FwHasTlvKey(const FW_LOADER_CONTEXT* Context)
{
    return (FwLoaderIsValid(Context) && Context->Key != NULL &&
            Context->KeyLength >= FW_TLV_KEY_MIN_LENGTH)
               ? TRUE
               : FALSE;
}

// Walks entries made of a tag byte, a length byte and the value, and copies the first one with the
// wanted tag. *ValueLength is the room in Value on entry and the length found on success; a value
// that does not fit is refused, not cut.
_Use_decl_annotations_ FwLoaderStatus FwFindKeyTlv(const UCHAR* Key, SIZE_T KeyLength, UCHAR Tag,
                                                   PUCHAR Value, PSIZE_T ValueLength)
{
    SIZE_T remaining = KeyLength;
    SIZE_T position = 0;

    if (Key == NULL || Value == NULL || ValueLength == NULL || KeyLength < 2) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    for (;;) {
        UCHAR tag = Key[position];
        SIZE_T length = Key[position + 1];

        // At this point remaining is at least 2, so the subtraction cannot wrap. A length that
        // runs past the key stops the walk before its value is read.
        if (length > remaining - 2) {
            return FW_LOADER_TLV_MISSING;
        }
        if (tag == Tag) {
            if (*ValueLength < length) {
                return FW_LOADER_BAD_ARGUMENT;
            }
            memcpy(Value, Key + position + 2, length);
            *ValueLength = length;
            return FW_LOADER_OK;
        }
        remaining -= length + 2;
        // Another turn needs two bytes for tag and length. Leaving here when they are missing
        // keeps the reads at the top of the loop inside the key.
        if (remaining < 2) {
            return FW_LOADER_BAD_FORMAT;
        }
        position += length + 2;
    }
}

_Use_decl_annotations_ FwLoaderStatus FwBuildVersionKey(const FW_LOADER_CONTEXT* Context,
                                                        PFW_VERSION_KEY Key)
{
    const UCHAR* key;
    ULONG shift;
    ULONG idA;
    ULONG idB;
    USHORT wordA;
    USHORT wordB;

    if (Key == NULL || !FwHasTlvKey(Context)) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    key = Context->Key;
    // For the patch class the version fields are read from a second place, a fixed distance
    // further on. The hardware ids are not shifted.
    shift = (Context->ImageClass == FW_CLASS_PATCH) ? FW_KEY_OPER_SHIFT : 0;
    idA = FwKeyReadU32(key + FW_KEY_OFS_HWID_A);
    idB = FwKeyReadU32(key + FW_KEY_OFS_HWID_B);
    // Id and step are packed into 16 bits and stored low byte first: id 0x910 with step 2 gives
    // 0x9102, stored as 02 91.
    wordA = (USHORT)((FwHwId(idA) << 4) | FwHwStep(idA));
    wordB = (USHORT)((FwHwId(idB) << 4) | FwHwStep(idB));

    Key->Bytes[0] = (UCHAR)wordA;
    Key->Bytes[1] = (UCHAR)(wordA >> 8);
    Key->Bytes[2] = (UCHAR)wordB;
    Key->Bytes[3] = (UCHAR)(wordB >> 8);
    Key->Bytes[4] = key[36 + shift];
    Key->Bytes[5] = key[39 + shift];
    Key->Bytes[6] = key[40 + shift];
    // Alternate replaces this one byte with 4 and leaves the rest of the key unchanged.
    Key->Bytes[7] = Context->Alternate ? 4 : key[43 + shift];
    memcpy(&Key->Bytes[8], key + 46 + shift, 4);
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwBuildShortKey2(const FW_LOADER_CONTEXT* Context, PUCHAR Key)
{
    ULONG value;

    if (Key == NULL || !FwHasTlvKey(Context) || Context->ImageClass != FW_CLASS_REQUESTED) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    // The result is stored high byte first, unlike the version key. Id 0x401 with Alternate gives
    // 0x4011, stored as 40 11.
    value = (FwHwId(FwKeyReadU32(Context->Key + FW_KEY_OFS_HWID_A)) << 4) |
            (Context->Alternate ? 1u : 0u);
    Key[0] = (UCHAR)(value >> 8);
    Key[1] = (UCHAR)value;
    return FW_LOADER_OK;
}

_Use_decl_annotations_ FwLoaderStatus FwBuildShortKey4(const FW_LOADER_CONTEXT* Context, PUCHAR Key)
{
    ULONG wordB;
    ULONG idA;
    ULONG idB;
    ULONG middle;
    ULONG step;
    ULONG value;

    if (Key == NULL || !FwHasTlvKey(Context) || Context->ImageClass != FW_CLASS_REQUESTED) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    idA = FwHwId(FwKeyReadU32(Context->Key + FW_KEY_OFS_HWID_A));
    wordB = FwKeyReadU32(Context->Key + FW_KEY_OFS_HWID_B);
    idB = FwHwId(wordB);

    // Ids in the 0x4xx and 0x5xx ranges are reduced to one value for the range, so all members
    // share an image key; other ids are kept exactly.
    if ((idB & 0xF00) == 0x400) {
        middle = 0x400;
    } else if ((idB & 0xF00) == 0x500) {
        middle = 0x500;
    } else {
        middle = idB;
    }
    // The step counts for id 0xA10 only. With idA 0x910, idB 0xA10, step 1 and Alternate, the
    // value is 0x910A1011; with idB 0x430 and no Alternate it is 0x91040000.
    step = (idB == 0xA10) ? FwHwStep(wordB) : 0;
    value = (idA << 20) | (middle << 8) | (step << 4) | (Context->Alternate ? 1u : 0u);

    Key[0] = (UCHAR)(value >> 24);
    Key[1] = (UCHAR)(value >> 16);
    Key[2] = (UCHAR)(value >> 8);
    Key[3] = (UCHAR)value;
    return FW_LOADER_OK;
}

// Adds to *Count instead of setting it, so the caller passes in the length of the key that stands
// before Destination. On failure, or for an empty value, neither is changed.
_Use_decl_annotations_ FwLoaderStatus FwAppendImageSuffix(const FW_LOADER_CONTEXT* Context,
                                                          PUCHAR Destination, SIZE_T Room,
                                                          PSIZE_T Count)
{
    UCHAR value[FW_SUFFIX_MAX_VALUE];
    SIZE_T length = sizeof(value);
    FwLoaderStatus status;

    if (!FwLoaderIsValid(Context) || Destination == NULL || Count == NULL) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    status = FwFindKeyTlv(Context->Key, Context->KeyLength, FW_TLV_IMAGE_SUFFIX, value, &length);
    if (status != FW_LOADER_OK || length == 0) {
        return status;
    }
    // The underscore takes the place of the value's terminating byte.
    if (length > Room) {
        return FW_LOADER_BAD_ARGUMENT;
    }
    // The bytes added equal the value's length: 'a' 'b' 'c' 0 has length 4 and is written as
    // "_abc", which is again 4 bytes without a terminator.
    Destination[0] = '_';
    memcpy(Destination + 1, value, length - 1);
    *Count += length;
    return FW_LOADER_OK;
}

_Use_decl_annotations_ BOOLEAN FwIsLegacyPlatformKey(UCHAR KeyByte0)
{
    return (KeyByte0 == 1 || KeyByte0 == 2 || KeyByte0 == 3 || KeyByte0 == 0x37) ? TRUE : FALSE;
}

// The suffix comes from the controller and ends up in a path: nothing but
// letters, digits, '_' and '-' may pass.
_Use_decl_annotations_ BOOLEAN FwIsSuffixCharacter(UCHAR Character)
{
    return ((Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') ||
            (Character >= '0' && Character <= '9') || Character == '_' || Character == '-')
               ? TRUE
               : FALSE;
}

//
// Small bounded builder of wide strings; Chars counts the terminator.
//
typedef struct _FW_NAME_WRITER {
    PWCHAR Buffer;
    SIZE_T Chars;
    SIZE_T Used;
    BOOLEAN Overflow;
} FW_NAME_WRITER;

static VOID FwNamePut(FW_NAME_WRITER* Writer, WCHAR Character)
{
    // One place is kept for the terminator: with Chars 4, three characters fit and the fourth sets
    // Overflow. The text stays terminated after each character.
    if (Writer->Used + 1 >= Writer->Chars) {
        Writer->Overflow = TRUE;
        return;
    }
    Writer->Buffer[Writer->Used++] = Character;
    Writer->Buffer[Writer->Used] = 0;
}

static VOID FwNamePutString(FW_NAME_WRITER* Writer, const WCHAR* Text)
{
    while (*Text != 0 && !Writer->Overflow) {
        FwNamePut(Writer, *Text++);
    }
}

// Writes two lower-case digits per byte, high half first, so 0x0A becomes "0a".
static VOID FwNamePutHex(FW_NAME_WRITER* Writer, const UCHAR* Bytes, SIZE_T Count)
{
    static const char digits[] = "0123456789abcdef";

    for (SIZE_T i = 0; i < Count; i++) {
        FwNamePut(Writer, (WCHAR)digits[Bytes[i] >> 4]);
        FwNamePut(Writer, (WCHAR)digits[Bytes[i] & 0xF]);
    }
}

static NTSTATUS FwNameBegin(FW_NAME_WRITER* Writer, PWCHAR Buffer, SIZE_T Chars)
{
    if (Buffer == NULL || Chars == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    Writer->Buffer = Buffer;
    // The capacity is capped at FW_MAX_PATH even if the caller's buffer is larger, so longer names
    // are refused.
    Writer->Chars = (Chars > FW_MAX_PATH) ? FW_MAX_PATH : Chars;
    Writer->Used = 0;
    Writer->Overflow = FALSE;
    Buffer[0] = 0;
    return STATUS_SUCCESS;
}

static NTSTATUS FwNameEnd(FW_NAME_WRITER* Writer)
{
    // A cut name could point to a different file, so the result is emptied instead of being
    // returned in part.
    if (Writer->Overflow) {
        Writer->Buffer[0] = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Eight key bytes give sixteen digits, then come "00." and the extension, for example
// 0102030405060708 followed by 00.ext.
_Use_decl_annotations_ NTSTATUS FwFormatLegacyImageName(const UCHAR* Key, const WCHAR* Extension,
                                                        PWCHAR Name, SIZE_T NameChars)
{
    FW_NAME_WRITER writer;
    NTSTATUS status;

    if (Key == NULL || Extension == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FwNameBegin(&writer, Name, NameChars);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The patch number is always written as 00.
    FwNamePutHex(&writer, Key, 8);
    FwNamePutString(&writer, L"00.");
    FwNamePutString(&writer, Extension);
    return FwNameEnd(&writer);
}

_Use_decl_annotations_ NTSTATUS FwFormatImageName(const UCHAR* VersionKey, const UCHAR* Suffix,
                                                  SIZE_T SuffixLength, const WCHAR* Extension,
                                                  PWCHAR Name, SIZE_T NameChars)
{
    FW_NAME_WRITER writer;
    NTSTATUS status;

    if (VersionKey == NULL || Extension == NULL || (Suffix == NULL && SuffixLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The whole suffix is checked before Name is touched. A terminating zero is refused as well,
    // so SuffixLength must not count it.
    for (SIZE_T i = 0; i < SuffixLength; i++) {
        if (!FwIsSuffixCharacter(Suffix[i])) {
            FwTrace(TRACE_LEVEL_ERROR, "image suffix byte 0x%02x refused", Suffix[i]);
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    status = FwNameBegin(&writer, Name, NameChars);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FwNamePutHex(&writer, VersionKey, FW_VERSION_KEY_LENGTH);
    for (SIZE_T i = 0; i < SuffixLength && !writer.Overflow; i++) {
        FwNamePut(&writer, (WCHAR)Suffix[i]);
    }
    FwNamePut(&writer, L'.');
    FwNamePutString(&writer, Extension);
    return FwNameEnd(&writer);
}

// Joins the two strings as they are. The caller must supply any backslash between them, at the end
// of Folder or the start of Name.
_Use_decl_annotations_ NTSTATUS FwFormatPath(const WCHAR* Folder, const WCHAR* Name, PWCHAR Path,
                                             SIZE_T PathChars)
{
    FW_NAME_WRITER writer;
    NTSTATUS status;

    if (Folder == NULL || Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = FwNameBegin(&writer, Path, PathChars);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FwNamePutString(&writer, Folder);
    FwNamePutString(&writer, Name);
    return FwNameEnd(&writer);
}
