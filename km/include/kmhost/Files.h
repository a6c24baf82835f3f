// User-mode clients of device interfaces: open a device-interface link (with a file name after
// it, as CreateFile on "link\name"), read, write, send I/O controls, close. Called from a logical
// PASSIVE thread of the world (the sim's tools); open and close wait for their IRPs, the I/O
// calls return at once with an operation that completes later.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Types.h"

namespace kmhost {

// Who opens: the device's security descriptor decides (SY, BA, WD and AU are known).
enum class Caller { Unprivileged, Administrator, System };

// A client process. A packaged app (AppContainer) opens a device interface only when the
// interface carries one of its custom capabilities (the UnrestrictedAppCapabilities property);
// a desktop process opens on the security descriptor alone.
struct Client {
    Caller caller = Caller::Unprivileged;
    bool packaged = false;
    std::vector<std::string> capabilities;
};

struct UserIo {
    bool done = false;
    NTSTATUS status = 0x103; // STATUS_PENDING until done
    uint64_t information = 0;
    std::vector<uint8_t> data; // bytes returned (reads, I/O-control output)
    int64_t time = 0;          // virtual time of the completion
};

// Links of present device interfaces of a class (children included), in creation order.
std::vector<std::string> InterfaceLinks(const GUID& interfaceClass);
// Opens "link" plus fileName ("" or "\\cmd"); returns a handle > 0, or 0 with *status set.
int OpenFile(const std::string& link, const std::string& fileName, Caller caller, NTSTATUS* status);
int OpenFile(const std::string& link, const std::string& fileName, const Client& client,
             NTSTATUS* status);
// A device interface's property as last set (false when never set); string lists decoded.
bool InterfaceProperty(const std::string& link, const GUID& fmtid, ULONG pid, ULONG* type,
                       std::vector<uint8_t>* data);
std::vector<std::string> InterfaceCapabilities(const std::string& link);
// A device property (WdfDeviceAssignProperty) of the device that owns an interface link.
bool DeviceProperty(const std::string& link, const GUID& fmtid, ULONG pid, ULONG* type,
                    std::vector<uint8_t>* data);
// A property the PnP manager gives a devnode from its INF (the driver date, the version...).
void SetNodeProperty(const std::string& instanceId, const GUID& fmtid, ULONG pid, ULONG type,
                     const std::vector<uint8_t>& data);
std::shared_ptr<UserIo> ReadFile(int handle, size_t length);
std::shared_ptr<UserIo> WriteFile(int handle, const std::vector<uint8_t>& bytes);
std::shared_ptr<UserIo> DeviceIoControl(int handle, ULONG code, const std::vector<uint8_t>& input,
                                        size_t outputLength);
// Cleanup then close; STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS CloseFile(int handle);
// Still open (false after close, and after the device went away).
bool FileIsOpen(int handle);
// Requests on open handles that have not completed (for the world's accounting).
size_t OutstandingUserIo();

} // namespace kmhost
