// Version keys: TLV search, lookup keys, suffixes and single-file names.
#include "support/FwFixture.h"

using namespace fwtest;

namespace {

// Converts a zero-terminated wide string for comparison with plain literals. A unit of 0x80 or
// above becomes '?', so an unexpected character in a name shows as a mismatch instead of being cut
// down to a plausible ASCII one.
std::string Narrow(const WCHAR* text)
{
    std::string out;
    for (; *text != 0; ++text)
        out += (*text < 0x80) ? char(*text) : '?';
    return out;
}

// Builds the 12-byte version key through a context that has a key but no image. Of flags, just the
// FW_LOAD_ALTERNATE bit counts; it is set straight on the context, as FwLoaderOpen is not
// involved.
std::array<uint8_t, 12> VersionKeyOf(const Bytes& key, UCHAR flags = 0)
{
    AttachedContext ctx(key, {});
    EXPECT_EQ(ctx.status(), FW_LOADER_OK);
    ctx->Alternate = (flags & FW_LOAD_ALTERNATE) ? 1 : 0;
    FW_VERSION_KEY vk{};
    EXPECT_EQ(FwBuildVersionKey(ctx.get(), &vk), FW_LOADER_OK);
    std::array<uint8_t, 12> out;
    std::copy(vk.Bytes, vk.Bytes + 12, out.begin());
    return out;
}

} // namespace

// A key is a chain of tag, length and value. A tag that is not found yields FW_LOADER_BAD_FORMAT
// when fewer than two bytes remain after the last element, but FW_LOADER_TLV_MISSING when an
// element's length runs past the key. In 10 02 AA BB 11 05 CC the second element claims five bytes
// and one is left.
TEST(FwFindKeyTlv, WalksTheChainAndTellsItsEnds)
{
    struct Case {
        const char* name;
        Bytes key;
        uint8_t tag;
        size_t room;
        FwLoaderStatus status;
        Bytes value;
    } cases[] = {
        {"second element found",
         {0x10, 0x02, 0xAA, 0xBB, 0x11, 0x01, 0xCC},
         0x11,
         8,
         FW_LOADER_OK,
         {0xCC}},
        {"first of two equal tags wins",
         {0x11, 0x01, 0x01, 0x11, 0x01, 0x02},
         0x11,
         8,
         FW_LOADER_OK,
         {0x01}},
        {"two elements, chain ends exactly",
         {0x10, 0x02, 0xAA, 0xBB, 0x11, 0x01, 0xCC},
         0x12,
         8,
         FW_LOADER_BAD_FORMAT,
         {}},
        {"one byte left over",
         {0x10, 0x01, 0xAA, 0x11, 0x00, 0xEE},
         0x12,
         8,
         FW_LOADER_BAD_FORMAT,
         {}},
        {"second element runs past the key",
         {0x10, 0x02, 0xAA, 0xBB, 0x11, 0x05, 0xCC},
         0x12,
         8,
         FW_LOADER_TLV_MISSING,
         {}},
        {"first element runs past the key", {0x10, 0x09, 0xAA}, 0x10, 8, FW_LOADER_TLV_MISSING, {}},
        {"value longer than the room",
         {0x10, 0x02, 0xAA, 0xBB},
         0x10,
         1,
         FW_LOADER_BAD_ARGUMENT,
         {}},
        {"key of one byte", {0x10}, 0x10, 8, FW_LOADER_BAD_ARGUMENT, {}},
        {"empty value", {0x10, 0x00, 0x11, 0x00}, 0x11, 8, FW_LOADER_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UCHAR value[8] = {};
        // length goes in as the room in value and comes back as the size of the value found, so it
        // has to be set again for each case.
        SIZE_T length = c.room;
        EXPECT_EQ(FwFindKeyTlv(c.key.data(), c.key.size(), c.tag, value, &length), c.status);
        if (c.status == FW_LOADER_OK) {
            EXPECT_EQ(Bytes(value, value + length), c.value);
        }
    }
    SIZE_T length = 1;
    UCHAR value;
    EXPECT_EQ(FwFindKeyTlv(nullptr, 4, 0x10, &value, &length), FW_LOADER_BAD_ARGUMENT);
}

TEST(FwBuildVersionKey, TakesIdsStepsAndLayoutBytes)
{
    // Bootloader layout: id A 0x370 step 2, id B 0x300 step 0.
    auto boot = VersionKeyOf(TlvBootKey(0x370, 2));
    // Bytes 0 and 1 pack id A and its step: 0x370 step 2 gives 0x02, the last hex digit above the
    // step, then 0x37, the upper two digits. Bytes 2 and 3 do the same for id B, so 0x300 step 0
    // gives 00 30. Byte 4 is the image type, 1 here and 3 in the operational key below.
    EXPECT_EQ(boot, (std::array<uint8_t, 12>{0x02, 0x37, 0x00, 0x30, 0x01, 0x21, 0x32, 0x02, 0x50,
                                             0x60, 0x70, 0x80}));
    // Alternate forces byte 7 to 4 and changes nothing else.
    auto alt = VersionKeyOf(TlvBootKey(0x370, 2), FW_LOAD_ALTERNATE);
    boot[7] = 4;
    EXPECT_EQ(alt, boot);
    // Operational layout (patch class) reads 6 bytes later: image type 3.
    auto oper = VersionKeyOf(TlvKey("TERNA_A3", fwgen::Mode::Operational));
    EXPECT_EQ(oper, (std::array<uint8_t, 12>{0x13, 0x40, 0x01, 0x30, 0x03, 0x21, 0x33, 0x02, 0x50,
                                             0x60, 0x70, 0x81}));
    // A legacy key has no version key.
    AttachedContext legacy(LegacyKey(18, 6), {});
    FW_VERSION_KEY vk;
    EXPECT_EQ(FwBuildVersionKey(legacy.get(), &vk), FW_LOADER_BAD_ARGUMENT);
}

TEST(FwShortKeys, EncodeHardwareIdsForRequestedImages)
{
    struct Case {
        // The two-byte key is id A's upper two hex digits, then its last digit above the alternate
        // bit: 0x401 gives 40 10, or 40 11 with alternate. The four-byte key puts id B's top digit
        // beside that last digit instead. Id B's low byte appears for 0xA10 and 0xA20 but is 0 for
        // 0x4F3, and of the two cases with step 2 the step appears, shifted up four bits, for
        // 0xA10.
        uint32_t idA, idB, stepB;
        bool alternate;
        Bytes key2, key4;
    } cases[] = {
        {0x401, 0x300, 0, false, {0x40, 0x10}, {0x40, 0x13, 0x00, 0x00}},
        {0x401, 0x300, 0, true, {0x40, 0x11}, {0x40, 0x13, 0x00, 0x01}},
        {0x910, 0x410, 0, false, {0x91, 0x00}, {0x91, 0x04, 0x00, 0x00}},
        {0x910, 0x4F3, 0, false, {0x91, 0x00}, {0x91, 0x04, 0x00, 0x00}},
        {0x930, 0x520, 0, true, {0x93, 0x01}, {0x93, 0x05, 0x00, 0x01}},
        {0x910, 0xA10, 2, false, {0x91, 0x00}, {0x91, 0x0A, 0x10, 0x20}},
        {0x910, 0xA20, 2, false, {0x91, 0x00}, {0x91, 0x0A, 0x20, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.idA << "/" << c.idB);
        Bytes key = TlvBootKey(c.idA, 0, c.idB);
        key[8 + 3] = uint8_t(c.stepB); // step B in bits 24..27
        // The requested class is needed here: the secure context after the loop is refused by both
        // builders.
        AttachedContext ctx(key, {}, FW_CLASS_REQUESTED);
        ctx->Alternate = c.alternate;
        UCHAR k2[2], k4[4];
        ASSERT_EQ(FwBuildShortKey2(ctx.get(), k2), FW_LOADER_OK);
        ASSERT_EQ(FwBuildShortKey4(ctx.get(), k4), FW_LOADER_OK);
        EXPECT_EQ(Bytes(k2, k2 + 2), c.key2);
        EXPECT_EQ(Bytes(k4, k4 + 4), c.key4);
    }
    AttachedContext secure(TlvBootKey(0x401, 0), {});
    UCHAR k[4];
    EXPECT_EQ(FwBuildShortKey2(secure.get(), k), FW_LOADER_BAD_ARGUMENT);
    EXPECT_EQ(FwBuildShortKey4(secure.get(), k), FW_LOADER_BAD_ARGUMENT);
}

TEST(FwImageSuffix, AppendsUnderscoreAndTheValueLessItsTerminator)
{
    AttachedContext ctx(TlvBootKey(0xA10, 1, 0x300, 0, "xyz"), {});
    UCHAR out[16] = {};
    SIZE_T count = 12;
    ASSERT_EQ(FwAppendImageSuffix(ctx.get(), out, sizeof(out), &count), FW_LOADER_OK);
    // count is added to, not set: 12 on entry plus the underscore and three characters gives 16.
    // The text itself goes to the start of out, not to offset 12.
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "_xyz");
    // No room: refused, nothing counted.
    count = 0;
    EXPECT_EQ(FwAppendImageSuffix(ctx.get(), out, 3, &count), FW_LOADER_BAD_ARGUMENT);
    EXPECT_EQ(count, 0u);
    // A key without the tag reports the search's status and appends nothing.
    AttachedContext plain(TlvBootKey(0xA10, 1), {});
    count = 0;
    EXPECT_NE(FwAppendImageSuffix(plain.get(), out, sizeof(out), &count), FW_LOADER_OK);
    EXPECT_EQ(count, 0u);
}

TEST(FwImageNames, FollowTheKeyFormsAndRefuseUnsafeSuffixes)
{
    WCHAR name[FW_MAX_PATH];
    // The ninth byte, 0x05, is the patch number and is printed as 00, so one file name serves a
    // controller at whatever patch level. The fourth byte stays in the name and tells the two
    // kinds apart, 06 or 23.
    Bytes legacy = {0x37, 0x07, 0x10, 0x06, 0x0E, 0x1D, 0x1A, 0x12, 0x05};
    ASSERT_EQ(FwFormatLegacyImageName(legacy.data(), L"sfi", name, FW_MAX_PATH), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(name), "370710060e1d1a1200.sfi");
    legacy[3] = 0x23;
    ASSERT_EQ(FwFormatLegacyImageName(legacy.data(), L"bseq", name, FW_MAX_PATH), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(name), "370710230e1d1a1200.bseq");

    auto vk = VersionKeyOf(TlvBootKey(0xA10, 1));
    ASSERT_EQ(FwFormatImageName(vk.data(), nullptr, 0, L"sfi", name, FW_MAX_PATH), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(name).substr(0, 4), "01a1");
    // Twelve key bytes give 24 hex digits, and .sfi adds four more.
    EXPECT_EQ(Narrow(name).size(), 24u + 4u);

    struct Case {
        const char* suffix;
        // Letters, digits, hyphen and underscore pass. A dot, slash, backslash, colon, space or
        // the byte 0x80 refuses the whole name rather than being replaced, since the suffix comes
        // from the key and becomes part of a path.
        bool accepted;
    } cases[] = {
        {"_xyz", true},  {"_A-9_b", true}, {"_..", false},  {"_a\\b", false},
        {"_a/b", false}, {"_a b", false},  {"_a:b", false}, {"_\x80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        NTSTATUS s = FwFormatImageName(vk.data(), reinterpret_cast<const UCHAR*>(c.suffix),
                                       strlen(c.suffix), L"sfi", name, FW_MAX_PATH);
        EXPECT_EQ(NT_SUCCESS(s), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(Narrow(name).substr(24), std::string(c.suffix) + ".sfi");
        }
    }
    // Names and paths never pass the buffer.
    EXPECT_FALSE(NT_SUCCESS(FwFormatImageName(vk.data(), nullptr, 0, L"sfi", name, 20)));
    // The folder has 299 letters before its terminator, so it is the folder and not the one-letter
    // file name that overruns the buffer.
    std::vector<WCHAR> longFolder(300, L'a');
    longFolder.back() = 0;
    EXPECT_FALSE(NT_SUCCESS(FwFormatPath(longFolder.data(), L"x", name, FW_MAX_PATH)));
}

TEST(FwKeyForms, LegacyPlatformAndSiblingFolders)
{
    // The full byte range is swept, so a value newly treated as legacy cannot slip in unnoticed.
    for (int b = 0; b < 256; b++) {
        bool legacy = (b == 1 || b == 2 || b == 3 || b == 0x37);
        EXPECT_EQ(bool(FwIsLegacyPlatformKey(UCHAR(b))), legacy) << b;
    }
    struct Case {
        UCHAR variant;
        const char* folder;
    } cases[] = {
        {7, "QO\\Win10_UWDRelease\\x64"},
        {8, "DRA\\Win10_UWDRelease\\x64"},
        {11, "LMO\\Win10_UWDRelease\\x64"},
        {12, "NUV\\Win10_UWDRelease\\x64"},
        {17, "RQA\\Win10_UWDRelease\\x64"},
        {18, "VOE\\Win10_UWDRelease\\x64"},
        {19, "ZIL\\Win10_UWDRelease\\x64"},
        {20, "YAB\\Win10_UWDRelease\\x64"},
        {0, nullptr},
        {9, nullptr},
        {4, nullptr},
    };
    for (const Case& c : cases) {
        const WCHAR* f = FwSiblingPlatformFolder(c.variant);
        if (c.folder == nullptr) {
            EXPECT_EQ(f, nullptr) << int(c.variant);
        } else {
            // A null result is turned into an empty string, so a missing folder fails the
            // comparison instead of crashing Narrow.
            EXPECT_EQ(f ? Narrow(f) : "", c.folder) << int(c.variant);
        }
    }
}
