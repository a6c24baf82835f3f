// Secure-send command generation: the three schedules, the data-record
// packing and the bounds.
#include "support/FwFixture.h"

using namespace fwtest;

namespace {

// One expected command. The payload size leaves out the four leading bytes: 0x09, 0xFC, the length
// and the type.
struct Expect {
    uint8_t type;
    size_t payload;
};

void ExpectCommands(const std::vector<Command>& got, const std::vector<Expect>& want)
{
    // The counts must agree before got[i] is indexed. A fatal failure here returns from this
    // helper only, so the calling test runs on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE("command " + std::to_string(i));
        const Bytes& b = got[i].bytes;
        // Guards the reads of the first three bytes below.
        ASSERT_GE(b.size(), 4u);
        EXPECT_EQ(b[0], 0x09);
        EXPECT_EQ(b[1], 0xFC);
        // The length byte counts the type byte plus the payload: a 252-byte payload gives length
        // 253 and a 256-byte command.
        EXPECT_EQ(b[2], b.size() - 3) << "parameter length";
        EXPECT_EQ(got[i].type(), want[i].type);
        EXPECT_EQ(got[i].payload(), want[i].payload);
    }
}

// Builds an image for the fixed schedule: header at 0..127, type-3 section at 128..383, a
// four-byte gap, type-2 section at 388..643, then the data records. With skipSet, a 320-byte block
// sits between the sections and the records.
Bytes Layout0Image(const Bytes& data, bool skipSet = false)
{
    Bytes img;
    // Each byte holds the low eight bits of its own offset, so a test can tell from a payload's
    // first byte where in the image it was taken.
    for (int i = 0; i < 644; i++)
        img.push_back(uint8_t(i));
    if (skipSet) {
        Bytes skipped(320, 0x77);
        // The marker lands at image offset 644. The filler after it differs from the marker.
        skipped[0] = 6;
        img.insert(img.end(), skipped.begin(), skipped.end());
    }
    img.insert(img.end(), data.begin(), data.end());
    return img;
}

// Commands that precede the data in this layout. Each 256-byte section exceeds the 252-byte
// fragment limit and is split into 252 + 4.
const std::vector<Expect> kLayout0Head = {{0, 128}, {3, 252}, {3, 4}, {2, 252}, {2, 4}};

} // namespace

TEST(SfiLayout0, LegacyKeyImageFollowsTheFixedSchedule)
{
    AttachedContext ctx(LegacyKey(18, 6), Layout0Image(Records({4})));
    ASSERT_EQ(ctx.status(), FW_LOADER_OK);
    ASSERT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_OK);
    FwLoaderStatus last;
    auto cmds = Drain(ctx.get(), &last);
    EXPECT_EQ(last, FW_LOADER_END);
    auto want = kLayout0Head;
    // A single 4-byte record already ends on a four-byte boundary, so it forms a data command by
    // itself.
    want.push_back({1, 4});
    ExpectCommands(cmds, want);
    // Bytes 384..387 are never sent: the type-2 section starts at 388.
    EXPECT_EQ(cmds[3].bytes[4], uint8_t(388 & 0xFF));
    // The end is sticky.
    UCHAR buffer[260];
    // The length is in/out: it must hold the buffer's capacity before each call.
    ULONG length = sizeof(buffer);
    EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_END);
}

TEST(SfiLayout0, SkipOfTheSecondSectionSetDependsOnKeyAndMarker)
{
    struct Case {
        const char* name;
        bool tlv;
        bool skipSet;
        // Where the records begin: 644 directly after the sections, or 644 + 320 = 964 when the
        // marked block is passed over.
        size_t firstDataByteOffset;
    } cases[] = {
        {"TLV key, marker 6 at 644", true, true, 964},
        {"TLV key, no marker", true, false, 644},
        {"legacy key never skips", false, true, 644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Records({8});
        Bytes img = Layout0Image(data, c.skipSet);
        if (!c.tlv && c.skipSet) {
            // Without the skip the marker block is read as records: make it one.
            img[644] = 0x06;
            img[645] = 0xFC;
            img[646] = 250; // 253 bytes: no fragment can hold it
        }
        // The last TLV argument is the layout selector. Here it is 0, which keeps the fixed
        // schedule under test for both kinds of key.
        Bytes key = c.tlv ? TlvBootKey(0x400, 0, 0x300, 0) : LegacyKey(18, 6);
        AttachedContext ctx(key, img);
        ASSERT_EQ(ctx.status(), FW_LOADER_OK);
        ASSERT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_OK);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        // The oversized record is the proof that a legacy key reads the block as data: had it been
        // skipped, draining would have reached the end normally.
        if (!c.tlv && c.skipSet) {
            EXPECT_EQ(last, FW_LOADER_BAD_FORMAT);
            continue;
        }
        EXPECT_EQ(last, FW_LOADER_END);
        // Five section commands plus one for the 8-byte record; the checks below index the sixth.
        ASSERT_EQ(cmds.size(), 6u);
        EXPECT_EQ(cmds[5].type(), 1);
        EXPECT_EQ(Bytes(cmds[5].bytes.begin() + 4, cmds[5].bytes.end()), data);
        // Reaching the image's end shows that the skipped block was consumed as well as the
        // records.
        EXPECT_EQ(ULONG64(ctx->Position), img.size());
        EXPECT_EQ(img.size() - data.size(), c.firstDataByteOffset);
    }
}

TEST(SfiLayout1, SkipsTheFirst644BytesAndSendsHeaderAndSections)
{
    // The filler differs from the 0x00 that starts the counting pattern at offset 644, so a header
    // read from offset 0 would fail the last check.
    Bytes img(644, 0xCC);
    for (int i = 0; i < 128 + 96 + 96; i++)
        img.push_back(uint8_t(i));
    // Both records are multiples of four, so each closes its own command instead of being merged
    // into one of 16 bytes.
    Bytes data = Records({12, 4});
    img.insert(img.end(), data.begin(), data.end());

    AttachedContext ctx(TlvBootKey(0x401, 3, 0x300, 1), img);
    ASSERT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_OK);
    FwLoaderStatus last;
    auto cmds = Drain(ctx.get(), &last);
    EXPECT_EQ(last, FW_LOADER_END);
    ExpectCommands(cmds, {{0, 128}, {3, 96}, {2, 96}, {1, 12}, {1, 4}});
    EXPECT_EQ(cmds[0].bytes[4], 0x00) << "header starts at offset 644";
}

TEST(SfiLayout1, RequestedImageAlwaysUsesLayout1AndNeedsAn80ByteKey)
{
    Bytes img(644, 0xCC);
    img.insert(img.end(), 320, 0x11);
    Bytes data = Records({4});
    img.insert(img.end(), data.begin(), data.end());

    Bytes key = TlvBootKey(0x401, 3, 0x300, 0); // selector 0 is ignored
    Bytes key80(key.begin(), key.begin() + 80);
    {
        // Commands are drained without a prior FwSfiParseHeader call; the image class alone leads
        // to the 644-byte skip.
        AttachedContext ctx(key80, img, FW_CLASS_REQUESTED);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, FW_LOADER_END);
        ExpectCommands(cmds, {{0, 128}, {3, 96}, {2, 96}, {1, 4}});
    }
    {
        // The key length is refused when the first command is requested, before even the header
        // goes out.
        AttachedContext ctx(key, img, FW_CLASS_REQUESTED); // the whole 96-byte key
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, FW_LOADER_BAD_ARGUMENT);
        EXPECT_TRUE(cmds.empty());
    }
}

TEST(SfiSections, HeaderDrivenScheduleFollowsTheDeclaredSizes)
{
    struct Case {
        const char* name;
        // Section sizes in 32-bit words: type 3, two parts of type 2, type 5, type 4. For example,
        // 436 words are 1744 bytes, sent as six fragments of 252 and one of 232.
        uint32_t w[5];
        // Status of the header parse. A warning still lets the whole image be sent, so the drain
        // below expects a normal end in every case.
        FwLoaderStatus open;
        std::vector<Expect> head;
    } cases[] = {
        {"expected sizes",
         {24, 24, 0, 13, 436},
         FW_LOADER_OK,
         {{0, 128},
          {3, 96},
          {2, 96},
          {5, 52},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 232}}},
        {"type-3 of 25 words warns",
         {25, 24, 0, 13, 436},
         FW_LOADER_HEADER_WARNING,
         {{0, 128},
          {3, 100},
          {2, 96},
          {5, 52},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 232}}},
        {"type-2 in two parts",
         {24, 10, 14, 13, 436},
         FW_LOADER_OK,
         {{0, 128},
          {3, 96},
          {2, 96},
          {5, 52},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 252},
          {4, 232}}},
        {"only types 3 and 2", {24, 24, 0, 0, 0}, FW_LOADER_OK, {{0, 128}, {3, 96}, {2, 96}}},
        {"only types 5 and 4",
         {0, 0, 0, 13, 126},
         FW_LOADER_HEADER_WARNING,
         {{0, 128}, {5, 52}, {4, 252}, {4, 252}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data = Records({8, 4});
        AttachedContext ctx(TlvBootKey(0x910, 0),
                            SectionsImage(c.w[0], c.w[1], c.w[2], c.w[3], c.w[4], data));
        ASSERT_EQ(FwSfiParseHeader(ctx.get()), c.open);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, FW_LOADER_END);
        auto want = c.head;
        want.push_back({1, 8});
        want.push_back({1, 4});
        ExpectCommands(cmds, want);
    }
}

TEST(SfiSections, InconsistentHeadersFailTheCheck)
{
    struct Case {
        const char* name;
        // Types 3 and 2 must come together, as must 5 and 4. Type 3 and the sum of both type-2
        // parts must each fit 252 bytes: 40 + 40 words make 320 although either part alone fits.
        // In the last case 0x40000000 * 4 wraps to 0 in 32 bits.
        uint32_t w[5];
    } cases[] = {
        {"type 5 without type 4", {24, 24, 0, 13, 0}},
        {"type 3 without type 2", {24, 0, 0, 13, 436}},
        {"no section at all", {0, 0, 0, 0, 0}},
        {"type 3 above one fragment", {64, 24, 0, 13, 436}},
        {"type 2 above one fragment", {24, 40, 40, 13, 436}},
        {"word count overflows", {24, 24, 0, 13, 0x40000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img(128, 0);
        PutLe32(img, 8, FW_SFI_SECTIONS_MARKER);
        for (int i = 0; i < 5; i++)
            PutLe32(img, 28 + 4 * i, c.w[i]);
        AttachedContext ctx(TlvBootKey(0x910, 0), img);
        EXPECT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_BAD_FORMAT);
    }
    // Too short to hold the copied header, or a marked header under 128 bytes.
    for (size_t size : {47, 100}) {
        // The five counts occupy bytes 28..47, so 47 bytes cut the last one short, while 100 bytes
        // hold them all but not the full header.
        Bytes img(size, 0);
        PutLe32(img, 8, FW_SFI_SECTIONS_MARKER);
        AttachedContext ctx(TlvBootKey(0x910, 0), img);
        EXPECT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_BAD_FORMAT) << size;
    }
}

TEST(SfiDataRecords, PacksTheFewestWholeRecordsOnAFourByteBoundary)
{
    struct Case {
        const char* name;
        Bytes data;
        FwLoaderStatus end;
        // Data commands only. A command closes at the first record end divisible by four: 5-byte
        // records close at 20, 6-byte ones at 12, and 3 + 5 at 8. The pair 250 + 5 reaches 255
        // without closing, past the 252-byte limit.
        std::vector<size_t> payloads;
    } cases[] = {
        {"5-byte records four to a fragment",
         Records({5, 5, 5, 5, 5, 5, 5, 5}),
         FW_LOADER_END,
         {20, 20}},
        {"6-byte records two to a fragment", Records({6, 6, 6, 6}), FW_LOADER_END, {12, 12}},
        {"mixed sizes", Records({3, 5, 4, 252}), FW_LOADER_END, {8, 4, 252}},
        {"255-byte record cannot be sent", Records({255}), FW_LOADER_BAD_FORMAT, {}},
        {"group would pass one fragment", Records({250, 5}), FW_LOADER_BAD_FORMAT, {}},
        {"data ends inside a group", Records({5, 5}), FW_LOADER_BAD_FORMAT, {}},
        {"record head cut", Bytes{0x8E, 0xFC}, FW_LOADER_BAD_FORMAT, {}},
        {"record body cut", Bytes{0x8E, 0xFC, 0x09, 1, 2}, FW_LOADER_BAD_FORMAT, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachedContext ctx(LegacyKey(18, 6), Layout0Image(c.data));
        ASSERT_EQ(FwSfiParseHeader(ctx.get()), FW_LOADER_OK);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, c.end);
        // The five section commands are still produced in the failing cases, because records are
        // examined only once the data is reached.
        ASSERT_EQ(cmds.size(), 5 + c.payloads.size());
        for (size_t i = 0; i < c.payloads.size(); i++)
            EXPECT_EQ(cmds[5 + i].payload(), c.payloads[i]);
    }
}

TEST(SfiBounds, BufferAndImageLimitsAreEnforced)
{
    // A 256-byte command does not fit a 200-byte buffer; below 4 bytes nothing fits.
    {
        AttachedContext ctx(LegacyKey(18, 6), Layout0Image(Records({4})));
        UCHAR buffer[260];
        // The stated capacity governs, not the real array size. The header command needs 4 + 128 =
        // 132 bytes and fits; the next needs 256.
        ULONG length = 200;
        EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_OK);
        length = 200;
        EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_BAD_FORMAT);
        EXPECT_EQ(length, 0u);
        length = 3;
        EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_BAD_ARGUMENT);
        EXPECT_EQ(length, 0u);
    }
    // An image cut inside a fixed section.
    {
        Bytes img = Layout0Image({});
        // The header is complete, but the first type-3 fragment needs bytes 128..379, so just one
        // command comes out.
        img.resize(300);
        AttachedContext ctx(LegacyKey(18, 6), img);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, FW_LOADER_BAD_FORMAT);
        EXPECT_EQ(cmds.size(), 1u);
    }
    // A layout selector other than 0 or 1.
    {
        AttachedContext ctx(TlvBootKey(0x400, 0, 0x300, 2), Layout0Image(Records({4})));
        FwLoaderStatus last;
        Drain(ctx.get(), &last);
        EXPECT_EQ(last, FW_LOADER_BAD_ARGUMENT);
    }
}
