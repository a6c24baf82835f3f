// A user-mode debug tool in the world: opens channels of the driver's debug child devices by
// their device-interface reference strings, writes, reads, sends I/O controls and closes, and
// records everything it gets back (timeline, summary, btsnoop capture).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/Capture.h"
#include "sim/Timeline.h"

// Kit headers after the standard ones.
#include <ntddk.h>

namespace kmhost {
struct UserIo;
}

namespace sim {

// The debug interface's class, as the tool's own header gives it.
extern const GUID kDebugInterfaceGuid;

struct DebugOpen {
    std::string as;        // the script's name for the handle
    std::string reference; // "CMD", "ACL", "SCO", "ISOC" or "" (the interface without one)
    std::string fileName;  // overrides the name opened (default "\\" + reference)
    int instance = 0;      // which child device (avqDbgIfc_NN)
    bool privileged = true;
};

class DebugTool {
  public:
    DebugTool(Timeline& log, Capture& capture) : log_(log), capture_(capture) {}

    // Each runs on the calling logical thread; Open and Close wait for their IRPs.
    void Open(const DebugOpen& open);
    void Write(const std::string& as, const Bytes& bytes);
    void Read(const std::string& as, int count, size_t size);
    void Ioctl(const std::string& as, uint32_t code, const Bytes& input, size_t outputSize);
    void Close(const std::string& as);
    // Takes up completed reads, writes and I/O controls (called after the world ran).
    void Collect();

    nlohmann::json Summary() const;
    size_t Pending() const;
    // Handles the tool still holds (closed at the end of a run).
    std::vector<std::string> OpenHandles() const;

  private:
    struct Op {
        std::string kind; // "read", "write", "ioctl"
        uint32_t code = 0;
        std::shared_ptr<kmhost::UserIo> io;
        bool recorded = false;
        size_t slot = 0; // its entry in reads, writes or ioctls: submission order
    };
    struct Handle {
        int id = 0;
        std::string reference;
        NTSTATUS openStatus = 0;
        bool closed = false;
        std::vector<Op> ops;
        nlohmann::json reads = nlohmann::json::array();
        nlohmann::json writes = nlohmann::json::array();
        nlohmann::json ioctls = nlohmann::json::array();
    };
    Handle* Find(const std::string& as);
    void Submit(Handle& h, Op op);
    void Record(const std::string& as, Handle& h, Op& op);

    Timeline& log_;
    Capture& capture_;
    std::map<std::string, Handle> handles_;
};

} // namespace sim
