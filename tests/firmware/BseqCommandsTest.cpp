// Patch-sequence command generation and the patch-level test.
#include "support/FwFixture.h"

using namespace fwtest;

namespace {

// Builds a command record: kind byte 0x01, opcode low byte first, one length byte, then the
// parameters. 0x0C03 without parameters gives 01 03 0C 00. The length is a single byte, so
// `params` must not exceed 255 bytes.
Bytes PatchRecord(uint16_t opcode, const Bytes& params)
{
    Bytes b = {0x01, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An event record: kind 0x02, event code 0xFF, length 3 and three bytes of body, so skipping it
// moves on by 6 bytes.
const Bytes kEvent = {0x02, 0xFF, 0x03, 0x19, 0x00, 0x00};

} // namespace

TEST(BseqNextCommand, HandsOutCommandsAndSkipsEvents)
{
    // Expected commands lack the leading kind byte. Commands ahead of a bad record are still
    // handed out, and the error comes only when that record is reached. In the cut cases the
    // length byte claims more than is left: 3 parameters with one present, or 5 event bytes with
    // one present. An image with no records is a normal end, not a format error.
    struct Case {
        const char* name;
        Bytes image;
        std::vector<Bytes> commands;
        FwLoaderStatus end;
    } cases[] = {
        {"command, event, command",
         Cat({PatchRecord(0xFC2F, {0xAA, 0xBB}), kEvent, PatchRecord(0x0C03, {})}),
         {{0x2F, 0xFC, 0x02, 0xAA, 0xBB}, {0x03, 0x0C, 0x00}},
         FW_LOADER_END},
        {"trailing events end the image",
         Cat({PatchRecord(0x0C03, {}), kEvent, kEvent}),
         {{0x03, 0x0C, 0x00}},
         FW_LOADER_END},
        {"unknown record kind",
         Cat({PatchRecord(0x0C03, {}), Bytes{0x03, 0x00}}),
         {{0x03, 0x0C, 0x00}},
         FW_LOADER_BAD_FORMAT},
        {"command head cut", Bytes{0x01, 0x03, 0x0C}, {}, FW_LOADER_BAD_FORMAT},
        {"command body cut", Bytes{0x01, 0x2F, 0xFC, 0x03, 0xAA}, {}, FW_LOADER_BAD_FORMAT},
        {"event body cut", Bytes{0x02, 0xFF, 0x05, 0x00}, {}, FW_LOADER_BAD_FORMAT},
        {"empty image", Bytes{}, {}, FW_LOADER_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachedContext ctx(LegacyKey(18, 0x23), c.image);
        // The key must select the patch class, or the cases would not exercise the patch-record
        // reader.
        ASSERT_EQ(ctx->ImageClass, FW_CLASS_PATCH);
        FwLoaderStatus last;
        auto cmds = Drain(ctx.get(), &last);
        EXPECT_EQ(last, c.end);
        // Fatal, because the loop below indexes both lists by the same count.
        ASSERT_EQ(cmds.size(), c.commands.size());
        for (size_t i = 0; i < cmds.size(); i++)
            EXPECT_EQ(cmds[i].bytes, c.commands[i]);
    }
}

TEST(BseqNextCommand, FailureSetsLengthZeroAndEndIsSticky)
{
    // 255 is the most a length byte can state, so this is the longest possible command: 2 opcode
    // bytes, 1 length byte and 255 parameters make the 258 expected below.
    Bytes params(255, 0x42);
    Bytes image = PatchRecord(0xFC2F, params);
    {
        AttachedContext ctx(LegacyKey(18, 0x23), image);
        UCHAR buffer[260];
        ULONG length = 260;
        ASSERT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_OK);
        EXPECT_EQ(length, 258u);
        for (int i = 0; i < 2; i++) {
            // The length is capacity on the way in and command size on the way out, so it must be
            // set again before each call.
            length = 260;
            EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_END);
        }
    }
    {
        AttachedContext ctx(LegacyKey(18, 0x23), image);
        UCHAR buffer[260];
        // Less than the 258 bytes needed: the call fails and reports length 0 instead of handing
        // out a truncated command.
        ULONG length = 200;
        EXPECT_EQ(FwLoaderGetNextCommand(ctx.get(), buffer, &length), FW_LOADER_BAD_FORMAT);
        EXPECT_EQ(length, 0u);
    }
}

TEST(BseqPatchLevel, ComparesTheFirstCommandWithFirmwarePatchNum)
{
    // The patch is not needed when the controller's level is equal or higher, as with 7 against 5.
    // A lower level counts as an older patch only if it is not 0; level 0 means no patch is
    // present, so both flags stay false.
    struct Case {
        uint8_t imageLevel;
        uint8_t controllerLevel;
        bool notNeeded;
        bool olderPresent;
    } cases[] = {
        {5, 5, true, false},
        {5, 7, true, false},
        {5, 3, false, true},
        {5, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "image " << int(c.imageLevel) << " controller " << int(c.controllerLevel));
        // The level is the last parameter of the first command. The event after it shows that the
        // image's final byte is not what gets read.
        AttachedContext ctx(LegacyKey(7, 0x23, c.controllerLevel),
                            Cat({PatchRecord(0xFC2F, {0x00, c.imageLevel}), kEvent}));
        BOOLEAN notNeeded = 0, older = 0;
        ASSERT_EQ(FwCheckPatchLevel(ctx.get(), &notNeeded, &older), FW_LOADER_OK);
        EXPECT_EQ(bool(notNeeded), c.notNeeded);
        EXPECT_EQ(bool(older), c.olderPresent);
        // The command loop can therefore start at the first record after the level check.
        EXPECT_EQ(ULONG64(ctx->Position), 0u) << "the test does not move the cursor";
    }
}

TEST(BseqPatchLevel, FirstRecordMustBeComplete)
{
    Bytes whole = PatchRecord(0xFC2F, {0x00, 0x05});
    // The length byte still claims two parameters but only one is left, so the level byte itself
    // is missing.
    Bytes cut(whole.begin(), whole.end() - 1);
    Bytes noParams = PatchRecord(0x0C03, {});
    BOOLEAN notNeeded, older;
    {
        AttachedContext ctx(LegacyKey(7, 0x23, 0), whole);
        EXPECT_EQ(FwCheckPatchLevel(ctx.get(), &notNeeded, &older), FW_LOADER_OK);
    }
    {
        AttachedContext ctx(LegacyKey(7, 0x23, 0), cut);
        EXPECT_EQ(FwCheckPatchLevel(ctx.get(), &notNeeded, &older), FW_LOADER_BAD_FORMAT);
    }
    {
        // Without parameters the level read is the parameter-length byte, 0.
        AttachedContext ctx(LegacyKey(7, 0x23, 0), noParams);
        EXPECT_EQ(FwCheckPatchLevel(ctx.get(), &notNeeded, &older), FW_LOADER_OK);
        // Level 0 against controller level 0 is a tie, and a tie counts as not needed.
        EXPECT_TRUE(notNeeded);
    }
}
