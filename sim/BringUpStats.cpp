/*
 * Turns the spans of bus, controller and waits into totals for the driver's D0 entries.
 * MeasureD0Entries copies each source into plain interval lists, then walks the traces once, pairs
 * a begin line with the end line after it and clips the lists to that window through UnionLength.
 * Times stay in 100 ns units while they are summed; ToJson divides by ten to report microseconds.
 */
#include "sim/BringUpStats.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {
// The driver's trace texts (drivers/include/BringUp.h).
constexpr const char* kBegin = "D0 entry begins";
constexpr const char* kEnd = "D0 entry ends";
} // namespace

int64_t UnionLength(std::vector<std::pair<int64_t, int64_t>> spans, int64_t from, int64_t to)
{
    // Sorting by begin lets one pass with a single mark, reach, find the overlaps. For [0,10),
    // [5,20) and [30,40) clipped to [2,35) the pass adds 8, 10 and 5, which gives 23.
    std::sort(spans.begin(), spans.end());
    int64_t total = 0;
    int64_t reach = from;
    for (auto [b, e] : spans) {
        b = std::max(b, reach);
        e = std::min(e, to);
        // Nothing is left of a span that is already covered or outside the window. Skipping it
        // also keeps reach from moving backwards.
        if (e <= b)
            continue;
        total += e - b;
        reach = e;
    }
    return total;
}

nlohmann::json D0EntryStats::ToJson() const
{
    nlohmann::json pipes = nlohmann::json::object();
    for (const auto& [name, t] : busByPipe)
        pipes[name] = t / 10;
    return {{"count", count},
            {"virtual_time_us", virtualTime / 10},
            {"bus_busy_us", busBusy / 10},
            {"bus_busy_by_pipe_us", pipes},
            {"bus_queued_us", busQueued / 10},
            {"device_busy_us", deviceBusy / 10},
            {"prescribed_wait_us", prescribedWait / 10},
            {"driver_idle_us", DriverIdle() / 10}};
}

D0EntryStats MeasureD0Entries(const std::vector<kmhost::TraceMessage>& traces, const UsbDevice& usb,
                              const std::vector<kmhost::Scheduler::WaitSpan>& waits)
{
    using Spans = std::vector<std::pair<int64_t, int64_t>>;
    Spans bus, queued, device, wait;
    for (const UsbBus::Span& s : usb.Bus().Queued())
        queued.emplace_back(s.begin, s.end);
    std::map<std::string, Spans> perPipe;
    for (const UsbBus::Span& s : usb.Bus().Busy()) {
        bus.emplace_back(s.begin, s.end);
        perPipe[ToString(PipeKind(s.pipe))].emplace_back(s.begin, s.end);
    }
    for (const ControllerModel::Span& s : usb.Controller().ProcessingSpans())
        device.emplace_back(s.begin, s.end);
    for (const kmhost::Scheduler::WaitSpan& w : waits)
        wait.emplace_back(w.begin, w.end);
    // The three kinds can overlap, so adding their separate totals would count some time twice and
    // make DriverIdle too small. Queued time is not part of this union.
    Spans all = bus;
    all.insert(all.end(), device.begin(), device.end());
    all.insert(all.end(), wait.begin(), wait.end());

    D0EntryStats s;
    int64_t open = -1;
    for (const kmhost::TraceMessage& m : traces) {
        if (m.log != "default")
            continue;
        if (m.text.rfind(kBegin, 0) == 0) {
            // A second begin line before an end line restarts the window here, and the unfinished
            // entry is not counted.
            open = m.time;
        } else if (m.text.rfind(kEnd, 0) == 0 && open >= 0) {
            s.count++;
            s.virtualTime += m.time - open;
            s.busBusy += UnionLength(bus, open, m.time);
            s.busQueued += UnionLength(queued, open, m.time);
            s.deviceBusy += UnionLength(device, open, m.time);
            s.prescribedWait += UnionLength(wait, open, m.time);
            s.accounted += UnionLength(all, open, m.time);
            for (const auto& [name, spans] : perPipe) {
                int64_t t = UnionLength(spans, open, m.time);
                if (t)
                    s.busByPipe[name] += t;
            }
            s.lastBegin = open;
            s.lastEnd = m.time;
            open = -1;
        }
    }
    return s;
}

} // namespace sim
