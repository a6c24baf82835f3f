#include "sim/BringUpStats.h"

#include <string>

namespace sim {

namespace {
// The driver's trace texts (drivers/include/BringUp.h).
constexpr const char* kBegin = "D0 entry begins";
constexpr const char* kEnd = "D0 entry ends";
} // namespace

nlohmann::json D0EntryStats::ToJson() const
{
    return {{"count", count},
            {"virtual_time_us", virtualTime / 10},
            {"bus_busy_us", busBusy / 10},
            {"driver_share_us", (virtualTime - busBusy) / 10}};
}

D0EntryStats MeasureD0Entries(const std::vector<kmhost::TraceMessage>& traces,
                              const std::vector<UrbRecord>& urbs, const BusModel& bus)
{
    D0EntryStats s;
    int64_t open = -1;
    for (const kmhost::TraceMessage& m : traces) {
        if (m.log != "default")
            continue;
        if (m.text.rfind(kBegin, 0) == 0) {
            open = m.time;
        } else if (m.text.rfind(kEnd, 0) == 0 && open >= 0) {
            s.count++;
            s.virtualTime += m.time - open;
            for (const UrbRecord& u : urbs) {
                if (u.time >= open && u.time <= m.time && u.status != STATUS_PENDING)
                    s.busBusy += bus.Duration(u.transferred);
            }
            s.lastBegin = open;
            s.lastEnd = m.time;
            open = -1;
        }
    }
    return s;
}

} // namespace sim
