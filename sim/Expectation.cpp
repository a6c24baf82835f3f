/*
 * Reads the outcome a run is expected to have and compares it with the run's JSON summary.
 * ParseExpectation rejects malformed input with an exception, whereas CheckExpectation reports
 * each mismatch as a line of text; an empty list means the run met the expectation. Strings left
 * empty and a negative attempt count are not compared.
 */
#include "sim/Expectation.h"

#include <stdexcept>

#include "sim/Nearest.h"

namespace sim {

Expectation ParseExpectation(const nlohmann::json& j, const std::string& path)
{
    if (!j.is_object())
        throw std::runtime_error(path + ": expected an object");
    // Serves only the spelling hint; the chain below decides what is accepted, so a new field has
    // to be added in both places.
    static const char* kKnown[] = {"device", "download", "attempts", "comment"};
    Expectation e;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        const std::string field = path + ".\"" + k + "\"";
        if (k == "device") {
            if (!it->is_string())
                throw std::runtime_error(field + ": expected a device state");
            e.device = it->get<std::string>();
        } else if (k == "download") {
            if (!it->is_string() || (*it != "accepted" && *it != "rejected"))
                throw std::runtime_error(field + ": expected \"accepted\" or \"rejected\"");
            e.download = it->get<std::string>();
        } else if (k == "attempts") {
            // The type test rules out negative and fractional numbers before the value is read.
            // Zero is a real expectation: no download may have been tried.
            if (!it->is_number_unsigned() || it->get<uint64_t>() > 100)
                throw std::runtime_error(field + ": expected a number of attempts (0 to 100)");
            e.attempts = it->get<int>();
        } else if (k != "comment") {
            throw std::runtime_error(path + ": unknown field \"" + k + "\"" +
                                     NearestHint(k, kKnown));
        }
    }
    // True when the expected outcome is itself a failure; the attempt count plays no part.
    e.failures = e.device == "failed" || e.download == "rejected";
    return e;
}

std::vector<std::string> CheckExpectation(const Expectation& e, const nlohmann::json& s)
{
    std::vector<std::string> diffs;
    // A summary without a device state counts as a mismatch and is shown as "?".
    if (!e.device.empty() && s.value("device", "") != e.device)
        diffs.push_back("device ended " + s.value("device", std::string("?")) + ", expected " +
                        e.device);
    // A missing section is read as an empty list of attempts, so it satisfies an expected count of
    // 0.
    const nlohmann::json fd = s.value("firmware_download", nlohmann::json::object());
    const nlohmann::json tries = fd.value("attempts", nlohmann::json::array());
    if (e.attempts >= 0 && int(tries.size()) != e.attempts)
        diffs.push_back(std::to_string(tries.size()) + " download attempts, expected " +
                        std::to_string(e.attempts));
    if (!e.download.empty()) {
        // Only the final attempt counts: "rejected" followed by "accepted" meets an expected
        // "accepted". With no attempts the result is "none", which matches neither value the
        // parser allows.
        std::string last = tries.empty() ? "none" : tries.back().value("result", "none");
        if (last != e.download)
            diffs.push_back("last download " + last + ", expected " + e.download);
    }
    return diffs;
}

} // namespace sim
