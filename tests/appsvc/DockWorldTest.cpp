// Dock advertising in the simulated world: the OEM dock variable, DOCK_CONFIG_CMD and the two
// dock sets on the wire and in the controller's advertising table, the S0 re-configuration after
// D0 entry, the Sx configuration of D0 exit, the dock timer and its callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "FilterExtension.h"
#include "kmhost/Kernel.h"
#include "kmhost/Scheduler.h"
#include "kmhost/Sinks.h"
#include "sim/AdvertisingModel.h"
#include "sim/Hci.h"
#include "sim/Script.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

#include "EventReport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

constexpr uint16_t kDockConfig = 0xFE39;
constexpr uint16_t kParams = 0x2036;
constexpr uint16_t kData = 0x2037;
constexpr uint16_t kEnable = 0x2039;
constexpr uint16_t kCfaAdvCmd = 0xFCB4;
constexpr uint32_t kUnsuccessful = 0xC0000001u;
constexpr uint32_t kPending = 0x00000103u;
const char kDockGuid[] = "{4a8e2c71-5b3d-4f06-9c1e-7d20b6a3f5e8}";
const char kHubLink[] =
    "\\??\\USB#VID_F0D0&PID_3044#5&1a2b3c&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

struct DockSet {
    uint8_t enabled = 1;
    uint8_t controllerByte = 0x11;
    uint16_t interval = 0x0100;
    uint8_t tag = 0xA0;
};

struct DockBlob {
    uint8_t version = 1;
    uint8_t advEnable = 1;
    uint8_t advStates = 0x39;
    uint8_t cmdStates = 0x39;
    uint8_t flags = 0x5A;
    DockSet sets[2] = {{1, 0x11, 0x0100, 0xA0}, {1, 0x22, 0x00A0, 0xB0}};
    size_t length = 112;

    Bytes Encode() const
    {
        Bytes b = {version, advEnable, 0, advStates, cmdStates, flags, 0, 0};
        for (const DockSet& s : sets) {
            b.insert(b.end(),
                     {s.enabled, s.controllerByte, uint8_t(s.interval), uint8_t(s.interval >> 8)});
            for (int i = 0; i < 48; ++i)
                b.push_back(uint8_t(s.tag + i));
        }
        b.resize(length, 0x77);
        return b;
    }
};

Bytes DockData()
{
    Bytes d = {0x03, 0x03, 0xF7, 0xFD, 0x1A, 0x16, 0xF7, 0xFD};
    d.resize(31, 0);
    return d;
}

std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        if (!s.empty())
            s += ' ';
        s += digits[x >> 4];
        s += digits[x & 0xF];
    }
    return s;
}

sim::UefiVariable DockVariable(const DockBlob& blob)
{
    sim::UefiVariable v;
    v.name = "ZqBtControlerConfig";
    // The GUID as the platform parser stores it: the in-memory GUID bytes.
    GUID g = {0x4a8e2c71, 0x5b3d, 0x4f06, {0x9c, 0x1e, 0x7d, 0x20, 0xb6, 0xa3, 0xf5, 0xe8}};
    v.guid.assign(reinterpret_cast<const uint8_t*>(&g), reinterpret_cast<const uint8_t*>(&g) + 16);
    v.data = blob.Encode();
    return v;
}

// One ETW event of the dock, decoded: FID, power value, radio state, flag, text, status.
struct DockEvent {
    USHORT id;
    uint16_t fid;
    uint32_t power;
    uint32_t flag;
    std::string text;
    uint32_t status;
};

uint32_t Le32(const Bytes& b)
{
    return b.size() < 4 ? 0 : uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
}

struct Machine {
    std::vector<DockBlob> blobs = {DockBlob{}};
    std::string deviceValues = "\"WevSupport\"=dword:00000001\n";
    std::string controllerJson;
    std::vector<std::string> hubs;
    bool noVariable = false;
};

class DockWorld : public ::testing::Test {
  public:
    void Boot() { Boot(Machine{}); }
    void Boot(const Machine& m)
    {
        sim::WorldOptions options;
        options.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + m.deviceValues);
        if (!m.noVariable)
            options.platform.uefi.push_back(DockVariable(m.blobs.front()));
        options.platform.usbHubs = m.hubs;
        options.controllerJson = m.controllerJson;
        world.reset();
        world = std::make_unique<sim::World>(options);
        kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start()) << ::testing::PrintToString(world->Failures());
        ASSERT_TRUE(world->HostInit()) << ::testing::PrintToString(world->Failures());
        ASSERT_NE(Ctx(), nullptr);
    }
    void TearDown() override
    {
        if (world) {
            EXPECT_TRUE(world->VerifierFindings().empty())
                << ::testing::PrintToString(world->VerifierFindings());
            world.reset();
        }
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }

    // Virtual time passes; whatever is due meanwhile runs.
    void Advance(int ms)
    {
        int64_t when = world->Now() + int64_t(ms) * 10000;
        kmhost::Sched().SpawnAt(when, "dock-test-clock", PASSIVE_LEVEL, [] {});
        ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return world->Now() >= when; }, when));
    }
    // One script step now, e.g. R"({"do": "sleep", "state": "S4"})".
    void Step(const std::string& step)
    {
        json j = json::parse(step);
        j["at_ms"] = 0;
        sim::Script s = sim::ParseScript("{\"steps\": [" + j.dump() + "]}", "inline.json", "");
        ASSERT_TRUE(world->RunStep(s.steps.at(0))) << ::testing::PrintToString(world->Failures());
    }
    void Reply(uint16_t opcode, const std::string& reply)
    {
        Step(R"({"do": "controller", "replies": {")" + std::to_string(opcode) + "\": " + reply +
             "}}");
    }
    // Commands the controller received from index `from` on.
    size_t Mark() const { return world->Controller().CommandsReceived().size(); }
    std::vector<Bytes> Since(size_t from) const
    {
        const auto& all = world->Controller().CommandsReceived();
        return std::vector<Bytes>(all.begin() + std::min(from, all.size()), all.end());
    }
    size_t Count(size_t from, uint16_t opcode) const
    {
        size_t n = 0;
        for (const Bytes& c : Since(from))
            n += (c.size() >= 2 && (c[0] | c[1] << 8) == opcode) ? 1 : 0;
        return n;
    }
    // The advertising commands and DOCK_CONFIG_CMD since `from`, as "2039/0 EE", "FE39", ...
    std::vector<std::string> Sequence(size_t from) const
    {
        std::vector<std::string> out;
        char text[32];
        for (const Bytes& c : Since(from)) {
            uint16_t op = uint16_t(c[0] | c[1] << 8);
            if (op == kEnable)
                snprintf(text, sizeof text, "2039/%u %02X", c[3], c[5]);
            else if (op == kParams || op == kData)
                snprintf(text, sizeof text, "%04X %02X", op, c[3]);
            else if (op == kDockConfig || op == kCfaAdvCmd)
                snprintf(text, sizeof text, "%04X", op);
            else
                continue;
            out.push_back(text);
        }
        return out;
    }
    json Adv() const { return world->Controller().Advertising().ToJson(); }
    // Virtual times (ms) at which commands of an opcode went out.
    std::vector<double> WireMs(uint16_t opcode) const
    {
        char name[8];
        snprintf(name, sizeof name, "0x%04X", opcode);
        std::vector<double> out;
        json summary = world->Summary();
        for (const json& w : summary["wire"]) {
            if (w.value("opcode", std::string()) == name)
                out.push_back(w["time_us"].get<double>() / 1000.0);
        }
        return out;
    }
    std::vector<DockEvent> DockEvents() const
    {
        std::vector<DockEvent> out;
        for (const auto& e : kmhost::Sink().Etw()) {
            USHORT id = e.descriptor.Id;
            if ((id != 55031 && id != 55032) || e.fields.size() < 7)
                continue;
            const Bytes& fid = e.fields[1];
            if (fid.size() < 2 || (fid[0] | fid[1] << 8) != 0xFBF0)
                continue;
            std::string text(e.fields[5].begin(), e.fields[5].end());
            text = text.c_str();
            out.push_back(
                {id, 0xFBF0, Le32(e.fields[2]), Le32(e.fields[4]), text, Le32(e.fields[6])});
        }
        return out;
    }
    const DockEvent* LastConfigured() const
    {
        static DockEvent last;
        auto all = DockEvents();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->id == 55031) {
                last = *it;
                return &last;
            }
        }
        return nullptr;
    }
    std::vector<std::string> EventLogTexts(uint32_t code) const
    {
        std::vector<std::string> out;
        for (const auto& e : kmhost::Sink().EventLog()) {
            if (uint32_t(e.errorCode) == code && !e.strings.empty())
                out.push_back(e.strings[0]);
        }
        return out;
    }

    std::unique_ptr<sim::World> world;
};

const std::vector<std::string> kS0DockSequence = {"2039/0 EE", "2039/0 EF", "FE39",
                                                  "2036 EE",   "2037 EE",   "2039/1 EE",
                                                  "2036 EF",   "2037 EF",   "2039/1 EF"};

// The CFA standby settings and one 0xFFEE record, from the registry.
std::string CfaValues()
{
    std::string v = "\"Revision\"=dword:00000001\n\"StMode\"=dword:00000001\n"
                    "\"StModeS0\"=dword:00000001\n\"StModeS0ix\"=dword:00000001\n";
    Bytes r = {0xEE, 0xFF, 0x01};
    Bytes params = {0x00, 0x00, 0xA0, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x07, 0x01, 0x00, 0,
                    0,    0,    0,    0,    0,    0x00, 0x7F, 0x01, 0x00, 0x01, 0x00, 0x00};
    r.insert(r.end(), params.begin(), params.end());
    Bytes body(318 - 24, 0);
    body[0] = 3;
    body[2] = 5;
    for (int i = 0; i < 5; ++i)
        body[3 + i] = uint8_t(0x10 + i);
    r.insert(r.end(), body.begin(), body.end());
    std::string hex;
    char b[4];
    for (size_t i = 0; i < r.size(); ++i) {
        snprintf(b, sizeof b, "%s%02x", i ? "," : "", r[i]);
        hex += b;
    }
    return v + "\n" + avqtest::DeviceKeyLine().substr(0, avqtest::DeviceKeyLine().size() - 2) +
           "\\CFA]\n\"FIDffee\"=hex:" + hex + "\n";
}

// D0 entry on a docked platform with a CFA record: one S0 re-configuration, 4 s after the last D0
// entry, programs CFA and then the dock; the dock takes sets 0xEE and 0xEF over.
TEST_F(DockWorld, D0EntryProgramsCfaThenTheDockOnceForS0)
{
    Machine m;
    m.deviceValues += CfaValues();
    Boot(m);
    EXPECT_EQ(Ctx()->DockEnabled, 1);
    EXPECT_EQ(Ctx()->DockS0TimerPending, 1) << "armed by D0 entry for CFA; the dock did not re-arm";

    // A second D0 entry before the timer fired: the first arming is stopped, one callback runs.
    Advance(1000);
    Step(R"({"do": "sleep", "state": "S3", "action": "Sleep"})");
    size_t wake = Mark();
    double wakeMs = world->Now() / 10000.0;
    Step(R"({"do": "wake"})"); // the host's initialisation, then what is due
    Advance(6500);
    std::vector<double> params = WireMs(kParams);
    ASSERT_GE(params.size(), 3u);
    double first = params[params.size() - 3] - wakeMs;
    EXPECT_GT(first, 4000) << "4 s after the second D0 entry";
    EXPECT_LT(first, 4500);
    std::vector<std::string> expected = {"2036 EE", "2037 EE", "FCB4", "2039/1 EE"};
    expected.insert(expected.end(), kS0DockSequence.begin(), kS0DockSequence.end());
    EXPECT_EQ(Sequence(wake), expected);
    Advance(10000);
    EXPECT_EQ(Count(wake, kDockConfig), 1u) << "one callback per D0 period";
    EXPECT_EQ(Ctx()->DockS0TimerPending, 0);

    json adv = Adv();
    EXPECT_EQ(adv["advertising"], (json{{"EE", Hex(DockData())}, {"EF", Hex(DockData())}}));
    EXPECT_EQ(adv["sets"]["EE"]["by"], "dock") << "the dock's disable and sets follow CFA's";
    EXPECT_EQ(adv["dock_config"]["state_bits"].back(), 0x01);
    EXPECT_EQ(adv["dock_config"]["controller_flags"], 0x5A);
    EXPECT_EQ(adv["dock_config"]["intervals"], (json{0x0200, 0x0140}));
    ASSERT_NE(LastConfigured(), nullptr);
    EXPECT_EQ(LastConfigured()->text, "CFA Dock configuration for S0");
    EXPECT_EQ(LastConfigured()->flag, 1u);
    EXPECT_EQ(LastConfigured()->status, 0u);
    EXPECT_FALSE(EventLogTexts(0x4006076E).empty());
    EXPECT_EQ(EventLogTexts(0x4006076E).back(), "CFA Dock configured successfully");
    EXPECT_EQ(EventLogTexts(0x4006076F).back(), "CFA Dock Adv disabled");
}

// The dock alone arms for 5 s; the parameters carry the doubled interval and SID per set.
TEST_F(DockWorld, DockArmsForFiveSecondsAndSendsTheDoubledInterval)
{
    Boot();
    size_t from = Mark();
    Advance(3800);
    EXPECT_EQ(Count(from, kDockConfig), 0u);
    Advance(2000);
    EXPECT_EQ(Sequence(from), kS0DockSequence);
    for (const Bytes& c : Since(from)) {
        if ((c[0] | c[1] << 8) != kParams)
            continue;
        uint16_t expect = c[3] == 0xEE ? 0x0200 : 0x0140;
        EXPECT_EQ(c[6] | c[7] << 8, expect);
        EXPECT_EQ(c[8], 0);
        EXPECT_EQ(c[9] | c[10] << 8, expect);
        EXPECT_EQ(c[11], 0);
        EXPECT_EQ(c[26], c[3] == 0xEE ? 0 : 1) << "SID";
    }
    // The configuration report copies the blob's fields (not the handles before them).
    EXPECT_EQ(Ctx()->ConfigReport.DockEnabled, 1);
    EXPECT_EQ(Ctx()->ConfigReport.DockAdvEnable, 1);
    EXPECT_EQ(Ctx()->ConfigReport.DockAdvPowerStates, 0x39);
    EXPECT_EQ(Ctx()->ConfigReport.DockSet0Enabled, 1);
    EXPECT_EQ(Ctx()->ConfigReport.DockSet1Enabled, 1);
    // A restart keeps the dock timer of the first start.
    WDFTIMER timer = Ctx()->DockCmdTimer;
    Step(R"({"do": "pnp_stop_start"})");
    EXPECT_EQ(Ctx()->DockCmdTimer, timer);
    // Read again before each configuration: doubled on the fresh copy, never twice.
    EXPECT_EQ(Ctx()->DockConfig.Set[0].Interval, 0x0200);
    Step(R"({"do": "sleep", "state": "S3", "action": "Sleep"})");
    EXPECT_EQ(Ctx()->DockConfig.Set[0].Interval, 0x0200);
    EXPECT_EQ(Adv()["dock_config"]["intervals"], (json{0x0200, 0x0140}));
}

// An interval of 0x8000 or more would wrap to 0 when doubled: it is sent as 0xFFFF.
TEST_F(DockWorld, AnIntervalFrom0x8000IsSentAs0xFFFF)
{
    Machine m;
    m.blobs[0].sets[0].interval = 0x8000;
    m.blobs[0].sets[1].interval = 0x7FFF;
    Boot(m);
    size_t from = Mark();
    Advance(6000);
    EXPECT_EQ(Adv()["dock_config"]["intervals"], (json{0xFFFF, 0xFFFE}));
    for (const Bytes& c : Since(from)) {
        if ((c[0] | c[1] << 8) == kParams) {
            EXPECT_EQ(c[6] | c[7] << 8, c[3] == 0xEE ? 0xFFFF : 0xFFFE);
        }
    }
    EXPECT_EQ(Adv()["sets"]["EE"]["enabled"], true) << "0x2036 took the interval";
}

// Variables the driver refuses, and one longer than the blob.
TEST_F(DockWorld, VariableChecks)
{
    struct Row {
        const char* what;
        DockBlob blob;
        uint8_t enabled;
    };
    DockBlob shortBlob, longBlob, version2;
    shortBlob.length = 111;
    longBlob.length = 200;
    version2.version = 2;
    const Row rows[] = {
        {"111 bytes", shortBlob, 0}, {"200 bytes", longBlob, 1}, {"version 2", version2, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Machine m;
        m.blobs = {r.blob};
        Boot(m);
        EXPECT_EQ(Ctx()->DockEnabled, r.enabled);
        size_t from = Mark();
        Advance(6000);
        EXPECT_EQ(Count(from, kDockConfig), r.enabled ? 1u : 0u);
        if (r.enabled) {
            // Only the first 112 bytes: the filler after them is nowhere.
            std::string last = Adv()["dock_config"]["last"];
            EXPECT_EQ(last.find("77"), std::string::npos);
        }
        TearDown();
    }
}

// Done-when 3: the replies of DOCK_CONFIG_CMD and of a dock LE command in the event-wait (S0) and
// polled (Sx) forms. The stack's command sent meanwhile is held and released; the next D0 entry
// programs the dock again.
TEST_F(DockWorld, ErrorRepliesInBothForms)
{
    struct ReplyRow {
        const char* what;
        std::string json;
        size_t s0Sends;
    };
    const ReplyRow replies[] = {
        {"error Command Complete", R"({"status": 18})", 1},
        {"error Command Status", "", 1},
        {"Command Disallowed twice", R"({"status": 12, "times": 2})", 2},
        {"late reply", R"({"status": 0, "delay_us": 4500000, "times": 1})", 1},
        {"silence", R"({"silent": true})", 1},
    };
    for (uint16_t opcode : {kDockConfig, kParams}) {
        for (const ReplyRow& r : replies) {
            for (bool s0 : {true, false}) {
                SCOPED_TRACE(std::string(r.what) + (s0 ? " S0 " : " Sx ") +
                             (opcode == kDockConfig ? "0xFE39" : "0x2036"));
                Boot();
                Advance(6000); // the first S0 configuration, unfaulted
                std::string reply = r.json;
                if (reply.empty()) {
                    char cs[64];
                    snprintf(cs, sizeof cs, R"({"event": "0f 04 12 01 %02x %02x"})", opcode & 0xFF,
                             opcode >> 8);
                    reply = cs;
                }
                Reply(opcode, reply);
                size_t from = Mark();
                if (s0) {
                    // The dock timer's S0 configuration; the stack sends a command meanwhile.
                    json hub = {{"do", "hub_arrival"}, {"link", kHubLink}};
                    Step(hub.dump());
                    for (int i = 0; i < 7000 && Ctx()->DockFlagD49 == 0; ++i)
                        Advance(1);
                    ASSERT_EQ(Ctx()->DockFlagD49, 1);
                    Step(R"({"do": "host_command", "hex": "14 0c 00"})");
                    Advance(15000);
                    EXPECT_EQ(Ctx()->DockFlagD49, 0);
                    EXPECT_EQ(Ctx()->DockWait.ExpectedOpcode, 0);
                    EXPECT_EQ(Count(from, 0x0C14), 1u) << "the held command went out";
                    std::vector<std::string> seq = Sequence(from);
                    EXPECT_EQ(seq.size() >= 3 ? seq[2] : "",
                              opcode == kDockConfig ? "FE39" : "FE39");
                } else {
                    Step(R"({"do": "sleep", "state": "S4", "action": "Hibernate"})");
                }
                EXPECT_EQ(Count(from, opcode), s0 ? r.s0Sends : 1u);
                ASSERT_NE(LastConfigured(), nullptr);
                EXPECT_EQ(LastConfigured()->status, kUnsuccessful);
                EXPECT_EQ(LastConfigured()->text, s0 ? "CFA Dock (connected) configuration for s0"
                                                     : "CFA Dock configuration for s4");
                EXPECT_EQ(EventLogTexts(0x80060755).size(), 1u);
                EXPECT_EQ(EventLogTexts(0x80060755).back(), "CFA Dock configuration failed");
                if (opcode == kDockConfig) {
                    EXPECT_EQ(Count(from, kParams), 0u)
                        << "a failed DOCK_CONFIG_CMD skips the sets";
                } else {
                    EXPECT_EQ(Count(from, kData), 0u) << "the walk stops at the failure";
                }

                // The next D0 entry programs the dock again.
                world->Controller().ClearReply(opcode);
                if (s0)
                    Step(R"({"do": "sleep", "state": "S3", "action": "Sleep"})");
                size_t again = Mark();
                Step(R"({"do": "wake"})");
                Advance(8000);
                EXPECT_EQ(Count(again, kDockConfig), 1u);
                EXPECT_EQ(LastConfigured()->status, 0u);
                EXPECT_EQ(Adv()["advertising"].size(), 2u);
                TearDown();
            }
        }
    }
}

// Done-when 2: the power action of D0 exit and the blob's bits -> DOCK_CONFIG_CMD byte 8, whether
// the sets are programmed, the event text and power value.
TEST_F(DockWorld, SxConfigurationByPowerAction)
{
    struct Row {
        const char* sleep;
        uint32_t radio; // 0: not set
        uint8_t advEnable, cmdStates, advStates;
        int bits; // -1: no dock configuration
        bool programmed;
        const char* text;
        uint32_t power;
    };
    const Row rows[] = {
        {R"("state": "S3", "action": "Sleep")", 0, 1, 0x39, 0x39, 0x08, true,
         "CFA Dock configuration for s3", 2},
        {R"("state": "S3", "action": "Sleep")", 0, 0, 0x39, 0x39, 0x08, false,
         "CFA Dock configuration for s3", 2},
        {R"("state": "S4", "action": "Hibernate")", 0, 1, 0x30, 0x20, 0x10, false,
         "CFA Dock configuration for s4", 3},
        {R"("state": "S4", "action": "Hibernate")", 0, 1, 0x00, 0x10, 0x00, true,
         "CFA Dock configuration for s4", 3},
        {R"("state": "S5", "action": "Shutdown")", 0, 1, 0x30, 0x20, 0x20, true,
         "CFA Dock configuration for s5", 4},
        {R"("state": "S5", "action": "ShutdownOff")", 0, 1, 0x30, 0x20, 0x20, true,
         "CFA Dock configuration for s5", 6},
        {R"("state": "S5", "action": "ShutdownReset")", 0, 1, 0x39, 0x39, -1, false, "", 0},
        {R"("state": "S3", "action": "None")", 2, 1, 0x39, 0x00, 0x08, true,
         "CFA Dock configuration for RS Mode", 4},
        {R"("state": "S3", "action": "None")", 2, 0, 0x39, 0x39, 0x08, false,
         "CFA Dock configuration for RS Mode", 4},
        {R"("state": "S3", "action": "None")", 4, 1, 0x39, 0x39, -1, false, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.sleep) + " radio " + std::to_string(r.radio) + " cmd " +
                     std::to_string(r.cmdStates) + " adv " + std::to_string(r.advStates));
        Machine m;
        m.blobs[0].advEnable = r.advEnable;
        m.blobs[0].cmdStates = r.cmdStates;
        m.blobs[0].advStates = r.advStates;
        if (r.radio != 0) {
            char v[64];
            snprintf(v, sizeof v, "\"RadioState\"=dword:%08x\n", r.radio);
            m.deviceValues += v;
        }
        Boot(m);
        Advance(6000);
        if (r.radio != 0) {
            ASSERT_EQ(Ctx()->RadioState, r.radio) << "stated before the transition";
        }
        size_t from = Mark();
        size_t events = DockEvents().size();
        Step(std::string(R"({"do": "sleep", )") + r.sleep + "}");
        if (r.bits < 0) {
            EXPECT_EQ(Count(from, kDockConfig), 0u);
            EXPECT_EQ(DockEvents().size(), events);
            TearDown();
            continue;
        }
        ASSERT_EQ(Count(from, kDockConfig), 1u);
        EXPECT_EQ(Adv()["dock_config"]["state_bits"].back(), r.bits);
        EXPECT_EQ(Count(from, kParams), r.programmed ? 2u : 0u);
        std::vector<std::string> seq = Sequence(from);
        ASSERT_GE(seq.size(), 3u);
        EXPECT_EQ((std::vector<std::string>(seq.begin(), seq.begin() + 3)),
                  (std::vector<std::string>{"2039/0 EE", "2039/0 EF", "FE39"}));
        ASSERT_NE(LastConfigured(), nullptr);
        EXPECT_EQ(LastConfigured()->text, r.text);
        EXPECT_EQ(LastConfigured()->power, r.power);
        EXPECT_EQ(LastConfigured()->flag, 0u);
        EXPECT_EQ(LastConfigured()->status, 0u);
        TearDown();
    }
}

// The hub path and the host's 0xFE3A: the OEM's vendor id in the link, the dock-capable
// controller, a hub present at start; the dock timer's delay starts over at each arming.
TEST_F(DockWorld, HubArrivalsSchedule)
{
    struct Row {
        const char* what;
        std::string link;
        bool capable;
        bool configured;
    };
    const std::string lower =
        "\\??\\usb#vid_f0d0&pid_3044#5&1a2b3c&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    const std::string other =
        "\\??\\USB#ROOT_HUB30#4&2f1e0c&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    const Row rows[] = {
        {"matching link", kHubLink, true, true},
        {"lower case", lower, true, false},
        {"no vendor id", other, true, false},
        {"controller without dock", kHubLink, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Machine m;
        if (!r.capable) {
            // CFA arms the S0 re-configuration there: its dock step must leave the sets alone.
            m.controllerJson = R"({"mode": "operational", "variant": "FENWRIK_A0_PLX_A0"})";
            m.deviceValues += CfaValues();
        }
        Boot(m);
        Advance(6000);
        size_t from = Mark();
        double at = world->Now() / 10000.0;
        json step = {{"do", "hub_arrival"}, {"link", r.link}};
        Step(step.dump());
        Advance(4500);
        EXPECT_EQ(Count(from, kDockConfig), 0u) << "not before 5 s";
        if (!r.capable) {
            Step(R"({"do": "host_command", "hex": "3a fe 00"})");
        }
        Advance(6000);
        EXPECT_EQ(Count(from, kDockConfig), r.configured ? 1u : 0u);
        if (r.configured) {
            EXPECT_EQ(Sequence(from), kS0DockSequence);
            EXPECT_NEAR(WireMs(kDockConfig).back() - at, 5000, 100);
            EXPECT_EQ(LastConfigured()->text, "CFA Dock (connected) configuration for s0");
        }
        if (!r.capable) {
            EXPECT_EQ(Count(0, kDockConfig), 0u) << "no dock step on this controller";
            EXPECT_EQ(Count(0, kCfaAdvCmd), 1u) << "CFA's S0 re-configuration ran";
            EXPECT_EQ(Adv()["sets"]["EE"]["by"], "cfa");
        }
        EXPECT_EQ(Ctx()->DockTimerState, 1);
        TearDown();
    }
}

TEST_F(DockWorld, TwoArrivalsTwoSecondsApartConfigureOnceAfterTheSecond)
{
    Boot();
    Advance(6000);
    size_t from = Mark();
    json step = {{"do", "hub_arrival"}, {"link", kHubLink}};
    Step(step.dump());
    Advance(2000);
    double second = world->Now() / 10000.0;
    Step(step.dump());
    Advance(10000);
    EXPECT_EQ(Count(from, kDockConfig), 1u);
    EXPECT_NEAR(WireMs(kDockConfig).back() - second, 5000, 100);
}

// A hub present at start is reported when the watch registers: the dock timer configures, and
// the S0 re-configuration leaves the dock to it.
TEST_F(DockWorld, HubPresentAtStart)
{
    Machine m;
    m.hubs = {kHubLink};
    Boot(m);
    EXPECT_EQ(Ctx()->DockTimerState, 2) << "scheduled at registration";
    size_t from = Mark();
    Advance(8000);
    // The S0 re-configuration leaves the dock to the armed dock timer; when the dock timer fired
    // first (its due time is the same 5 s), the S0 step configures once more.
    EXPECT_GE(Count(from, kDockConfig), 1u);
    EXPECT_LE(Count(from, kDockConfig), 2u);
    auto events = DockEvents();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const DockEvent& e) {
        return e.text == "CFA Dock (connected) configuration for s0" && e.status == 0;
    }));
    EXPECT_EQ(Ctx()->DockTimerState, 1);
}

// The host's 0xFE3A arrives while the dock timer's configuration runs (its DOCK_CONFIG_CMD takes
// 1 s to answer): scheduled at DISPATCH_LEVEL without a stop, held, and configured again 5 s
// after that arming.
TEST_F(DockWorld, HostFE3AWhileTheDockCallbackRuns)
{
    Boot();
    Advance(6000);
    Reply(kDockConfig, R"({"status": 0, "delay_us": 1000000})");
    json step = {{"do", "hub_arrival"}, {"link", kHubLink}};
    Step(step.dump());
    Advance(5300);
    ASSERT_EQ(Ctx()->DockFlagD49, 1) << "the dock timer's configuration runs";
    double fe3a = world->Now() / 10000.0;
    Step(R"({"do": "host_command", "hex": "3a fe 00"})");
    Advance(12000);
    std::vector<double> sent = WireMs(kDockConfig);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_NEAR(sent.back() - fe3a, 5000, 1000);
    EXPECT_EQ(Count(0, 0xFE3A), 1u) << "the host's command went out after the hold";
    EXPECT_EQ(Ctx()->DockTimerState, 1);
}

} // namespace
