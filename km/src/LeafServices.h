// Shared pieces of km's leaf services (registry, files, event log, ETW, traces, bug check, time): the kernel
// handle table behind the Zw calls and the world-state hooks.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Internal.h"

namespace kmhost::leaf {

// Something a kernel HANDLE stands for (an open key, an open file).
class HandleObject {
 public:
    virtual ~HandleObject() = default;
    virtual const char* Kind() const = 0;
};

// Kernel handles of the Zw calls. Values look like kernel handles (top bit set) and are never reused in a world.
class HandleTable {
 public:
    HANDLE Insert(std::shared_ptr<HandleObject> object);
    // The object of that handle when it is of type T; nullptr otherwise.
    template <class T>
    std::shared_ptr<T> Find(HANDLE handle)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
    bool Close(HANDLE handle);
    size_t Count() const;
    void Clear();

 private:
    mutable std::mutex lock_;
    std::map<HANDLE, std::shared_ptr<HandleObject>> objects_;
    uint64_t next_ = 1;
};

HandleTable& Handles();

// The salt RtlRandomEx mixes into the caller's seed.
ULONG RandomSalt();

// Case-insensitive (ASCII) comparison key of a name or path.
std::string Fold(const std::string& s);

}  // namespace kmhost::leaf
