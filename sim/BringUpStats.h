// Where the driver's D0 entries spent their virtual time: the bus carrying the driver's
// traffic, the controller's own processing, and the waits the driver prescribes, each as the
// union of its intervals inside the entries; what none of them covers is the driver's own idle.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "sim/UsbDevice.h"

namespace sim {

struct D0EntryStats {
    int count = 0;           // complete D0 entries seen
    int64_t virtualTime = 0; // sum of their spans, 100 ns units
    int64_t busBusy = 0;     // the bus carried data (union of its transactions)
    int64_t busQueued = 0;   // a transfer was on the bus: waiting for its frame or poll, or carried
    int64_t deviceBusy = 0;  // the controller processed a command, a fragment or its boot
    int64_t prescribedWait = 0;               // the driver's fixed delays
    int64_t accounted = 0;                    // union of the three
    std::map<std::string, int64_t> busByPipe; // bus time per pipe kind
    int64_t lastBegin = -1;
    int64_t lastEnd = -1;

    int64_t DriverIdle() const { return virtualTime - accounted; }
    nlohmann::json ToJson() const;
};

// Spans come from the driver's default-log lines that open and close a D0 entry.
D0EntryStats MeasureD0Entries(const std::vector<kmhost::TraceMessage>& traces, const UsbDevice& usb,
                              const std::vector<kmhost::Scheduler::WaitSpan>& waits);

// Length of the union of [begin, end) intervals clipped to [from, to).
int64_t UnionLength(std::vector<std::pair<int64_t, int64_t>> spans, int64_t from, int64_t to);

} // namespace sim
