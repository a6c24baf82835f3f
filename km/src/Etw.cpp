// ETW: provider registrations, sessions that enable providers before or after they register, and
// the written events recorded in the sink.
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Internal.h"
#include "LeafServices.h"
#include "kmhost/Sinks.h"

namespace {

// What a session asks for. All zeros means no filtering: every event passes Matches.
struct Session {
    UCHAR level = 0;
    ULONGLONG any = 0;
    ULONGLONG all = 0;
};

// One registration, held by value so that it can be copied out of the map and used after the lock
// is released.
struct Provider {
    GUID guid{};
    PETWENABLECALLBACK callback = nullptr;
    PVOID context = nullptr;
    const void* owner = nullptr; // the driver object current at registration
};

// The lock guards all the other fields. It is a non-recursive mutex, so enable callbacks must run
// after it is released: a callback that writes an event comes back through Wanted and takes it
// again.
struct EtwState {
    std::mutex lock;
    std::map<REGHANDLE, Provider> providers;
    std::vector<std::pair<GUID, Session>> sessions; // one combined session per provider GUID
    // Starts at 1, so 0 never names a registration; EtwRegister stores 0 in the caller's handle on
    // an injected failure.
    REGHANDLE next = 1;

    // The caller must hold the lock, and the result points into the vector, so it must be copied
    // before the lock is released. Null means no session has enabled this provider.
    const Session* SessionOf(const GUID& g) const
    {
        for (const auto& [guid, s] : sessions) {
            if (guid == g) {
                return &s;
            }
        }
        return nullptr;
    }
};

// Created on first use and never deleted. The reset hook empties the state in place, so references
// to it stay valid across resets while handles count from 1 again.
EtwState& State()
{
    static EtwState* s = [] {
        auto* e = new EtwState;
        km::AddResetHook([e] {
            std::lock_guard<std::mutex> g(e->lock);
            e->providers.clear();
            e->sessions.clear();
            e->next = 1;
        });
        return e;
    }();
    return *s;
}

// The standard match: a level of 0 on either side passes; a keyword of 0 passes, otherwise it must
// hit one of the any-bits and carry all of the all-bits.
bool Matches(const Session& s, UCHAR level, ULONGLONG keyword)
{
    // A session at level 4 takes events of levels 0 to 4 and drops level 5.
    bool levelOk = s.level == 0 || level == 0 || level <= s.level;
    // With any 0x6 and all 0x4, keyword 0x4 passes, while 0x2 hits an any-bit but lacks the
    // required 0x4 and is dropped.
    bool keywordOk =
        keyword == 0 || (((s.any == 0 || (keyword & s.any) != 0)) && (keyword & s.all) == s.all);
    return levelOk && keywordOk;
}

// Whether the handle is registered and a session wants events of this level and keyword; the
// provider's GUID.
bool Wanted(REGHANDLE h, UCHAR level, ULONGLONG keyword, GUID* provider, bool* known)
{
    std::lock_guard<std::mutex> g(State().lock);
    auto it = State().providers.find(h);
    *known = it != State().providers.end();
    // Here the provider output is left unset. The known flag lets the writers tell a bad handle,
    // which is an error, from an event nobody wants, which is a success.
    if (!*known) {
        return false;
    }
    *provider = it->second.guid;
    const Session* s = State().SessionOf(it->second.guid);
    return s != nullptr && Matches(*s, level, keyword);
}

// Runs a provider's enable callback as the kernel does: inline on a logical thread, from the host
// on a PASSIVE logical thread that the call waits for.
void RunEnableCallback(const Provider& p, ULONG code, const Session& s)
{
    if (p.callback == nullptr) {
        return;
    }
    // The lambda holds its own copies of the provider and the session, so it does not depend on
    // the caller's references when it runs on another logical thread.
    Provider copy = p;
    auto call = [copy, code, s] {
        GUID id = copy.guid;
        copy.callback(&id, code, s.level, s.any, s.all, nullptr, copy.context);
    };
    if (km::S().InWorld()) {
        km::RunCallback("EtwEnableCallback", km::CurrentIrql(), call);
        return;
    }
    kmhost::ThreadId t = km::SpawnCallback("EtwEnableCallback", PASSIVE_LEVEL, [call] { call(); });
    km::S().RunUntil([t] { return km::S().Finished(t); });
}

// Tells every registration of this GUID about a session change; several handles may share one
// GUID, and each gets its own call.
void Notify(const GUID& guid, ULONG code, const Session& s)
{
    // Matches are collected under the lock and called after it is released, since a callback may
    // register, unregister or write, which needs the lock and may change the map.
    std::vector<Provider> targets;
    {
        std::lock_guard<std::mutex> g(State().lock);
        for (const auto& [h, p] : State().providers) {
            if (p.guid == guid) {
                targets.push_back(p);
            }
        }
    }
    for (const auto& p : targets) {
        RunEnableCallback(p, code, s);
    }
}

// Common path of EtwWrite and EtwWriteTransfer: check the arguments, ask Wanted, then build the
// event and hand it to the sink. An unwanted event returns before its data descriptors are looked
// at.
NTSTATUS Record(REGHANDLE h, PCEVENT_DESCRIPTOR d, LPCGUID activity, LPCGUID related, ULONG count,
                PEVENT_DATA_DESCRIPTOR data)
{
    if (d == nullptr || (count != 0 && data == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    GUID provider;
    bool known;
    if (!Wanted(h, d->Level, d->Keyword, &provider, &known)) {
        return known ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    kmhost::EtwEvent e;
    e.time = km::S().Now();
    e.provider = provider;
    e.descriptor = *d;
    if (activity != nullptr) {
        e.activityId = *activity;
    }
    if (related != nullptr) {
        e.relatedActivityId = *related;
    }
    for (ULONG i = 0; i < count; ++i) {
        auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data[i].Ptr));
        // Returning here discards the whole event, since nothing reaches the sink until all fields
        // are copied. A null pointer with size 0 is accepted and gives an empty field.
        if (p == nullptr && data[i].Size != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        e.fields.emplace_back(p, p + (p != nullptr ? data[i].Size : 0));
    }
    kmhost::Sink().AddEtw(std::move(e));
    return STATUS_SUCCESS;
}

} // namespace

namespace kmhost {

// A second enable replaces the earlier level and keywords rather than merging with them, and the
// callbacks run again with the new values.
void Sinks::EnableProvider(const GUID& provider, UCHAR level, ULONGLONG anyKeyword,
                           ULONGLONG allKeyword)
{
    Session s{level, anyKeyword, allKeyword};
    {
        std::lock_guard<std::mutex> g(State().lock);
        bool found = false;
        for (auto& [guid, existing] : State().sessions) {
            if (guid == provider) {
                existing = s;
                found = true;
            }
        }
        if (!found) {
            State().sessions.emplace_back(provider, s);
        }
    }
    // The session is stored before the callbacks run, so a provider that writes from its callback
    // already finds itself enabled.
    Notify(provider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, s);
}

void Sinks::DisableProvider(const GUID& provider)
{
    // Stays false when no session existed, and then no callback is told of a disable.
    bool wasEnabled = false;
    {
        std::lock_guard<std::mutex> g(State().lock);
        auto& v = State().sessions;
        for (auto it = v.begin(); it != v.end();) {
            if (it->first == provider) {
                it = v.erase(it);
                wasEnabled = true;
            } else {
                ++it;
            }
        }
    }
    if (wasEnabled) {
        // The session is gone by now, so callbacks get zeros for level and keywords, and events
        // written from them are not recorded.
        Notify(provider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, Session{});
    }
}

void EnableProvider(const GUID& provider, UCHAR level, ULONGLONG anyKeyword, ULONGLONG allKeyword)
{
    Sink().EnableProvider(provider, level, anyKeyword, allKeyword);
}

void DisableProvider(const GUID& provider)
{
    Sink().DisableProvider(provider);
}

namespace leaf {

// A provider left registered keeps pointers to the driver's callback and context.
std::vector<Finding> EtwLeftoversOf(const void* driver)
{
    std::lock_guard<std::mutex> g(State().lock);
    std::vector<Finding> out;
    for (const auto& [h, p] : State().providers) {
        // Registrations made with no current driver object have a null owner; the null check keeps
        // a null argument from matching them.
        if (driver != nullptr && p.owner == driver) {
            out.push_back({"ETW_PROVIDER_AT_UNLOAD",
                           "provider " + GuidText(p.guid) + " is still registered"});
        }
    }
    return out;
}

} // namespace leaf

} // namespace kmhost

EXTERN_C_START

// A session already enabled for the provider calls the enable callback before EtwRegister returns;
// the handle is stored first, so the callback may already write events with it.
NTSTATUS EtwRegister(LPCGUID providerId, PETWENABLECALLBACK enableCallback, PVOID callbackContext,
                     PREGHANDLE regHandle)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "EtwRegister");
    if (providerId == nullptr || regHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (km::InjectFailure()) {
        *regHandle = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Provider p{*providerId, enableCallback, callbackContext, km::CurrentDriverObject()};
    // A copy, because the pointer from SessionOf must not be used once the lock is released.
    std::optional<Session> session;
    {
        // Storing the provider and looking up the session happen under one hold of the lock. A
        // concurrent EnableProvider is therefore not missed: either its session is seen here, or
        // its Notify finds the new registration.
        std::lock_guard<std::mutex> g(State().lock);
        REGHANDLE h = State().next++;
        State().providers[h] = p;
        *regHandle = h;
        if (const Session* s = State().SessionOf(*providerId)) {
            session = *s;
        }
    }
    if (session) {
        RunEnableCallback(p, EVENT_CONTROL_CODE_ENABLE_PROVIDER, *session);
    }
    return STATUS_SUCCESS;
}

// Unregistering calls no callback.
NTSTATUS EtwUnregister(REGHANDLE regHandle)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "EtwUnregister");
    std::lock_guard<std::mutex> g(State().lock);
    // Handles are not reissued before a reset, so unregistering twice gives STATUS_INVALID_HANDLE
    // the second time instead of removing a later registration.
    return State().providers.erase(regHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// An unknown handle also gives FALSE; the caller cannot tell it from a provider without a matching
// session.
BOOLEAN EtwEventEnabled(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor)
{
    if (eventDescriptor == nullptr) {
        return FALSE;
    }
    GUID provider;
    bool known;
    return Wanted(regHandle, eventDescriptor->Level, eventDescriptor->Keyword, &provider, &known)
               ? TRUE
               : FALSE;
}

BOOLEAN EtwProviderEnabled(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword)
{
    GUID provider;
    bool known;
    return Wanted(regHandle, level, keyword, &provider, &known) ? TRUE : FALSE;
}

NTSTATUS EtwWrite(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor, LPCGUID activityId,
                  ULONG userDataCount, PEVENT_DATA_DESCRIPTOR userData)
{
    return Record(regHandle, eventDescriptor, activityId, nullptr, userDataCount, userData);
}

NTSTATUS EtwWriteTransfer(REGHANDLE regHandle, PCEVENT_DESCRIPTOR eventDescriptor,
                          LPCGUID activityId, LPCGUID relatedActivityId, ULONG userDataCount,
                          PEVENT_DATA_DESCRIPTOR userData)
{
    return Record(regHandle, eventDescriptor, activityId, relatedActivityId, userDataCount,
                  userData);
}

// Records text instead of data fields. There is no descriptor from the caller, so only level and
// keyword are filled in, and the string is converted to UTF-8 for the sink.
NTSTATUS EtwWriteString(REGHANDLE regHandle, UCHAR level, ULONGLONG keyword, LPCGUID activityId,
                        PCWSTR string)
{
    if (string == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    GUID provider;
    bool known;
    if (!Wanted(regHandle, level, keyword, &provider, &known)) {
        return known ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    kmhost::EtwEvent e;
    e.time = km::S().Now();
    e.provider = provider;
    e.descriptor.Level = level;
    e.descriptor.Keyword = keyword;
    if (activityId != nullptr) {
        e.activityId = *activityId;
    }
    e.isString = true;
    e.text = kmhost::Utf8(string);
    kmhost::Sink().AddEtw(std::move(e));
    return STATUS_SUCCESS;
}

#define EVENT_ACTIVITY_CTRL_GET_ID 1
#define EVENT_ACTIVITY_CTRL_SET_ID 2
#define EVENT_ACTIVITY_CTRL_CREATE_ID 3

// Activity ids per logical thread are not kept; a created id is fresh and unique within the world.
NTSTATUS EtwActivityIdControl(ULONG controlCode, LPGUID activityId)
{
    if (activityId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (controlCode == EVENT_ACTIVITY_CTRL_CREATE_ID) {
        // The counter is not touched by the reset hook, so ids keep counting up across resets. The
        // first created id has Data1 1 and Data4[0] 0x80, with all other bytes zero.
        static uint32_t counter = 0;
        memset(activityId, 0, sizeof(GUID));
        activityId->Data1 = ++counter;
        activityId->Data4[0] = 0x80;
    } else if (controlCode == EVENT_ACTIVITY_CTRL_GET_ID) {
        // With no id kept per thread, a query reports the all-zero GUID.
        memset(activityId, 0, sizeof(GUID));
    }
    return STATUS_SUCCESS;
}

// Only the handle is checked; the information class and its data are ignored.
NTSTATUS EtwSetInformation(REGHANDLE regHandle, ULONG informationClass, PVOID eventInformation,
                           ULONG informationLength)
{
    std::lock_guard<std::mutex> g(State().lock);
    return State().providers.count(regHandle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

EXTERN_C_END
