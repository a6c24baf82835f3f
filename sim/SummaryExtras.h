// The parts of the JSON summary that explain a run: the inputs it ran with, each command on
// the wire with its time and status, the firmware download (image, source, fragments, engine,
// attempts and their results), the chain of a failure, and figures in microseconds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

class Capture;
class FirmwareModel;
struct WorldOptions;

struct SummarySources {
    const WorldOptions* options = nullptr;
    const Capture* device = nullptr;         // below the filter, first controller
    const FirmwareModel* firmware = nullptr; // its firmware model
    std::string variant;                     // the controller file's "variant", if any
    std::vector<std::string> failures;
};

void AddSummaryExtras(nlohmann::json& summary, const SummarySources& in);

// The failure line's chain: "controller: ...; driver: ...; step: ...".
std::string FailureChain(const nlohmann::json& summary);

} // namespace sim
