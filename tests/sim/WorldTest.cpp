// The simulated world end to end: the default scenario, determinism per seed, captures above
// and below the filter, and request accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "support/Tshark.h"
#include "support/WorldFixture.h"
#include "sim/HostTransport.h"
#include "sim/UsbDevice.h"

#include <FilterExtension.h>
#include <kmhost/Registry.h>

namespace sim {
namespace {

using avqtest::WorldTest;

// The order in which URBs reached the device: what the scheduler's choices change.
std::string UrbOrder(sim::World& w)
{
    // The text holds function, pipe and length but no time, so two runs that differ only in when
    // requests arrived compare equal, and only a change in order or content shows.
    std::string s;
    for (const UrbRecord& r : w.Usb().Urbs()) {
        s += std::to_string(r.function) + ":" + ToString(r.pipe) + ":" + std::to_string(r.length) +
             " ";
    }
    return s;
}

TEST_F(WorldTest, DefaultScenarioPassesItsChecks)
{
    sim::World& w = MakeWorld({.seed = 7});
    ASSERT_TRUE(w.RunDefaultScenario());
    RequestCounts r = w.Requests();
    EXPECT_GT(r.sent, 10u);
    // Every request sent must have completed exactly once. The three checks below separate the
    // ways this can fail: lost, still pending, or completed twice.
    EXPECT_EQ(r.completed, r.sent);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.pending, 0u);
    EXPECT_EQ(r.completedTwice, 0u);
    EXPECT_GT(r.cancelled, 0u) << "the posted reads end cancelled at removal";
    EXPECT_TRUE(w.VerifierFindings().empty());
    // Every initialisation command reached the controller through the filter, in order and
    // with nothing in between (the driver's own commands come at D0 entry and exit).
    std::vector<uint16_t> seen;
    for (const Bytes& c : w.Controller().CommandsReceived())
        seen.push_back(hci::OpcodeOf(c));
    std::vector<uint16_t> sent;
    for (const Bytes& c : HostTransport::StandardInitCommands())
        sent.push_back(hci::OpcodeOf(c));
    // std::search looks for the sent opcodes as one unbroken block. Commands before or after the
    // block do no harm, but one in the middle makes the search return seen.end().
    EXPECT_NE(std::search(seen.begin(), seen.end(), sent.begin(), sent.end()), seen.end());
    for (const CommandResult& c : w.Host().Results())
        EXPECT_TRUE(c.answered) << hci::OpcodeName(c.opcode);
    EXPECT_EQ(w.Controller().AclPacketsReceived(), 1u);
    EXPECT_EQ(w.Host().AclReceived(), 1u);

    // The summary must repeat the counts read directly from the world above, so the two views
    // cannot drift apart.
    nlohmann::json s = w.Summary();
    EXPECT_TRUE(s["verifier_findings"].is_array());
    EXPECT_EQ(s["requests"]["sent"], r.sent);
    EXPECT_EQ(s["requests"]["lost"], 0);
    EXPECT_EQ(s["controller"]["mode"], "operational");
    EXPECT_TRUE(s["event_log"].is_array());
    EXPECT_TRUE(s["etw"].is_array());
    // The driver's own commands are listed too, so the count may exceed what the host sent.
    EXPECT_GE(s["commands_sent"].size(), sent.size());
}

TEST_F(WorldTest, PrepareHardwareRecordsThePipesTheBusHandsOut)
{
    sim::World& w = MakeWorld();
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    tFILTER_EXTENSION* ctx = GetFilterExtension(w.Device());
    ASSERT_NE(ctx, nullptr);
    // Bit 0x80 of an endpoint address marks the IN direction, so 0x81 and 0x82 are read by the
    // host and 0x02 is written.
    EXPECT_EQ(ctx->InterruptInPipeHandle, w.Usb().PipeHandleOf(0x81));
    EXPECT_EQ(ctx->BulkInPipeHandle, w.Usb().PipeHandleOf(0x82));
    EXPECT_EQ(ctx->BulkOutPipeHandle, w.Usb().PipeHandleOf(0x02));
    EXPECT_NE(ctx->InterruptInPipe, nullptr);
    // HostInit has not run yet, so this selection was made while the device was started, not by
    // the host.
    EXPECT_GE(w.Usb().Count().selectConfiguration, 1);
    ASSERT_TRUE(w.HostInit());
    // The host's own selection keeps the handles the filter recorded.
    EXPECT_EQ(ctx->InterruptInPipeHandle, w.Usb().PipeHandleOf(0x81));
    // Power down, remove and unload, in that order, must come before ChecksHeld, so that requests
    // still posted have had their chance to end.
    ASSERT_TRUE(w.PowerDown());
    ASSERT_TRUE(w.Remove());
    ASSERT_TRUE(w.Unload());
    EXPECT_TRUE(w.ChecksHeld());
}

// With two pipes of a kind, the last one the configuration lists is the one recorded, both at
// prepare hardware and when the host's own selection goes by.
TEST_F(WorldTest, LastPipeOfAKindIsRecorded)
{
    // The added interface has a second interrupt IN, bulk IN and bulk OUT endpoint: 0x84, 0x85 and
    // 0x05. It is appended, so its pipes come after those of the standard layout.
    UsbLayout layout = UsbLayout::Bluetooth();
    layout.interfaces.push_back({2,
                                 0,
                                 0xFF,
                                 0x00,
                                 0x00,
                                 {{0x84, EndpointType::Interrupt, 16, 1},
                                  {0x85, EndpointType::Bulk, 64, 0},
                                  {0x05, EndpointType::Bulk, 64, 0}}});
    sim::World& w = MakeWorld({.layout = layout});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    tFILTER_EXTENSION* ctx = GetFilterExtension(w.Device());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->InterruptInPipeHandle, w.Usb().PipeHandleOf(0x84));
    EXPECT_EQ(ctx->BulkInPipeHandle, w.Usb().PipeHandleOf(0x85));
    EXPECT_EQ(ctx->BulkOutPipeHandle, w.Usb().PipeHandleOf(0x05));
    // Cleared so that the checks below can pass only if the host's selection makes the filter
    // record the handles again, not because the values from Start are still there.
    ctx->InterruptInPipeHandle = nullptr;
    ctx->BulkInPipeHandle = nullptr;
    ctx->BulkOutPipeHandle = nullptr;
    w.Host().StartConfigureOnly();
    ASSERT_TRUE(w.RunUntilIdle());
    EXPECT_EQ(ctx->InterruptInPipeHandle, w.Usb().PipeHandleOf(0x84));
    EXPECT_EQ(ctx->BulkInPipeHandle, w.Usb().PipeHandleOf(0x85));
    EXPECT_EQ(ctx->BulkOutPipeHandle, w.Usb().PipeHandleOf(0x05));
}

TEST_F(WorldTest, OneSeedOneTimelineAndSeedsChangeTheInterleaving)
{
    // Builds a world for the seed, runs the default scenario and returns the formatted log, with
    // the URB order in urbs. Both results are strings of their own, so they can be compared after
    // the next world is made.
    auto run = [&](uint64_t seed, std::string& urbs) {
        sim::World& w = MakeWorld({.seed = seed});
        EXPECT_TRUE(w.RunDefaultScenario()) << "seed " << seed;
        urbs = UrbOrder(w);
        return w.Log().Format();
    };
    std::string urbsA, urbsB;
    std::string a = run(7, urbsA);
    std::string b = run(7, urbsB);
    EXPECT_EQ(a, b);
    EXPECT_EQ(urbsA, urbsB);
    // The sets start with the results of seed 7. Seeds 1 to 8 include 7 again, which adds nothing,
    // so a size above 1 means that another seed gave a different result.
    std::set<std::string> orders{urbsA};
    std::set<std::string> timelines{a};
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        std::string urbs;
        timelines.insert(run(seed, urbs));
        orders.insert(urbs);
    }
    EXPECT_GT(orders.size(), 1u)
        << "no seed changed the order in which requests reached the device";
    EXPECT_GT(timelines.size(), 1u);
}

TEST_F(WorldTest, CapturesAboveAndBelowAgreeAndReadInTshark)
{
    sim::World& w = MakeWorld({.seed = 3});
    ASSERT_TRUE(w.RunDefaultScenario());
    // Plain variables: clang (C++20) cannot capture structured bindings in a lambda.
    const std::pair<int64_t, int64_t> window = w.HostWindow();
    const int64_t begin = window.first, end = window.second;
    // Below the filter a packet is recorded when its transfer ends, which always takes bus
    // time; the last packet of D0 entry can end exactly when the host starts.
    auto inWindow = [&](const Capture& c, bool device) {
        // Both ends of the window count for the host's capture, but below the filter a packet
        // stamped exactly at begin is left out, as it belongs to D0 entry. A packet at end is kept
        // on both sides.
        std::vector<CapturedPacket> out;
        for (const CapturedPacket& p : c.Packets())
            if ((device ? p.time > begin : p.time >= begin) && p.time <= end)
                out.push_back(p);
        return out;
    };
    std::vector<CapturedPacket> below = inWindow(w.DeviceCapture(), true);
    std::vector<CapturedPacket> above = inWindow(w.HostCapture(), false);
    ASSERT_FALSE(below.empty());
    // Must stop the test on a mismatch, because the loop indexes both lists with one counter.
    ASSERT_EQ(below.size(), above.size());
    for (size_t i = 0; i < below.size(); ++i) {
        EXPECT_TRUE(below[i].SamePacket(above[i]))
            << "packet " << i << ": " << hci::Describe(below[i].type, below[i].data) << " vs "
            << hci::Describe(above[i].type, above[i].data);
        // Times below the filter may repeat but never go back; the first packet is compared with
        // 0.
        EXPECT_GE(below[i].time, i ? below[i - 1].time : 0);
    }
    std::set<HciType> kinds;
    for (const auto& p : below)
        kinds.insert(p.type);
    // Makes sure the agreement above covered commands, events and data, and not just one kind of
    // packet.
    EXPECT_TRUE(kinds.count(HciType::Command) && kinds.count(HciType::Event) &&
                kinds.count(HciType::Acl));

    // The skip ends the test here, after the comparison of the two captures has been made, so only
    // the file checks depend on the tool.
    if (!avqtest::TsharkAvailable())
        GTEST_SKIP() << "tshark not installed";
    for (const Capture* c : {&w.DeviceCapture(), &w.HostCapture()}) {
        std::string path = avqtest::TempPath(".btsnoop");
        ASSERT_TRUE(c->WriteBtsnoop(path));
        bool ok = false;
        // Prints one line per frame, so the number of newlines must equal the number of captured
        // packets.
        std::string frames = avqtest::RunTshark(path, "-T fields -e frame.number", ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(size_t(std::count(frames.begin(), frames.end(), '\n')), c->Packets().size());
        // The display filter prints only frames the dissector calls malformed, so empty output is
        // the good result.
        std::string malformed = avqtest::RunTshark(path, "-Y _ws.malformed", ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(malformed, "");
        std::remove(path.c_str());
    }
}

TEST_F(WorldTest, AccountingCatchesALostRequest)
{
    sim::World& w = MakeWorld();
    // A broken bus that swallows one command and never completes it.
    w.Usb().AddFault({.pipe = PipeKind::Control,
                      .action = TransferFault::Action::Lose,
                      .opcode = hci::kReadBdAddr});
    // Time is in 100 ns units, so 500 * 10000 is 500 ms. It must be set before HostInit, which
    // then gives up on the swallowed command after that time.
    w.Host().SetCommandTimeout(500 * 10000LL);
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    EXPECT_FALSE(w.HostInit());
    // The results of the teardown are not checked, since a request is still outstanding; it is run
    // so that everything else can complete before the counts are read.
    w.Remove();
    w.Unload();
    RequestCounts r = w.Requests();
    EXPECT_EQ(r.lost, 1u);
    // Exactly one request is missing, so the fault did not drag any others with it.
    EXPECT_EQ(r.completed, r.sent - 1);
    EXPECT_FALSE(w.ChecksHeld());
    EXPECT_EQ(w.Summary()["requests"]["lost"], 1);
}

TEST_F(WorldTest, ControllerDescriptionAndRegistryComeFromTheirTexts)
{
    sim::World& w = MakeWorld(
        {.controllerJson = R"({"mode": "bootloader", "replies": {"0x0c03": {"status": 3}}})",
         .registryText =
             avqtest::RegText(avqtest::ParametersKeyLine() + "\"Test Value\"=dword:0000002a\n")});
    // The world is only constructed here and no driver is loaded, so both texts must take effect
    // during construction. The reply's key "0x0c03" is text in the JSON but is looked up as the
    // numeric opcode of HCI Reset.
    EXPECT_EQ(w.Controller().Mode(), ControllerMode::Bootloader);
    EXPECT_EQ(w.Controller().Config().replies.at(hci::kReset).status, 3);
    auto v = kmhost::Reg().GetValue(
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters",
        "Test Value");
    ASSERT_TRUE(v.has_value());
}

// A .reg file reaches the driver through the devnode's hardware key and the Parameters key.
TEST_F(WorldTest, RegistryFileChangesWhatDeviceAddReads)
{
    // DisableRecovery is read from the device key and ArvexPtsMode from the Parameters key. A mode
    // of 1 disables recovery while 2 does not, so the test is for that value and not for anything
    // other than zero.
    struct Case {
        std::string reg;
        UCHAR recoveryDisabled;
    } cases[] = {
        {"", 0},
        {avqtest::DeviceKeyLine() + "\"DisableRecovery\"=dword:00000001\n", 1},
        {avqtest::ParametersKeyLine() + "\"ArvexPtsMode\"=dword:00000001\n", 1},
        {avqtest::ParametersKeyLine() + "\"ArvexPtsMode\"=dword:00000002\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        // The first case passes no registry text at all, not a file with only a header, so it
        // shows the default.
        sim::World& w = MakeWorld({.registryText = c.reg.empty() ? "" : avqtest::RegText(c.reg)});
        ASSERT_TRUE(w.LoadDriver());
        ASSERT_TRUE(w.AddDevice());
        tFILTER_EXTENSION* ctx = GetFilterExtension(w.Device());
        ASSERT_NE(ctx, nullptr);
        // The device has been added but not started, so the flag must already be set by the time
        // AddDevice returns.
        EXPECT_EQ(ctx->RecoveryDisabled, c.recoveryDisabled);
        ASSERT_TRUE(w.Remove());
        ASSERT_TRUE(w.Unload());
    }
}

// A port cycle takes the device off the bus: the old devnode goes, a new one starts and the
// host initialises it again, with every request of both accounted.
TEST_F(WorldTest, PortCycleReenumeratesTheDevice)
{
    sim::World& w = MakeWorld({.seed = 5});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.HostInit());
    // Kept only to compare the address later; the node it points to goes away with the port cycle.
    kmhost::DevNode* first = w.Node();
    size_t cycle = w.Host().SendIoctl(IOCTL_INTERNAL_USB_CYCLE_PORT);
    ASSERT_TRUE(w.RunUntilIdle());
    // The cycle request must complete once, even though the device it was sent to leaves the bus.
    EXPECT_EQ(w.Host().Requests()[cycle].completions, 1);
    EXPECT_EQ(w.Usb().Count().portCycles, 1);
    EXPECT_NE(w.Node(), first);
    // The test never calls HostInit a second time; the new devnode was initialised while the world
    // ran until idle.
    EXPECT_TRUE(w.Host().InitSucceeded());
    EXPECT_EQ(w.Summary()["controller"]["usb"]["reenumerations"], 1);
    ASSERT_TRUE(w.PowerDown());
    ASSERT_TRUE(w.Remove());
    ASSERT_TRUE(w.Unload());
    EXPECT_TRUE(w.ChecksHeld());
    EXPECT_EQ(w.Requests().lost, 0u);
}

// A device off the bus delivers nothing: an event its controller produces after it left (before
// the bus has failed the reads still pending) never reaches a read.
TEST_F(WorldTest, DeviceOffTheBusDeliversNoEvent)
{
    sim::World& w = MakeWorld({.seed = 5});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.HostInit());
    // Lets everything left over from initialisation reach the log first, so entries from index
    // before onwards come after the disconnect.
    ASSERT_TRUE(w.RunUntilIdle());
    const size_t before = w.Log().Entries().size();
    w.Usb().SetConnected(false);
    // A complete event packet: code 0xFF, parameter length 2 and two parameter bytes. Had it been
    // delivered, the log would show it as the text compared below.
    w.Controller().Emit({0xFF, 0x02, 0xAA, 0xBB});
    w.RunUntilIdle();
    for (size_t i = before; i < w.Log().Entries().size(); ++i)
        EXPECT_NE(w.Log().Entries()[i].text, "<- EVT 0xFF plen 2");
}

TEST_F(WorldTest, DeviceWithoutBulkOutStillStarts)
{
    sim::World& w = MakeWorld({.layout = UsbLayout::WithoutBulkOut()});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    tFILTER_EXTENSION* ctx = GetFilterExtension(w.Device());
    ASSERT_NE(ctx, nullptr);
    // The missing endpoint leaves a null pipe, while the bulk IN pipe is still found.
    // Initialisation and teardown must then work without the bulk OUT pipe.
    EXPECT_EQ(ctx->BulkOutPipe, nullptr);
    EXPECT_NE(ctx->BulkInPipe, nullptr);
    ASSERT_TRUE(w.HostInit());
    ASSERT_TRUE(w.PowerDown());
    ASSERT_TRUE(w.Remove());
    ASSERT_TRUE(w.Unload());
    EXPECT_TRUE(w.ChecksHeld());
}

TEST_F(WorldTest, TwoControllersRunSideBySide)
{
    sim::World& w = MakeWorld({.seed = 11, .controllers = 2});
    ASSERT_TRUE(w.LoadDriver());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(w.AddDevice(i));
        ASSERT_TRUE(w.Start(i));
    }
    // A loop of its own, so that both devices are started before either host begins and the two
    // really exist side by side.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(w.HostInit(i));
    EXPECT_NE(w.Device(0), w.Device(1));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(w.Controller(i).AclPacketsReceived(), 1u);
        // The first device is removed while the second is still running, which must not disturb
        // it. The driver is shared and unloaded once, after both are gone.
        ASSERT_TRUE(w.PowerDown(i));
        ASSERT_TRUE(w.Remove(i));
    }
    ASSERT_TRUE(w.Unload());
    EXPECT_TRUE(w.ChecksHeld());
    EXPECT_EQ(w.Summary()["controllers"].size(), 2u);
}

TEST_F(WorldTest, BadDescriptionsFailLoudly)
{
    // An unknown mode and a value line with no key above it must both throw while the world is
    // built, so a mistake in an input never turns into a run with defaults.
    EXPECT_THROW(MakeWorld({.controllerJson = "{\"mode\": \"x\"}"}), std::runtime_error);
    EXPECT_THROW(MakeWorld({.registryText = "REGEDIT4\n\"v\"=dword:1\n"}), std::runtime_error);
}

} // namespace
} // namespace sim
