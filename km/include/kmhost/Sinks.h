// Where the driver's outputs land: event log, ETW, WPP traces, bug-check secondary dump data.
#pragma once
#include <string>
#include <vector>

#include "Types.h"

namespace kmhost {

struct EventLogEntry {
    Time time = 0;
    Bytes packet; // the whole error-log packet as written
    UCHAR majorFunction = 0;
    UCHAR retryCount = 0;
    NTSTATUS errorCode = 0;
    ULONG uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    ULONG sequenceNumber = 0;
    USHORT dumpDataSize = 0;
    Bytes dumpData;
    std::vector<std::string> strings; // insertion strings, UTF-8
    size_t totalSize = 0;
};

struct EtwEvent {
    Time time = 0;
    GUID provider{};
    EVENT_DESCRIPTOR descriptor{};
    std::vector<Bytes> fields; // user-data descriptors, one byte vector each
    bool isString = false;     // EtwWriteString
    std::string text;  // EtwWriteString text (UTF-8); its level and keyword are in the descriptor
    GUID activityId{}; // the activity id passed, zero when none
    GUID relatedActivityId{};
};

struct TraceMessage {
    Time time = 0;
    std::string thread;
    UCHAR level = 0;
    ULONG flags = 0;
    std::string log; // "default" or the recorder log identifier
    std::string function;
    std::string text;
};

struct SecondaryDump {
    std::string component;
    GUID guid{};
    Bytes bytes;
    ULONG sizeAnswered = 0; // what the size query reported
};

class Sinks {
  public:
    // Event log.
    const std::vector<EventLogEntry>& EventLog() const { return eventLog_; }
    void AddEventLog(EventLogEntry e) { eventLog_.push_back(std::move(e)); }

    // ETW sessions: enabling before or after the provider registers; the enable callback runs
    // accordingly.
    void EnableProvider(const GUID& provider, UCHAR level, ULONGLONG anyKeyword,
                        ULONGLONG allKeyword = 0);
    void DisableProvider(const GUID& provider);
    const std::vector<EtwEvent>& Etw() const { return etw_; }
    void AddEtw(EtwEvent e) { etw_.push_back(std::move(e)); }

    // WPP.
    const std::vector<TraceMessage>& Traces() const { return traces_; }
    void AddTrace(TraceMessage m);
    void SetTraceEcho(bool echo) { echo_ = echo; } // print each message to stderr as it arrives

    void Clear();

  private:
    std::vector<EventLogEntry> eventLog_;
    std::vector<EtwEvent> etw_;
    std::vector<TraceMessage> traces_;
    bool echo_ = false;
};

Sinks& Sink();

// ETW sessions (the same as Sink().EnableProvider/DisableProvider). Called from the host thread,
// the provider's enable callback runs on a PASSIVE logical thread and the call returns when it has
// run; from a logical thread it runs inline.
void EnableProvider(const GUID& provider, UCHAR level, ULONGLONG anyKeyword,
                    ULONGLONG allKeyword = 0);
void DisableProvider(const GUID& provider);

// Which trace messages are collected (WPP_LEVEL_FLAGS_ENABLED): levels up to `level` with any of
// `flags`. Default: TRACE_LEVEL_VERBOSE and every flag.
void SetTraceLevel(UCHAR level, ULONG flags = 0xFFFFFFFFu);

// Recorder logs the driver created and has not deleted (in creation order), with their settings.
struct RecorderLogInfo {
    std::string name;
    bool useTimeStamp = false;
    bool preciseTimeStamp = false;
};
std::vector<RecorderLogInfo> RecorderLogs();

// What the driver last passed to WppRecorderConfigure (configured is false before the first call).
struct RecorderSettings {
    bool configured = false;
    bool createDefaultLog = true;
    bool useTimeStamp = false;
    bool preciseTimeStamp = false;
};
RecorderSettings RecorderConfiguration();

// Runs every bug-check reason callback registered for secondary dump data: the size query first,
// then the fill call with a system buffer (InBuffer == OutBuffer, MaximumAllowed bytes).
std::vector<SecondaryDump> SimulateBugCheck(ULONG maximumAllowed = 0x10000);

} // namespace kmhost
