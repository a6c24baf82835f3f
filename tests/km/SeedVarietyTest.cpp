// The seed decides the interleaving: over many seeds of the default scenario the driver's events
// come in many different orders, every run passes its checks, and each seed replays exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "sim/UsbDevice.h"
#include "sim/World.h"

#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

namespace {

// The driver's events in the order they happened: its trace messages, without their times and
// with host addresses (which differ between runs of one seed) masked.
std::string DriverEventOrder()
{
    static const std::regex kAddress("[0-9A-Fa-f]{16}");
    std::string order;
    for (const kmhost::TraceMessage& m : kmhost::Sink().Traces()) {
        // The device's random address is data, not order.
        if (m.text.rfind("BdAddress ", 0) == 0)
            continue;
        order += m.function + ": " + std::regex_replace(m.text, kAddress, "<addr>") + "\n";
    }
    return order;
}

// What the driver did as the world saw it, in time order without the times: its traces and the
// traffic on the wire below it.
std::string DriverTimelineOrder(sim::World& w)
{
    std::string order;
    for (const sim::TimelineEntry& e : w.Log().Sorted()) {
        if ((e.source == "trace" || e.source == "wire") && e.text.rfind("BdAddress ", 0) != 0)
            order += e.source + " " + e.text + "\n";
    }
    // And the URBs it sent or passed down, in the order they reached the device.
    for (const sim::UrbRecord& r : w.Usb().Urbs())
        order += "urb " + std::to_string(r.function) + " " + sim::ToString(r.pipe) + " " +
                 std::to_string(r.length) + " irql " + std::to_string(r.irql) + "\n";
    return order;
}

TEST(SeedVariety, DefaultScenarioOverTwoHundredSeeds)
{
    constexpr uint64_t kSeeds = 200;
    std::set<std::string> orders, traceOrders;
    std::set<std::string> schedules;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed});
        ASSERT_TRUE(w.RunDefaultScenario());
        EXPECT_TRUE(w.VerifierFindings().empty());
        orders.insert(DriverTimelineOrder(w));
        traceOrders.insert(DriverEventOrder());
        std::string schedule;
        for (const std::string& line : kmhost::Sched().RunLog())
            schedule += line + "\n";
        schedules.insert(schedule);
    }
    std::printf("default scenario over %llu seeds: %zu distinct orders of the driver's events "
                "(traces and wire), %zu of its traces alone, %zu distinct schedules\n",
                (unsigned long long)kSeeds, orders.size(), traceOrders.size(), schedules.size());
    RecordProperty("distinct_driver_event_orders", (int)orders.size());
    EXPECT_GT(orders.size(), 10u) << "the seed hardly changes what the driver sees";
}

// One seed, two runs: the same timeline byte for byte.
TEST(SeedVariety, OneSeedReplaysByteForByte)
{
    for (uint64_t seed : {3u, 77u}) {
        std::string first, second;
        for (std::string* out : {&first, &second}) {
            sim::World w({.seed = seed});
            ASSERT_TRUE(w.RunDefaultScenario());
            *out = DriverEventOrder();
            for (const std::string& line : kmhost::Sched().RunLog())
                *out += line + "\n";
            *out += w.Log().Format();
        }
        EXPECT_EQ(first, second) << "seed " << seed;
    }
}

} // namespace
