// The version reply: recognising it, the TLV lookup, and the identity the
// parser records in the device context.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "support/VersionCatalogue.h"
#include "catalogue/FwVariants.h"

using namespace ctltest;

namespace {

// The context starts zeroed, so a field a test later finds non-zero was written by the parser or
// by the test itself. ImageType 6 is the exception: it lies outside the values 1, 2 and 3 that the
// tests expect, so a reply that leaves the type unrecorded cannot pass for a parsed one.
std::unique_ptr<tFILTER_EXTENSION> NewContext()
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
    ctx->ImageType = 6;
    return ctx;
}

// Folds the parser's BOOLEAN to bool by comparing with FALSE, so any non-zero result counts as
// success.
bool Parse(tFILTER_EXTENSION* ctx, const Bytes& reply)
{
    return ParseReadVersionResponse(reply.data(), reply.size(), ctx) != FALSE;
}

// Reads byte by byte because the ids sit at unaligned offsets such as 14. The top byte is widened
// to uint32_t first: as a promoted int, 0x80 or more shifted by 24 would run into the sign bit.
// Bytes 78 56 34 12 give 0x12345678.
uint32_t Le32(const UCHAR* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

TEST(ValidateVersionReply, TellsTheReplyAndItsForm)
{
    Bytes tlv = TlvReply({});
    Bytes tlvBadTag = tlv;
    // Offset 6 is the tag of the first item, right behind the event code, plen, command count, two
    // opcode bytes and status.
    tlvBadTag[6] = 0x11;
    // Cut to exactly 86 bytes, the shortest TLV form the cases accept; the 85-byte case below pins
    // the other side of that limit.
    Bytes tlv86 = FixPlen(Bytes(tlv.begin(), tlv.begin() + 86));
    Bytes longReply = tlv;
    // 256 is the first length that no longer fits in one byte; the added bytes are zeros behind an
    // otherwise valid reply.
    longReply.resize(256, 0);
    // In a Command Status event the opcode 05 FC sits at offsets 4 and 5, while a Command Complete
    // has it at 3 and 4. A check at the fixed offsets therefore passes this event over.
    Bytes commandStatus = {0x0F, 0x04, 0x00, 0x01, 0x05, 0xFC};
    Bytes otherComplete = LegacyReply(18, false);
    // Replaces the opcode at offsets 3 and 4 with 0x0C03, the HCI reset, leaving the length of a
    // legacy reply unchanged.
    otherComplete[3] = 0x03;
    otherComplete[4] = 0x0C;
    Bytes statusCodedReply = LegacyReply(18, false);
    // Event code and status are both changed while bytes 3 and 4 stay 05 FC. The case expects the
    // event to be taken as the reply all the same, so neither byte takes part in recognising it.
    statusCodedReply[0] = 0x0F;
    statusCodedReply[5] = 0x12;

    // Two results are checked apart: isReply says whether the event answers the version command,
    // status whether that answer is usable. An event that is not the reply is no error, hence
    // false together with STATUS_SUCCESS.
    struct Case {
        const char* name;
        Bytes event;
        bool isReply;
        NTSTATUS status;
    } cases[] = {
        {"Command Status before the reply", commandStatus, false, STATUS_SUCCESS},
        {"15-byte event of another opcode", otherComplete, false, STATUS_SUCCESS},
        {"legacy reply", LegacyReply(18, false), true, STATUS_SUCCESS},
        {"legacy reply, wrong platform", LegacyReply(18, false, 0x12, 0x36), true,
         STATUS_UNSUCCESSFUL},
        {"any event code and status with 05 FC", statusCodedReply, true, STATUS_SUCCESS},
        {"16 bytes", FixPlen(Bytes(tlv.begin(), tlv.begin() + 16)), true, STATUS_UNSUCCESSFUL},
        {"85 bytes", FixPlen(Bytes(tlv.begin(), tlv.begin() + 85)), true, STATUS_UNSUCCESSFUL},
        {"86 bytes TLV", tlv86, true, STATUS_SUCCESS},
        {"TLV, first tag wrong", tlvBadTag, true, STATUS_UNSUCCESSFUL},
        {"longer than RawVersionLength can hold", longReply, true, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        // Starting at 2 makes an output that was left untouched read as "is a reply", so the two
        // cases expecting false also prove that the function writes it.
        BOOLEAN isReply = 2;
        NTSTATUS status = ValidateVersionReply(nullptr, c.event.data(), c.event.size(), &isReply);
        EXPECT_EQ(isReply != FALSE, c.isReply) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
}

// A chain 10/4, 34/3 whose last item claims `extra` bytes more than the chain holds; two more
// bytes follow the event's parameters.
Bytes PastEnd(uint8_t extra)
{
    // With extra 0 the last item claims the three bytes 7, 8, 9. With 1 or 2 its length byte says
    // 4 or 5 and reaches into the bytes appended below.
    Bytes r = WithHeader({0x10, 4, 1, 2, 3, 4, 0x34, uint8_t(3 + extra), 7, 8, 9});
    // Appended after the header is built, so plen does not cover them. With extra 2 the item ends
    // exactly at the end of the buffer: a walker that compared with the buffer length instead of
    // plen would accept it.
    r.push_back(0xEE);
    r.push_back(0xEE);
    return r;
}

TEST(FindTlvInVersionEvent, WalksTheChain)
{
    // Items: 10/4, 1C/1, 34/3, 1C/2 (a second 1C whose value must not win).
    Bytes params = {0x10, 4, 1, 2, 3, 4, 0x1C, 1, 0x03, 0x34, 3, 7, 8, 9, 0x1C, 2, 0xAA, 0xBB};
    Bytes reply = WithHeader(params);

    // capacity goes in through the size argument and the item's length comes back through it.
    // Walking problems and bad arguments have different statuses: a broken chain is
    // STATUS_UNSUCCESSFUL, while a capacity too small or an event too short for one item is
    // STATUS_INVALID_PARAMETER.
    struct Case {
        const char* name;
        Bytes event;
        UCHAR tag;
        ULONG64 capacity;
        NTSTATUS status;
        Bytes value;
    } cases[] = {
        {"first item with the tag wins", reply, 0x1C, 4, STATUS_SUCCESS, {0x03}},
        {"item in the middle", reply, 0x34, 3, STATUS_SUCCESS, {7, 8, 9}},
        {"absent tag", reply, 0x50, 8, STATUS_NOT_SUPPORTED, {}},
        {"value larger than the capacity", reply, 0x34, 2, STATUS_INVALID_PARAMETER, {}},
        {"item runs past the chain",
         FixPlen(WithHeader({0x10, 4, 1, 2, 3, 4, 0x34, 9, 1, 2})),
         0x34,
         16,
         STATUS_UNSUCCESSFUL,
         {}},
        // The last item against the chain's end (plen), with bytes after it that the walker
        // must not take as the item's: ending on the end is whole, one or two past is not.
        {"last item ends on the chain's end", PastEnd(0), 0x34, 16, STATUS_SUCCESS, {7, 8, 9}},
        {"last item ends one byte past the chain", PastEnd(1), 0x34, 16, STATUS_UNSUCCESSFUL, {}},
        {"last item ends two bytes past the chain", PastEnd(2), 0x34, 16, STATUS_UNSUCCESSFUL, {}},
        {"plen below 6",
         [&] {
             Bytes r = reply;
             // The command count, opcode and status take 4 bytes of plen and an item's tag and
             // length 2 more, so 6 is the least that can hold an item.
             r[1] = 5;
             return r;
         }(),
         0x10,
         8,
         STATUS_UNSUCCESSFUL,
         {}},
        {"plen beyond the length",
         [&] {
             Bytes r = reply;
             // A matching plen is the size minus 2, as the event code and plen itself are not
             // counted. Size minus 1 thus claims one byte more than the buffer holds.
             r[1] = uint8_t(r.size() - 1);
             return r;
         }(),
         0x10,
         8,
         STATUS_UNSUCCESSFUL,
         {}},
        {"too short to hold an item",
         Bytes(reply.begin(), reply.begin() + 7),
         0x10,
         8,
         STATUS_INVALID_PARAMETER,
         {}},
    };
    for (const auto& c : cases) {
        // 16 bytes cover the largest capacity in the table. The 0xEE filling differs from the
        // first byte of every expected value, so a copy made before a failure would show in
        // value[0].
        std::vector<UCHAR> value(16, 0xEE);
        ULONG64 size = c.capacity;
        NTSTATUS status =
            FindTlvInVersionEvent(c.event.data(), c.event.size(), c.tag, value.data(), &size);
        EXPECT_EQ(status, c.status) << c.name;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(size, c.value.size()) << c.name;
            // size is now the item's length rather than the capacity: for tag 0x1C it went in as 4
            // and must come back as 1.
            EXPECT_EQ(Bytes(value.begin(), value.begin() + size), c.value) << c.name;
        } else {
            EXPECT_EQ(value[0], 0xEE) << c.name << ": nothing copied";
        }
    }
}

// A legacy reply is 15 bytes long and is kept twice, as the legacy version and as the raw last
// reply. The hardware variant decides on manufacturer mode: 10 and 7 need it, 11 and 18 do not.
TEST(ParseReadVersion, LegacyOperationalReply)
{
    struct Case {
        uint8_t hwVariant;
        uint8_t manufacturerMode;
    } cases[] = {{10, 1}, {11, 0}, {18, 0}, {7, 1}};
    for (const auto& c : cases) {
        auto ctx = NewContext();
        Bytes reply = LegacyReply(c.hwVariant, false);
        ASSERT_TRUE(Parse(ctx.get(), reply));
        EXPECT_EQ(ctx->TlvVersion, 0);
        EXPECT_EQ(ctx->BootloaderActive, 0);
        EXPECT_EQ(ctx->ImageType, 3);
        EXPECT_EQ(ctx->ManufacturerModeNeeded, c.manufacturerMode) << int(c.hwVariant);
        EXPECT_EQ(0, std::memcmp(ctx->LegacyVersion, reply.data(), 15));
        EXPECT_EQ(ctx->RawVersionLength, 15);
        EXPECT_EQ(0, std::memcmp(ctx->RawVersionResponse, reply.data(), 15));
    }
}

TEST(ParseReadVersion, LegacyBootloaderNeedsTheBootParameters)
{
    // Without a device the boot-parameter read cannot run: the parse fails.
    auto ctx = NewContext();
    // The bootloader flag is written before the step that fails and is not rolled back, whereas
    // the raw reply is recorded only once the parse has succeeded.
    EXPECT_FALSE(Parse(ctx.get(), LegacyReply(18, true)));
    EXPECT_EQ(ctx->BootloaderActive, 1);
    EXPECT_EQ(ctx->RawVersionLength, 0) << "nothing recorded as the last reply";
}

TEST(ParseReadVersion, TlvBootloaderRecordsTheWholeIdentity)
{
    auto ctx = NewContext();
    TlvFields fields;
    fields.hwIdA = HwWord(0xA10, 1);
    fields.hwIdB = HwWord(0xA20);
    fields.unlockState = 0x5A;
    // Three bytes rather than four, so that the comparison below can show the fourth byte of
    // FipsBytes staying zero.
    fields.fips = {0xF1, 0xF2, 0xF3};
    Bytes reply = TlvReply(fields);
    ASSERT_TRUE(Parse(ctx.get(), reply));

    EXPECT_EQ(ctx->TlvVersion, 1);
    EXPECT_EQ(ctx->ImageType, 1);
    EXPECT_EQ(ctx->BootloaderActive, 1);
    EXPECT_EQ(ctx->ManufacturerModeNeeded, 1);
    EXPECT_EQ(ctx->PpagSendEnabled, 1);
    EXPECT_EQ(ctx->VersionTlv60, 0x5A);
    const UCHAR fips[4] = {0xF1, 0xF2, 0xF3, 0x00};
    EXPECT_EQ(0, std::memcmp(ctx->FipsBytes, fips, 4)) << "as many bytes as the item holds";
    const UCHAR address[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    EXPECT_EQ(0, std::memcmp(ctx->ControllerBdAddress, address, 6))
        << "most significant byte first";
    EXPECT_EQ(ULONG(ctx->SavedHwIdA), fields.hwIdA);
    EXPECT_EQ(ULONG(ctx->SavedHwIdB), fields.hwIdB);
    // The boot copy has a fixed size of 96 bytes, while the raw copy checked below keeps the reply
    // at its full length.
    EXPECT_EQ(0, std::memcmp(ctx->BootVersionTlv, reply.data(), 96));
    EXPECT_EQ(ctx->RawVersionLength, reply.size());
    EXPECT_EQ(0, std::memcmp(ctx->RawVersionResponse, reply.data(), reply.size()));
}

// A type-2 reply replaces the boot copy, image type and flags, but leaves the address, the 0x60
// value, the FIPS bytes and the saved ids as the preceding type-1 reply set them.
TEST(ParseReadVersion, ImageType2KeepsTheBootloaderFields)
{
    auto ctx = NewContext();
    // Default fields build a type-1 bootloader reply. It has to come first, since its values are
    // the ones that must survive the second parse.
    ASSERT_TRUE(Parse(ctx.get(), TlvReply({})));
    UCHAR addressBefore[6];
    std::memcpy(addressBefore, ctx->ControllerBdAddress, 6);

    TlvFields mode2;
    mode2.imageType = 2;
    // This and the values below differ from those of the first reply, so any field that is wrongly
    // overwritten shows up.
    mode2.hwIdA = HwWord(0xA00);
    mode2.bdAddress = {9, 9, 9, 9, 9, 9};
    mode2.unlockState = 7;
    mode2.fips = {8, 8, 8, 8};
    Bytes reply = TlvReply(mode2);
    ASSERT_TRUE(Parse(ctx.get(), reply));

    EXPECT_EQ(ctx->ImageType, 2);
    EXPECT_EQ(ctx->BootloaderActive, 0);
    EXPECT_EQ(ctx->ManufacturerModeNeeded, 0);
    EXPECT_EQ(0, std::memcmp(ctx->BootVersionTlv, reply.data(), 96));
    EXPECT_EQ(0, std::memcmp(ctx->ControllerBdAddress, addressBefore, 6));
    EXPECT_EQ(ctx->VersionTlv60, 0);
    EXPECT_EQ(ctx->FipsBytes[0], 1);
    EXPECT_EQ(ULONG(ctx->SavedHwIdA), HwWord(0x910)) << "saved ids belong to the last type-1 reply";
}

// After a bootloader reply with hardware id A 0x900, the parser puts that reply's id B into the
// operational copy in place of the one the operational reply carries.
TEST(ParseReadVersion, Bootloader900KeepsItsHardwareIdB)
{
    auto ctx = NewContext();
    TlvFields boot;
    boot.hwIdA = HwWord(0x900, 1);
    boot.hwIdB = HwWord(0x930);
    ASSERT_TRUE(Parse(ctx.get(), TlvReply(boot)));

    TlvFields oper = boot;
    oper.imageType = 3;
    oper.hwIdB = HwWord(0x410);
    ASSERT_TRUE(Parse(ctx.get(), TlvReply(oper)));
    EXPECT_EQ(ctx->BootloaderActive, 0);
    // Id B starts at offset 14: six header bytes, then tag, length and four value bytes of id A (6
    // to 11), then the tag and length of id B (12 and 13).
    EXPECT_EQ(Le32(ctx->OperationalVersionTlv + 14), HwWord(0x930));
    EXPECT_EQ(Le32(ctx->BootVersionTlv + 14), HwWord(0x930));

    // Any other bootloader id: the operational reply's own id B stands.
    auto other = NewContext();
    // Id B in the boot reply is still 0x930, so a substitution made for this id too would show as
    // 0x930 instead of 0x410.
    boot.hwIdA = HwWord(0x910);
    ASSERT_TRUE(Parse(other.get(), TlvReply(boot)));
    oper.hwIdA = HwWord(0x910);
    ASSERT_TRUE(Parse(other.get(), TlvReply(oper)));
    EXPECT_EQ(Le32(other->OperationalVersionTlv + 14), HwWord(0x410));
}

// For the listed controllers the parser looks at BootloaderActive as the previous reply left it,
// before storing the new value. Updating the flag earlier in the parser would break the first
// operational reply after a bootloader.
TEST(ParseReadVersion, PpagFollowsThePreviousBootloaderFlag)
{
    // A controller in the list of IsLegacyHwIdInList8 (hardware id A 0x300).
    auto ctx = NewContext();
    TlvFields boot;
    boot.hwIdA = HwWord(0x300);
    boot.hwIdB = HwWord(0x410);
    ASSERT_TRUE(Parse(ctx.get(), TlvReply(boot)));
    ASSERT_EQ(ctx->BootloaderActive, 1);

    TlvFields oper = boot;
    oper.imageType = 3;
    // Cleared by hand, so that a 1 afterwards can only come from the parse that follows.
    ctx->PpagSendEnabled = 0;
    ASSERT_TRUE(Parse(ctx.get(), TlvReply(oper)));
    EXPECT_EQ(ctx->PpagSendEnabled, 1) << "tested while BootloaderActive was still 1";

    ctx->PpagSendEnabled = 0;
    ASSERT_TRUE(Parse(ctx.get(), TlvReply(oper)));
    EXPECT_EQ(ctx->PpagSendEnabled, 0) << "second operational reply in a row";

    // A controller outside that list gets it on every operational reply.
    auto other = NewContext();
    // This context has seen no bootloader reply, so the 1 expected below cannot stem from the
    // previous flag.
    oper.hwIdA = HwWord(0x910);
    ASSERT_TRUE(Parse(other.get(), TlvReply(oper)));
    ASSERT_TRUE(Parse(other.get(), TlvReply(oper)));
    EXPECT_EQ(other->PpagSendEnabled, 1);
}

TEST(ParseReadVersion, FailuresKeepWhatWasWrittenBefore)
{
    TlvFields oper;
    oper.imageType = 3;
    Bytes operational = TlvReply(oper);

    {
        // No image-type item: TLV form noted, operational copy zeroed, nothing else.
        auto ctx = NewContext();
        // A good reply goes in first: only then can the zeroed operational copy and the surviving
        // raw reply be told from a context nothing was written to.
        ASSERT_TRUE(Parse(ctx.get(), operational));
        Bytes noType = operational;
        // In the operational layout this item has its tag at 46, its length at 47 and its value at
        // 48.
        noType[46] = 0x7E; // the 0x1C item becomes another tag
        EXPECT_FALSE(Parse(ctx.get(), noType));
        EXPECT_EQ(ctx->TlvVersion, 1);
        EXPECT_EQ(ctx->OperationalVersionTlv[6], 0);
        EXPECT_EQ(ctx->RawVersionLength, operational.size()) << "still the last good reply";
    }
    {
        // Image type longer than a byte.
        auto ctx = NewContext();
        TlvFields wide = oper;
        Bytes r = TlvReply(wide);
        r[47] = 2; // length of the 0x1C item
        EXPECT_FALSE(Parse(ctx.get(), r));
    }
    {
        // Bootloader layout of 86..95 bytes.
        auto ctx = NewContext();
        Bytes boot = TlvReply({});
        // 90 bytes pass the 86-byte minimum of the TLV form but fall short of the 96 bytes the
        // boot copy takes.
        Bytes cut = FixPlen(Bytes(boot.begin(), boot.begin() + 90));
        EXPECT_FALSE(Parse(ctx.get(), cut));
        EXPECT_EQ(ctx->ImageType, 1) << "the image type is already recorded";
        // The parse stops between recording the image type and setting the flag, so the flag still
        // has its old value.
        EXPECT_EQ(ctx->BootloaderActive, 0);
        EXPECT_EQ(ctx->BootVersionTlv[6], 0);
    }
    {
        // Operational layout cut below 86 bytes (a direct caller; the reader rejects it earlier).
        auto ctx = NewContext();
        Bytes cut = FixPlen(Bytes(operational.begin(), operational.begin() + 80));
        EXPECT_FALSE(Parse(ctx.get(), cut));
        EXPECT_EQ(ctx->ImageType, 3);
    }
    {
        // Longer than RawVersionLength can describe.
        auto ctx = NewContext();
        Bytes big = operational;
        big.resize(256, 0);
        EXPECT_FALSE(Parse(ctx.get(), big));
        EXPECT_EQ(ctx->TlvVersion, 0) << "rejected before anything is written";
    }
}

TEST(ParseReadVersion, ReverseBdAddressAndLegacyThrottle)
{
    const UCHAR source[6] = {1, 2, 3, 4, 5, 6};
    UCHAR out[6];
    ReverseBdAddress(out, source);
    const UCHAR reversed[6] = {6, 5, 4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(out, reversed, 6));

    struct Case {
        // The flag becomes 1 for variant 8 with year 14, and 0 when either differs. Where the flag
        // must change, before is the opposite of after.
        uint8_t hwVariant, year;
        bool legacyCopy;
        uint8_t before, after;
    } cases[] = {
        {8, 14, true, 0, 1},  {9, 14, true, 1, 0},  {8, 15, true, 1, 0},
        {8, 14, false, 0, 0}, {8, 14, false, 1, 1},
    };
    for (const auto& c : cases) {
        auto ctx = NewContext();
        // Without the copy LegacyVersion stays all zero, and the update then leaves the flag at
        // whatever it was; both starting values are tried.
        if (c.legacyCopy) {
            Bytes r = LegacyReply(c.hwVariant, false, c.year);
            std::memcpy(ctx->LegacyVersion, r.data(), 15);
        }
        ctx->LeScanThrottle = c.before;
        UpdateLegacyVersionFlag(ctx.get());
        EXPECT_EQ(ctx->LeScanThrottle, c.after) << int(c.hwVariant) << "/" << int(c.year);
    }
}

} // namespace

namespace {

// The firmware generator's variants answer with replies the parser records.
TEST(ParseReadVersion, FirmwareGeneratorVariants)
{
    for (const auto& v : fwgen::Variants()) {
        for (auto mode : {fwgen::Mode::Bootloader, fwgen::Mode::Operational}) {
            SCOPED_TRACE(std::string(v.name) +
                         (mode == fwgen::Mode::Bootloader ? " bootloader" : " operational"));
            Bytes reply = fwgen::BuildVersionReply(v, mode);
            // Starts as FALSE, so the assertion on it below needs the validator to have set it.
            BOOLEAN isReply = FALSE;
            ASSERT_EQ(ValidateVersionReply(nullptr, reply.data(), reply.size(), &isReply),
                      STATUS_SUCCESS);
            ASSERT_TRUE(isReply);
            if (!v.tlv && mode == fwgen::Mode::Bootloader) {
                continue; // needs the controller's boot parameters: see the scenario tests
            }
            auto ctx = NewContext();
            ASSERT_TRUE(Parse(ctx.get(), reply));
            EXPECT_EQ(ctx->TlvVersion, v.tlv ? 1 : 0);
            EXPECT_EQ(ctx->BootloaderActive, mode == fwgen::Mode::Bootloader ? 1 : 0);
            EXPECT_EQ(ctx->ImageType, mode == fwgen::Mode::Bootloader ? 1 : 3);
            if (v.tlv) {
                const UCHAR* copy = mode == fwgen::Mode::Bootloader ? ctx->BootVersionTlv
                                                                    : ctx->OperationalVersionTlv;
                EXPECT_EQ(Le32(copy + 8), v.hwIdA);
                EXPECT_EQ(Le32(copy + 14), v.hwIdB);
                // The image type's value is at offset 42 in the bootloader layout and at 48 in the
                // operational one, so the copy has to be read according to the mode.
                EXPECT_EQ(copy[mode == fwgen::Mode::Bootloader ? 42 : 48],
                          mode == fwgen::Mode::Bootloader ? 1 : 3);
            }
        }
    }
}

} // namespace
