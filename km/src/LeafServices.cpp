// The kernel handle table of the Zw calls and ZwClose.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LeafServices.h"

namespace kmhost::leaf {

// Stores the object with the driver running at the time, which OpenBy later uses to assign leaks.
// The number is shifted by two, keeping the low two bits clear: a next_ of 3 gives
// 0xFFFF80000000000C. Close and Clear don't rewind next_, so a stale handle doesn't come to name a
// newer object.
HANDLE HandleTable::Insert(std::shared_ptr<HandleObject> object)
{
    std::lock_guard<std::mutex> g(lock_);
    auto h =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xFFFF800000000000ull | (next_++ << 2)));
    objects_[h] = Entry{std::move(object), km::CurrentDriverObject()};
    return h;
}

bool HandleTable::Close(HANDLE handle)
{
    // Declared before the guard, so it is destroyed after the unlock; an object whose destructor
    // uses the table would otherwise block on its own lock.
    std::shared_ptr<HandleObject> dropped; // released outside the lock
    std::lock_guard<std::mutex> g(lock_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) {
        return false;
    }
    dropped = std::move(it->second.object);
    objects_.erase(it);
    return true;
}

size_t HandleTable::Count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return objects_.size();
}

void HandleTable::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    objects_.clear();
}

std::vector<std::string> HandleTable::OpenBy(const void* driver) const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> kinds;
    for (const auto& [h, e] : objects_) {
        // A null driver matches nothing, so handles opened with no current driver are not blamed
        // on anyone.
        if (driver != nullptr && e.owner == driver) {
            kinds.push_back(e.object->Kind());
        }
    }
    return kinds;
}

// Gives one finding per open handle, then adds those of the ETW and bug-check parts.
std::vector<kmhost::Finding> LeftoversOf(const void* driver)
{
    std::vector<kmhost::Finding> out;
    for (const std::string& kind : Handles().OpenBy(driver)) {
        out.push_back({"HANDLE_LEAK_AT_UNLOAD", "a " + kind + " handle is still open"});
    }
    for (auto& f : EtwLeftoversOf(driver)) {
        out.push_back(std::move(f));
    }
    for (auto& f : BugCheckLeftoversOf(driver)) {
        out.push_back(std::move(f));
    }
    return out;
}

HandleTable& Handles()
{
    // Built on first use and not destroyed. The reset hook is added in the same initializer, so it
    // is registered once.
    static HandleTable* table = [] {
        auto* t = new HandleTable;
        km::AddResetHook([t] { t->Clear(); });
        return t;
    }();
    return *table;
}

std::string Fold(const std::string& s)
{
    std::string out = s;
    // Only ASCII letters change, which leaves the bytes of multi-byte UTF-8 characters intact.
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

} // namespace kmhost::leaf

EXTERN_C NTSTATUS ZwClose(HANDLE handle)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    if (!kmhost::leaf::Handles().Close(handle)) {
        // The kernel bug-checks on a bad kernel handle; the verifier names it.
        km::Violation("INVALID_KERNEL_HANDLE", "ZwClose of a handle that is not open");
    }
    return STATUS_SUCCESS;
}
