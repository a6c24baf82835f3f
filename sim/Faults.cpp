/*
 * Turns a JSON fault object into a TransferFault and back, refusing malformed input with a
 * runtime_error that names the place. Parsing checks the field names first, then pipe and action,
 * which set the status defaults, and last the optional fields, which may replace those defaults.
 * ActionName derives the word for a fault from its stored fields, and ToJson combines that word
 * with fields that differ from their defaults.
 */
#include "sim/Faults.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sim {

namespace {

using nlohmann::json;

// The isochronous kinds of PipeKind are not listed, so ParseTransferFault refuses a fault that
// names one.
const PipeKind kFaultPipes[] = {PipeKind::Control, PipeKind::InterruptIn, PipeKind::BulkIn,
                                PipeKind::BulkOut};

// The caller must have checked that the field exists: operator[] on a const object has no fallback
// for a missing key. Strings are read in base 0, so "0xfc09" gives 64521 and "010" is octal and
// gives 8.
uint64_t NumberField(const json& j, const char* name, uint64_t max, const std::string& what)
{
    const json& v = j[name];
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        throw std::runtime_error(what + ".\"" + name + "\": " + v.dump() +
                                 " is out of range (negative)");
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        try {
            n = std::stoull(s, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        // A failed conversion leaves used at 0, and the empty string needs its own test because
        // its size is 0 too. "12x" is refused because only 2 of its 3 characters were read, and a
        // leading minus because stoull would wrap it to a huge value.
        if (s.empty() || used != s.size() || s[0] == '-')
            throw std::runtime_error(what + ".\"" + name + "\": expected a number, not \"" + s +
                                     "\"");
    } else {
        throw std::runtime_error(what + ".\"" + name + "\": expected an unsigned number");
    }
    if (n > max)
        throw std::runtime_error(what + ".\"" + name + "\": " + std::to_string(n) +
                                 " is out of range (at most " + std::to_string(max) + ")");
    return n;
}

std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

} // namespace

const char* ActionName(const TransferFault& f)
{
    switch (f.action) {
    case TransferFault::Action::Fail:
        if (f.leaveBus)
            return "leave-bus";
        // A stall is stored as a Fail with the default USBD status, so a Fail carrying another
        // status is named "fail".
        return uint32_t(f.usbd) == 0xC0000004u ? "stall" : "fail";
    case TransferFault::Action::NoCompletion:
        return "no-completion";
    case TransferFault::Action::Lose:
        return "lose";
    case TransferFault::Action::Short:
        return "short";
    }
    return "?";
}

TransferFault ParseTransferFault(const json& j, const std::string& what)
{
    if (!j.is_object())
        throw std::runtime_error(what + ": expected an object");
    static const char* kKnown[] = {"pipe",  "action", "opcode", "transfer", "count",
                                   "at_us", "status", "usbd",   "comment"};
    // A misspelt field is an error, since it would otherwise leave a default in force unnoticed.
    // "comment" is accepted and not read.
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool known = false;
        for (const char* k : kKnown)
            known |= it.key() == k;
        if (!known)
            throw std::runtime_error(what + ": unknown field \"" + it.key() + "\"");
    }
    TransferFault f;
    std::string pipe =
        j.contains("pipe") && j["pipe"].is_string() ? j["pipe"].get<std::string>() : "";
    bool found = false;
    for (PipeKind k : kFaultPipes) {
        if (pipe == ToString(k)) {
            f.pipe = k;
            found = true;
        }
    }
    if (!found)
        throw std::runtime_error(what + ".\"pipe\": expected \"control\", \"interrupt-in\", "
                                        "\"bulk-in\" or \"bulk-out\"");
    // A missing or non-string action becomes "", which matches no branch and ends in the throw
    // below.
    std::string action =
        j.contains("action") && j["action"].is_string() ? j["action"].get<std::string>() : "";
    if (action == "stall") {
        f.action = TransferFault::Action::Fail;
    } else if (action == "fail") {
        f.action = TransferFault::Action::Fail;
        f.usbd = int32_t(0xC0000011u); // USBD_STATUS_XACT_ERROR
    } else if (action == "no-completion") {
        f.action = TransferFault::Action::NoCompletion;
    } else if (action == "leave-bus") {
        f.action = TransferFault::Action::Fail;
        f.leaveBus = true;
        // Set before the optional fields are read, so an explicit "status" or "usbd" still wins.
        f.status = int32_t(0xC000000Eu); // STATUS_NO_SUCH_DEVICE
        f.usbd = int32_t(0xC0007000u);   // USBD_STATUS_DEVICE_GONE
    } else if (action == "short") {
        f.action = TransferFault::Action::Short;
    } else {
        throw std::runtime_error(what + ".\"action\": expected \"stall\", \"fail\", "
                                        "\"no-completion\", \"leave-bus\" or \"short\"");
    }
    if (j.contains("opcode")) {
        if (f.pipe != PipeKind::Control)
            throw std::runtime_error(what + ".\"opcode\": only a control-pipe fault names one");
        f.opcode = int(NumberField(j, "opcode", 0xFFFF, what));
    }
    if (j.contains("transfer")) {
        uint64_t n = NumberField(j, "transfer", 1000000, what);
        if (n == 0)
            throw std::runtime_error(what + ".\"transfer\": counts from 1");
        // The JSON counts from 1 and skip counts the transfers let through: "transfer": 3 gives
        // skip 2.
        f.skip = int(n - 1);
    }
    if (j.contains("count"))
        f.count = int(NumberField(j, "count", 1000000, what));
    // Microseconds become 100 ns units, so 250 is stored as 2500. The cap of 2^40 keeps the
    // product well inside int64_t.
    if (j.contains("at_us"))
        f.notBefore = int64_t(NumberField(j, "at_us", uint64_t(1) << 40, what)) * 10;
    // Going through uint32_t keeps the bits of a code such as 0xC0000001, which is negative as an
    // int32_t.
    if (j.contains("status"))
        f.status = int32_t(uint32_t(NumberField(j, "status", 0xFFFFFFFFu, what)));
    if (j.contains("usbd"))
        f.usbd = int32_t(uint32_t(NumberField(j, "usbd", 0xFFFFFFFFu, what)));
    return f;
}

json ToJson(const TransferFault& f)
{
    json j = {{"pipe", ToString(f.pipe)}, {"action", ActionName(f)}};
    // Negative means that no opcode was given. The fields below undo the parser's conversions:
    // skip 2 is written as "transfer": 3, and notBefore 2500 as "at_us": 250.
    if (f.opcode >= 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04x", unsigned(f.opcode));
        j["opcode"] = buf;
    }
    if (f.skip > 0)
        j["transfer"] = f.skip + 1;
    if (f.count != 1)
        j["count"] = f.count;
    if (f.notBefore > 0)
        j["at_us"] = f.notBefore / 10;
    if (f.action == TransferFault::Action::Fail && !f.leaveBus) {
        if (uint32_t(f.status) != 0xC0000001u)
            j["status"] = Hex(uint32_t(f.status));
    }
    return j;
}

} // namespace sim
