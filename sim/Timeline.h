// The readable record of a run in virtual time: wire traffic, state changes, event-log
// entries, ETW events and traces, in the order they happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TimelineEntry {
    int64_t time = 0;   // virtual time, 100 ns units
    std::string source; // "world", "host", "usb", "ctrl", "evtlog", "etw", "trace"...
    std::string text;
};

// How a timeline is printed: which categories, what is left out, how time reads.
struct TimelineView {
    std::vector<std::string> show; // categories to print (empty: all)
    std::vector<std::string> hide; // categories left out
    // Off by default: trace hex dumps that repeat the wire lines, and each secure-send fragment
    // on its own line.
    bool verbose = false;
    enum class Time { Absolute, Relative, None } time = Time::Absolute;
};

// The categories a timeline line belongs to, by its source ("script" lines are world lines).
const std::vector<std::string>& TimelineCategories();
std::string TimelineCategory(const std::string& source);
// One hex style throughout: digits after 0x in upper case ("0xc0000034" -> "0xC0000034").
std::string UpperHex(const std::string& text);

class Timeline {
  public:
    void Add(int64_t time, std::string source, std::string text);
    const std::vector<TimelineEntry>& Entries() const { return entries_; }
    // Entries in time order (stable: same-time entries keep the order they were added in).
    std::vector<TimelineEntry> Sorted() const;
    // "     12.345678 ms  host    CMD HCI_Reset plen 0" lines.
    std::string Format() const;
    std::string Format(const TimelineView& view) const;
    static std::string FormatTime(int64_t time);
    // Addresses differ from run to run and a timeline must not: pointers as %p prints them
    // become "<addr>"; other numbers, however long, stay.
    static std::string HideAddresses(const std::string& text);

  private:
    std::vector<TimelineEntry> entries_;
};

} // namespace sim
