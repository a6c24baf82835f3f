// How long the driver's D0 entries took in virtual time and how long the simulated bus was busy
// meanwhile, so the driver's own share of bring-up time can be read off.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include <kmhost/Sinks.h>

#include "sim/UsbDevice.h"

namespace sim {

struct D0EntryStats {
    int count = 0;           // complete D0 entries seen
    int64_t virtualTime = 0; // sum of their spans, 100 ns units
    int64_t busBusy = 0;     // bus time of the transfers submitted during them
    int64_t lastBegin = -1;
    int64_t lastEnd = -1;

    nlohmann::json ToJson() const;
};

// Spans come from the driver's default-log lines that open and close a D0 entry.
D0EntryStats MeasureD0Entries(const std::vector<kmhost::TraceMessage>& traces,
                              const std::vector<UrbRecord>& urbs, const BusModel& bus);

} // namespace sim
