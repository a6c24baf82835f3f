// Every failure ends in a removable device: after the last step the world removes what is left
// (a surprise removal first where the bus lost the device) and unloads the driver, whose leak
// checks count; the summary says how the device ended.
#include <gtest/gtest.h>

#include <filesystem>

#include <kmhost/Pnp.h>

#include "sim/HostTransport.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"

namespace {

std::string Sample(const char* name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "avqsim" / name).string();
}

// What a run left behind that no failure excuses.
void ExpectSound(sim::World& w)
{
    EXPECT_EQ(w.VerifierFindings(), std::vector<std::string>{});
    EXPECT_EQ(w.Requests().lost, 0u);
    EXPECT_EQ(w.Requests().completedTwice, 0u);
    ASSERT_NE(w.Driver(), nullptr);
    EXPECT_FALSE(w.Driver()->Loaded()) << "the driver unloads at the end of every run";
}

bool TimelineHas(sim::World& w, const std::string& text)
{
    for (const auto& e : w.Log().Entries())
        if (e.text.find(text) != std::string::npos)
            return true;
    return false;
}

// A Hardware Error during the download asks for a product reset while the device is failed and
// re-enumerated; the reset's work item used to outlive its device (a use after free, a work item
// alive at unload) on many interleavings.
TEST(FailureEnd, HardwareErrorRunsLeaveNothingBehind)
{
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed, .controllerFile = Sample("hardware-error.json")});
        w.RunDefaultScenario();
        ExpectSound(w);
    }
}

TEST(FailureEnd, DeviceEndsAsItFared)
{
    struct Case {
        const char* name;
        std::string controller;
        bool passes;
        const char* end;
    } cases[] = {
        {"cold boot", Sample("cold-boot.json"), true, "started"},
        {"image rejected three times", Sample("rejected-image.json"), false, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::World w({.controllerFile = c.controller});
        EXPECT_EQ(w.RunDefaultScenario(), c.passes);
        EXPECT_EQ(w.DeviceEnd(), c.end);
        EXPECT_EQ(w.Summary()["device"], c.end);
        ExpectSound(w);
    }
}

// A start that fails is followed by removal and unload, not left where it stopped.
TEST(FailureEnd, FailedStartIsRemovedAndTheDriverUnloads)
{
    sim::World w({.controllerFile = Sample("rejected-image.json")});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    EXPECT_FALSE(w.Start());
    EXPECT_TRUE(w.FinishRun());
    EXPECT_TRUE(w.Node()->Removed());
    EXPECT_TRUE(TimelineHas(w, "the failed device is removed"));
    EXPECT_EQ(w.DeviceEnd(), "failed");
    ExpectSound(w);
}

// The device drops off the bus in the middle of the host's initialisation: the PnP manager
// surprise-removes it, then removes it; the summary says the bus lost it.
TEST(FailureEnd, DeviceLostByTheBusIsSurpriseRemoved)
{
    sim::World w(
        {.controllerJson =
             R"({"mode": "operational", "faults": [{"pipe": "control", "action": "leave-bus",
                                                     "opcode": "0x1009"}]})"});
    EXPECT_FALSE(w.RunDefaultScenario());
    EXPECT_TRUE(TimelineHas(w, "surprise removal: the bus lost the device"));
    EXPECT_EQ(w.DeviceEnd(), "removed");
    ExpectSound(w);
}

// A controller that never answers the host-state notice (0xFCDA) sends the driver into a product
// reset during D0 entry, again after each re-enumeration; the last devnode is surprise-removed
// while the completion routine of the host's event read is still running. The removal waits for
// that request instead of finding it owned.
TEST(FailureEnd, RemovalDuringACompletionRoutineWaitsForIt)
{
    // examples/controller-custom.json with the notice unanswered.
    const char* controller = R"({"mode": "operational", "bd_addr": "00:07:2c:0f:ee:01",
        "acl": "sink", "replies": {
            "0x0c03": {"before": ["0f 04 00 01 03 0c"], "status": 0},
            "0x1009": {"event": "0e 0a 01 09 10 00 01 ee 0f 2c 07 00", "delay_us": 2000},
            "0xfcda": null}})";
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed, .controllerJson = controller});
        w.RunDefaultScenario();
        ExpectSound(w);
    }
}

// The bus faults of the controller JSON reach the transfers they name.
TEST(FailureEnd, ControllerJsonFaultsHitTheNamedTransfer)
{
    {
        // The second interrupt-IN transfer arrives cut short.
        sim::World w(
            {.controllerJson = R"({"mode": "operational", "faults": [{"pipe": "interrupt-in",
                                                         "action": "short", "transfer": 2}]})"});
        w.RunDefaultScenario();
        EXPECT_TRUE(TimelineHas(w, "fault on interrupt-in transfer"));
        ExpectSound(w);
    }
    {
        // No transfer before the time given is hit.
        sim::World w(
            {.controllerJson =
                 R"({"mode": "operational", "faults": [{"pipe": "bulk-out", "action": "stall",
                                                         "at_us": 100000000}]})"});
        EXPECT_TRUE(w.RunDefaultScenario());
        EXPECT_FALSE(TimelineHas(w, "fault on bulk-out transfer"));
        ExpectSound(w);
    }
}

} // namespace
