// A scripted user-mode client of a device interface: it opens an interface instance as a
// packaged app (with or without a custom capability) or as a desktop process, sends I/O
// controls that do not block it (several can be in flight on different handles), and records
// what each one got back, status and bytes, on the timeline and in the summary.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/Timeline.h"

// Kit headers after the standard ones.
#include <ntddk.h>

#include <kmhost/Files.h>

namespace sim {

// The app-service interface classes, as the app services' own header gives them (index 0..4:
// BTSC, Kolvar, Vamdo, Rendix, OEM tools), and the custom capability their interfaces carry.
extern const GUID kAppServiceInterfaceGuids[5];
extern const char* const kAppServiceNames[5]; // "btsc", "kolvar", "vamdo", "rendix", "oem_tools"
extern const char* const kAppServiceCapability;
// The index of a service by its name, or -1.
int AppServiceIndex(const std::string& name);

struct AppOpen {
    std::string as;        // the script's name for the handle
    GUID interfaceClass{}; // the interface class opened
    std::string label;     // what the timeline calls the interface ("btsc", "tile")
    int instance = 0;      // which present interface of the class (creation order)
    std::string fileName;  // opened after the link ("" for none)
    kmhost::Client client; // who opens
};

// "app" (packaged, with `capability`), "app_without_capability" (packaged, none),
// "desktop" (an authenticated user's desktop process), "desktop_admin"; false for other texts.
bool ClientOfKind(const std::string& kind, const std::string& capability, kmhost::Client* out);

class AppClient {
  public:
    // `source` names the client's timeline entries ("app", "tile").
    AppClient(Timeline& log, std::string source) : log_(log), source_(std::move(source)) {}

    // Each runs on the calling logical thread; Open and Close wait for their IRPs. Ioctl
    // returns at once: the request goes down on a thread of its own (overlapped I/O), so that
    // requests on several handles are in flight together.
    void Open(const AppOpen& open);
    void Ioctl(const std::string& as, uint32_t code, const Bytes& input, size_t outputSize);
    void Close(const std::string& as);
    // Takes up completed I/O controls (called after the world ran).
    void Collect();

    // {"HANDLE": {"interface", "client", "open_status", "closed", "ioctls": [{"code",
    // "status", "information", "data", "time"}]}}
    nlohmann::json Summary() const;
    size_t Pending() const;
    std::vector<std::string> OpenHandles() const;
    // The handle's open status (STATUS_INVALID_HANDLE when never opened).
    NTSTATUS OpenStatus(const std::string& as) const;

  private:
    // The I/O control's completion, filled in by the thread that issued it.
    struct Issued {
        std::shared_ptr<kmhost::UserIo> io;
    };
    struct Op {
        uint32_t code = 0;
        std::shared_ptr<Issued> issued;
        bool recorded = false;
        size_t slot = 0; // its entry in ioctls: submission order
    };
    struct Handle {
        int id = 0;
        std::string label;
        std::string client;
        NTSTATUS openStatus = 0;
        bool closed = false;
        std::vector<Op> ops;
        nlohmann::json ioctls = nlohmann::json::array();
    };
    Handle& Find(const std::string& as);
    void Record(const std::string& as, Handle& h, Op& op);

    Timeline& log_;
    std::string source_;
    std::map<std::string, Handle> handles_;
};

} // namespace sim
