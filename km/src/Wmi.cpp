// WMI data blocks of the simulated platform as a kernel-mode WMI client sees them: open a block by
// GUID, query all its data, execute a method, receive its events through a notification callback.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Internal.h"
#include "kmhost/Platform.h"
#include "wmistr.h"

namespace {

// An opened block. The kernel frees it with the last ObDereferenceObject; here opened blocks stay
// until the world is reset, and a block whose callback was cleared receives nothing.
struct WmiObject {
    GUID guid{};
    ULONG access = 0;
    PWMI_NOTIFICATION_CALLBACK callback = nullptr;
    PVOID context = nullptr;
};

struct WmiState {
    std::mutex lock;
    std::vector<std::pair<GUID, kmhost::WmiBlock>> blocks;
    std::vector<std::unique_ptr<WmiObject>> opened;

    const kmhost::WmiBlock* Block(const GUID& g) const
    {
        for (const auto& [guid, b] : blocks) {
            if (guid == g) {
                return &b;
            }
        }
        return nullptr;
    }

    WmiObject* Opened(PVOID p)
    {
        for (auto& o : opened) {
            if (o.get() == p) {
                return o.get();
            }
        }
        return nullptr;
    }
};

WmiState& State()
{
    static WmiState* s = [] {
        auto* w = new WmiState;
        km::AddResetHook([w] {
            std::lock_guard<std::mutex> g(w->lock);
            w->blocks.clear();
            w->opened.clear();
        });
        return w;
    }();
    return *s;
}

// The block behind an opened object; a pointer that is no opened block is a bug check.
bool Lookup(PVOID object, const char* api, GUID* guid, kmhost::WmiBlock* block)
{
    bool known = false;
    bool present = false;
    {
        std::lock_guard<std::mutex> g(State().lock);
        if (WmiObject* o = State().Opened(object)) {
            known = true;
            *guid = o->guid;
            if (const kmhost::WmiBlock* b = State().Block(o->guid)) {
                *block = *b;
                present = true;
            }
        }
    }
    if (!known) {
        km::Violation("INVALID_WMI_OBJECT",
                      std::string(api) + " of an object IoWMIOpenBlock did not return");
    }
    return present;
}

} // namespace

namespace kmhost {

void SetWmiBlock(const GUID& guid, WmiBlock block)
{
    std::lock_guard<std::mutex> g(State().lock);
    for (auto& [existing, b] : State().blocks) {
        if (existing == guid) {
            b = std::move(block);
            return;
        }
    }
    State().blocks.emplace_back(guid, std::move(block));
}

void RemoveWmiBlock(const GUID& guid)
{
    std::lock_guard<std::mutex> g(State().lock);
    auto& v = State().blocks;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->first == guid) {
            v.erase(it);
            return;
        }
    }
}

void FireWmiEvent(const GUID& guid, const Bytes& wnode)
{
    std::vector<WmiObject> targets;
    {
        std::lock_guard<std::mutex> g(State().lock);
        for (const auto& o : State().opened) {
            if (o->guid == guid && o->callback != nullptr) {
                targets.push_back(*o);
            }
        }
    }
    for (const WmiObject& t : targets) {
        // Each callback gets its own copy of the node, valid while it runs.
        auto copy = std::make_shared<Bytes>(wnode);
        km::SpawnCallback("WmiNotification", PASSIVE_LEVEL,
                          [t, copy] { t.callback(copy->data(), t.context); });
    }
}

int WmiListeners(const GUID& guid)
{
    std::lock_guard<std::mutex> g(State().lock);
    int n = 0;
    for (const auto& o : State().opened) {
        if (o->guid == guid && o->callback != nullptr) {
            ++n;
        }
    }
    return n;
}

} // namespace kmhost

EXTERN_C_START

NTSTATUS IoWMIOpenBlock(LPCGUID guid, ULONG desiredAccess, PVOID* dataBlockObject)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoWMIOpenBlock");
    if (guid == nullptr || dataBlockObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *dataBlockObject = nullptr;
    if (km::InjectFailure()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard<std::mutex> g(State().lock);
    if (State().Block(*guid) == nullptr) {
        return STATUS_WMI_GUID_NOT_FOUND;
    }
    auto o = std::make_unique<WmiObject>();
    o->guid = *guid;
    o->access = desiredAccess;
    *dataBlockObject = o.get();
    State().opened.push_back(std::move(o));
    return STATUS_SUCCESS;
}

// A buffer smaller than the data gets STATUS_BUFFER_TOO_SMALL and the size needed (and a
// WNODE_TOO_SMALL when the buffer holds one).
NTSTATUS IoWMIQueryAllData(PVOID dataBlockObject, PULONG inOutBufferSize, PVOID outBuffer)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoWMIQueryAllData");
    if (inOutBufferSize == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    GUID guid;
    kmhost::WmiBlock block;
    if (!Lookup(dataBlockObject, "IoWMIQueryAllData", &guid, &block)) {
        return STATUS_WMI_GUID_NOT_FOUND;
    }
    if (!block.queryAll) {
        return STATUS_WMI_NOT_SUPPORTED;
    }
    if (outBuffer == nullptr && block.probeStatus != STATUS_BUFFER_TOO_SMALL) {
        // A provider that answers the probe its own way leaves no size to allocate.
        *inOutBufferSize = 0;
        return block.probeStatus;
    }
    kmhost::Bytes data;
    NTSTATUS status = block.queryAll(data);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG needed = static_cast<ULONG>(data.size());
    if (outBuffer == nullptr || *inOutBufferSize < needed) {
        if (outBuffer != nullptr && *inOutBufferSize >= sizeof(WNODE_HEADER) + sizeof(ULONG)) {
            auto* h = static_cast<PWNODE_HEADER>(outBuffer);
            memset(h, 0, sizeof(*h));
            h->BufferSize = sizeof(WNODE_HEADER) + sizeof(ULONG);
            h->Guid = guid;
            h->Flags = WNODE_FLAG_TOO_SMALL;
            memcpy(h + 1, &needed, sizeof(needed)); // WNODE_TOO_SMALL.SizeNeeded
        }
        *inOutBufferSize = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(outBuffer, data.data(), data.size());
    *inOutBufferSize = needed;
    return STATUS_SUCCESS;
}

// Instances are not modelled separately: blocks answer whole-block queries and methods only.
NTSTATUS IoWMIQuerySingleInstance(PVOID dataBlockObject, PUNICODE_STRING instanceName,
                                  PULONG inOutBufferSize, PVOID outBuffer)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoWMIQuerySingleInstance");
    GUID guid;
    kmhost::WmiBlock block;
    if (!Lookup(dataBlockObject, "IoWMIQuerySingleInstance", &guid, &block)) {
        return STATUS_WMI_GUID_NOT_FOUND;
    }
    return STATUS_WMI_NOT_SUPPORTED;
}

// The method's output (what the block answers) replaces the input in the buffer.
NTSTATUS IoWMIExecuteMethod(PVOID dataBlockObject, PUNICODE_STRING instanceName, ULONG methodId,
                            ULONG inBufferSize, PULONG outBufferSize, PUCHAR inOutBuffer)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoWMIExecuteMethod");
    if (outBufferSize == nullptr ||
        (inOutBuffer == nullptr && (inBufferSize != 0 || *outBufferSize != 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    GUID guid;
    kmhost::WmiBlock block;
    if (!Lookup(dataBlockObject, "IoWMIExecuteMethod", &guid, &block)) {
        return STATUS_WMI_GUID_NOT_FOUND;
    }
    if (!block.execute) {
        return STATUS_WMI_NOT_SUPPORTED;
    }
    kmhost::Bytes in(inOutBuffer, inOutBuffer + (inOutBuffer != nullptr ? inBufferSize : 0));
    kmhost::Bytes out;
    NTSTATUS status = block.execute(methodId, in, out);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (*outBufferSize < out.size()) {
        *outBufferSize = static_cast<ULONG>(out.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!out.empty()) {
        memcpy(inOutBuffer, out.data(), out.size());
    }
    *outBufferSize = static_cast<ULONG>(out.size());
    return STATUS_SUCCESS;
}

// A NULL callback stops the notifications.
NTSTATUS IoWMISetNotificationCallback(PVOID object, PWMI_NOTIFICATION_CALLBACK callback,
                                      PVOID context)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoWMISetNotificationCallback");
    bool known = false;
    {
        std::lock_guard<std::mutex> g(State().lock);
        if (WmiObject* o = State().Opened(object)) {
            known = true;
            o->callback = callback;
            o->context = callback != nullptr ? context : nullptr;
        }
    }
    if (!known) {
        km::Violation("INVALID_WMI_OBJECT",
                      "IoWMISetNotificationCallback of an object IoWMIOpenBlock did not return");
    }
    return STATUS_SUCCESS;
}

EXTERN_C_END
