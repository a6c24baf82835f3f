// Software tracing: the default recorder log and the driver's own logs; every message lands in the
// trace sink with the name of its log.
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Internal.h"
#include "LeafFormat.h"
#include "kmhost/Sinks.h"
#include "wpp.h"

namespace {

// What is kept of one created log: LogName() copies the name into traced messages, while the two
// flags are only reported back by RecorderLogs().
struct RecorderLog {
    std::string name;
    bool useTimeStamp = false;
    bool preciseTimeStamp = false;
};

// Shared by all functions below; hold the lock for any access, as drivers may trace from several
// threads.
struct WppState {
    std::mutex lock;
    bool initialised = false;
    // Size 0 means not configured yet, since WppRecorderConfigure accepts nothing but the
    // structure's exact size.
    RECORDER_CONFIGURE_PARAMS config{};
    std::map<RECORDER_LOG, RecorderLog> logs; // logs the driver created and has not deleted
    // Source of the handle numbers; it restarts only at a world reset, so a deleted log's handle
    // is not given out again before that.
    uint64_t next = 1;
    UCHAR level = TRACE_LEVEL_VERBOSE;
    ULONG flags = 0xFFFFFFFFu;
};

WppState& State()
{
    // Allocated once and never freed, so the pointer held by the reset hook stays valid. The hook
    // resets field by field because a mutex cannot be assigned; a new field needs its own line
    // there.
    static WppState* s = [] {
        auto* w = new WppState;
        km::AddResetHook([w] {
            std::lock_guard<std::mutex> g(w->lock);
            w->initialised = false;
            w->config = RECORDER_CONFIGURE_PARAMS{};
            w->logs.clear();
            w->next = 1;
            w->level = TRACE_LEVEL_VERBOSE;
            w->flags = 0xFFFFFFFFu;
        });
        return w;
    }();
    return *s;
}

// The default log is a fixed handle that names no created log.
RECORDER_LOG DefaultLog()
{
    return reinterpret_cast<RECORDER_LOG>(static_cast<uintptr_t>(0xD0D0D0D0D0D0D000ull));
}

bool Collected(UCHAR level, ULONG flags)
{
    std::lock_guard<std::mutex> g(State().lock);
    // A lower level passes a higher limit: with level 3 set, 1 to 3 pass and 4 is dropped. Flags 0
    // skip the mask, otherwise one common bit is enough, so 0x6 passes a mask of 0x4.
    return level <= State().level && (flags == 0 || (flags & State().flags) != 0);
}

// The log's name; using a deleted log is a bug check (its memory would be gone).
std::string LogName(RECORDER_LOG log)
{
    if (log == nullptr || log == DefaultLog()) {
        return "default";
    }
    // Copied under the lock, since the log may be deleted as soon as it is released; the violation
    // is raised with the lock free.
    std::optional<std::string> name;
    {
        std::lock_guard<std::mutex> g(State().lock);
        auto it = State().logs.find(log);
        if (it != State().logs.end()) {
            name = it->second.name;
        }
    }
    if (!name) {
        km::Violation("RECORDER_LOG_INVALID",
                      "WppTraceMessage to a recorder log that was deleted or never created");
    }
    return *name;
}

} // namespace

namespace kmhost {

// Both values change under one lock, so Collected() never pairs a new level with old flags.
void SetTraceLevel(UCHAR level, ULONG flags)
{
    std::lock_guard<std::mutex> g(State().lock);
    State().level = level;
    State().flags = flags;
}

// The default log has no entry in the map and is therefore not listed.
std::vector<RecorderLogInfo> RecorderLogs()
{
    std::lock_guard<std::mutex> g(State().lock);
    std::vector<RecorderLogInfo> out;
    for (const auto& [h, l] : State().logs) {
        out.push_back({l.name, l.useTimeStamp, l.preciseTimeStamp});
    }
    return out;
}

RecorderSettings RecorderConfiguration()
{
    std::lock_guard<std::mutex> g(State().lock);
    const RECORDER_CONFIGURE_PARAMS& c = State().config;
    return {c.Size != 0, c.CreateDefaultLog != FALSE, c.UseTimeStamp != FALSE,
            c.PreciseTimeStamp != FALSE};
}

} // namespace kmhost

EXTERN_C_START

VOID WppKmInitTracing(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath)
{
    std::lock_guard<std::mutex> g(State().lock);
    State().initialised = true;
}

// Logs still alive here were never deleted by their devices: the recorder's memory leaks.
VOID WppKmCleanup(PDRIVER_OBJECT driverObject)
{
    // Swapping empties the live map under the lock and lets the reports run without it; a second
    // cleanup then finds nothing to report.
    std::map<RECORDER_LOG, RecorderLog> leaked;
    {
        std::lock_guard<std::mutex> g(State().lock);
        State().initialised = false;
        leaked.swap(State().logs);
    }
    for (const auto& [log, l] : leaked) {
        kmhost::Kernel().Report("RECORDER_LOG_LEAK",
                                "recorder log \"" + l.name + "\" still exists at WPP_CLEANUP");
    }
}

NTSTATUS WppRecorderConfigure(PRECORDER_CONFIGURE_PARAMS configureParams)
{
    // A refused call leaves the earlier configuration in place.
    if (configureParams == nullptr || configureParams->Size != sizeof(RECORDER_CONFIGURE_PARAMS)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(State().lock);
    State().config = *configureParams;
    return STATUS_SUCCESS;
}

NTSTATUS WppRecorderLogCreate(PRECORDER_LOG_CREATE_PARAMS createParams, RECORDER_LOG* recorderLog)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WppRecorderLogCreate");
    // The error partition may fill the whole buffer: 1024 of 1024 passes, 1025 of 1024 does not.
    if (createParams == nullptr || recorderLog == nullptr ||
        createParams->Size != sizeof(RECORDER_LOG_CREATE_PARAMS) ||
        createParams->TotalBufferSize == 0 ||
        createParams->ErrorPartitionSize > createParams->TotalBufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    *recorderLog = nullptr;
    if (km::InjectFailure()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RecorderLog l;
    // The bounded length allows an identifier that fills its array with no terminator.
    l.name.assign(createParams->LogIdentifier,
                  strnlen(createParams->LogIdentifier, RECORDER_LOG_IDENTIFIER_MAX_CHARS));
    l.useTimeStamp = createParams->UseTimeStamp != FALSE;
    l.preciseTimeStamp = createParams->PreciseTimeStamp != FALSE;
    std::lock_guard<std::mutex> g(State().lock);
    // Counter 1 gives 0xFFFFA00000000010, counter 2 gives 0xFFFFA00000000020. The value is a map
    // key only and is never dereferenced; it cannot equal the default log's handle.
    auto h = reinterpret_cast<RECORDER_LOG>(
        static_cast<uintptr_t>(0xFFFFA00000000000ull | (State().next++ << 4)));
    State().logs[h] = l;
    *recorderLog = h;
    return STATUS_SUCCESS;
}

VOID WppRecorderLogDelete(RECORDER_LOG recorderLog)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WppRecorderLogDelete");
    size_t erased;
    {
        std::lock_guard<std::mutex> g(State().lock);
        erased = State().logs.erase(recorderLog);
    }
    // Nothing is erased for a second delete, a null handle or the default log, so all three end
    // here.
    if (erased == 0) {
        km::Violation("RECORDER_LOG_INVALID",
                      "WppRecorderLogDelete of a recorder log that does not exist");
    }
}

RECORDER_LOG WppRecorderLogGetDefault(VOID)
{
    return DefaultLog();
}

// Follows WppKmInitTracing and WppKmCleanup, not the CreateDefaultLog setting.
BOOLEAN WppRecorderIsDefaultLogAvailable(VOID)
{
    std::lock_guard<std::mutex> g(State().lock);
    return State().initialised ? TRUE : FALSE;
}

NTSTATUS WppRecorderLogSetIdentifier(RECORDER_LOG recorderLog, PCSTR logIdentifier)
{
    if (logIdentifier == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> g(State().lock);
    // The default log is not in the map, so it cannot be renamed; an unknown handle gives an error
    // status here, not a violation as in tracing or deleting.
    auto it = State().logs.find(recorderLog);
    if (it == State().logs.end()) {
        return STATUS_INVALID_HANDLE;
    }
    it->second.name.assign(logIdentifier,
                           strnlen(logIdentifier, RECORDER_LOG_IDENTIFIER_MAX_CHARS));
    return STATUS_SUCCESS;
}

// The same filter as in WppTraceMessageV, so a caller can tell beforehand whether a message would
// be recorded.
BOOLEAN WppKmLevelFlagsEnabled(UCHAR level, ULONG flags)
{
    return Collected(level, flags) ? TRUE : FALSE;
}

VOID WppTraceMessageV(RECORDER_LOG log, UCHAR level, ULONG flags, PCSTR function, PCSTR format,
                      va_list args)
{
    // Resolved before the filter, so a bad log handle is caught even when the message itself would
    // be dropped.
    std::string name = LogName(log);
    if (!Collected(level, flags)) {
        return;
    }
    kmleaf::VaArgs a;
    // Formatting consumes a copy, which leaves the caller's list where it was; the copy needs its
    // own va_end.
    va_copy(a.ap, args);
    kmleaf::FormatOptions options;
    options.traceExtensions = true;
    options.function = function;
    kmhost::TraceMessage m;
    m.text = kmleaf::FormatNarrow(format, a, options);
    va_end(a.ap);
    m.time = km::S().Now();
    m.thread = km::S().CurrentName();
    m.level = level;
    m.flags = flags;
    m.log = name;
    // A std::string must not be built from a null pointer.
    m.function = function != nullptr ? function : "";
    kmhost::Sink().AddTrace(std::move(m));
}

VOID WppTraceMessage(RECORDER_LOG log, UCHAR level, ULONG flags, PCSTR function, PCSTR format, ...)
{
    va_list ap;
    va_start(ap, format);
    WppTraceMessageV(log, level, flags, function, format, ap);
    va_end(ap);
}

EXTERN_C_END
