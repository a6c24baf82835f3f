#include "sim/Timeline.h"

#include <algorithm>
#include <cstdio>

namespace sim {

void Timeline::Add(int64_t time, std::string source, std::string text)
{
    entries_.push_back({time, std::move(source), std::move(text)});
}

std::vector<TimelineEntry> Timeline::Sorted() const
{
    std::vector<TimelineEntry> s = entries_;
    std::stable_sort(s.begin(), s.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
        return a.time < b.time;
    });
    return s;
}

std::string Timeline::FormatTime(int64_t time)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%14.4f ms", double(time) / 10000.0);
    return buf;
}

std::string Timeline::Format() const
{
    std::string out;
    for (const TimelineEntry& e : Sorted()) {
        char src[16];
        std::snprintf(src, sizeof src, "%-7s", e.source.c_str());
        out += FormatTime(e.time) + "  " + src + " " + e.text + "\n";
    }
    return out;
}

} // namespace sim
