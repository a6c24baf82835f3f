// The controller model's answers and its JSON description.
#include <gtest/gtest.h>

#include "sim/ControllerModel.h"

namespace sim {
namespace {

// Sends raw HCI commands to a ControllerModel and compares the events it queues, then checks how
// ControllerConfig::FromJson turns a description into that model's settings. Most model tests go
// through a shared helper that sends one command, takes one event and expects the queue to be
// empty afterwards; an empty result stands for no answer. A second helper checks the frame of a
// Command Complete event. Answers follow the configuration and the current mode, and can be
// overridden per opcode while the model is in use.
Bytes Ask(ControllerModel& c, const Bytes& command)
{
    c.OnCommand(command);
    if (!c.HasEvent())
        return {};
    Bytes e = c.PopEvent();
    EXPECT_FALSE(c.HasEvent());
    return e;
}

// Six bytes come before the return parameters: event code, length, credit, two opcode bytes and
// status. The length byte leaves out itself and the event code, so an answer with 7 return bytes
// is 13 bytes long and says 11. The size assertion comes first because the reads below index up to
// byte 5; when it fails it leaves only this helper, and the calling test goes on.
void ExpectWellFormedComplete(const Bytes& e, uint16_t opcode, uint8_t status, size_t params)
{
    ASSERT_GE(e.size(), 6u);
    EXPECT_EQ(e[0], hci::kEvtCommandComplete);
    EXPECT_EQ(size_t(e[1]) + 2, e.size());
    EXPECT_EQ(e[2], 1) << "one command credit";
    EXPECT_EQ(GetLe16(e, 3), opcode);
    EXPECT_EQ(e[5], status);
    EXPECT_EQ(e.size() - 6, params);
}

TEST(ControllerModel, AnswersTheHostInitialisation)
{
    struct Case {
        uint16_t opcode;
        Bytes params;
        size_t returnBytes;
    } cases[] = {
        {hci::kReset, {}, 0},
        {hci::kReadLocalVersion, {}, 8},
        {hci::kReadLocalCommands, {}, 64},
        {hci::kReadLocalFeatures, {}, 8},
        {hci::kReadLocalExtFeatures, {1}, 10},
        {hci::kReadBufferSize, {}, 7},
        {hci::kReadBdAddr, {}, 6},
        {hci::kSetEventMask, Bytes(8, 0xFF), 0},
        {hci::kLeSetEventMask, Bytes(8, 0x1F), 0},
        {hci::kLeReadBufferSize, {}, 3},
        {hci::kLeReadLocalFeatures, {}, 8},
    };
    // One model serves all cases, so its record of commands grows by one per case and can be
    // compared with the table size at the end.
    ControllerModel c;
    for (const Case& k : cases) {
        SCOPED_TRACE(hci::OpcodeName(k.opcode));
        ExpectWellFormedComplete(Ask(c, hci::Command(k.opcode, k.params)), k.opcode, 0,
                                 k.returnBytes);
    }
    EXPECT_EQ(c.CommandsReceived().size(), std::size(cases));
}

TEST(ControllerModel, ReturnsItsConfiguredIdentity)
{
    ControllerConfig cfg = ControllerConfig::Default();
    cfg.aclMtu = 310;
    cfg.scoMtu = 60;
    cfg.aclPackets = 4;
    cfg.scoPackets = 2;
    ControllerModel c(cfg);
    Bytes bs = Ask(c, hci::Command(hci::kReadBufferSize));
    // Skips the six bytes up to and including the status. Values are little-endian: 310 is 0x0136
    // and appears as 0x36, 0x01. The SCO size takes a single byte, while each packet count takes
    // two.
    EXPECT_EQ(Bytes(bs.begin() + 6, bs.end()), (Bytes{0x36, 0x01, 60, 4, 0, 2, 0}));
    Bytes addr = Ask(c, hci::Command(hci::kReadBdAddr));
    EXPECT_EQ(Bytes(addr.begin() + 6, addr.end()), Bytes(cfg.bdAddr.begin(), cfg.bdAddr.end()));
}

TEST(ControllerModel, BadCommandsGetAnErrorStatus)
{
    ControllerModel c;
    ExpectWellFormedComplete(Ask(c, hci::Command(0xFC99)), 0xFC99, hci::kStatusUnknownCommand, 0);
    // The length byte promises two parameter bytes but none follow, so the opcode can still be
    // echoed while the command is refused.
    ExpectWellFormedComplete(Ask(c, Bytes{0x03, 0x0C, 0x02, 0x00}), hci::kReset,
                             hci::kStatusInvalidParameters, 0);
    // One byte is too short to hold an opcode, so the answer carries opcode 0.
    ExpectWellFormedComplete(Ask(c, Bytes{0x03}), 0, hci::kStatusInvalidParameters, 0);
}

TEST(ControllerModel, ReadVersionAnswersPerMode)
{
    ControllerConfig cfg = ControllerConfig::Default();
    cfg.versionReplyBootloader = ParseHex("0e 0d 01 05 fc 00 37 10 00 06 00 01 02 13 00");
    ControllerModel c(cfg);
    EXPECT_EQ(Ask(c, hci::Command(hci::kVendorReadVersion, Bytes{0xFF})),
              cfg.versionReplyOperational);
    // The mode can be switched on a live model, and the next command is already answered by the
    // new mode.
    c.SetMode(ControllerMode::Bootloader);
    EXPECT_EQ(Ask(c, hci::Command(hci::kVendorReadVersion)), cfg.versionReplyBootloader);
    // The bootloader does not know the host's initialisation commands.
    EXPECT_EQ(Ask(c, hci::Command(hci::kReadBdAddr))[5], hci::kStatusUnknownCommand);
}

TEST(ControllerModel, DefaultVersionRepliesPutFieldsWhereTheDriverReadsThem)
{
    std::array<uint8_t, 6> addr{1, 2, 3, 4, 5, 6};
    Bytes bl = DefaultTlvVersionReply(ControllerMode::Bootloader, addr);
    Bytes op = DefaultTlvVersionReply(ControllerMode::Operational, addr);
    for (const Bytes* r : {&bl, &op}) {
        EXPECT_EQ((*r)[0], hci::kEvtCommandComplete);
        EXPECT_EQ(size_t((*r)[1]) + 2, r->size());
        EXPECT_EQ(GetLe16(*r, 3), hci::kVendorReadVersion);
        EXPECT_EQ((*r)[6], 0x10);
        // Walk the chain: it covers the parameters exactly.
        size_t at = 6;
        // Each entry is a type byte, a length byte and that many value bytes, so a step is 2 plus
        // the length. Ending exactly on the size shows that no entry runs past the end and no
        // stray byte is left over.
        while (at + 2 <= r->size())
            at += 2 + (*r)[at + 1];
        EXPECT_EQ(at, r->size());
    }
    EXPECT_GE(bl.size(), 96u);
    EXPECT_GE(op.size(), 86u);
    // These are fixed positions, not lookups by type, so an entry added or resized ahead of them
    // shifts the fields and fails the checks. The operational reply has the same fields six bytes
    // later: 40 becomes 46, 45 becomes 51 and 49 becomes 55.
    EXPECT_EQ(bl[40], 0x1C);
    EXPECT_EQ(bl[42], 1);
    EXPECT_EQ(op[46], 0x1C);
    EXPECT_EQ(op[48], 3);
    EXPECT_EQ(GetLe16(bl, 38), GetLe16(op, 44)) << "product id";
    EXPECT_EQ(GetLe16(bl, 45), GetLe16(op, 51)) << "key word";
    EXPECT_EQ(bl[49], op[55]) << "key byte";
    EXPECT_EQ(Bytes(bl.begin() + 87, bl.begin() + 93), Bytes(addr.begin(), addr.end()));
}

TEST(ControllerModel, OverridesAndScriptedReplies)
{
    ControllerModel c;
    c.ReplyWith(hci::kReset, {.status = 0x0C});
    ExpectWellFormedComplete(Ask(c, hci::Command(hci::kReset)), hci::kReset, 0x0C, 0);
    // A raw reply goes out exactly as given, which lets a test answer with a Command Status where
    // a Command Complete is usual.
    c.ReplyWith(hci::kReadBdAddr, {.raw = hci::CommandStatus(hci::kReadBdAddr, 0)});
    EXPECT_EQ(Ask(c, hci::Command(hci::kReadBdAddr)), hci::CommandStatus(hci::kReadBdAddr, 0));
    c.ReplyWith(hci::kReadLocalVersion, {.silent = true});
    EXPECT_TRUE(Ask(c, hci::Command(hci::kReadLocalVersion)).empty());
    // Dropping the override brings back the normal answer with status 0.
    c.ClearReply(hci::kReset);
    ExpectWellFormedComplete(Ask(c, hci::Command(hci::kReset)), hci::kReset, 0, 0);
}

TEST(ControllerModel, UnrelatedEventsFirstAndLimitedOverrides)
{
    ControllerModel c;
    Bytes vendor{0xFF, 0x02, 0x01, 0x02};
    // Every overridden answer is preceded by the vendor event, so one command queues two events.
    // The loop therefore pops them itself: Ask expects nothing to be left after the first. The
    // limit of 2 counts commands answered, not events sent.
    c.ReplyWith(hci::kVendorReadVersion, {.status = 0x0C, .before = {vendor}, .times = 2});
    for (int i = 0; i < 2; ++i) {
        c.OnCommand(hci::Command(hci::kVendorReadVersion));
        ASSERT_TRUE(c.HasEvent());
        EXPECT_EQ(c.PopEvent(), vendor);
        ExpectWellFormedComplete(c.PopEvent(), hci::kVendorReadVersion, 0x0C, 0);
    }
    // Spent: the configured reply again.
    EXPECT_EQ(Ask(c, hci::Command(hci::kVendorReadVersion)), c.Config().versionReplyOperational);
}

TEST(ControllerModel, AclLoopbackOrSink)
{
    Bytes acl{0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    // A model with the default configuration sends ACL data back unchanged and notifies its
    // listener once for the packet; the sink below only counts what it receives.
    ControllerModel loop;
    int notified = 0;
    loop.SetOutputListener([&] { ++notified; });
    loop.OnAclOut(acl);
    ASSERT_TRUE(loop.HasAclIn());
    EXPECT_EQ(loop.PopAclIn(), acl);
    EXPECT_EQ(notified, 1);
    ControllerConfig cfg = ControllerConfig::Default();
    cfg.acl = AclMode::Sink;
    ControllerModel sink(cfg);
    sink.OnAclOut(acl);
    EXPECT_FALSE(sink.HasAclIn());
    EXPECT_EQ(sink.AclPacketsReceived(), 1u);
}

TEST(ControllerConfigJson, ReadsTheFieldsItKnows)
{
    ControllerConfig c = ControllerConfig::FromJson(R"({
    "mode": "bootloader",
    "version_reply": {"bootloader": "0e 0d 01 05 fc 00 37 10 00 06 00 01 02 13 00",
                      "operational": "0e0d0105fc0037100000000102130a"},
    "replies": {"0x0c03": {"status": 12}, "4105": "0e 04 01 09 10 00", "0x1001": null,
                "0xfc01": {"silent": true}, "0xfc02": {"status": 12, "times": 3, "before": ["ff 01 00"]}, "0xfc03": {"status": 0, "delay_us": 5000}},
    "bd_addr": "aa:bb:cc:dd:ee:ff",
    "acl": "sink",
    "acl_mtu": 512,
    "speed": "high", "vendor_command_delay_us": 400, "download_fragment_delay_us": 7,
    "boot_time_ms": 45
  })");
    EXPECT_EQ(c.speed, UsbSpeed::High);
    EXPECT_EQ(c.bootTimeMs, 45u);
    EXPECT_EQ(c.fragmentDelayUs, 7u);
    EXPECT_EQ(ControllerModel(c).CommandDelayUs(0xFC0B), 400u) << "a vendor command";
    EXPECT_EQ(ControllerModel(c).CommandDelayUs(0x0C03), c.commandDelayUs);
    EXPECT_EQ(c.mode, ControllerMode::Bootloader);
    // The length byte 0x0d is 13, plus the two header bytes makes 15, so index 14 below is the
    // last byte.
    EXPECT_EQ(c.versionReplyBootloader.size(), 15u);
    EXPECT_EQ(c.versionReplyOperational[14], 0x0A);
    EXPECT_EQ(c.replies.at(0x0C03).status, 12);
    // Reply keys may be hexadecimal or decimal: "4105" in the text is opcode 0x1009. A plain
    // string as the value is the raw event.
    EXPECT_EQ(c.replies.at(0x1009).raw, ParseHex("0e 04 01 09 10 00"));
    // A null reply is a short form of {"silent": true}.
    EXPECT_TRUE(c.replies.at(0x1001).silent);
    EXPECT_TRUE(c.replies.at(0xFC01).silent);
    EXPECT_EQ(c.replies.at(0xFC02).times, 3);
    EXPECT_EQ(c.replies.at(0xFC02).delayUs, 0u);
    EXPECT_EQ(c.replies.at(0xFC03).delayUs, 5000u);
    // A reply's own delay is added to the delay of its kind of command, here 400 + 5000 = 5400 us.
    EXPECT_EQ(ControllerModel(c).CommandDelayUs(0xFC03), c.vendorCommandDelayUs + 5000);
    EXPECT_EQ(c.replies.at(0xFC02).before, std::vector<Bytes>{ParseHex("ff 01 00")});
    // The text puts the most significant byte first, so its last pair, "ff", lands at index 0.
    EXPECT_EQ(c.bdAddr[0], 0xFF) << "stored least significant byte first";
    EXPECT_EQ(c.acl, AclMode::Sink);
    EXPECT_EQ(c.aclMtu, 512);
}

TEST(ControllerConfigJson, DefaultsWhenFieldsAreMissing)
{
    ControllerConfig c = ControllerConfig::FromJson("{}");
    ControllerConfig d = ControllerConfig::Default();
    EXPECT_EQ(c.mode, ControllerMode::Bootloader) << "a file without \"mode\" is a cold boot";
    EXPECT_EQ(c.manufacturer, 0xFFFF) << "reserved for no company";
    EXPECT_EQ(c.versionReplyOperational, d.versionReplyOperational);
    EXPECT_EQ(c.versionReplyBootloader, d.versionReplyBootloader);
    EXPECT_TRUE(c.replies.empty());
    EXPECT_EQ(c.speed, UsbSpeed::Full);
}

TEST(ControllerConfigJson, RejectsMalformedDescriptions)
{
    // Several entries sit just outside a field's range or shape: 0x10000 does not fit a 16-bit
    // opcode, 300 does not fit a status byte, "before" must be a list even for a single event, and
    // a reply object must not be empty.
    const char* cases[] = {
        "[1]",
        "{\"mode\": \"sleepy\"}",
        "{\"mode\": 3}",
        "{\"version_reply\": {\"operational\": \"0e 0d 01\"}}",          // plen does not match
        "{\"version_reply\": {\"operational\": \"0f 04 00 01 05 fc\"}}", // not a Command Complete
        "{\"version_reply\": {\"fastboot\": \"0e 04 01 05 fc 00\"}}",
        "{\"version_reply\": {\"operational\": \"zz\"}}",
        "{\"replies\": {\"0x10000\": \"0e\"}}",
        "{\"replies\": {\"reset\": \"0e\"}}",
        "{\"replies\": {\"0x0c03\": {}}}",
        "{\"replies\": {\"0x0c03\": {\"status\": 300}}}",
        "{\"replies\": {\"0x0c03\": {\"status\": 1, \"before\": \"ff 00\"}}}",
        "{\"bd_addr\": \"01 02 03\"}",
        "{\"acl\": \"echo\"}",
        "{\"acl_mtu\": -1}",
        "{\"speed\": \"super\"}",
        "{\"boot_time_ms\": -5}",
        "{\"colour\": \"blue\"}",
        "{not json",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ControllerConfig::FromJson(text), std::runtime_error);
    }
}

} // namespace
} // namespace sim
