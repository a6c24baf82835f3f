// What the controller reports of its own, end to end in the simulated world: telemetry
// records and legacy exceptions on the stack's event reads, Hardware Error, and the
// controller-requested image load while the host sends commands.
#include "support/BringUpWorld.h"

#include <kmhost/Registry.h>

#include "sim/HostTransport.h"

#include "VendorEvents.h"

using namespace bringup;

namespace {

using sim::Bytes;

constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kSecureSend = 0xFC09;
constexpr uint16_t kReadLocalVersion = 0x1001;

Bytes Le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// An ANSI text as the ETW writer sends it: with its terminating zero.
Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

class ControllerEvents : public BringUpWorld {
  protected:
    void Up(const std::string& controllerJson, const Dwords& device = {{"WevSupport", 1}})
    {
        Make(controllerJson, device);
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        ASSERT_TRUE(w->HostInit()) << ::testing::PrintToString(w->Failures());
        etwMark = kmhost::Sink().Etw().size();
        logMark = kmhost::Sink().EventLog().size();
    }
    void Send(const Bytes& event)
    {
        sim::ControllerModel* c = &Controller();
        kmhost::Sched().Spawn("ctrl", PASSIVE_LEVEL, [c, event] { c->Emit(event); });
        ASSERT_TRUE(w->RunUntilIdle());
    }
    std::vector<kmhost::EtwEvent> EtwSince()
    {
        const auto& all = kmhost::Sink().Etw();
        return std::vector<kmhost::EtwEvent>(all.begin() + long(etwMark), all.end());
    }
    std::vector<kmhost::EventLogEntry> LogSince()
    {
        const auto& all = kmhost::Sink().EventLog();
        return std::vector<kmhost::EventLogEntry>(all.begin() + long(logMark), all.end());
    }
    void Mark()
    {
        etwMark = kmhost::Sink().Etw().size();
        logMark = kmhost::Sink().EventLog().size();
    }
    std::string LastHostEvent()
    {
        auto j = w->Summary();
        return j["host"]["last_event"].get<std::string>();
    }
    size_t etwMark = 0, logMark = 0;
};

std::string Hex(const Bytes& b)
{
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%s%02x", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

struct RecordCase {
    const char* kind;
    std::vector<std::pair<USHORT, std::string>> etw; // id and text, in order
    uint32_t logCode;                                // 0: none
    const char* logString;
    Bytes dump; // the rendered record (the payload less what the kind leaves out)
};

// Each record kind on the telemetry path (a controller that reports the fixed event mask),
// byte for byte in ETW and in the event log.
TEST_F(ControllerEvents, TelemetryRecordsReachEtwAndTheEventLog)
{
    Up(ControllerJson("FENWRIK_A0", "bootloader"));
    Ctx()->FixedEventMask = 1; // as the feature query sets it for such a controller

    const RecordCase cases[] = {
        {"system_exception",
         {{53022, "1820 - System Exception event"}},
         0xC006071C,
         "EXP",
         Bytes{0x01, 0x01, 0x00, 0x42, 0x04, 0x01, 0x00, 0x00, 0xE0}},
        {"fatal_exception",
         {{53021, "1819 - Fatal Exception event"}},
         0xC006071B,
         "EXP",
         {0x01, 0x01, 0x01, 0x42, 0x04, 0x01, 0x00, 0x00, 0xF0}},
        {"debug_exception", {{52025, "Debug Exception event"}}, 0, "", {}},
        {"connection",
         {{52025, "1821 - Connection Telemetry event"}, {55024, "Performace Counters:"}},
         0x4006071D,
         "CON",
         {0x01, 0x01, 0x03, 0x10, 0x04, 0x01, 0x00, 0x00, 0x00, 0x11, 0x02, 0x01, 0x00}},
        {"disconnection",
         {{52025, "1821 - Disconnection Telemetry event"}, {55024, "Performace Counters:"}},
         0x4006071D,
         "DIS",
         {0x01, 0x01, 0x04, 0x10, 0x04, 0x01, 0x00, 0x00, 0x00, 0x12, 0x01, 0x13}},
        {"performance",
         {{52027, "1822 - Arvex performance counter Event"}, {55024, "Performace Counters:"}},
         0x4006071E,
         "PER",
         {0x01, 0x01, 0x05, 0x20, 0x04, 0x01, 0x00, 0x00, 0x00}},
        {"non_fatal",
         {{55025, "TOP Non-Fatal Counters:"}, {55024, "Performace Counters:"}},
         0,
         "",
         {}},
        {"fseq_error", {}, 0xC006073F, "FSE", {}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.kind);
        Mark();
        Bytes event = sim::TelemetryEvent(c.kind, 1);
        Bytes payload(event.begin() + 2, event.end());
        Send(event);
        EXPECT_EQ(LastHostEvent(), Hex(event)); // the stack sees it unchanged

        auto etw = EtwSince();
        ASSERT_EQ(etw.size(), c.etw.size());
        for (size_t i = 0; i < etw.size(); i++) {
            EXPECT_EQ(etw[i].descriptor.Id, c.etw[i].first);
            ASSERT_GE(etw[i].fields.size(), 2u);
            EXPECT_EQ(etw[i].fields[1], Text(c.etw[i].second));
        }
        if (!etw.empty() && etw[0].descriptor.Id != 55025) {
            ASSERT_EQ(etw[0].fields.size(), 4u);
            EXPECT_EQ(etw[0].fields[2], Le32(uint32_t(payload.size())));
            EXPECT_EQ(etw[0].fields[3], payload);
        }

        auto log = LogSince();
        if (c.logCode == 0) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(uint32_t(log[0].errorCode), c.logCode);
        ASSERT_EQ(log[0].strings.size(), 1u);
        EXPECT_EQ(log[0].strings[0], c.logString);
        Bytes dump = c.dump;
        if (std::string(c.kind) == "fseq_error")
            dump = Bytes(payload.begin() + 3, payload.end());
        ASSERT_GE(log[0].dumpData.size(), dump.size());
        EXPECT_EQ(Bytes(log[0].dumpData.begin(), log[0].dumpData.begin() + long(dump.size())),
                  dump);
    }

    // The record counters add up over the device's life and travel in every 55024 event.
    const ULONG* n = Ctx()->TelemetryCounters;
    EXPECT_EQ(n[TELEMETRY_CONNECTION_EVENTS], 1u);
    EXPECT_EQ(n[TELEMETRY_DISCONNECTION_EVENTS], 1u);
    EXPECT_EQ(n[TELEMETRY_PERFORMANCE_EVENTS], 1u);
    EXPECT_EQ(n[TELEMETRY_NON_FATAL_EVENTS], 1u);
    const auto& last = kmhost::Sink().Etw();
    auto it = std::find_if(last.rbegin(), last.rend(),
                           [](const kmhost::EtwEvent& e) { return e.descriptor.Id == 55024; });
    ASSERT_NE(it, last.rend());
    ASSERT_EQ(it->fields.size(), 6u);
    EXPECT_EQ(it->fields[2], Le32(1));
    EXPECT_EQ(it->fields[5], Le32(1));
}

// A record that renders to nothing still gets its event-log entry, without dump data.
TEST_F(ControllerEvents, RecordWithNothingToRenderKeepsItsEntry)
{
    Up(ControllerJson("FENWRIK_A0", "bootloader"));
    Ctx()->FixedEventMask = 1;
    // A system exception made only of the elements its rendering leaves out.
    Send({0xFF, 0x07, 0x87, 0x80, 0x03, 0x41, 0x02, 0x00, 0xAA});
    Send({0xFF, 0x09, 0x87, 0x80, 0x03, 0x41, 0x01, 0x00, 0x41, 0x01, 0xAA});
    auto log = LogSince();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log) {
        EXPECT_EQ(uint32_t(e.errorCode), 0xC006071Cu);
        EXPECT_TRUE(
            std::all_of(e.dumpData.begin(), e.dumpData.end(), [](UCHAR b) { return b == 0; }));
        ASSERT_EQ(e.strings.size(), 1u);
        EXPECT_EQ(e.strings[0], "EXP");
    }
}

// Once D0 entry is over, a controller without the fixed event mask uses the legacy format:
// its exceptions are reported, WEV records are not.
TEST_F(ControllerEvents, LegacyFormatExceptionsOnTheLegacyPath)
{
    Up(ControllerJson("FENWRIK_A0", "bootloader"));
    ASSERT_EQ(Ctx()->FixedEventMask, 0);
    Send(sim::TelemetryEvent("connection", 1));
    EXPECT_TRUE(EtwSince().empty());
    EXPECT_TRUE(LogSince().empty());

    Bytes fatal = sim::TelemetryEvent("legacy_fatal_exception", 0x1234);
    Bytes system = sim::TelemetryEvent("legacy_system_exception", 7);
    Send(fatal);
    Send(system);
    auto etw = EtwSince();
    ASSERT_EQ(etw.size(), 2u);
    EXPECT_EQ(etw[0].descriptor.Id, 53021);
    EXPECT_EQ(etw[0].fields[1], Text("1819 - VS_HCI_ARVEX_Fatal_Exception Event"));
    EXPECT_EQ(etw[0].fields[3], Bytes(fatal.begin() + 3, fatal.end()));
    EXPECT_EQ(etw[1].descriptor.Id, 53022);
    EXPECT_EQ(etw[1].fields[1], Text("1820 - VS_HCI_ARVEX_System_Exception Event"));
    auto log = LogSince();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(uint32_t(log[0].errorCode), 0xC006071Bu);
    EXPECT_EQ(Bytes(log[0].dumpData.begin(), log[0].dumpData.begin() + 4),
              Bytes(fatal.begin() + 3, fatal.end()));
    EXPECT_EQ(log[0].strings, std::vector<std::string>{"EXP"});
    EXPECT_EQ(uint32_t(log[1].errorCode), 0xC006071Cu);

    // Too short for the fields the handlers read: traced only.
    Send({0xFF, 0x03, 0x01, 0x11, 0x22});
    EXPECT_EQ(EtwSince().size(), 2u);
}

// Hardware Error on the stack's read: its code is kept, a product reset with reason 1 is asked
// for once, and without the peer's product reset the stack gets the event as it came.
TEST_F(ControllerEvents, HardwareErrorAsksForOneProductReset)
{
    Up(ControllerJson("FENWRIK_A0", "bootloader"));
    Send({0x10, 0x01, 0x42});
    EXPECT_EQ(Ctx()->LastHardwareErrorCode, 0x42);
    EXPECT_EQ(Ctx()->RecoveryReason, 1u);
    EXPECT_EQ(LastHostEvent(), "10 01 42");
    auto j = w->Summary();
    EXPECT_EQ(j["requests"]["lost"], 0);
}

TEST_F(ControllerEvents, HardwareErrorWithRecoveryDisabledOnlyRecordsItsCode)
{
    Up(ControllerJson("FENWRIK_A0", "bootloader"), {{"WevSupport", 1}, {"DisableRecovery", 1}});
    Send({0x10, 0x01, 0x13});
    EXPECT_EQ(Ctx()->LastHardwareErrorCode, 0x13);
    EXPECT_EQ(Ctx()->RecoveryReason, 0u);
    EXPECT_EQ(Ctx()->CyclePortDone, 0);
    EXPECT_EQ(LastHostEvent(), "10 01 13");
}

// A dynamic-loading controller asks for an image while the host sends commands.
class ImageLoad : public ControllerEvents {
  protected:
    // The faults apply from the running firmware on, not to the cold boot's download.
    void UpDcl(const std::string& firmware = "", const Dwords& device = {{"WevSupport", 1}})
    {
        Up(ControllerJson("TERNA_A3", "bootloader", "\"firmware\":{\"dynamic_loading\":true}"),
           device);
        if (!firmware.empty())
            Fw().Configure("{" + firmware + "}");
        // As the post-download configuration's DCL enable leaves it on a controller that
        // takes part.
        Ctx()->DclPending = 1;
        mark = Controller().CommandsReceived().size();
    }
    // Asks for a flavour and, while the load runs, the host sends a command.
    void Reload(uint8_t flavour)
    {
        sim::FirmwareModel* fw = &Fw();
        kmhost::Sched().Spawn("ctrl", PASSIVE_LEVEL,
                              [fw, flavour] { fw->RequestImageReload(flavour); });
        kmhost::Sched().SpawnAt(w->Now() + 2 * 10000, "host", PASSIVE_LEVEL, [this] {
            w->Host().StartCommand({0x01, 0x10, 0x00});
        });
        ASSERT_TRUE(w->RunUntilIdle());
    }
    std::optional<ULONG> Codec()
    {
        auto v = kmhost::Registry().GetValue(
            kmhost::DeviceHardwareKeyPath(sim::World::InstanceIdOf(0)), "DclLastLoadedCodec");
        if (!v)
            return std::nullopt;
        return v->AsDword();
    }
    // The host's Read Local Version commands that got their answer.
    size_t Answered()
    {
        std::string log = w->Log().Format();
        size_t n = 0;
        const std::string what = "HCI_Read_Local_Version_Information answered with status 0";
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    size_t mark = 0;
};

TEST_F(ImageLoad, EachFlavourLoadsWhileTheHostsCommandsWait)
{
    UpDcl();
    for (uint8_t flavour : {1, 0}) {
        SCOPED_TRACE(int(flavour));
        mark = Controller().CommandsReceived().size();
        size_t finished = w->Host().CommandsFinished();
        Reload(flavour);
        std::vector<uint16_t> ops = OpcodesSince(mark);
        ASSERT_GE(ops.size(), 4u);
        // Pre-write, the image, post-write, and only then the host's command.
        EXPECT_EQ(ops.front(), kDdcWrite);
        auto host = std::find(ops.begin(), ops.end(), kReadLocalVersion);
        ASSERT_NE(host, ops.end());
        EXPECT_EQ(*(host - 1), kDdcWrite);
        EXPECT_EQ(std::count(ops.begin(), host, kDdcWrite), 2);
        EXPECT_GT(std::count(ops.begin(), host, kSecureSend), 3);
        EXPECT_EQ(w->Host().CommandsFinished(), finished + 1);
        EXPECT_EQ(Codec(), std::optional<ULONG>(flavour));
        EXPECT_EQ(Ctx()->DclLastLoadedCodec, flavour);
        EXPECT_EQ(Ctx()->DownloadState, 0u);
    }
    EXPECT_EQ(Fw().ImageLoads(), 2);
    auto j = w->Summary();
    EXPECT_EQ(j["requests"]["lost"], 0);
}

// Whichever way the scheduler interleaves the result with the end of the stream, the result
// is taken.
TEST_F(ImageLoad, ResultRightAfterTheLastCommandIsTaken)
{
    for (uint64_t seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        sim::WorldOptions o;
        o.seed = seed;
        o.controllerJson =
            ControllerJson("TERNA_A3", "bootloader", "\"firmware\":{\"dynamic_loading\":true}");
        o.registryText = RegText({{"WevSupport", 1}});
        w.reset();
        w = std::make_unique<sim::World>(o);
        ASSERT_TRUE(w->LoadDriver() && w->AddDevice() && w->Start() && w->HostInit());
        Ctx()->DclPending = 1;
        Reload(1);
        EXPECT_EQ(Codec(), std::optional<ULONG>(1));
    }
}

struct FailureCase {
    const char* what;
    std::string firmware;
};

// A silent, rejected or interrupted load records no flavour. With recovery disabled no
// product reset is queued for the held commands, so they are released.
TEST_F(ImageLoad, FailedLoadsReleaseTheHeldCommands)
{
    const FailureCase cases[] = {
        {"silent", "\"silent_result\":true"},
        {"rejected", "\"reject_images\":1"},
        {"hardware error", "\"hardware_error_after_fragments\":3"},
        {"reboot", "\"reboot_during_load\":true"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        UpDcl(c.firmware, {{"WevSupport", 1}, {"DisableRecovery", 1}});
        // The host waits longer than any load takes, so its command is not given up on.
        w->Host().SetCommandTimeout(30 * 10000000LL);
        size_t finished = w->Host().CommandsFinished();
        size_t answered = Answered();
        Reload(0);
        EXPECT_EQ(w->Host().CommandsFinished(), finished + 1);
        EXPECT_EQ(Answered(), answered + 1);
        std::vector<uint16_t> ops = OpcodesSince(mark);
        EXPECT_EQ(std::count(ops.begin(), ops.end(), kReadLocalVersion), 1);
        EXPECT_FALSE(Codec().has_value());
        EXPECT_EQ(Ctx()->DownloadState, 0u);
        EXPECT_EQ(Ctx()->ImageLoadAbort, 0);
        auto j = w->Summary();
        EXPECT_EQ(j["requests"]["lost"], 0);
        EXPECT_TRUE(w->VerifierFindings().empty());
    }
}

// With recovery on, a result that never comes asks for a product reset (reason 2), here a
// platform-level reset of the device; the held commands are left to it.
TEST_F(ImageLoad, SilentLoadAsksForAProductReset)
{
    UpDcl("\"silent_result\":true");
    Reload(0);
    EXPECT_FALSE(Codec().has_value());
    auto j = w->Summary();
    EXPECT_EQ(j["controller"]["usb"]["platform_resets"], 1);
    EXPECT_EQ(j["requests"]["lost"], 0);
}

TEST_F(ImageLoad, RequestsOutsideTheRulesAreIgnored)
{
    UpDcl();
    // Flavour 2, and a request while one runs.
    Send({0xFF, 0x02, 0x96, 0x02});
    EXPECT_EQ(OpcodesSince(mark).size(), 0u);
    Ctx()->DownloadState = 2;
    Send({0xFF, 0x02, 0x96, 0x00});
    EXPECT_EQ(OpcodesSince(mark).size(), 0u);
    Ctx()->DownloadState = 0;
}

// The debug interface's filter in Test Mode takes the image load's own replies.
TEST_F(ImageLoad, TestModeFilterTakesTheLoadsOwnReplies)
{
    UpDcl();
    Ctx()->TestMode = 1;
    Bytes complete = {0x0E, 0x04, 0x01, 0x00, 0x00, 0x00};
    Ctx()->DownloadState = 4;
    EXPECT_TRUE(FilterDownloadModePacket(Ctx(), complete.data(), USHORT(complete.size())));
    Ctx()->DownloadState = 2;
    EXPECT_FALSE(FilterDownloadModePacket(Ctx(), complete.data(), USHORT(complete.size())));
    // A boot-up during a load is the load's in Test Mode; a result only in state 3.
    Bytes boot = {0xFF, 0x02, 0x02, 0x00};
    EXPECT_TRUE(FilterDownloadModePacket(Ctx(), boot.data(), USHORT(boot.size())));
    EXPECT_EQ(Ctx()->ImageLoadAbort, 0);
    Bytes result = {0xFF, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00};
    EXPECT_FALSE(FilterDownloadModePacket(Ctx(), result.data(), USHORT(result.size())));
    Ctx()->DownloadState = 3;
    EXPECT_TRUE(FilterDownloadModePacket(Ctx(), result.data(), USHORT(result.size())));
    Bytes header = {0xFF, 0x00};
    EXPECT_FALSE(FilterDownloadModePacket(Ctx(), header.data(), USHORT(header.size())));
    Bytes hwError = {0x10, 0x01, 0x13};
    EXPECT_FALSE(FilterDownloadModePacket(Ctx(), hwError.data(), USHORT(hwError.size())));
    Ctx()->DownloadState = 0;
    Ctx()->TestMode = 0;
}

} // namespace
