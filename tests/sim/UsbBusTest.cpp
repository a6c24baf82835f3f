// The bus model against wire times worked out by hand, its frames, its sharing between pipes,
// and its seeded jitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <kmhost/Scheduler.h>

#include "sim/BringUpStats.h"
#include "sim/UsbBus.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"

namespace sim {
namespace {

// Full speed: 12 Mbit/s, 83.33 ns a bit. Nominal gaps: 4 bit times between two host packets,
// 6.5 for a turnaround. A token is sync 8 + PID 8 + address/endpoint 11 + CRC5 5 + EOP 3 = 35
// bits (24 of them stuffable); a handshake sync 8 + PID 8 + EOP 3 = 19 (8 stuffable); a data
// packet sync 8 + PID 8 + payload + CRC16 16 + EOP 3.
struct HandCase {
    const char* what;
    TransferShape shape;
    double bits;      // without any stuffing
    double stuffable; // bits that may be stuffed
};

const HandCase kHandCases[] = {
    // OUT 35, gap 4, DATA 8+8+512+16+3 = 547, turnaround 6.5, ACK 19, gap 4.
    {"64-byte bulk OUT packet",
     {EndpointClass::Bulk, false, 64, 64, 64, false},
     35 + 4 + 547 + 6.5 + 19 + 4,
     24 + 536 + 8},
    // SETUP 35, gap 4, DATA0 of 8 bytes 99, turnaround 6.5, ACK 19, gap 4 (167.5);
    // OUT 35, gap 4, DATA1 of 3 bytes 59, turnaround 6.5, ACK 19, gap 4 (127.5);
    // status: IN 35, turnaround 6.5, empty DATA1 35, turnaround 6.5, ACK 19, gap 4 (106).
    {"3-byte command on the control pipe",
     {EndpointClass::Control, false, 64, 3, 3, true},
     167.5 + 127.5 + 106,
     (24 + 88 + 8) + (24 + 48 + 8) + (24 + 24 + 8)},
    // IN 35, turnaround 6.5, DATA of 16 bytes 163, turnaround 6.5, ACK 19, gap 4.
    {"16-byte interrupt IN read",
     {EndpointClass::Interrupt, true, 16, 16, 16, false},
     35 + 6.5 + 163 + 6.5 + 19 + 4,
     24 + 152 + 8},
};

constexpr double kFsBitTicks = 1000.0 / 12.0 / 100.0; // one bit in 100 ns units

class UsbBusTest : public ::testing::Test {
  protected:
    void SetUp() override { kmhost::Sched().Reset(3); }
    void TearDown() override { kmhost::Sched().Reset(1); }

    // Submits at `at` and returns the completion time.
    int64_t RunOne(UsbBus& bus, uint8_t address, uint8_t interval, const TransferShape& shape,
                   int64_t at = 0)
    {
        int64_t done = -1;
        kmhost::Sched().SpawnAt(at, "submit", DISPATCH_LEVEL, [&] {
            bus.Submit(address, interval, 0, shape, [&] { done = kmhost::Sched().Now(); });
        });
        kmhost::Sched().RunUntilIdle();
        return done;
    }
};

TEST_F(UsbBusTest, TransfersTakeTheirHandComputedWireTime)
{
    for (const HandCase& c : kHandCases) {
        SCOPED_TRACE(c.what);
        kmhost::Sched().Reset(3);
        UsbBus bus(UsbSpeed::Full, BusModel::Nominal(), 3);
        uint8_t address = c.shape.cls == EndpointClass::Control ? 0 : c.shape.in ? 0x81 : 0x02;
        int64_t done = RunOne(bus, address, 1, c.shape);
        ASSERT_EQ(bus.Busy().size(), 1u);
        const UsbBus::Span& s = bus.Busy()[0];
        EXPECT_EQ(done, s.end);
        // From no stuffing to the worst case (one bit in six); a tick either way for rounding.
        double low = c.bits * kFsBitTicks;
        double high = (c.bits + c.stuffable / 6.0) * kFsBitTicks;
        EXPECT_GE(double(s.end - s.begin), low - 1);
        EXPECT_LE(double(s.end - s.begin), high + 1);
        // The frame starts with its SOF (35 bits) and a gap.
        EXPECT_NEAR(double(s.begin), (35 + 4) * kFsBitTicks, 1.0);
    }
}

TEST_F(UsbBusTest, FullSpeedFrameCarriesNineteenBulkPackets)
{
    UsbBus bus(UsbSpeed::Full, BusModel::Nominal(), 3);
    // 40 packets: 19 in each of the first two frames, two in the third.
    int64_t done = RunOne(bus, 0x02, 0, {EndpointClass::Bulk, false, 64, 40 * 64, 40 * 64, false});
    EXPECT_GE(done, 2 * 10000);
    EXPECT_LT(done, 2 * 10000 + 2000);
    ASSERT_GE(bus.Busy().size(), 3u);
    EXPECT_LT(bus.Busy()[0].end, 10000); // nothing runs into the next frame
    int64_t carried = 0;
    for (const UsbBus::Span& s : bus.Busy())
        carried += s.end - s.begin;
    // The bulk limit is 19 x 64 bytes per millisecond.
    double limit = 40 * 64 / (19.0 * 64) * 10000;
    EXPECT_NEAR(double(carried), limit, limit * 0.05);
}

TEST_F(UsbBusTest, InterruptPolledAtItsIntervalAndControlNotStarvedByBulk)
{
    UsbBus bus(UsbSpeed::Full, BusModel::Nominal(), 3);
    int64_t bulkDone = -1, controlDone = -1, eventDone = -1;
    kmhost::Sched().SpawnAt(5000, "submit", DISPATCH_LEVEL, [&] {
        // A long bulk write, then a command and an event read behind it on one bus.
        bus.Submit(0x02, 0, 1, {EndpointClass::Bulk, false, 64, 100 * 64, 100 * 64, false},
                   [&] { bulkDone = kmhost::Sched().Now(); });
        bus.Submit(0, 0, 2, {EndpointClass::Control, false, 64, 3, 3, true},
                   [&] { controlDone = kmhost::Sched().Now(); });
        bus.Submit(0x81, 4, 3, {EndpointClass::Interrupt, true, 16, 6, 16, false},
                   [&] { eventDone = kmhost::Sched().Now(); });
    });
    kmhost::Sched().RunUntilIdle();
    // The command goes in the next frame, between the bulk packets; the event waits for the
    // poll of frame 4.
    EXPECT_LT(controlDone, 2 * 10000);
    EXPECT_GE(eventDone, 4 * 10000);
    EXPECT_LT(eventDone, 4 * 10000 + 500);
    EXPECT_GT(bulkDone, 5 * 10000);
}

TEST_F(UsbBusTest, HighSpeedUsesMicroframes)
{
    UsbBus bus(UsbSpeed::High, BusModel::Nominal(), 3);
    int64_t done = RunOne(bus, 0x81, 1, {EndpointClass::Interrupt, true, 16, 16, 16, false}, 300);
    // Submitted 30 us in: polled at the start of the next 125 us microframe.
    EXPECT_GE(done, 1250);
    EXPECT_LT(done, 1250 + 40);
}

TEST_F(UsbBusTest, JitterStaysInBoundsAndFollowsTheSeed)
{
    auto times = [&](uint64_t seed) {
        kmhost::Sched().Reset(seed);
        UsbBus bus(UsbSpeed::Full, BusModel{}, seed);
        std::vector<int64_t> out;
        kmhost::Sched().Spawn("submit", DISPATCH_LEVEL, [&] {
            for (int i = 0; i < 8; ++i) {
                bus.Submit(0x02, 0, 0, {EndpointClass::Bulk, false, 64, 64, 64, false},
                           [&] { out.push_back(kmhost::Sched().Now()); });
            }
        });
        kmhost::Sched().RunUntilIdle();
        return out;
    };
    std::vector<int64_t> a = times(5), b = times(5), c = times(6);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    BusTiming t = BusTiming::Of(UsbSpeed::Full);
    double fastest = TransactionBits(t, TransactionKind::Out, 64, {t.ipdMin, t.turnMin});
    double slowest = TransactionBits(t, TransactionKind::Out, 64, {t.ipdMax, t.turnMax});
    double start = t.SofBits() + t.ipdNominal;
    ASSERT_EQ(a.size(), 8u);
    EXPECT_GE(double(a.back()), (start + 8 * fastest) * kFsBitTicks - 1);
    EXPECT_LE(double(a.back()), (start + 8 * slowest) * kFsBitTicks + 1);
}

// A cold boot and the host's start on the device's one bus: no two transactions at once, whatever
// their pipes, and at most one interrupt-IN packet per frame (bInterval 1).
TEST(UsbBusInWorld, OneBusForEveryPipeAndOnePollPerFrame)
{
    World w({.seed = 5, .controllerJson = R"({"mode": "bootloader"})"});
    ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit())
        << ::testing::PrintToString(w.Failures());
    std::vector<UsbBus::Span> spans = w.Usb().Bus().Busy();
    std::sort(spans.begin(), spans.end(),
              [](const UsbBus::Span& a, const UsbBus::Span& b) { return a.begin < b.begin; });
    std::set<int> pipes;
    std::map<int64_t, int> eventPackets; // frame -> interrupt-IN spans
    for (size_t i = 0; i < spans.size(); ++i) {
        pipes.insert(spans[i].pipe);
        if (i > 0) { // a tick of rounding either way
            EXPECT_LE(spans[i - 1].end, spans[i].begin + 1) << "span " << i;
        }
        if (PipeKind(spans[i].pipe) == PipeKind::InterruptIn)
            ++eventPackets[spans[i].begin / 10000];
    }
    EXPECT_TRUE(pipes.count(int(PipeKind::Control)) && pipes.count(int(PipeKind::BulkOut)) &&
                pipes.count(int(PipeKind::BulkIn)) && pipes.count(int(PipeKind::InterruptIn)));
    for (auto [frame, n] : eventPackets)
        EXPECT_EQ(n, 1) << "frame " << frame;
}

// D0 entry figures are unions of spans inside the entry: overlaps count once, spans reaching
// out of the window count only inside it.
TEST(D0EntrySpans, UnionCountsOverlapsOnceAndClipsToTheWindow)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> spans;
        int64_t expected; // inside [100, 200)
    } cases[] = {
        {"none", {}, 0},
        {"disjoint", {{110, 120}, {150, 160}}, 20},
        {"overlapping, unsorted", {{150, 170}, {110, 160}}, 60},
        {"nested", {{110, 190}, {120, 130}}, 80},
        {"clipped both ends", {{50, 120}, {180, 400}}, 40},
        {"outside", {{0, 100}, {200, 300}}, 0},
        {"empty and reversed", {{130, 130}, {150, 140}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UnionLength(c.spans, 100, 200), c.expected);
    }
}

} // namespace
} // namespace sim
