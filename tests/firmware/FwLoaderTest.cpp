// Loader open/close, key classification, flags, and the embedded image table
// end to end: every synthetic image opens from its controller's key and
// streams commands that rebuild it whole.
#include "support/FwFixture.h"

using namespace fwtest;

namespace {

uint32_t Le32(const uint8_t* p)
{
    // The casts come before the shifts because a uint8_t promotes to int, and a top byte of 0x80
    // or more shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Opens a loader for one scope and closes it at the end. The destructor goes by ctx and not by
// status, because some statuses other than FW_LOADER_OK also hand back a context that must be
// closed. Copying an Opened would close the same context twice.
struct Opened {
    FwLoaderStatus status;
    PFW_LOADER_CONTEXT ctx = nullptr;
    Opened(const Bytes& key, UCHAR flags)
    {
        status = FwLoaderOpen(key.data(), key.size(), flags, &ctx);
    }
    ~Opened()
    {
        if (ctx != nullptr) {
            EXPECT_EQ(FwLoaderClose(ctx), FW_LOADER_OK);
        }
    }
    // The name is looked up from the image's address, so it identifies which embedded image was
    // chosen; without a context it is null.
    const char* name() const { return ctx ? FwEmbeddedImageName(ctx->ImageBase) : nullptr; }
};

// Builds the key that a controller matching img would report. Secure images need a bootloader-mode
// key; the other kinds need an operational one. img.variant has to name a known variant, as the
// lookup result is used directly.
Bytes KeyFor(const fwgen::Image& img, uint8_t patchNum = 0)
{
    const fwgen::Variant& v = *fwgen::FindVariant(img.variant);
    fwgen::KeyOptions o;
    o.patchNum = patchNum;
    bool boot = (img.kind == fwgen::Kind::Secure);
    Bytes key =
        fwgen::BuildVersionKey(v, boot ? fwgen::Mode::Bootloader : fwgen::Mode::Operational, o);
    if (img.kind == fwgen::Kind::Requested)
        key.resize(80); // the image-load engine hands over the first 80 bytes
    return key;
}

// Requested images use their own alternate field and a single flag for it, while the others take
// FW_LOAD_ALTERNATE or no flag.
UCHAR FlagsFor(const fwgen::Image& img)
{
    if (img.kind == fwgen::Kind::Requested)
        return img.requestedAlternate ? FW_LOAD_REQUESTED_ALTERNATE : FW_LOAD_REQUESTED;
    return img.alternate ? FW_LOAD_ALTERNATE : 0;
}

} // namespace

TEST(FwEmbeddedTable, EveryImageOpensAndStreamsWholeAndInOrder)
{
    // The table is read in groups of four records: kind, key, image and build value.
    ASSERT_EQ(FwEmbeddedRecordCount % 4, 0u);
    for (const fwgen::Image& img : fwgen::Images()) {
        SCOPED_TRACE(img.name);
        Opened o(KeyFor(img), FlagsFor(img));
        ASSERT_EQ(o.status, FW_LOADER_OK);
        ASSERT_NE(o.name(), nullptr);
        EXPECT_STREQ(o.name(), img.name);
        EXPECT_EQ(o.ctx->ImageEmbedded, 1);
        EXPECT_EQ(Bytes(o.ctx->ImageBase, o.ctx->ImageBase + o.ctx->ImageLength),
                  fwgen::BuildImage(img));

        FwLoaderStatus last;
        auto cmds = Drain(o.ctx, &last);
        EXPECT_EQ(last, FW_LOADER_END);
        ASSERT_FALSE(cmds.empty());

        if (img.kind == fwgen::Kind::Patch) {
            const fwgen::Variant& v = *fwgen::FindVariant(img.variant);
            // The first command of a patch ends with the patch level, and its bytes 8 to 11 hold
            // the little-endian CRC-32 of the joined payload.
            EXPECT_EQ(cmds.front().bytes.back(), v.patchLevel);
            Bytes payload;
            for (const Command& c : cmds) {
                ASSERT_EQ(c.bytes[0], 0x2F);
                ASSERT_EQ(c.bytes[1], 0xFC);
                // Byte 2 counts what follows it, so a command of 103 bytes carries 100.
                ASSERT_EQ(c.bytes[2], c.bytes.size() - 3);
                // Commands with 0x01 in byte 3 carry payload from byte 8 on; the others add
                // nothing to the checksum.
                if (c.bytes[3] == 0x01)
                    payload.insert(payload.end(), c.bytes.begin() + 8, c.bytes.end());
            }
            EXPECT_EQ(payload.size(), img.dataBytes);
            EXPECT_EQ(fwgen::Crc32(payload.data(), payload.size()), Le32(&cmds.front().bytes[8]));
            continue;
        }
        // Secure images: header first, sections, then data records.
        ASSERT_EQ(cmds.front().type(), 0);
        // The content starts after four leading bytes. The header's own fields then drive the
        // checks below: data size at offset 12, data CRC at 16, section CRC at 20.
        const Bytes header(cmds.front().bytes.begin() + 4, cmds.front().bytes.end());
        ASSERT_EQ(header.size(), 128u);
        Bytes sections, data;
        for (size_t i = 1; i < cmds.size(); i++) {
            const Command& c = cmds[i];
            // Type 1 is data, and whatever else follows the header counts as sections. Joining
            // them in arrival order makes the CRCs sensitive to a dropped, repeated or swapped
            // command.
            Bytes& sink = (c.type() == 1) ? data : sections;
            sink.insert(sink.end(), c.bytes.begin() + 4, c.bytes.end());
            EXPECT_EQ(c.bytes[2], c.bytes.size() - 3);
        }
        EXPECT_EQ(data.size(), Le32(&header[12]));
        EXPECT_EQ(fwgen::Crc32(data.data(), data.size()), Le32(&header[16]));
        EXPECT_EQ(fwgen::Crc32(sections.data(), sections.size()), Le32(&header[20]));
    }
}

TEST(FwEmbeddedTable, BuildValueFetchMatchesOnFiveBytes)
{
    for (const char* name : {"FENWRIK_A0", "FENWRIK_A0_KRD_C0", "TERNA_A3"}) {
        SCOPED_TRACE(name);
        const fwgen::Variant& v = *fwgen::FindVariant(name);
        Opened o(fwgen::BuildVersionKey(v, fwgen::Mode::Operational), FW_LOAD_BUILD_VALUE);
        ASSERT_EQ(o.status, FW_LOADER_OK);
        UCHAR value[EMBEDDED_FW_BUILD_MAX];
        // size is the buffer's capacity on entry and the value's length on return, so it has to be
        // set again before the second call.
        SIZE_T size = sizeof(value);
        ASSERT_EQ(FwLoaderCopyImage(o.ctx, value, &size), FW_LOADER_OK);
        ASSERT_GE(size, 4u);
        // The build value is stored big-endian, unlike the little-endian header fields read
        // through Le32.
        EXPECT_EQ(uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 |
                      value[3],
                  v.buildId);
        // A buffer smaller than the value is refused.
        size = 3;
        EXPECT_EQ(FwLoaderCopyImage(o.ctx, value, &size), FW_LOADER_BAD_ARGUMENT);
    }
}

TEST(FwLoaderOpen, ClassifiesKeysAndRefusesMalformedOnes)
{
    Bytes boot = TlvKey("TERNA_A0", fwgen::Mode::Bootloader);
    Bytes oper = TlvKey("TERNA_A0", fwgen::Mode::Operational);
    // Takes the key by value, so boot and oper stay intact and the broken keys start from a good
    // one.
    auto with = [](Bytes k, size_t at, uint8_t value) {
        k[at] = value;
        return k;
    };
    // The image type is found by walking the chain, and the fixed offset for the layout it names
    // must then agree: byte 36 for type 1, byte 42 for type 3. Here the chain says 3 but byte 42
    // says 1.
    Bytes bootSaysOper = with(boot, 36, 3);              // byte 42 of this chain holds 1
    Bytes operSaysBoot = with(with(oper, 42, 1), 36, 3); // byte 36 then holds 3
    Bytes typeZero = with(boot, 36, 0);
    Bytes typeFour = with(boot, 36, 4);
    // Byte 34 is the image type's tag, so changing it lets the search run to the exact end of the
    // chain, which gives FW_LOADER_BAD_FORMAT.
    Bytes noImageType = with(boot, 34, 0x7E);
    // Byte 35 is that element's length. 0xF0 claims 240 bytes from offset 36, up to 276, past the
    // end of the key, which gives FW_LOADER_TLV_MISSING.
    Bytes chainCut = with(boot, 35, 0xF0);
    Bytes longKey(255, 0);
    longKey[0] = 0x10;
    longKey[1] = 0x04;

    struct Case {
        const char* name;
        Bytes key;
        FwLoaderStatus status;
        UCHAR imageClass;
    } cases[] = {
        {"legacy bootloader", LegacyKey(18, 6), FW_LOADER_OK, FW_CLASS_SECURE},
        {"legacy operational", LegacyKey(18, 0x23), FW_LOADER_OK, FW_CLASS_PATCH},
        {"TLV bootloader", boot, FW_LOADER_OK, FW_CLASS_SECURE},
        {"TLV operational", oper, FW_LOADER_OK, FW_CLASS_PATCH},
        {"TLV bootloader, first 80 bytes", Bytes(boot.begin(), boot.begin() + 80), FW_LOADER_OK,
         FW_CLASS_SECURE},
        {"key of 5 bytes", Bytes(5, 0x37), FW_LOADER_BAD_ARGUMENT, 0},
        {"TLV key of 79 bytes", Bytes(boot.begin(), boot.begin() + 79), FW_LOADER_BAD_ARGUMENT, 0},
        {"TLV key of 10 bytes", Bytes(boot.begin(), boot.begin() + 10), FW_LOADER_BAD_ARGUMENT, 0},
        {"key longer than any reply", longKey, FW_LOADER_BAD_ARGUMENT, 0},
        {"image type 3, byte 42 holds 1", bootSaysOper, FW_LOADER_BAD_FORMAT, 0},
        {"image type 1, byte 36 holds 3", operSaysBoot, FW_LOADER_BAD_FORMAT, 0},
        {"image type 0", typeZero, FW_LOADER_BAD_FORMAT, 0},
        {"image type 4", typeFour, FW_LOADER_BAD_FORMAT, 0},
        {"no image type, chain ends exactly", noImageType, FW_LOADER_BAD_FORMAT, 0},
        {"chain cut before the image type", chainCut, FW_LOADER_TLV_MISSING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PFW_LOADER_CONTEXT ctx = nullptr;
        EXPECT_EQ(FwLoaderCreateContext(c.key.data(), c.key.size(), &ctx), c.status);
        if (c.status == FW_LOADER_OK) {
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(ctx->ImageClass, c.imageClass);
            EXPECT_EQ(ctx->ModernKey, c.key.size() > 9 ? 1 : 0);
            FwLoaderFreeContext(ctx);
        } else {
            EXPECT_EQ(ctx, nullptr);
        }
    }
    // A non-null start value shows that a refused open clears the output rather than leaving it
    // alone.
    PFW_LOADER_CONTEXT ctx = reinterpret_cast<PFW_LOADER_CONTEXT>(1);
    EXPECT_EQ(FwLoaderOpen(boot.data(), 0, 0, &ctx), FW_LOADER_BAD_ARGUMENT);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(FwLoaderOpen(nullptr, 9, 0, &ctx), FW_LOADER_BAD_ARGUMENT);
    EXPECT_EQ(FwLoaderClose(nullptr), FW_LOADER_BAD_ARGUMENT);
}

TEST(FwLoaderOpen, FlagsSelectImageAndVariant)
{
    Bytes terna3 = TlvKey("TERNA_A3", fwgen::Mode::Operational);
    terna3.resize(80);
    Bytes fenwrikBoot = TlvKey("FENWRIK_A0", fwgen::Mode::Bootloader);
    struct Case {
        const char* name;
        Bytes key;
        // The raw numbers test combinations: 0x30 sets both requested bits and the alternate wins,
        // while 0x11 joins the disk flag to a requested image, which still comes from the embedded
        // table.
        UCHAR flags;
        FwLoaderStatus status;
        const char* image;
    } cases[] = {
        {"requested", terna3, FW_LOAD_REQUESTED, FW_LOADER_OK, "sfi_TERNA_A3_AAC"},
        {"requested alternate", terna3, FW_LOAD_REQUESTED_ALTERNATE, FW_LOADER_OK,
         "sfi_TERNA_A3_LC3"},
        {"0x30 acts as 0x20", terna3, 0x30, FW_LOADER_OK, "sfi_TERNA_A3_LC3"},
        {"0x11 ignores the disk flag", terna3, 0x11, FW_LOADER_OK, "sfi_TERNA_A3_AAC"},
        {"secure", fenwrikBoot, 0, FW_LOADER_OK, "sfi_FENWRIK_A0"},
        {"secure alternate", fenwrikBoot, FW_LOAD_ALTERNATE, FW_LOADER_OK,
         "sfi_FENWRIK_A0_REDUCED"},
        {"unlocker for an operational key", TlvKey("FENWRIK_A0", fwgen::Mode::Operational),
         FW_LOAD_UNLOCKER, FW_LOADER_BAD_ARGUMENT, nullptr},
        {"requested image of a legacy controller", LegacyKey(18, 0x23), FW_LOAD_REQUESTED,
         FW_LOADER_IO_ERROR, nullptr},
        {"requested image without a short key", TlvBootKey(0xB00, 0), FW_LOAD_REQUESTED,
         FW_LOADER_BAD_ARGUMENT, nullptr},
        {"no such embedded image", TlvBootKey(0xB00, 0), 0, FW_LOADER_IO_ERROR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opened o(c.key, c.flags);
        EXPECT_EQ(o.status, c.status);
        if (c.image != nullptr) {
            ASSERT_NE(o.ctx, nullptr);
            EXPECT_STREQ(o.name(), c.image);
        } else {
            EXPECT_EQ(o.ctx, nullptr);
        }
    }
}

TEST(FwLoaderOpen, EmbeddedPatchOfRomControllerIsFoundWhateverItsPatchLevel)
{
    const fwgen::Image* melvix = nullptr;
    for (const fwgen::Image& img : fwgen::Images())
        if (std::string(img.name) == "bseq_MELVIX_B")
            melvix = &img;
    ASSERT_NE(melvix, nullptr); // patch level 5, HardwareVariant 7
    struct Case {
        // The image brings level 5. An equal or higher level means no patch is needed, 0 means
        // unpatched, and 3 means an older patch is already in place.
        uint8_t controllerLevel;
        UCHAR flags;
        FwLoaderStatus status;
    } cases[] = {
        // Level 0: the patch-level test passes and the patch is sent.
        {0, 0, FW_LOADER_OK},
        // The embedded table, like the container, matches a legacy key without its patch
        // number: a patched controller finds its image and the level test decides.
        {5, 0, FW_LOADER_PATCH_NOT_NEEDED},
        {7, 0, FW_LOADER_PATCH_NOT_NEEDED},
        {3, 0, FW_LOADER_OLDER_PATCH},
        // A build-value fetch matches on five bytes and skips the level test.
        {5, FW_LOAD_BUILD_VALUE, FW_LOADER_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << int(c.controllerLevel) << " flags " << int(c.flags));
        Opened o(KeyFor(*melvix, c.controllerLevel), c.flags);
        EXPECT_EQ(o.status, c.status);
        // The level statuses inform the caller and do not stop the open, so a context comes back
        // that still has to be closed.
        EXPECT_NE(o.ctx, nullptr);
    }
}

TEST(FwStoreLookup, WalksGroupsAndStopsAtMalformedOnes)
{
    static const UCHAR k0[] = {0}, k1[] = {1};
    // keyA and keyB share their first five bytes, so a five-byte lookup matches both and table
    // order decides, while six bytes are enough to single out keyB.
    static const UCHAR keyA[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    static const UCHAR keyB[] = {1, 2, 3, 4, 5, 9, 9, 9, 9, 9, 9, 9};
    static const UCHAR imgA[] = {0xAA}, imgB[] = {0xBB}, build[] = {0, 0, 0, 7};
    // A record is its type, length and data. Types run 0, 1, 2, 3 within a group: kind, key,
    // image, build value.
    const EMBEDDED_FW_RECORD good[] = {
        {0, 1, k0},   {1, 12, keyA}, {2, 1, imgA}, {3, 4, build}, {0, 1, k1},   {1, 12, keyA},
        {2, 1, imgA}, {3, 4, build}, {0, 1, k1},   {1, 12, keyB}, {2, 1, imgB}, {3, 4, build},
    };
    // The kind record of the first group is two bytes long. The wanted entry sits in the second
    // group, so stepping over the bad group would find it; the search has to stop instead.
    const EMBEDDED_FW_RECORD badKind[] = {
        {0, 2, k0}, {1, 12, keyA}, {2, 1, imgA}, {3, 4, build},
        {0, 1, k1}, {1, 12, keyB}, {2, 1, imgB}, {3, 4, build},
    };
    // The key matches, but the record after it has type 3 where type 2 is due.
    const EMBEDDED_FW_RECORD badImage[] = {
        {0, 1, k1},
        {1, 12, keyB},
        {3, 1, imgB},
        {3, 4, build},
    };
    struct Case {
        const char* name;
        const EMBEDDED_FW_RECORD* table;
        ULONG count;
        UCHAR kind;
        const UCHAR* key;
        // A lookup key may be a prefix of the stored one. The 13-byte case claims one byte more
        // than keyA has, so lengths must be compared before bytes.
        SIZE_T keyLength;
        BOOLEAN build;
        NTSTATUS status;
        const UCHAR* data;
    } cases[] = {
        {"kind filters groups", good, 12, 1, keyA, 12, FALSE, STATUS_SUCCESS, imgA},
        {"prefix of a longer group key", good, 12, 1, keyB, 6, FALSE, STATUS_SUCCESS, imgB},
        {"first match in table order", good, 12, 1, keyA, 5, FALSE, STATUS_SUCCESS, imgA},
        {"build value record", good, 12, 0, keyA, 5, TRUE, STATUS_SUCCESS, build},
        {"lookup key longer than group key", good, 12, 1, keyA, 13, FALSE, STATUS_NOT_FOUND,
         nullptr},
        {"no match", good, 12, 3, keyA, 5, FALSE, STATUS_NOT_FOUND, nullptr},
        {"malformed kind record ends the search", badKind, 8, 1, keyB, 12, FALSE, STATUS_NOT_FOUND,
         nullptr},
        {"wrong record type at the match", badImage, 4, 1, keyB, 12, FALSE, STATUS_NOT_FOUND,
         nullptr},
        {"count not a multiple of four", good, 11, 1, keyA, 12, FALSE, STATUS_INVALID_PARAMETER,
         nullptr},
        {"empty table", good, 0, 1, keyA, 12, FALSE, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UCHAR* data = nullptr;
        ULONG length = 0;
        EXPECT_EQ(FwStoreLookupTable(c.table, c.count, c.kind, c.key, c.keyLength, c.build, &data,
                                     &length),
                  c.status);
        // The address is compared, not the content: the lookup must point at the table's own data
        // and leave the pointer null on failure.
        EXPECT_EQ(data, c.data);
    }
}
