// Shared pieces of km's leaf services (registry, files, event log, ETW, traces, bug check, time):
// the kernel handle table behind the Zw calls and the world-state hooks.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"

namespace kmhost::leaf {

// Something a kernel HANDLE stands for (an open key, an open file).
class HandleObject {
  public:
    virtual ~HandleObject() = default;
    virtual const char* Kind() const = 0;
};

// Kernel handles of the Zw calls. Values look like kernel handles (top bit set) and are never
// reused in a world.
class HandleTable {
  public:
    HANDLE Insert(std::shared_ptr<HandleObject> object);
    // The object of that handle when it is of type T; nullptr otherwise.
    template <class T> std::shared_ptr<T> Find(HANDLE handle)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second.object);
    }
    bool Close(HANDLE handle);
    size_t Count() const;
    void Clear();
    // Kinds of the handles a driver opened and has not closed.
    std::vector<std::string> OpenBy(const void* driver) const;

  private:
    struct Entry {
        std::shared_ptr<HandleObject> object;
        const void* owner; // the driver object current when it was opened
    };
    mutable std::mutex lock_;
    std::map<HANDLE, Entry> objects_;
    uint64_t next_ = 1;
};

HandleTable& Handles();

// What a driver left registered or open when it unloads, as verifier findings {rule, text}; the
// core reports them at driver unload. Each module answers for its own state.
std::vector<kmhost::Finding> LeftoversOf(const void* driver);
std::vector<kmhost::Finding> EtwLeftoversOf(const void* driver);
std::vector<kmhost::Finding> BugCheckLeftoversOf(const void* driver);

// The salt RtlRandomEx mixes into the caller's seed.
ULONG RandomSalt();
bool TakeScriptedDraw(ULONG* value);

// Case-insensitive (ASCII) comparison key of a name or path.
std::string Fold(const std::string& s);

} // namespace kmhost::leaf
