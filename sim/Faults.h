// The fault vocabulary of the simulated bus: what can go wrong with a transfer of one pipe, and
// when. The controller JSON ("faults") and the script name the same objects.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sim {

enum class PipeKind { Control, InterruptIn, BulkIn, BulkOut, IsochIn, IsochOut };
const char* ToString(PipeKind kind);

// A scripted fault on transfers of one pipe kind.
struct TransferFault {
    enum class Action {
        Fail,         // complete with `status` / `usbd` (a stall by default)
        NoCompletion, // stay pending until cancelled
        Lose,         // never complete, not cancellable: a broken bus, for accounting tests
        Short,        // complete with success but only part of the bytes (a reply cut short)
    };
    PipeKind pipe = PipeKind::Control;
    Action action = Action::Fail;
    int opcode = -1;                       // control pipe only: match this HCI opcode
    int skip = 0;                          // let this many matching transfers through first
    int count = 1;                         // how many transfers it hits (then it is spent)
    int64_t notBefore = 0;                 // virtual time (100 ns) before which no transfer matches
    int32_t status = int32_t(0xC0000001u); // STATUS_UNSUCCESSFUL
    int32_t usbd = int32_t(0xC0000004u);   // USBD_STATUS_STALL_PID
    bool leaveBus = false; // Fail only: the device drops off the bus as this transfer fails
};

// One fault from its JSON form:
//   {"pipe": "control" | "interrupt-in" | "bulk-in" | "bulk-out",
//    "action": "stall" | "fail" | "no-completion" | "leave-bus" | "short",
//    "opcode": "0xfc09", "transfer": N (1 = the first matching), "count": N, "at_us": T,
//    "status": "0xC0000001", "usbd": "0xC0000004"}
// Throws std::runtime_error naming `what` on a malformed fault.
TransferFault ParseTransferFault(const nlohmann::json& j, const std::string& what);
// The JSON form back (for command lines and summaries).
nlohmann::json ToJson(const TransferFault& fault);
const char* ActionName(const TransferFault& fault);

} // namespace sim
