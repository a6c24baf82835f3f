// The whole post-download configuration on the wire, per controller generation and platform,
// with the controller model's DDC table afterwards; every command answered wrongly in turn, the
// sequence going on; the new-generation ON at D0 entry and OFF at D0 exit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FilterExtension.h"
#include "kmhost/Kernel.h"
#include "sim/DdcModel.h"
#include "sim/Platform.h"
#include "sim/World.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kOnOff = 0xFC9F;

// Every platform table the configuration reads: SADS selection 1, AOLD offload, WWAN SKU
// support, NHLT 1 from UEFI behind GLAI 1.
const char* kPlatform = R"({
  "uefi": [
    {"name": "UefiOzkCommonSADS", "guid": "{38f2e3ea-288e-450c-a2e0-3393575b0bc3}", "data": "00 01 00 00 00"},
    {"name": "ArvexUefiOzkWwanSkuSupport", "guid": "{38f2e3ea-288e-450c-a2e0-3393575b0bc3}", "data": "01 01 00 00 00 00 00"},
    {"name": "UefiOzkBtAOLD", "guid": "{6b682f0f-3cf3-4579-bf27-6e526ad7357e}", "data": "00 01 00 00 00"},
    {"name": "ArvexUefiOzkBtPpagSupport", "guid": "{6b682f0f-3cf3-4579-bf27-6e526ad7357e}", "data": "01 03 00 00 00"},
    {"name": "NhltBtConfigurationVariable", "guid": "{3d502053-c25c-4192-bdb5-e73c22e115a6}", "data": "01 01"}
  ],
  "acpi": {"GLAI": {"package": [{"int": 0}, {"package": [{"int": 0}, {"int": 1}]}]}}
})";

const char* kRegistry = "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\"
                        "USB\\VID_F0F0&PID_0A01\\5&2C3B1A00&0&1\\Device Parameters]\n"
                        "\"WevSupport\"=dword:00000001\n"
                        "\"BdAddress\"=hex:11,22,33,44,55,66\n";

struct Booted {
    std::unique_ptr<sim::World> world;
    std::vector<std::string> steps; // the configuration's commands, named
};

// A command as the sequence's step it is: the opcode, with the DDC item or selector.
std::string Name(const Bytes& c)
{
    char text[32];
    uint16_t op = uint16_t(c[0] | c[1] << 8);
    if ((op == 0xFC8C && c.size() >= 5) || (op == 0xFC8B && c.size() >= 6)) {
        uint16_t id = op == 0xFC8C ? uint16_t(c[3] | c[4] << 8) : uint16_t(c[4] | c[5] << 8);
        std::snprintf(text, sizeof text, "%s %04X", op == 0xFC8C ? "read" : "write", id);
    } else if (op == 0xFCA6 && c.size() >= 4) {
        std::snprintf(text, sizeof text, "features %u", c[3]);
    } else {
        std::snprintf(text, sizeof text, "%04X", op);
    }
    return text;
}

Booted Boot(const std::string& controller, bool platform = true,
            const std::string& deviceValues = "")
{
    sim::WorldOptions o;
    o.controllerJson = controller;
    o.registryText = kRegistry + deviceValues;
    if (platform)
        o.platform = sim::ParsePlatform(kPlatform, "inline.json");
    Booted r;
    r.world = std::make_unique<sim::World>(o);
    EXPECT_TRUE(r.world->LoadDriver());
    EXPECT_TRUE(r.world->AddDevice());
    EXPECT_TRUE(r.world->Start()) << ::testing::PrintToString(r.world->Failures());
    // From the first feature query's predecessor (the address write) up to the ON command.
    const auto& all = r.world->Controller().CommandsReceived();
    size_t begin = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (Name(all[i]) == "features 1") {
            begin = i;
            break;
        }
    }
    if (begin > 0 && Name(all[begin - 1]) == "write 0122")
        --begin;
    for (size_t i = begin; i < all.size() && Name(all[i]) != "FC9F"; ++i)
        r.steps.push_back(Name(all[i]));
    return r;
}

std::string Variant(const char* name, const std::string& extra = "")
{
    return std::string(R"({"mode": "bootloader", "variant": ")") + name + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The newer generation: address, both queries, the fixed event mask and its follow-up, the
// antenna item, audio offload with the A2DP bit of the MSFT mask, the vendor parameter, the
// fixed DDC entry, the biquad bypass, PPAG, DCL, then the controller's parameters.
TEST(PostDownloadSequence, NewerGenerationSendsEveryStepInOrder)
{
    Booted r = Boot(Variant("FENWRIK_A0_KRD_C0"));
    const std::vector<std::string> expected = {
        "write 0122", "features 1", "features 2", "FC52",       "FC53",       "read 018A",
        "write 027F", "FC39",       "FC3C",       "FC3C",       "FC3C",       "FC3C",
        "read 02A5",  "write 02A5", "FC59",       "write 020E", "write 023C", "FE0B",
        "write 0250", "read 0119",  "read 011B",  "read 011C",  "read 0149",  "read 0168"};
    EXPECT_EQ(r.steps, expected);

    sim::DdcModel& m = *sim::FindDdcModel(r.world->Controller());
    EXPECT_EQ(m.Item(0x0122), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(m.Item(0x027F), Bytes{0x02}) << "SADS selection 1, sent as 2";
    EXPECT_EQ(m.Item(0x023C), Bytes{0x01});
    EXPECT_EQ(m.Item(0x0250), Bytes{0x01});
    EXPECT_EQ(m.Item(0x02A5), (Bytes{0xBF, 0x04, 0, 0, 0, 0, 0, 0})) << "A2DP offload bit set";
    EXPECT_TRUE(m.RadioOn());
    EXPECT_TRUE(m.EventMaskSet());

    tFILTER_EXTENSION* c = GetFilterExtension(r.world->Device());
    EXPECT_EQ(c->FixedEventMask, 1);
    EXPECT_EQ(c->CtrlFeatureBit0 + c->CtrlFeatureA2dp + c->CtrlFeatureBit2, 3);
    EXPECT_EQ(Bytes(c->DdcParams, c->DdcParams + 6), (Bytes{0x0A, 0x0B, 0x0C, 0x14, 0x00, 0x16}));
    EXPECT_EQ(c->DclPending, 1);
    EXPECT_EQ(c->ConfigReport.FixedEventMask, 1) << "in the snapshot";
    EXPECT_EQ(c->ConfigReport.CtrlFeatureA2dp, 1);
    EXPECT_EQ(c->ConfigReport.DclEnabled, 1);
}

// The A2DP offload bit the controller holds is cleared when A2DP offload is switched off, and
// left alone without an audio offload platform.
TEST(PostDownloadSequence, MsftMaskBitClearedWhenOffloadIsOff)
{
    const std::string held = R"("config": {"ddc": {"0x02A5": "bf 04 00 00 00 00 00 00"}})";
    Booted off =
        Boot(Variant("FENWRIK_A0_KRD_C0", held), true, "\"A2dpOffloadDisable\"=dword:00000001\n");
    EXPECT_EQ(sim::FindDdcModel(off.world->Controller())->Item(0x02A5),
              (Bytes{0x3F, 0x04, 0, 0, 0, 0, 0, 0}));
    Booted none = Boot(Variant("FENWRIK_A0_KRD_C0", held), false);
    EXPECT_EQ(sim::FindDdcModel(none.world->Controller())->Item(0x02A5),
              (Bytes{0xBF, 0x04, 0, 0, 0, 0, 0, 0}))
        << "no audio offload step";
}

// The default variant is of neither SAR generation: no biquad bypass, no controller
// parameters, and its feature set asks for nothing optional.
TEST(PostDownloadSequence, OtherGenerationAndAnEmptyPlatform)
{
    Booted r = Boot(Variant("FENWRIK_A0"));
    const std::vector<std::string> expected = {
        "write 0122", "features 1", "features 2", "FC52", "read 018A",  "FC39", "FC3C",
        "FC3C",       "FC3C",       "FC3C",       "FC59", "write 020E", "FE0B", "write 0250"};
    EXPECT_EQ(r.steps, expected);
    EXPECT_EQ(sim::FindDdcModel(r.world->Controller())->Item(0x027F), Bytes{0x00})
        << "one antenna: no selection written";

    Booted empty = Boot(Variant("FENWRIK_A0_KRD_C0"), false);
    const std::vector<std::string> bare = {"write 0122", "features 1", "features 2", "FC52",
                                           "FC53",       "FC59",       "write 020E", "write 0250",
                                           "read 0119",  "read 011B",  "read 011C",  "read 0149",
                                           "read 0168"};
    EXPECT_EQ(empty.steps, bare);
}

// Each command answered with an error status, a Command Status, a short reply or nothing: the
// configuration goes on to its end and the device starts with the ON command sent.
TEST(PostDownloadSequence, EveryStepsFailureLetsTheSequenceGoOn)
{
    struct Fault {
        const char* name;
        const char* reply;
    };
    const Fault faults[] = {
        {"error status", R"({"status": 18, "times": 1})"},
        {"Command Status", R"({"event": "0f 04 0c 01 %02x %02x", "times": 1})"},
        {"short reply", R"({"event": "0e 03 01 %02x %02x", "times": 1})"},
    };
    const uint16_t opcodes[] = {0xFCA6, 0xFC52, 0xFC53, 0xFC8C, 0xFC39, 0xFC3C, 0xFC59, 0xFE0B};
    for (uint16_t op : opcodes) {
        for (const Fault& f : faults) {
            char reply[128];
            std::snprintf(reply, sizeof reply, f.reply, op & 0xFF, op >> 8);
            char extra[192];
            std::snprintf(extra, sizeof extra, R"("replies": {"0x%04X": %s})", op, reply);
            SCOPED_TRACE(std::string(f.name) + " for " + extra);
            Booted r = Boot(Variant("FENWRIK_A0_KRD_C0", extra));
            ASSERT_FALSE(r.steps.empty());
            EXPECT_EQ(r.steps.back(), "read 0168") << "the sequence reached its end";
            EXPECT_TRUE(sim::FindDdcModel(r.world->Controller())->RadioOn());
            EXPECT_EQ(r.world->Controller().Mode(), sim::ControllerMode::Operational);
        }
    }
}

// The controller's parameters: an item the controller lacks, or one it answers without data,
// leaves 0 in its slot; the others are kept.
TEST(PostDownloadSequence, ControllerParametersKeepOnlyWhatWasRead)
{
    Booted r =
        Boot(Variant("FENWRIK_A0_KRD_C0", R"("config": {"ddc": {"0x011B": null, "0x0149": ""}})"));
    tFILTER_EXTENSION* c = GetFilterExtension(r.world->Device());
    EXPECT_EQ(Bytes(c->DdcParams, c->DdcParams + 6), (Bytes{0x0A, 0x00, 0x0C, 0x00, 0x00, 0x16}));
}

// An unanswered command: its wait ends with the command timer, and the device still starts.
TEST(PostDownloadSequence, AnUnansweredStepStillLetsTheDeviceStart)
{
    Booted r = Boot(
        Variant("FENWRIK_A0_KRD_C0", R"("replies": {"0xFC39": {"silent": true, "times": 1}})"));
    EXPECT_TRUE(r.world->Failures().empty()) << ::testing::PrintToString(r.world->Failures());
    EXPECT_TRUE(sim::FindDdcModel(r.world->Controller())->RadioOn());
}

// ON with its wait at D0 entry, OFF with its wait at D0 exit; on Windows 7 OFF goes unawaited.
TEST(PostDownloadSequence, OnAtD0EntryOffAtD0Exit)
{
    Booted r = Boot(Variant("FENWRIK_A0_KRD_C0"));
    sim::World& w = *r.world;
    sim::DdcModel& m = *sim::FindDdcModel(w.Controller());
    EXPECT_EQ(m.OnCommands(), 1);
    ASSERT_TRUE(w.PowerDown(0, PowerDeviceD3, PowerActionSleep));
    EXPECT_EQ(m.OffCommands(), 1);
    EXPECT_FALSE(m.RadioOn());
    ASSERT_TRUE(w.PowerUp());
    EXPECT_EQ(m.OnCommands(), 2);
    EXPECT_TRUE(m.RadioOn());

    // An OFF that goes unanswered ends D0 exit's commands, and D0 exit still succeeds.
    sim::ReplyOverride silent;
    silent.silent = true;
    silent.times = 1;
    w.Controller().ReplyWith(kOnOff, silent);
    int64_t start = w.Now();
    ASSERT_TRUE(w.PowerDown(0, PowerDeviceD3, PowerActionSleep));
    // Leaving D0, each event read tries for 200 ms: the wait ends with the first one.
    EXPECT_GE(w.Now() - start, 200 * 10000LL) << "the OFF was awaited";
    EXPECT_TRUE(w.Failures().empty());
}

TEST(PostDownloadSequence, OffIsNotAwaitedOnWindows7)
{
    Booted r = Boot(Variant("DORALINE_A0"));
    sim::World& w = *r.world;
    kmhost::Kernel().SetOsVersion(6, 1, 7601);
    GetFilterExtension(w.Device())->OsVersion.dwMajorVersion = 6;
    GetFilterExtension(w.Device())->OsVersion.dwMinorVersion = 1;
    sim::ReplyOverride silent;
    silent.silent = true;
    silent.times = 1;
    w.Controller().ReplyWith(kOnOff, silent);
    size_t before = w.Controller().CommandsReceived().size();
    int64_t start = w.Now();
    ASSERT_TRUE(w.PowerDown(0, PowerDeviceD3, PowerActionSleep));
    bool sent = false;
    const auto& all = w.Controller().CommandsReceived();
    for (size_t i = before; i < all.size(); ++i)
        sent = sent || Name(all[i]) == "FC9F";
    EXPECT_TRUE(sent);
    EXPECT_LT(w.Now() - start, 200 * 10000LL) << "no wait for the OFF's answer";
}

} // namespace
