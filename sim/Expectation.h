// The outcome a controller file says a run should have ("expect"): a failure the driver handles
// correctly is then a passing run.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

struct Expectation {
    std::string device;    // the device's end state ("started", "failed", ...); "" any
    std::string download;  // "accepted" or "rejected": the last download attempt; "" any
    int attempts = -1;     // download attempts; -1 any
    bool failures = false; // the run's failure lines are expected (a failure the driver reports)
};

// Throws std::runtime_error naming the field under `path`.
Expectation ParseExpectation(const nlohmann::json& j, const std::string& path);
// What differs between the expectation and a run's JSON summary; empty when it held.
std::vector<std::string> CheckExpectation(const Expectation& e, const nlohmann::json& summary);

} // namespace sim
