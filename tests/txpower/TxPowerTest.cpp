// Transmit-power programming and the platform power sensor, on the wire and in the controller
// model's limits: each SAR generation's series with its apply command, the sensor's reloads and
// writes in the event-wait form, and the sensor's life across removal and hibernation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "PowerSensor.h"
#include "TxPower.h"
#include "support/WorldFixture.h"
#include "kmhost/Scheduler.h"
#include "sim/Hci.h"
#include "sim/HostTransport.h"
#include "sim/SarModel.h"
#include "sim/Script.h"
#include "sim/WmiSensor.h"
#include "wmistr.h"

#include "BringUp.h"
#include "FilterExtension.h"

namespace {

using sim::Bytes;

std::filesystem::path Examples()
{
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples";
}

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

sim::PlatformConfig SarPlatform()
{
    return sim::LoadPlatform((Examples() / "platforms" / "sar-sensor.json").string());
}

class TxPowerTest : public avqtest::WorldTest {
  protected:
    // A started device over the named controller file, the host's initialisation done.
    sim::World& Start(const char* controller, sim::PlatformConfig platform = SarPlatform())
    {
        sim::WorldOptions o;
        o.seed = 5;
        o.controllerJson = ReadAll(Examples() / controller);
        o.platform = std::move(platform);
        sim::World& w = MakeWorld(o);
        EXPECT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit())
            << ::testing::PrintToString(w.Failures());
        return w;
    }

    sim::SarModel& Sar() { return *sim::FindSarModel(W().Controller()); }
    std::string InForce(uint16_t id)
    {
        auto it = Sar().InForce().find(id);
        return it == Sar().InForce().end() ? "" : sim::ToHex(it->second);
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }

    // Runs script steps (a "steps" array's items) one after the other, each followed by
    // 300 ms of virtual time.
    bool Steps(const std::string& steps)
    {
        sim::Script s = sim::ParseScript("{\"steps\": [" + steps + "]}", "inline.json", "");
        for (const sim::ScriptStep& step : s.steps) {
            if (!W().RunStep(step))
                return false;
            int64_t until = W().Now() + 300 * 10000;
            kmhost::Sched().SpawnAt(until, "test-wait", PASSIVE_LEVEL, [] {});
            if (!W().RunUntilIdle())
                return false;
        }
        return true;
    }

    // Runs fn on a PASSIVE thread of the world and waits for it.
    bool OnThread(std::function<void()> fn)
    {
        bool done = false;
        kmhost::Sched().Spawn("txpower-test", PASSIVE_LEVEL, [&] {
            fn();
            done = true;
        });
        return W().RunUntilIdle() && done;
    }

    int DdcWritesOf(uint16_t id)
    {
        int n = 0;
        for (const Bytes& c : W().Controller().CommandsReceived())
            n += c.size() >= 6 && sim::hci::OpcodeOf(c) == 0xFC8B && (c[4] | c[5] << 8) == id;
        return n;
    }
};

// After the download: the BIOS table and EBRD set 0, each series followed by its apply; the
// sensor's first run programs its state again.
TEST_F(TxPowerTest, NewGenerationSeriesAfterDownload)
{
    Start("controller-newgen.json");
    EXPECT_EQ(Sar().Applies(), 3);
    EXPECT_EQ(InForce(0x019E), "01");
    EXPECT_EQ(InForce(0x019F), "21");
    EXPECT_EQ(InForce(0x01A3), "25") << "min of the set's last three limits";
    EXPECT_TRUE(Sar().Pending().empty());
    EXPECT_EQ(Ctx()->PowerSensor.SensorRegistered, 1);
    EXPECT_EQ(Ctx()->ConfigReport.ConfigSourceBits & 0x38u, 0x38u);
}

// Command Disallowed twice: the same item goes three times and is matched each time; a third
// Disallowed spends the series' budget: nothing more is sent and nothing applied.
TEST_F(TxPowerTest, DisallowedWritesAreSentAgainWithinTheBudget)
{
    Start("controller-newgen.json");
    int applies = Sar().Applies();
    ASSERT_TRUE(Steps(
        R"({"at_ms": 0, "do": "controller", "replies": {"0xFC8B": {"status": 12, "times": 2}}},
                         {"at_ms": 0, "do": "sensor", "state": 3})"));
    EXPECT_EQ(Sar().Rejected(), 2);
    EXPECT_EQ(Sar().Applies(), applies + 1);
    EXPECT_EQ(InForce(0x019F), "31");

    int before = DdcWritesOf(0x019E);
    int beforeA3 = DdcWritesOf(0x01A3);
    ASSERT_TRUE(Steps(
        R"({"at_ms": 0, "do": "controller", "replies": {"0xFC8B": {"status": 12, "times": 3}}},
                         {"at_ms": 0, "do": "sensor", "state": 4})"));
    EXPECT_EQ(DdcWritesOf(0x019E), before + 3);
    EXPECT_EQ(DdcWritesOf(0x01A3), beforeA3) << "the rest of the series is not sent";
    EXPECT_EQ(Sar().Applies(), applies + 1) << "no apply after a spent budget";
    EXPECT_EQ(InForce(0x019F), "31");
    EXPECT_EQ(Ctx()->PowerSensor.SendState, 2u);
}

// An unanswered item fails alone: the series goes on and, its last item done, is applied.
TEST_F(TxPowerTest, UnansweredItemDoesNotStopTheApply)
{
    Start("controller-newgen.json");
    int applies = Sar().Applies();
    ASSERT_TRUE(Steps(
        R"({"at_ms": 0, "do": "controller", "replies": {"0xFC8B": {"silent": true, "times": 1}}},
                         {"at_ms": 0, "do": "sensor", "state": 3})"));
    EXPECT_EQ(Sar().Applies(), applies + 1);
    EXPECT_EQ(InForce(0x019F), "31");
    EXPECT_EQ(Ctx()->PowerSensor.SendState, 2u);
    EXPECT_EQ(Ctx()->PowerSensor.PendingOpcode, 0) << "nothing awaited after the series";
}

// The older generation's replies reach the SAR matcher too, so its event-wait series complete.
TEST_F(TxPowerTest, OlderGenerationSensorWritesAreMatched)
{
    Start("controller-oldgen.json");
    EXPECT_EQ(InForce(0x0311), "22 22");
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 3, "set_b": 4})"));
    EXPECT_EQ(InForce(0x0311), "32 42");
    EXPECT_EQ(InForce(0x0316), "32 42");
    EXPECT_EQ(Sar().Rejected(), 0);
}

// The default limits are built apart: the platform's revision-2 table still holds the BIOS
// values afterwards, and the BIOS writer sends them.
TEST_F(TxPowerTest, OlderDefaultLeavesTheBiosTable)
{
    Start("controller-oldgen.json");
    SAR_BRDS_REV2_TABLE before = Ctx()->BrdsRev2Table;
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 0})"));
    EXPECT_EQ(InForce(0x0311), "30 30");
    EXPECT_EQ(InForce(0x0312), "00 00");
    EXPECT_EQ(memcmp(&before, &Ctx()->BrdsRev2Table, sizeof(before)), 0);
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 1})"));
    EXPECT_EQ(InForce(0x0311), "30 00");
}

// A revision-2 table the platform did not enable programs nothing.
TEST_F(TxPowerTest, OlderBiosWriterNeedsAnEnabledTable)
{
    Start("controller-oldgen.json");
    size_t commands = W().Controller().CommandsReceived().size();
    NTSTATUS status = STATUS_SUCCESS;
    Ctx()->BrdsRev2Table.Enable = 0;
    ASSERT_TRUE(OnThread([&] { status = TxPwrSetBrdsRev2Sar(W().Device(), 0); }));
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(W().Controller().CommandsReceived().size(), commands);
}

// The legacy family: seven items, converted, no apply.
TEST_F(TxPowerTest, LegacySeries)
{
    Start("controller-operational.json");
    const uint16_t kSent[] = {0x0131, 0x0132, 0x0133, 0x0137, 0x0138, 0x013B, 0x013C};
    for (uint16_t id : kSent)
        EXPECT_EQ(DdcWritesOf(id), 1) << std::hex << id;
    for (uint16_t id : {0x0134, 0x0135, 0x0136, 0x0139, 0x013A})
        EXPECT_EQ(DdcWritesOf(id), 0) << std::hex << id;
    EXPECT_EQ(Sar().Applies(), 0);
    EXPECT_EQ(InForce(0x0133), "06") << "min(0x40, 0x38, 0x34) >> 3";
}

// Platform sensors that cannot be used: absent, a probe answered with success, failing
// methods. None may program the controller from the sensor.
TEST_F(TxPowerTest, UnusableSensorsProgramNothing)
{
    struct Case {
        const char* name;
        std::function<void(sim::PlatformConfig&)> edit;
        int registered;
    };
    const Case kCases[] = {
        {"absent", [](sim::PlatformConfig& p) { p.wmi.clear(); }, 0},
        {"probe answers success", [](sim::PlatformConfig& p) { p.wmi[0].probeStatus = 0; }, 1},
        {"methods fail", [](sim::PlatformConfig& p) { p.wmi[0].failStatus = 0xC0000001; }, 1},
        {"method 2 not one",
         [](sim::PlatformConfig& p) {
             p.wmi[0].methods[2] = Bytes{2, 0, 0, 0};
         },
         1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        sim::PlatformConfig p = SarPlatform();
        c.edit(p);
        Start("controller-newgen.json", p);
        EXPECT_EQ(Ctx()->PowerSensor.SensorRegistered, c.registered);
        int applies = Sar().Applies();
        EXPECT_EQ(applies, 2) << "only the post-download series";
        ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 3})"));
        EXPECT_EQ(Sar().Applies(), applies);
        EXPECT_EQ(InForce(0x019F), "21");
        ASSERT_TRUE(W().Remove() && W().Unload());
        EXPECT_TRUE(W().VerifierFindings().empty());
    }
}

// Removal unregisters the sensor on either generation: an event afterwards reaches nobody.
TEST_F(TxPowerTest, RemovalUnregistersEitherGeneration)
{
    for (const char* controller : {"controller-newgen.json", "controller-oldgen.json"}) {
        SCOPED_TRACE(controller);
        Start(controller);
        ASSERT_EQ(Ctx()->PowerSensor.SensorRegistered, 1);
        ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "surprise_remove"})"));
        ASSERT_EQ(PowerSensorModuleContext()->NotificationBlock, nullptr);
        sim::SetWmiSensorState(2);
        EXPECT_EQ(sim::RaiseWmiSensorEvent(W().Options().platform), 1);
        EXPECT_TRUE(W().RunUntilIdle()) << ::testing::PrintToString(W().Failures());
        EXPECT_TRUE(W().VerifierFindings().empty());
        ASSERT_TRUE(W().Unload()) << ::testing::PrintToString(W().Failures());
        EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
    }
}

// Many events before the work runs: one work item, queued once; the controller gets the last
// state and the device's objects are all gone at unload.
TEST_F(TxPowerTest, EventsInABurstShareOneWorkItem)
{
    Start("controller-newgen.json");
    int applies = Sar().Applies();
    bool ok = OnThread([&] {
        for (int i = 0; i < 20; ++i) {
            sim::SetWmiSensorState(i % 2 ? 3 : 4);
            sim::RaiseWmiSensorEvent(W().Options().platform);
        }
    });
    ASSERT_TRUE(ok);
    EXPECT_LE(Sar().Applies(), applies + 3);
    EXPECT_EQ(InForce(0x019F), "31") << "the last state, 3";
    ASSERT_TRUE(W().Remove() && W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

// Leaving D0 to prepare for hibernation unregisters the sensor; the next D0 entry registers it
// again and a later change still programs the controller.
TEST_F(TxPowerTest, SensorBackAfterPrepareForHibernation)
{
    Start("controller-newgen.json");
    ASSERT_EQ(Ctx()->PowerSensor.SensorRegistered, 1);
    NTSTATUS exit = STATUS_UNSUCCESSFUL;
    NTSTATUS entry = STATUS_UNSUCCESSFUL;
    // The transport's reads go first, as around any D0 exit; the framework's own transition is
    // not modelled for the hibernation path, so the callbacks are called as it calls them.
    W().Host().Suspend();
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_TRUE(OnThread(
        [&] { exit = FilterEvtDeviceD0Exit(W().Device(), WdfPowerDevicePrepareForHibernation); }));
    EXPECT_EQ(exit, STATUS_SUCCESS);
    EXPECT_EQ(Ctx()->PowerSensor.SensorRegistered, 0);
    EXPECT_EQ(PowerSensorModuleContext()->NotificationBlock, nullptr);
    ASSERT_TRUE(OnThread([&] {
        entry = FilterEvtDeviceD0Entry(W().Device(), WdfPowerDevicePrepareForHibernation);
    }));
    EXPECT_EQ(entry, STATUS_SUCCESS);
    EXPECT_EQ(Ctx()->PowerSensor.SensorRegistered, 1);
    W().Host().Resume();
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 4})"));
    EXPECT_EQ(InForce(0x019F), "41");
}

// The sensor's reload refuses a table of four sets before it marks anything valid.
TEST_F(TxPowerTest, ReloadRefusesFourSetsBeforeMarkingValid)
{
    Start("controller-newgen.json");
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 0})"));
    ASSERT_EQ(PowerSensorModuleContext()->EbrdValid, 0) << "state 0 drops the table";
    GUID g = {0x6b682f0f, 0x3cf3, 0x4579, {0xbf, 0x27, 0x6e, 0x52, 0x6a, 0xd7, 0x35, 0x7e}};
    Bytes ebrd = {0, 1, 0, 0, 0, 4, 0, 0, 0};
    ebrd.resize(9 + 7 * 4, 0x20);
    kmhost::SetFirmwareVariable("UefiOzkBtEBRD", g, ebrd);
    int applies = Sar().Applies();
    ASSERT_TRUE(Steps(R"({"at_ms": 0, "do": "sensor", "state": 2})"));
    EXPECT_EQ(PowerSensorModuleContext()->EbrdValid, 0);
    EXPECT_EQ(Sar().Applies(), applies);
}

// The first instance name must lie inside the data the query returned.
TEST(PowerSensorData, InstanceNameInsideTheBuffer)
{
    GUID g = {};
    Bytes good = sim::EncodeWnodeAllData(g, {Bytes{0, 0, 0, 0}}, "SAR_");
    UNICODE_STRING name;
    ASSERT_EQ(PowerSensorFirstInstanceName(good.data(), ULONG(good.size()), &name), STATUS_SUCCESS);
    EXPECT_EQ(name.Length, 10u) << "SAR_0";
    EXPECT_GE(reinterpret_cast<const UCHAR*>(name.Buffer), good.data());
    EXPECT_LE(reinterpret_cast<const UCHAR*>(name.Buffer) + name.Length, good.data() + good.size());

    auto* w = reinterpret_cast<PWNODE_ALL_DATA>(good.data());
    ULONG nameAt;
    memcpy(&nameAt, good.data() + w->OffsetInstanceNameOffsets, sizeof(nameAt));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
    };
    const Case kCases[] = {
        {"name longer than the buffer",
         [&](Bytes& b) {
             uint16_t n = 0x4000;
             memcpy(b.data() + nameAt, &n, 2);
         }},
        {"odd name length",
         [&](Bytes& b) {
             uint16_t n = 3;
             memcpy(b.data() + nameAt, &n, 2);
         }},
        {"offset array beyond the buffer",
         [&](Bytes& b) {
             reinterpret_cast<PWNODE_ALL_DATA>(b.data())->OffsetInstanceNameOffsets = 0xFFFFFFF0;
         }},
        {"name offset beyond the buffer",
         [&](Bytes& b) {
             ULONG at = ULONG(b.size()) - 1;
             memcpy(b.data() +
                        reinterpret_cast<PWNODE_ALL_DATA>(b.data())->OffsetInstanceNameOffsets,
                    &at, 4);
         }},
        {"no instance",
         [&](Bytes& b) { reinterpret_cast<PWNODE_ALL_DATA>(b.data())->InstanceCount = 0; }},
    };
    for (const Case& c : kCases) {
        Bytes b = good;
        c.edit(b);
        EXPECT_EQ(PowerSensorFirstInstanceName(b.data(), ULONG(b.size()), &name),
                  STATUS_UNSUCCESSFUL)
            << c.what;
        EXPECT_EQ(name.Buffer, nullptr) << c.what;
    }
}

// A DDC write of one item: opcode, parameter length, entry length, id, values.
TEST(TxPowerCommand, ItemBytes)
{
    HCI_PACKET_BUFFER cmd;
    TXPWR_ITEM one = {0x019E, 3, {0x01, 0}};
    ASSERT_EQ(TxPwrBuildItemCommand(&one, &cmd), 7u);
    EXPECT_EQ(sim::ToHex(Bytes(cmd.Bytes, cmd.Bytes + 7)), "8b fc 04 03 9e 01 01");
    TXPWR_ITEM pair = {0x0316, 4, {0x32, 0x42}};
    ASSERT_EQ(TxPwrBuildItemCommand(&pair, &cmd), 8u);
    EXPECT_EQ(sim::ToHex(Bytes(cmd.Bytes, cmd.Bytes + 8)), "8b fc 05 04 16 03 32 42");
}

} // namespace
