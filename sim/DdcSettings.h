// The "config" object of a controller JSON, read by the controller's configuration model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/Bytes.h"

namespace sim {

// The controller JSON's "config" object:
//   {"ddc": {"0x018A": "01", "0x0250": null}, "features": {"1": 1, "2": 7}}
// "ddc" adds or replaces items of the variant's defaults ("hex" data) or removes them (null: the
// item does not exist); "features" gives the feature byte answered per query selector.
struct DdcModelSettings {
    std::map<uint16_t, std::optional<Bytes>> ddc;
    std::map<uint8_t, uint8_t> features;
    static DdcModelSettings FromJson(const std::string& text); // throws std::runtime_error
};

} // namespace sim
