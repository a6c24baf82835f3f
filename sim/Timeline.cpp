/*
 * Collects timestamped text lines and prints them in time order. Both Format overloads work on a
 * sorted copy, so lines may be added out of order and printing leaves the record as it was. The
 * overload with a view filters by category, brings hex to one style, adds status names, and then
 * folds runs of secure-send fragments; the naming and the folding match upper-case hex, so
 * UpperHex has to run before them.
 */
#include "sim/Timeline.h"

#include "sim/StatusNames.h"

#include <regex>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // Ticks are 100 ns, 10000 to the millisecond: 123456 prints as 12.3456, so four decimals keep
    // every tick apart.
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

const std::vector<std::string>& TimelineCategories()
{
    static const std::vector<std::string> k = {"world", "wire", "usb",   "host",
                                               "trace", "etw",  "evtlog"};
    return k;
}

std::string TimelineCategory(const std::string& source)
{
    if (source == "script")
        return "world";
    return source;
}

std::string UpperHex(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i + 2 < out.size(); ++i) {
        if (out[i] != '0' || (out[i + 1] != 'x' && out[i + 1] != 'X'))
            continue;
        // A letter or digit right before the 0 makes it part of a longer word or number, as in
        // "10x20", not a prefix.
        if (i > 0 && std::isalnum(static_cast<unsigned char>(out[i - 1])))
            continue;
        out[i + 1] = 'x';
        size_t j = i + 2;
        while (j < out.size() && std::isxdigit(static_cast<unsigned char>(out[j]))) {
            out[j] = char(std::toupper(static_cast<unsigned char>(out[j])));
            ++j;
        }
        i = j - 1;
    }
    return out;
}

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s)
{
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The host-side trace of a packet in hex ("CMD 03 0C 00", "EVT 0E 04 ...", "ACL IN ...") says
// again what the wire line beside it says.
bool IsWireDump(const TimelineEntry& e)
{
    if (e.source != "trace")
        return false;
    for (const char* p : {"CMD ", "EVT ", "ACL OUT ", "ACL IN "}) {
        if (e.text.rfind(p, 0) != 0)
            continue;
        std::string rest = e.text.substr(std::strlen(p));
        // "CMD 03 0C 00" is a dump and gets dropped, while "CMD HCI_Reset plen 0" fails at the H
        // and stays in the output.
        return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
            return c == ' ' || std::isxdigit(static_cast<unsigned char>(c));
        });
    }
    return false;
}

// Sets plen, read as decimal, only when it returns true; otherwise the caller's value is left
// alone.
bool IsFragment(const TimelineEntry& e, size_t& plen)
{
    static const std::string kPrefix = "-> CMD opcode 0xFC09 plen ";
    if (e.source != "wire" || e.text.rfind(kPrefix, 0) != 0)
        return false;
    plen = std::strtoul(e.text.c_str() + kPrefix.size(), nullptr, 10);
    return true;
}

// A refused command's status, and a world line's NTSTATUS, by name.
std::string Named(const std::string& source, const std::string& text)
{
    if (source == "wire") {
        // Takes exactly two upper-case digits, and only the first status in the line is looked at.
        static const std::regex kStatus("status 0x([0-9A-F]{2})\\b");
        std::smatch m;
        if (std::regex_search(text, m, kStatus) && m[1].str() != "00") {
            const char* name =
                HciStatusName(uint8_t(std::strtoul(m[1].str().c_str(), nullptr, 16)));
            if (name)
                return m.prefix().str() + m[0].str() + " (" + name + ")" + m.suffix().str();
        }
        return text;
    }
    if (source != "world")
        return text;
    // Eight digits between word boundaries, so shorter codes and longer pointer values do not
    // match.
    static const std::regex kNt("\\b0x([0-9A-F]{8})\\b");
    std::smatch m;
    if (std::regex_search(text, m, kNt)) {
        const char* name = NtStatusName(uint32_t(std::strtoul(m[1].str().c_str(), nullptr, 16)));
        if (name)
            return m.prefix().str() + name + " (" + m[0].str() + ")" + m.suffix().str();
    }
    return text;
}

} // namespace

std::string Timeline::Format(const TimelineView& view) const
{
    std::vector<TimelineEntry> lines;
    for (const TimelineEntry& e : Sorted()) {
        const std::string cat = TimelineCategory(e.source);
        // An empty show list lets everything through; a category in both lists is hidden.
        if (!view.show.empty() && !Contains(view.show, cat))
            continue;
        if (Contains(view.hide, cat))
            continue;
        if (!view.verbose && IsWireDump(e))
            continue;
        lines.push_back({e.time, e.source, Named(e.source, UpperHex(e.text))});
    }
    std::string out;
    const int64_t origin = lines.empty() ? 0 : lines.front().time;
    // Relative times are gaps from the line printed before, so the first line shows +0.0000 ms.
    int64_t previous = origin;
    auto emit = [&](const TimelineEntry& e, const std::string& text) {
        std::string when;
        if (view.time == TimelineView::Time::Absolute) {
            when = FormatTime(e.time) + "  ";
        } else if (view.time == TimelineView::Time::Relative) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%+14.4f ms  ", double(e.time - previous) / 10000.0);
            when = buf;
        }
        // After a folded run this is the time of its first fragment, so the next line's gap counts
        // from the start of the run.
        previous = e.time;
        char src[16];
        std::snprintf(src, sizeof src, "%-7s", e.source.c_str());
        out += when + src + " " + text + "\n";
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t plen = 0;
        if (!view.verbose && IsFragment(lines[i], plen)) {
            // A run of secure-send fragments reads as one line; other lines in between (the
            // controller's replies) still show after it.
            size_t count = 0, bytes = 0, replies = 0;
            std::vector<TimelineEntry> between;
            size_t j = i;
            int64_t last = lines[i].time;
            // The first pass always counts lines[i] itself, so j ends beyond i and the outer loop
            // advances. Three fragments of 252 bytes at ticks 0, 10000 and 20000 become "x3
            // fragments, 756 parameter bytes, 2.0000 ms".
            for (; j < lines.size(); ++j) {
                size_t n = 0;
                if (IsFragment(lines[j], n)) {
                    ++count;
                    bytes += n;
                    // Moved by fragments alone, so the printed duration leaves out the wait for
                    // the last reply.
                    last = lines[j].time;
                } else if (lines[j].source == "wire" &&
                           lines[j].text.rfind("<- EVT Command Complete opcode 0xFC09 status 0x00",
                                               0) == 0) {
                    ++replies;
                } else if (lines[j].source == "wire") {
                    // A reply with another status, or any other wire packet, ends the run; the
                    // outer loop then prints it as usual.
                    break;
                } else {
                    between.push_back(lines[j]);
                }
            }
            char text[200];
            // The temporary string behind c_str() lives until the end of this whole expression, so
            // its pointer is good during the call.
            std::snprintf(text, sizeof text,
                          "-> CMD opcode 0xFC09 (secure send) x%zu fragments, %zu parameter bytes, "
                          "%.4f ms%s",
                          count, bytes, double(last - lines[i].time) / 10000.0,
                          replies ? (", each answered with status 0x00 (" +
                                     std::to_string(replies) + " replies)")
                                        .c_str()
                                  : "");
            emit(lines[i], text);
            for (const TimelineEntry& b : between)
                emit(b, b.text);
            // The loop's ++i then lands on j, the line that ended the run.
            i = j - 1;
            continue;
        }
        emit(lines[i], lines[i].text);
    }
    return out;
}

std::string Timeline::HideAddresses(const std::string& text)
{
    // %p as the kernel's formatter prints it (16 digits, a user-space address below 2^48), and
    // 0x with 9 to 12 digits as the host's prints it.
    static const std::regex kAddress("\\b(0000[0-9A-Fa-f]{12}|0x[1-9A-Fa-f][0-9A-Fa-f]{8,11})\\b");
    // An NTSTATUS such as 0xC0000034 has eight digits after 0x and is kept.
    return std::regex_replace(text, kAddress, "<addr>");
}

} // namespace sim
