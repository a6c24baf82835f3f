// Bug-check reason callbacks and the simulated bug check that collects their secondary dump data.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"
#include "LeafServices.h"
#include "kmhost/Sinks.h"

namespace {

// State value of a registered record. Registration refuses a record that already carries it, and
// deregistration puts 0 back.
constexpr UCHAR kRecordInserted = 1;

// Both containers hold the same set of records and change together under the lock. They store
// pointers into the callers' memory, so a record has to stay valid until it is deregistered.
struct BugCheckCallbacks {
    std::mutex lock;
    std::vector<PKBUGCHECK_REASON_CALLBACK_RECORD> records; // in registration order
    std::map<PKBUGCHECK_REASON_CALLBACK_RECORD, const void*>
        owners; // driver current at registration
};

BugCheckCallbacks& Callbacks()
{
    // Built on first use and never destroyed, so the reset hook is added once and the pointer it
    // captured stays good.
    static BugCheckCallbacks* c = [] {
        auto* s = new BugCheckCallbacks;
        km::AddResetHook([s] {
            std::lock_guard<std::mutex> g(s->lock);
            s->records.clear();
            s->owners.clear();
        });
        return s;
    }();
    return *c;
}

// A null component becomes an empty string, since std::string can't be built from a null pointer.
std::string ComponentOf(PUCHAR component)
{
    return component != nullptr ? std::string(reinterpret_cast<const char*>(component))
                                : std::string();
}

// One callback call at HIGH_LEVEL on the calling thread: every other processor is stopped during a
// bug check.
void CallAtHighLevel(PKBUGCHECK_REASON_CALLBACK_RECORD r, KBUGCHECK_SECONDARY_DUMP_DATA* d)
{
    km::RunCallback("BugCheckReasonCallback", HIGH_LEVEL,
                    [r, d] { r->CallbackRoutine(KbCallbackSecondaryDumpData, r, d, sizeof(*d)); });
}

} // namespace

namespace kmhost {

// Asks each secondary-dump callback twice, in registration order: the first call learns the size
// and GUID, the second collects the data. Records with another reason get no entry in the result.
std::vector<SecondaryDump> SimulateBugCheck(ULONG maximumAllowed)
{
    std::vector<PKBUGCHECK_REASON_CALLBACK_RECORD> records;
    {
        // The list is copied and the lock let go before any callback runs; a callback that
        // registers or deregisters would otherwise block on a mutex its own thread holds.
        std::lock_guard<std::mutex> g(Callbacks().lock);
        records = Callbacks().records;
    }
    std::vector<SecondaryDump> out;
    for (PKBUGCHECK_REASON_CALLBACK_RECORD r : records) {
        if (r->Reason != KbCallbackSecondaryDumpData) {
            continue;
        }
        SecondaryDump dump;
        dump.component = ComponentOf(r->Component);

        // Size query: both buffers are null and both lengths 0, so the routine sees nothing but
        // the limit it may ask for.
        KBUGCHECK_SECONDARY_DUMP_DATA query{};
        query.MaximumAllowed = maximumAllowed;
        CallAtHighLevel(r, &query);
        // Kept as answered, even when it exceeds the limit, so a result can show 5000 here with a
        // limit of 4096 and still have no bytes.
        dump.sizeAnswered = query.OutBufferLength;
        dump.guid = query.Guid;

        // InBuffer and OutBuffer both start at this zeroed block. A routine may fill it in place
        // or point OutBuffer at memory of its own; OutBufferLength starts at 0, so a routine that
        // leaves it alone yields no bytes.
        std::vector<uint8_t> system(maximumAllowed, 0);
        KBUGCHECK_SECONDARY_DUMP_DATA fill{};
        fill.InBuffer = system.data();
        fill.InBufferLength = maximumAllowed;
        fill.MaximumAllowed = maximumAllowed;
        fill.Guid = query.Guid;
        fill.OutBuffer = system.data();
        CallAtHighLevel(r, &fill);
        // The GUID of the second call wins; it was preset with the first answer, so a routine that
        // sets it just once keeps it.
        dump.guid = fill.Guid;
        // Data longer than allowed is dropped by the system, as is data without a buffer.
        if (fill.OutBuffer != nullptr && fill.OutBufferLength != 0 &&
            fill.OutBufferLength <= maximumAllowed) {
            auto* p = static_cast<const uint8_t*>(fill.OutBuffer);
            // Copied out now because the system block goes away at the end of this iteration.
            dump.bytes.assign(p, p + fill.OutBufferLength);
        }
        out.push_back(std::move(dump));
    }
    return out;
}

namespace leaf {

// A record left registered lies in memory the driver gives back: the next crash dump calls into it.
std::vector<Finding> BugCheckLeftoversOf(const void* driver)
{
    std::lock_guard<std::mutex> g(Callbacks().lock);
    std::vector<Finding> out;
    for (const auto& [record, owner] : Callbacks().owners) {
        // A null driver matches nothing, not even a record whose stored owner is null.
        if (driver != nullptr && owner == driver) {
            out.push_back({"BUGCHECK_CALLBACK_AT_UNLOAD", "bug-check reason callback \"" +
                                                              ComponentOf(record->Component) +
                                                              "\" is still registered"});
        }
    }
    return out;
}

} // namespace leaf

} // namespace kmhost

EXTERN_C_START

// FALSE for a record that is already registered.
BOOLEAN KeRegisterBugCheckReasonCallback(PKBUGCHECK_REASON_CALLBACK_RECORD callbackRecord,
                                         PKBUGCHECK_REASON_CALLBACK_ROUTINE callbackRoutine,
                                         KBUGCHECK_CALLBACK_REASON reason, PUCHAR component)
{
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeRegisterBugCheckReasonCallback");
    if (callbackRecord == nullptr || callbackRoutine == nullptr) {
        return FALSE;
    }
    std::lock_guard<std::mutex> g(Callbacks().lock);
    auto& v = Callbacks().records;
    // Either sign is enough to refuse: the State mark or presence in the list, which still catches
    // a record whose State was overwritten after registration.
    if (callbackRecord->State == kRecordInserted ||
        std::find(v.begin(), v.end(), callbackRecord) != v.end()) {
        return FALSE;
    }
    callbackRecord->CallbackRoutine = callbackRoutine;
    callbackRecord->Component = component;
    callbackRecord->Reason = reason;
    // Plain sum of the two addresses: a routine at 0x1000 with a component at 0x20 gives 0x1020.
    callbackRecord->Checksum =
        reinterpret_cast<ULONG_PTR>(callbackRoutine) + reinterpret_cast<ULONG_PTR>(component);
    callbackRecord->State = kRecordInserted;
    v.push_back(callbackRecord);
    // Remembered for BugCheckLeftoversOf, which reports by driver at unload.
    Callbacks().owners[callbackRecord] = km::CurrentDriverObject();
    return TRUE;
}

// Returns FALSE for a record that isn't in the list. Null ends there too, before any dereference,
// since registration never lets null in.
BOOLEAN KeDeregisterBugCheckReasonCallback(PKBUGCHECK_REASON_CALLBACK_RECORD callbackRecord)
{
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "KeDeregisterBugCheckReasonCallback");
    std::lock_guard<std::mutex> g(Callbacks().lock);
    auto& v = Callbacks().records;
    auto it = std::find(v.begin(), v.end(), callbackRecord);
    if (it == v.end()) {
        return FALSE;
    }
    v.erase(it);
    Callbacks().owners.erase(callbackRecord);
    callbackRecord->State = 0;
    return TRUE;
}

EXTERN_C_END
