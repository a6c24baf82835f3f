// The system event log: error-log entries allocated by the driver, written to the sink decoded, or
// freed.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Internal.h"
#include "kmhost/Sinks.h"

namespace {

constexpr ULONG kErrorLogTag = 'gLrE';
constexpr size_t kDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

// Entries handed out and not yet written or freed.
struct ErrorLogEntries {
    std::mutex lock;
    std::map<void*, size_t> live; // entry -> size
};

ErrorLogEntries& Entries()
{
    static ErrorLogEntries* e = [] {
        auto* s = new ErrorLogEntries;
        km::AddResetHook([s] {
            std::lock_guard<std::mutex> g(s->lock);
            s->live.clear(); // the pool behind them goes with the kernel's reset
        });
        return s;
    }();
    return *e;
}

// Takes an entry back from the driver; a pointer that is not a live entry is a bug check.
size_t TakeEntry(void* entry, const char* api)
{
    size_t size = 0;
    {
        std::lock_guard<std::mutex> g(Entries().lock);
        auto it = Entries().live.find(entry);
        if (it != Entries().live.end()) {
            size = it->second;
            Entries().live.erase(it);
        }
    }
    if (size == 0) {
        km::Violation("BAD_ERROR_LOG_ENTRY",
                      std::string(api) + " of a pointer that is not an allocated error-log entry");
    }
    return size;
}

// Insertion strings: NumberOfStrings NUL-terminated UTF-16 strings from StringOffset, within the
// entry.
bool DecodeStrings(const uint8_t* p, size_t size, const IO_ERROR_LOG_PACKET& h,
                   std::vector<std::string>* out)
{
    size_t at = h.StringOffset;
    for (USHORT i = 0; i < h.NumberOfStrings; ++i) {
        std::u16string s;
        for (;;) {
            if (at + 2 > size) {
                return false;
            }
            char16_t c = static_cast<char16_t>(p[at] | (p[at + 1] << 8));
            at += 2;
            if (c == 0) {
                break;
            }
            s.push_back(c);
        }
        out->push_back(kmhost::Utf8(reinterpret_cast<const WCHAR*>(s.data()), s.size()));
    }
    return true;
}

kmhost::EventLogEntry Decode(const uint8_t* p, size_t size)
{
    IO_ERROR_LOG_PACKET h;
    memcpy(&h, p, kDumpOffset);
    kmhost::EventLogEntry e;
    e.time = km::S().Now();
    e.packet.assign(p, p + size);
    e.majorFunction = h.MajorFunctionCode;
    e.retryCount = h.RetryCount;
    e.errorCode = h.ErrorCode;
    e.uniqueErrorValue = h.UniqueErrorValue;
    e.finalStatus = h.FinalStatus;
    e.sequenceNumber = h.SequenceNumber;
    e.dumpDataSize = h.DumpDataSize;
    e.totalSize = size;
    if (kDumpOffset + h.DumpDataSize > size) {
        kmhost::Kernel().Report("ERROR_LOG_ENTRY_MALFORMED",
                                "DumpDataSize " + std::to_string(h.DumpDataSize) +
                                    " passes the end of a " + std::to_string(size) + "-byte entry");
    }
    size_t dump = std::min<size_t>(h.DumpDataSize, size - kDumpOffset);
    e.dumpData.assign(p + kDumpOffset, p + kDumpOffset + dump);
    if (h.NumberOfStrings != 0 && !DecodeStrings(p, size, h, &e.strings)) {
        kmhost::Kernel().Report("ERROR_LOG_ENTRY_MALFORMED",
                                "an insertion string is not terminated within the entry");
    }
    return e;
}

} // namespace

EXTERN_C_START

// The entry is zeroed. NULL for a size outside [sizeof(IO_ERROR_LOG_PACKET),
// ERROR_LOG_MAXIMUM_SIZE], without an I/O object, or when the allocation fails.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    if (ioObject == nullptr || entrySize < sizeof(IO_ERROR_LOG_PACKET) ||
        entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    void* p = km::PoolAlloc(entrySize, kErrorLogTag, true);
    if (p == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> g(Entries().lock);
    Entries().live[p] = entrySize;
    return p;
}

VOID IoWriteErrorLogEntry(PVOID elEntry)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    size_t size = TakeEntry(elEntry, "IoWriteErrorLogEntry");
    kmhost::Sink().AddEventLog(Decode(static_cast<const uint8_t*>(elEntry), size));
    km::PoolFree(elEntry, kErrorLogTag, true, "IoWriteErrorLogEntry");
}

VOID IoFreeErrorLogEntry(PVOID elEntry)
{
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    TakeEntry(elEntry, "IoFreeErrorLogEntry");
    km::PoolFree(elEntry, kErrorLogTag, true, "IoFreeErrorLogEntry");
}

EXTERN_C_END
