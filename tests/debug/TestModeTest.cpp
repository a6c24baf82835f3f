// Test Mode: the driver is the function driver of several devices at once, each with its
// instance slot and debug child device, and the continuous readers feed the channels.
#include <gtest/gtest.h>

#include <set>

#include "sim/DebugTool.h"
#include "sim/Script.h"
#include "sim/UsbDevice.h"
#include "support/WorldFixture.h"

#include <ntddk.h>
#include <wdf.h>
#include <kmhost/Files.h>
#include <kmhost/Kernel.h>
#include <kmhost/Sinks.h>

#include "DbgDevIfc.h"
#include "DriverContext.h"
#include "FilterExtension.h"

namespace {

using nlohmann::json;

class TestModeWorld : public avqtest::WorldTest {
  protected:
    bool Bring(int devices, int controllers, const std::string& extra = "")
    {
        sim::WorldOptions options;
        options.controllers = controllers;
        options.registryText = avqtest::RegText(avqtest::ParametersKeyLine() +
                                                "\"Test Mode\"=dword:00000001\n" + extra);
        sim::World& w = MakeWorld(options);
        if (!w.LoadDriver())
            return false;
        for (int i = 0; i < devices; ++i)
            if (!(w.AddDevice(i) && w.Start(i) && w.HostInit(i)))
                return false;
        return true;
    }

    // One test-mode device over the given world options (seed, controller).
    bool BringOne(sim::WorldOptions options)
    {
        options.registryText =
            avqtest::RegText(avqtest::ParametersKeyLine() + "\"Test Mode\"=dword:00000001\n");
        sim::World& w = MakeWorld(options);
        return w.LoadDriver() && w.AddDevice(0) && w.Start(0) && w.HostInit(0);
    }

    bool Steps(const std::string& steps)
    {
        sim::Script s = sim::ParseScript("{\"steps\": " + steps + "}", "test", "");
        for (const sim::ScriptStep& step : s.steps)
            if (!W().RunStep(step))
                return false;
        return W().RunUntilIdle();
    }

    json Tool() { return W().Summary()["debug"]; }
    tFILTER_EXTENSION* Ctx(int i) { return GetFilterExtension(W().Device(i)); }

    std::vector<std::string> ChildNames()
    {
        std::vector<std::string> names;
        for (const std::string& l : kmhost::InterfaceLinks(sim::kDebugInterfaceGuid)) {
            size_t at = l.find("avqDbgIfc_Usb_");
            if (at != std::string::npos && l.size() > 4 && l.substr(l.size() - 4) == "\\CMD")
                names.push_back(l.substr(at, l.find('#', at) - at));
        }
        return names;
    }
};

TEST_F(TestModeWorld, ThreeDevicesTakeSlotsAndAFreedSlotIsReused)
{
    ASSERT_TRUE(Bring(3, 4));
    EXPECT_EQ(ChildNames(),
              (std::vector<std::string>{"avqDbgIfc_Usb_0", "avqDbgIfc_Usb_1", "avqDbgIfc_Usb_2"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Ctx(i)->UsbSubContext.InstanceSlot, ULONG(i));
        EXPECT_EQ(Ctx(i)->TestMode, 1u);
    }
    // A PnP stop and start keeps the slot; removal gives it back and a new device takes it.
    ASSERT_TRUE(W().StopStart(1));
    EXPECT_EQ(Ctx(1)->UsbSubContext.InstanceSlot, 1u);
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "remove_device", "device": 1},
        {"at_ms": 0, "do": "add_device", "device": 3}
    ])"));
    EXPECT_EQ(Ctx(3)->UsbSubContext.InstanceSlot, 1u);
    auto names = ChildNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "avqDbgIfc_Usb_1"), 1);
    EXPECT_EQ(names.size(), 3u);
    for (int i : {3, 2, 0})
        ASSERT_TRUE(W().Remove(i));
    EXPECT_TRUE(W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

TEST_F(TestModeWorld, AllSlotsTakenRefusesTheAdd)
{
    ASSERT_TRUE(Bring(1, 2));
    auto* driver = GetDriverExtension(WdfGetDriver());
    for (UCHAR& slot : driver->InstanceSlots)
        slot = 1;
    EXPECT_FALSE(W().AddDevice(1));
    EXPECT_EQ(W().Node(1)->AddStatus(), STATUS_UNSUCCESSFUL);
    driver->InstanceSlots[1] = 0;
    driver->InstanceSlots[2] = 0;
}

TEST_F(TestModeWorld, ReadersFeedTheChannelsAndStopOutsideD0)
{
    ASSERT_TRUE(Bring(1, 1));
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_open", "handle": "C", "channel": "CMD"},
        {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "ACL"},
        {"at_ms": 0, "do": "dbg_open", "handle": "A2", "channel": "ACL"},
        {"at_ms": 0, "do": "dbg_read", "handle": "C"},
        {"at_ms": 0, "do": "dbg_write", "handle": "C", "hex": "01 10 00"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "01 20 04 00 00 00 01 00"},
        {"at_ms": 0, "do": "controller_event", "hex": "3e 03 01 02 03"}
    ])"));
    json t = Tool();
    EXPECT_EQ(t["A2"]["open_status"], "0xC0000001") << "one holder per data channel";
    ASSERT_EQ(t["C"]["reads"].size(), 1u);
    // The looped-back ACL packet waits in the channel's store until read.
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_read", "handle": "A"},
        {"at_ms": 0, "do": "dbg_read", "handle": "C"}
    ])"));
    t = Tool();
    EXPECT_EQ(t["A"]["reads"][0]["data"], "01 20 04 00 00 00 01 00");
    // The command's reply and the controller's own event, in the order they came.
    std::set<std::string> got;
    for (const auto& r : t["C"]["reads"])
        got.insert(std::string(r["data"]).substr(0, 17));
    EXPECT_EQ(got, (std::set<std::string>{"0e 0c 01 01 10 00", "3e 03 01 02 03"}));

    // Outside D0 the readers stop and writes fail; back in D0 they run again.
    ASSERT_TRUE(W().PowerDown(0, PowerDeviceD3));
    size_t urbs = W().Usb().Urbs().size();
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_write", "handle": "C", "hex": "01 10 00"},
        {"at_ms": 0, "do": "controller_event", "hex": "3e 03 01 02 04"}
    ])"));
    EXPECT_EQ(Tool()["C"]["writes"].back()["status"], "0xC0000001");
    EXPECT_EQ(W().Usb().Urbs().size(), urbs) << "no read posted outside D0";
    ASSERT_TRUE(W().PowerUp(0));
    ASSERT_TRUE(Steps(R"([
        {"at_ms": 0, "do": "dbg_read", "handle": "A"},
        {"at_ms": 0, "do": "dbg_write", "handle": "A", "hex": "02 20 01 00 07"}
    ])"));
    EXPECT_EQ(Tool()["A"]["reads"][1]["data"], "02 20 01 00 07");
    ASSERT_TRUE(W().Remove());
    EXPECT_TRUE(W().Unload());
    EXPECT_TRUE(W().ChecksHeld()) << ::testing::PrintToString(W().Failures());
}

// A command's completion that comes while the tool's ACL packet is being sent is taken up after
// that send: the command channel is free again for the next command, whatever the interleaving.
TEST_F(TestModeWorld, CommandCompletionDuringAnAclSendFreesTheChannel)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        sim::WorldOptions options;
        options.seed = seed;
        ASSERT_TRUE(BringOne(options));
        sim::World& w = W();
        ASSERT_TRUE(Steps(R"([
            {"at_ms": 0, "do": "dbg_open", "handle": "C", "channel": "CMD"},
            {"at_ms": 0, "do": "dbg_open", "handle": "A", "channel": "ACL"},
            {"at_ms": 10, "do": "dbg_read", "handle": "C"},
            {"at_ms": 10, "do": "dbg_write", "handle": "C", "hex": "01 10 00"},
            {"at_ms": 10, "do": "dbg_read", "handle": "A"},
            {"at_ms": 10, "do": "dbg_write", "handle": "A", "hex": "01 20 04 00 00 00 01 00"},
            {"at_ms": 40, "do": "dbg_write", "handle": "C", "hex": "03 0c 00"}
        ])"));
        json writes = Tool()["C"]["writes"];
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[1]["status"], "0x00000000");
        EXPECT_TRUE(w.VerifierFindings().empty());
    }
}

// In Test Mode an image-load request reaches the driver on its own event reads (here during the
// D0 entry of a wake) and holds the tool's commands. Whichever allocation fails on the way, the
// hold ends: the load runs to its end, or its work item was never queued and the hold is taken
// back. The tool's command then goes out.
TEST_F(TestModeWorld, ImageLoadHoldEndsWhateverAllocationFails)
{
    bool loads = false;
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        sim::WorldOptions options;
        options.controllerJson = R"({"mode": "bootloader", "variant": "TERNA_A3",
                                     "firmware": {"dynamic_loading": true}})";
        ASSERT_TRUE(BringOne(options));
        sim::World& w = W();
        ASSERT_TRUE(Steps(R"([
            {"at_ms": 0, "do": "dbg_open", "handle": "C", "channel": "CMD"},
            {"at_ms": 0, "do": "controller", "replies": {"0xfc0b": {"status": 0,
                "before": ["ff 02 96 00"], "times": 1}}},
            {"at_ms": 0, "do": "sleep", "state": "S3"}
        ])"));
        kmhost::Kernel().FailAllocationsAfter(n);
        (void)Steps(R"([{"at_ms": 0, "do": "wake"}])"); // a failed power-up is an outcome too
        kmhost::Kernel().StopFailingAllocations();
        loads = loads || w.Log().Format().find("image load of flavour 0") != std::string::npos;
        (void)Steps(R"([{"at_ms": 10, "do": "dbg_write", "handle": "C", "hex": "03 0c 00"}])");
        json writes = Tool()["C"]["writes"];
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_NE(writes[0]["status"], "pending") << "the tool's command is held for good";
        EXPECT_TRUE(w.VerifierFindings().empty());
    }
    EXPECT_TRUE(loads) << "some runs load the image";
}

} // namespace

namespace {

// Every allocation of a test-mode add failing in turn: a failed add leaves no bug-check record
// registered over the freed context, no recorder log and no slot taken.
TEST_F(TestModeWorld, FailedAddsLeaveNothingRegistered)
{
    int failedAdds = 0;
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(Bring(0, 1));
        kmhost::Kernel().FailAllocationsAfter(n);
        bool added = W().AddDevice(0);
        kmhost::Kernel().StopFailingAllocations();
        auto* driver = GetDriverExtension(W().Driver()->Handle());
        if (!added) {
            ++failedAdds;
            EXPECT_EQ(driver->InstanceSlots[0], 0) << "the slot is free again";
        } else {
            ASSERT_TRUE(W().Remove(0));
        }
        EXPECT_EQ(driver->InstanceSlots[0], 0);
        ASSERT_TRUE(W().Unload());
        for (const auto& f : W().VerifierFindings())
            ADD_FAILURE() << f;
    }
    EXPECT_GT(failedAdds, 3);
}

// The debug child is removed before its parent powers down; an event the controller sends ahead
// of the power-down HCI_Reset's reply is then offered to a child that is gone. The parent's
// reference keeps the record, and the delivery finds it removed.
TEST_F(TestModeWorld, EventAtPowerDownAfterTheChildLeft)
{
    sim::WorldOptions options;
    options.registryText =
        avqtest::RegText(avqtest::ParametersKeyLine() + "\"Test Mode\"=dword:00000001\n");
    options.controllerJson =
        R"({"mode": "operational", "replies": {"0x0c03": {"status": 0, "before": ["13 05 01 01 00 01 00"]}}})";
    sim::World& w = MakeWorld(options);
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice(0) && w.Start(0) && w.HostInit(0));
    ASSERT_NE(Ctx(0)->DbgDevice, nullptr);
    ASSERT_TRUE(w.Remove(0));
    ASSERT_TRUE(w.Unload());
    EXPECT_TRUE(w.VerifierFindings().empty()) << ::testing::PrintToString(w.VerifierFindings());
}

// A pipe that reports a maximum packet size of 0 gets no reader: the device runs without it.
TEST_F(TestModeWorld, ZeroPacketSizeRefusesTheReader)
{
    sim::WorldOptions options;
    options.layout = sim::UsbLayout::Bluetooth();
    for (auto& e : options.layout.interfaces[0].endpoints)
        if (e.address == 0x82)
            e.maxPacket = 0;
    options.registryText =
        avqtest::RegText(avqtest::ParametersKeyLine() + "\"Test Mode\"=dword:00000001\n");
    sim::World& w = MakeWorld(options);
    ASSERT_TRUE(w.LoadDriver() && w.AddDevice());
    w.Start();
    bool traced = false;
    for (const auto& e : w.Log().Entries())
        traced |= e.text.find("maximum packet size of 0") != std::string::npos;
    EXPECT_TRUE(traced);
    EXPECT_TRUE(w.VerifierFindings().empty());
}

} // namespace

namespace {

// "SelectiveSuspendTimeout" in seconds becomes the idle time-out in milliseconds; a value whose
// milliseconds do not fit 32 bits is clamped instead of wrapping around.
TEST_F(TestModeWorld, SelectiveSuspendTimeoutFromTheRegistry)
{
    struct Case {
        const char* values;
        const char* traced; // nullptr: no idle settings
    } cases[] = {
        {"\"SelectiveSuspendEnabled\"=dword:00000001\n", "after 2000 ms"},
        {"\"SelectiveSuspendEnabled\"=dword:00000001\n\"SelectiveSuspendTimeout\"=dword:0000000a\n",
         "after 10000 ms"},
        {"\"SelectiveSuspendEnabled\"=dword:00000001\n\"SelectiveSuspendTimeout\"=dword:ffffffff\n",
         "after 4294967000 ms"},
        {"\"SelectiveSuspendEnabled\"=dword:00000002\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        ASSERT_TRUE(Bring(1, 1, c.values));
        std::string found;
        for (const auto& m : kmhost::Sink().Traces())
            if (m.text.find("selective suspend after") != std::string::npos)
                found = m.text;
        if (c.traced == nullptr) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_NE(found.find(c.traced), std::string::npos) << found;
        }
    }
}

} // namespace
