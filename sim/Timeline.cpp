#include "sim/Timeline.h"

#include <regex>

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

std::string Timeline::HideAddresses(const std::string& text)
{
    // %p as the kernel's formatter prints it (16 digits, a user-space address below 2^48), and
    // 0x with 9 to 12 digits as the host's prints it.
    static const std::regex kAddress("\\b(0000[0-9A-Fa-f]{12}|0x[1-9A-Fa-f][0-9A-Fa-f]{8,11})\\b");
    return std::regex_replace(text, kAddress, "<addr>");
}

} // namespace sim
