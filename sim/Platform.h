// The platform firmware of `avqsim --platform FILE`: UEFI variables, ACPI methods and _DSM
// results on the device's ACPI node, WMI blocks. Without a file the platform is empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/Bytes.h"
#include "sim/JsonInput.h"

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>

namespace sim {

// An ACPI object as a method returns it.
struct AcpiObject {
    enum class Kind { Integer, String, Buffer, Package };
    Kind kind = Kind::Integer;
    uint64_t integer = 0;
    bool wide = false; // an Integer of 8 data bytes whatever its value
    std::string text;
    Bytes buffer;
    std::vector<AcpiObject> package;
};

// What an evaluation does: answer with a value (at once or after a delay), fail with a status,
// never complete (until cancelled), or always ask for a larger output buffer.
struct AcpiResult {
    enum class Behaviour { Value, Fail, Never, Overflow };
    Behaviour behaviour = Behaviour::Value;
    AcpiObject value;
    uint32_t status = 0;    // Fail
    uint32_t pendingMs = 0; // Value: answered this long after the request
    uint32_t overflowLength = 0;
};

struct UefiVariable {
    std::string name;
    Bytes guid; // 16 bytes as stored
    Bytes data;
    uint32_t attributes = 7;
};

struct WmiBlockConfig {
    Bytes guid;
    std::vector<Bytes> instances;      // data of each instance (IoWMIQueryAllData)
    std::map<uint32_t, Bytes> methods; // method id -> output (IoWMIExecuteMethod)
    // The power sensor: a method block with "state" answers its method 3 with the current
    // sensor state; an event block with "events" is notified by the script's "sensor" action.
    bool hasState = false;
    uint32_t state = 0;
    bool events = false;
    int64_t probeStatus = -1; // what a size probe answers; -1: the size (STATUS_BUFFER_TOO_SMALL)
    uint32_t failStatus = 0;  // every method fails with it when non-zero
};

struct PlatformConfig {
    std::vector<UefiVariable> uefi;
    std::map<std::string, AcpiResult> acpi;               // by method name
    std::map<std::pair<Bytes, uint32_t>, AcpiResult> dsm; // by GUID and function index
    bool hasDsm = false;                                  // a "_DSM" method exists
    std::vector<WmiBlockConfig> wmi;
    // The OS's platform device-reset interface on the device's bus: offered or not, and what
    // its DeviceReset routine answers.
    bool deviceResetOffered = true;
    uint32_t deviceResetStatus = 0;
    // System sleep states (3, 4, 5) in which the controller keeps its power.
    std::vector<int> controllerPoweredIn = {3};
    // Symbolic links of the USB hubs present at start (GUID_DEVINTERFACE_USB_HUB).
    std::vector<std::string> usbHubs;
    bool ControllerPoweredIn(int state) const
    {
        for (int s : controllerPoweredIn)
            if (s == state)
                return true;
        return false;
    }
    bool Empty() const
    {
        return uefi.empty() && acpi.empty() && !hasDsm && wmi.empty() && usbHubs.empty();
    }
};

// Throws InputError naming the file and JSON path.
PlatformConfig ParsePlatform(const std::string& text, const std::string& file);
PlatformConfig LoadPlatform(const std::string& path);

// Bytes of an ACPI_EVAL_OUTPUT_BUFFER holding `value` (a package's elements, or the one object).
Bytes EncodeAcpiOutput(const AcpiObject& value);

// The device's ACPI node: answers IOCTL_ACPI_EVAL_METHOD and _EX sent to the PDO the way the
// ACPI driver does, in its output-buffer format.
class AcpiNode {
  public:
    explicit AcpiNode(const PlatformConfig& config) : config_(config) {}
    NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    int Evaluations() const { return evaluations_; }
    // Every _DSM evaluation, in order: its GUID, function index and fourth argument's data.
    struct DsmCall {
        Bytes guid;
        uint32_t function = 0;
        Bytes argument;
        int64_t time = 0;
    };
    const std::vector<DsmCall>& DsmCalls() const { return dsmCalls_; }

  private:
    const PlatformConfig& config_;
    int evaluations_ = 0;
    std::vector<DsmCall> dsmCalls_;
};

// The USB hub interface class, and a hub's arrival (watchers hear of it on a system thread).
extern const GUID kUsbHubInterfaceClass;
void UsbHubArrive(const std::string& symbolicLink);

// UEFI variables, WMI blocks and the hubs present into the kernel's platform (after each kernel
// reset).
void InstallPlatform(const PlatformConfig& config);

} // namespace sim
