// The readable record of a run in virtual time: wire traffic, state changes, event-log
// entries, ETW events and traces, in the order they happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct TimelineEntry {
    int64_t time = 0;   // virtual time, 100 ns units
    std::string source; // "world", "host", "usb", "ctrl", "evtlog", "etw", "trace"...
    std::string text;
};

class Timeline {
  public:
    void Add(int64_t time, std::string source, std::string text);
    const std::vector<TimelineEntry>& Entries() const { return entries_; }
    // Entries in time order (stable: same-time entries keep the order they were added in).
    std::vector<TimelineEntry> Sorted() const;
    // "     12.345678 ms  host    CMD HCI_Reset plen 0" lines.
    std::string Format() const;
    static std::string FormatTime(int64_t time);
    // Addresses differ from run to run and a timeline must not: pointers as %p prints them
    // become "<addr>"; other numbers, however long, stay.
    static std::string HideAddresses(const std::string& text);

  private:
    std::vector<TimelineEntry> entries_;
};

} // namespace sim
