// sim::World: one place that assembles a run of the driver in the simulated world.
//
//   sim::World w({.seed = 7});
//   ASSERT_TRUE(w.RunDefaultScenario());
//
// or step by step:
//
//   sim::World w;
//   ASSERT_TRUE(w.LoadDriver());
//   ASSERT_TRUE(w.AddDevice());
//   ASSERT_TRUE(w.Start());
//   ASSERT_TRUE(w.HostInit());
//   auto* ctx = GetFilterExtension(w.Device());   // tests only
//   ASSERT_TRUE(w.PowerDown());
//   ASSERT_TRUE(w.Remove());
//   ASSERT_TRUE(w.Unload());
//
// A step returns false when the world stopped (a bug check, a verifier finding) or the step's
// own check failed; Failures() says why.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/Capture.h"
#include "sim/ControllerConfig.h"
#include "sim/ControllerModel.h"
#include "sim/Platform.h"
#include "sim/Timeline.h"
#include "sim/UsbDescriptors.h"

// Kit headers after the standard ones: they define names the standard headers use.
#include <ntddk.h>
#include <wdf.h>

namespace kmhost {
class Driver;
class DevNode;
} // namespace kmhost

namespace sim {

class UsbDevice;
class HostTransport;
class PeerDriver;
class DebugTool;
class AppClient;
struct AppOpen;
struct Script;
struct ScriptStep;
struct RegOp;

struct WorldOptions {
    uint64_t seed = 1;
    // Controller description: JSON text, or a JSON file, or the embedded default.
    std::string controllerJson;
    std::string controllerFile;
    // Registry values in .reg text, or a .reg file, loaded before the driver.
    std::string registryText;
    std::string registryFile;
    std::string fsRoot; // directory that stands for C:\ (empty: none)
    int controllers = 1;
    UsbLayout layout = UsbLayout::Bluetooth(); // descriptors of every controller's USB device
    // DriverEntry to load; nullptr means the avq driver's own.
    PDRIVER_INITIALIZE driverEntry = nullptr;
    // Platform firmware (UEFI variables, ACPI methods and _DSM, WMI blocks); empty by default.
    PlatformConfig platform;
    // Virtual-time bound of each step, 100 ns units (default 120 s).
    int64_t stepLimit = 120LL * 10000000;
    // Whether MmGetSystemRoutineAddress finds IoSetDeviceInterfacePropertyData (older systems
    // lack it).
    bool interfacePropertyRoutine = true;
};

// Accounting of the host transport's requests (IRPs it sent through the filter).
struct RequestCounts {
    uint64_t sent = 0;
    uint64_t completed = 0;      // completed exactly once (cancelled ones included)
    uint64_t cancelled = 0;      // of which completed with STATUS_CANCELLED
    uint64_t pending = 0;        // still legitimately pending (posted reads before removal)
    uint64_t lost = 0;           // neither completed nor legitimately pending
    uint64_t completedTwice = 0; // completed more than once
};

class World {
  public:
    explicit World(WorldOptions options = {});
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Load, add, start (D0), host initialisation, D0 exit, removal, unload; then the checks.
    bool RunDefaultScenario();

    // Steps. Each runs the world until it is idle again.
    bool LoadDriver();
    bool AddDevice(int index = 0); // creates the devnode with the filter over controller `index`
    bool Start(int index = 0);     // prepare hardware, D0 entry, self-managed I/O init
    // The host's configuration, its initialisation commands and one ACL packet.
    bool HostInit(int index = 0);
    bool TestMode() const; // "Test Mode" = 1 in the driver's Parameters key
    // The host's reads are cancelled before a D0 exit and posted again after D0 entry, as the
    // transport above handles its own power transitions.
    bool PowerDown(int index = 0, DEVICE_POWER_STATE target = PowerDeviceD3,
                   POWER_ACTION action = PowerActionNone);
    bool PowerUp(int index = 0);
    bool StopStart(int index = 0); // PnP rebalance: stop then start again
    bool SurpriseRemove(int index = 0);
    bool Remove(int index = 0); // the host cancels its posted reads, then PnP removal
    bool Unload();
    // Ends the run as Windows would after its last step, whichever failed: a devnode still
    // present is removed (a surprise removal first when the bus lost it), then the driver
    // unloads and its leak checks count. False when the world stopped or a removal failed.
    bool FinishRun();
    // How the device of controller `index` ended: "started" (it came up and ran), "failed" (its
    // start failed or it was failed with WdfDeviceSetFailed) or "removed" (the bus lost it).
    std::string DeviceEnd(int index = 0) const;

    // Runs until nothing is runnable (or the step limit); false when the world stopped.
    bool RunUntilIdle();
    int64_t Now() const;

    // Reaching in (tests and the tool).
    kmhost::Driver* Driver() const { return driver_; }
    kmhost::DevNode* Node(int index = 0) const;
    WDFDEVICE
    Device(int index = 0) const; // the filter's WDFDEVICE (GetFilterExtension on it in tests)
    ControllerModel& Controller(int index = 0);
    UsbDevice& Usb(int index = 0);
    HostTransport& Host(int index = 0);
    AcpiNode& Acpi() { return *acpi_; }
    // The peer driver that carries out product resets (absent until it arrives).
    PeerDriver& Peer() { return *peer_; }
    // The Bluetooth stack's radio device (GUID_BTHPORT_DEVICE_INTERFACE), served by the first
    // host transport; its interface can be taken away and given back.
    PDEVICE_OBJECT Radio() const { return radio_; }
    void SetRadioPresent(bool present);
    // The user-mode debug tool and what it exchanged with the debug child devices.
    DebugTool& Debug() { return *debug_; }
    const Capture& DebugCapture() const { return debugCapture_; }
    // The scripted app services (clients of the app-service child devices).
    AppClient& Apps() { return *apps_; }
    Timeline& Log() { return timeline_; }
    const Capture& DeviceCapture(int index = 0) const; // below the filter
    const Capture& HostCapture(int index = 0) const;   // above the filter
    // Virtual-time span of the last HostInit: the filter only passes traffic then, so both
    // captures must show the same packets inside it.
    std::pair<int64_t, int64_t> HostWindow(int index = 0) const;

    // Checks of a finished run: request accounting, verifier findings, step failures.
    RequestCounts Requests() const;
    std::vector<std::string> VerifierFindings() const;
    const std::vector<std::string>& Failures() const { return failures_; }
    bool ChecksHeld() const;

    // The machine-readable summary of `avqsim --json`.
    nlohmann::json Summary() const;
    // Pulls the kernel's sinks (event log, ETW, traces) into the timeline.
    void CollectSinks();

    const WorldOptions& Options() const { return options_; }
    std::string InstanceId(int index = 0) const { return InstanceIdOf(index); }
    // The devnode instance id of controller `index` (its registry key is under Enum\<id>).
    static std::string InstanceIdOf(int index);

    // Scripted runs (avqsim --script): the default story's start, the steps in virtual time from
    // there, then removal and unload. False when a step or an expect failed.
    bool RunScript(const Script& script);
    // One step now (tests drive steps one by one).
    bool RunStep(const ScriptStep& step);
    void ApplyRegistry(const std::vector<RegOp>& ops);

  private:
    struct Slot;
    struct ScriptState;
    ScriptState& Scripted();
    bool ScriptSleep(const ScriptStep& step);
    bool ScriptWake();
    bool ScriptIdle();
    bool LeaveIdle();
    bool NewBoot();
    bool Replug(const std::string& controllerJson);
    bool ScriptExpect(const ScriptStep& step);
    bool ScriptDdc(const ScriptStep& step);
    bool ScriptPeer(const ScriptStep& step);
    bool ScriptRadio(const ScriptStep& step);
    bool AdvanceTo(int64_t when);
    bool DevicePresent(const char* what);
    void PowerCycleController(int index);
    bool Step(const char* what, bool ok);
    bool Settled(NTSTATUS status, const char* what);
    bool SettledBeforeHost(NTSTATUS status, const char* what);
    nlohmann::json LastAdvertisingSequence(const Slot& s) const;
    static constexpr int64_t kHostStartWindow = 10000000; // 1 s
    int64_t settleWindow_ = 0;
    bool Reenumerate(int index);
    int64_t IdleLimit() const;
    bool Fail(const std::string& why);
    void ApplyDeviceReset(UsbDevice& usb) const;
    Slot& At(int index) const;

    WorldOptions options_;
    ControllerConfig controllerConfig_;
    kmhost::Driver* driver_ = nullptr;
    std::vector<std::unique_ptr<Slot>> slots_;
    Timeline timeline_;
    std::vector<std::string> failures_;
    size_t sinkCursor_[4] = {0, 0, 0, 0};
    bool unloaded_ = false;
    std::unique_ptr<ScriptState> script_;
    std::unique_ptr<AcpiNode> acpi_; // the device's ACPI node, below every controller's PDO
    // The driver's platform view of the first device, kept from its last reading so that the
    // summary still shows it after removal.
    mutable nlohmann::json platformReport_;
    void KeepPlatformReport() const;
    std::unique_ptr<PeerDriver> peer_;
    PDEVICE_OBJECT radio_ = nullptr;
    bool radioPresent_ = false;
    void WakeFromIdleInWorld();
    Capture debugCapture_;
    std::unique_ptr<DebugTool> debug_;
    bool RunDebugStep(const ScriptStep& step);
    std::unique_ptr<AppClient> apps_;
    // A scripted device-interface client's step on its own thread: an open (with `open`), an
    // I/O control (`ioctl`; returns at once) or a close.
    bool RunClientStep(AppClient& client, const ScriptStep& step, const AppOpen* open,
                       bool ioctl);
    void AddSlot();
};

} // namespace sim
