/*
 * Drives the filter driver through its life in a simulated kernel under virtual time. A slot ties
 * a controller model to the USB device below the driver and the host transport above it, and the
 * steps load, add, start, initialise, power down, remove and unload move the devnode through its
 * states. A step that goes wrong records the reason through Fail and returns false, which ends the
 * chain it is part of. Scripted runs use the same steps, chosen by RunStep, and keep their extra
 * state in ScriptState. Both kinds of run end in FinishRun, which takes down what is left, and in
 * ChecksHeld, which gives the verdict. CollectSinks copies the kernel's logs to the timeline as
 * the run goes on, and Summary turns the whole state into the JSON that expects are compared with.
 */
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "sim/World.h"
#include "sim/StatusNames.h"
#include "sim/SummaryExtras.h"

#include "sim/AdvertisingModel.h"
#include "sim/AppClient.h"
#include "sim/Bootloader.h"
#include "sim/BringUpStats.h"
#include "sim/DdcModel.h"
#include "sim/DebugTool.h"
#include "sim/HostTransport.h"
#include "sim/InputFile.h"
#include "sim/PlatformReport.h"
#include "sim/PeerDriver.h"
#include "sim/RegFile.h"
#include "sim/SarModel.h"
#include "sim/TileApp.h"
#include "sim/WmiSensor.h"
#include "sim/Script.h"
#include "sim/UsbDevice.h"

#include <kmhost/Kernel.h>
#include <kmhost/Files.h>
#include <devpkey.h>
#include <bthdef.h>
#include <kmhost/Platform.h>
#include <kmhost/Pnp.h>
#include <kmhost/Registry.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "Filter.h"

// The driver's entry point is linked into this program; LoadDriver takes its address unless the
// options supply another entry.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace sim {

namespace {

std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

void ApplyRegistry(const std::vector<RegOp>& ops)
{
    auto& reg = kmhost::Reg();
    // The operations run in the order given, so a later one overrides an earlier one on the same
    // key or value.
    for (const RegOp& op : ops) {
        switch (op.kind) {
        case RegOp::Kind::CreateKey:
            reg.CreateKey(op.key);
            break;
        case RegOp::Kind::DeleteKey:
            reg.DeleteKey(op.key);
            break;
        case RegOp::Kind::DeleteValue:
            reg.DeleteValue(op.key, op.name);
            break;
        case RegOp::Kind::SetValue:
            switch (op.type) {
            case RegType::Dword:
                reg.SetDword(op.key, op.name, op.dword);
                break;
            case RegType::String:
                reg.SetString(op.key, op.name, op.text);
                break;
            default:
                // Types other than DWORD and string are passed on with their type number and raw
                // bytes.
                reg.SetValue(op.key, op.name, ULONG(op.type), op.data);
                break;
            }
            break;
        }
    }
}

} // namespace

// Everything of one controller: the model, its USB device, the host above, the captures.
struct World::Slot {
    // The USB device holds references to this capture and to the controller. Both are declared
    // before it, so they are destroyed after it; keep that order when adding members.
    Capture deviceCapture;
    Capture hostCapture;
    std::unique_ptr<ControllerModel> controller;
    std::unique_ptr<UsbDevice> usb;
    std::unique_ptr<HostTransport> host;
    // Null until the first add. It stays set after a removal, so a test for a present device has
    // to be node && !removed.
    kmhost::DevNode* node = nullptr;
    // Cleared again when a new boot or a replug reuses the slot.
    bool started = false;
    bool removed = false;
    // Set by the detach listener and consumed by RunUntilIdle or AdvanceTo, which then build the
    // new devnode. FinishRun clears it instead, since the run is over by then.
    bool detachPending = false;
    // How the current devnode fares: its start failed, it was failed, the bus lost it.
    bool startFailed = false, failed = false, lostByBus = false;
    // Virtual times around the last host initialisation. The end moves only when the
    // initialisation and its ACL check passed, so after a failure it still holds the earlier
    // value.
    int64_t hostBegin = 0, hostEnd = 0;
    int reenumerations = 0;
    size_t bootloaderResults = 0; // the bootloader's verdicts already on the timeline
};

// What a scripted run keeps besides the slots: the power state the script put the device in,
// where the last expect left the wire, and the controllers a replug replaced.
struct World::ScriptState {
    // Not set together with idle: ScriptSleep leaves selective suspend first, and ScriptIdle
    // refuses when either flag is set. A radio switched off by the script also counts as asleep,
    // because it goes through ScriptSleep.
    bool asleep = false;
    bool idle = false;
    bool unplugged = false; // surprise-removed, until a replug
    int systemState = 0;
    POWER_ACTION sleepAction = PowerActionNone;
    DEVICE_POWER_STATE sleepDevice = PowerDeviceD3;
    bool hibernationPath = false; // this sleep put the device on the hibernation path
    // Index into the first slot's device capture, where the next seen or not-seen expect begins to
    // look. It counts packets of all types, not just commands.
    size_t wireCursor = 0;
    int stepsRun = 0;
    int expects = 0;
    int expectsFailed = 0;
    std::string file;
    // The replaced USB devices refer to these controllers, so the controllers are declared first
    // and destroyed last.
    std::vector<std::unique_ptr<ControllerModel>> oldControllers;
    std::vector<std::unique_ptr<UsbDevice>> oldDevices;
};

World::World(WorldOptions options) : options_(std::move(options))
{
    // Comes before everything that touches the kernel, so the registry, drive and platform
    // settings below land in the freshly seeded one.
    kmhost::ResetKernel(options_.seed);
    // The first source that is given wins: JSON text, then a file, then the built-in default. The
    // same configuration serves each slot that AddSlot makes.
    if (!options_.controllerJson.empty()) {
        controllerConfig_ = ControllerConfig::FromJson(options_.controllerJson);
    } else if (!options_.controllerFile.empty()) {
        controllerConfig_ = ControllerConfig::FromFile(options_.controllerFile);
    } else {
        controllerConfig_ = ControllerConfig::Default();
    }
    // The text is applied before the file, so the file wins where both set the same value.
    if (!options_.registryText.empty())
        ApplyRegistry(ParseRegText(options_.registryText));
    if (!options_.registryFile.empty())
        ApplyRegistry(ParseRegFile(options_.registryFile));
    if (!options_.fsRoot.empty()) {
        RequireDirectory(options_.fsRoot, "--fs");
        kmhost::SetDriveRoot('C', options_.fsRoot);
    }
    InstallPlatform(options_.platform);
    // The I/O control handlers of the slots reach this node through the world when they are
    // called, so it has to exist before a request can arrive.
    acpi_ = std::make_unique<AcpiNode>(options_.platform);
    // The peer's product reset takes the first controller off the bus and back.
    peer_ = std::make_unique<PeerDriver>(timeline_, [this] { At(0).controller->RequestDetach(); });
    debug_ = std::make_unique<DebugTool>(timeline_, debugCapture_);
    apps_ = std::make_unique<AppClient>(timeline_, "app");
    tileApp_ = std::make_unique<AppClient>(timeline_, "tile");
    kmhost::SetSystemRoutineAvailable("IoSetDeviceInterfacePropertyData",
                                      options_.interfacePropertyRoutine);
    // A count of zero or less still makes one slot; the code below and the whole script path rely
    // on slot 0 being there.
    for (int i = 0; i < std::max(options_.controllers, 1); ++i)
        AddSlot();
    // The stack's radio, served by the first controller's host transport.
    HostTransport& host = *slots_.front()->host;
    // A replug swaps the controller and the USB device of the slot but keeps its host transport,
    // so these radio settings survive it.
    host.SetRadioManufacturer(controllerConfig_.manufacturer);
    host.SetRadioWake([this] { WakeFromIdleInWorld(); });
    radio_ = kmhost::CreateHostDevice(
        [this](PDEVICE_OBJECT d, PIRP irp) { return At(0).host->DispatchRadio(d, irp); });
    // Has to follow the creation of radio_, because enabling the interface hands out that device
    // object.
    SetRadioPresent(true);
}

namespace {
// Enabling and disabling name the interface by this same link, so both have to use the one
// constant.
const char kRadioLink[] = "\\??\\BTH#Radio#0000#{0850302a-b344-4fda-9be9-90576b8d46f0}";
}

void World::SetRadioPresent(bool present)
{
    // Acts on changes only, so a script that states the current presence again causes no second
    // arrival or removal notice.
    if (present == radioPresent_)
        return;
    radioPresent_ = present;
    if (present)
        kmhost::EnableHostInterface(GUID_BTHPORT_DEVICE_INTERFACE, kRadioLink, radio_);
    else
        kmhost::DisableHostInterface(GUID_BTHPORT_DEVICE_INTERFACE, kRadioLink);
}

// The stack sends a command while the device is selectively suspended: it takes its idle
// request back and the device returns to D0 first. Runs inside the world.
void World::WakeFromIdleInWorld()
{
    if (!script_ || !script_->idle)
        return;
    // Cleared before the power call, so another command sent while the device is on its way to D0
    // does not start a second wake.
    script_->idle = false;
    Slot& s = At(0);
    timeline_.Add(Now(), "world", "the stack brings the device back from selective suspend");
    s.host->CancelIdle();
    // Unlike LeaveIdle, this does not run the scheduler to idle, because the caller is itself
    // being run by it.
    NTSTATUS status = s.node->SetPower(PowerDeviceD0, PowerActionNone);
    // The transport resumes only above a device that reached D0; otherwise its reads would go to
    // one still powered down.
    if (NT_SUCCESS(status))
        s.host->Resume();
}

// One more controller with its USB device and host transport (a script's add_device may plug in
// more than --devices gave).
void World::AddSlot()
{
    // Taken before the push at the end, so it is the index the new slot will have.
    int i = int(slots_.size());
    auto s = std::make_unique<Slot>();
    s->controller = std::make_unique<ControllerModel>(controllerConfig_);
    InstallBringUpModel(*s->controller);
    InstallDdcModel(*s->controller);
    InstallSarModel(*s->controller, timeline_);
    // A single controller is plainly "host". With several configured they are "host0", "host1" and
    // so on, and one that a script adds to a single-controller world becomes "host1" beside
    // "host".
    std::string name = options_.controllers > 1 || i > 0 ? "host" + std::to_string(i) : "host";
    s->usb = std::make_unique<UsbDevice>(*s->controller, s->deviceCapture, timeline_, InstanceId(i),
                                         options_.layout);
    s->host = std::make_unique<HostTransport>(s->hostCapture, timeline_, name);
    s->usb->SetDeviceIoctlHandler(
        [this](PDEVICE_OBJECT d, PIRP irp) { return acpi_->Dispatch(d, irp); });
    for (const TransferFault& f : controllerConfig_.faults)
        s->usb->AddFault(f);
    ApplyDeviceReset(*s->usb);
    // The slot lives on the heap, so this pointer stays good when slots_ grows. The listener reads
    // usb through it at call time.
    Slot* raw = s.get();
    // The listener takes the device off the bus and sets a flag, nothing more. Removing the
    // devnode here would tear down the stack from inside the controller's own call, so that part
    // waits until the scheduler has returned to the world.
    s->controller->SetDetachListener([raw] {
        raw->usb->SetConnected(false);
        raw->detachPending = true;
    });
    slots_.push_back(std::move(s));
}

World::~World()
{
    // The kernel's objects refer to our devices: take the kernel down first.
    kmhost::ResetKernel(0);
}

std::string World::InstanceIdOf(int index)
{
    // Depends on the index alone: index 1 gives a text ending in 5&2C3B1A01&0&2, because the last
    // part counts from one.
    char buf[64];
    std::snprintf(buf, sizeof buf, "USB\\VID_F0F0&PID_0A01\\5&2C3B1A%02X&0&%d", index, index + 1);
    return buf;
}

World::Slot& World::At(int index) const
{
    // A bad index throws instead of going through Fail. The negative test comes first, since the
    // cast would turn -1 into a huge number.
    if (index < 0 || size_t(index) >= slots_.size())
        throw std::out_of_range("no controller " + std::to_string(index));
    return *slots_[size_t(index)];
}

kmhost::DevNode* World::Node(int index) const
{
    return At(index).node;
}
WDFDEVICE World::Device(int index) const
{
    // Null before the first add, so callers can ask at any point of a run.
    return At(index).node ? At(index).node->Device() : nullptr;
}
ControllerModel& World::Controller(int index)
{
    return *At(index).controller;
}
UsbDevice& World::Usb(int index)
{
    return *At(index).usb;
}
HostTransport& World::Host(int index)
{
    return *At(index).host;
}
const Capture& World::DeviceCapture(int index) const
{
    return At(index).deviceCapture;
}
const Capture& World::HostCapture(int index) const
{
    return At(index).hostCapture;
}
std::pair<int64_t, int64_t> World::HostWindow(int index) const
{
    return {At(index).hostBegin, At(index).hostEnd};
}
int64_t World::Now() const
{
    return kmhost::Sched().Now();
}

// The platform file says whether the bus offers the device-reset interface and what it answers.
void World::ApplyDeviceReset(UsbDevice& usb) const
{
    usb.SetPlatformResetOffered(options_.platform.deviceResetOffered);
    usb.SetDeviceResetStatus(NTSTATUS(options_.platform.deviceResetStatus));
}

bool World::Fail(const std::string& why)
{
    // One entry here is enough to make ChecksHeld false at the end, even when the caller ignores
    // the returned false, as the expects do. The constant result lets a step write return
    // Fail(...).
    failures_.push_back(why);
    timeline_.Add(Now(), "world", "FAILED: " + why);
    return false;
}

// A bound on each idle run, so a world that never goes quiet (a periodic timer) still ends.
int64_t World::IdleLimit() const
{
    // An absolute time, computed anew at each call. A window set by SettledBeforeHost or PowerDown
    // replaces the step limit for as long as it is nonzero.
    return Now() + (settleWindow_ != 0 ? settleWindow_ : options_.stepLimit);
}

// After D0 entry the host's transport starts its initialisation within this window: timers
// the driver armed for later (the S0 re-configuration) run after it, as on a real system.
bool World::SettledBeforeHost(NTSTATUS status, const char* what)
{
    // The window is a member, so it also bounds the waits of a re-enumeration that starts inside
    // Settled. It has to go back to 0 afterwards, or later steps would be cut short as well.
    settleWindow_ = kHostStartWindow;
    bool ok = Settled(status, what);
    settleWindow_ = 0;
    return ok;
}

bool World::RunUntilIdle()
{
    // Virtual time moves on here until nothing is left to do or the limit is reached. False is
    // treated as a stopped world and reported with the kernel's bug check.
    bool ok = kmhost::Sched().RunUntilIdle(IdleLimit());
    // Done before the result is looked at, so the log lines that led to a stop are on the timeline
    // ahead of the failure.
    CollectSinks();
    // A controller that left the bus comes back as a new devnode once the world is quiet.
    for (size_t i = 0; ok && i < slots_.size(); ++i) {
        if (slots_[i]->detachPending) {
            // Cleared before the re-enumeration, so a controller that drops off again during it
            // sets the flag anew and gets another round.
            slots_[i]->detachPending = false;
            if (!Reenumerate(int(i)))
                return false;
            // The loop's increment wraps this to 0, so the scan starts over. The re-enumeration
            // ran the world, and any slot may have detached meanwhile, including one already
            // passed.
            i = size_t(-1);
        }
    }
    if (!ok) {
        const auto& bc = kmhost::Kernel().BugCheck();
        return Fail("the world stopped: bug check " + Hex32(uint32_t(bc.code)) + " " + bc.rule +
                    " " + bc.text);
    }
    return true;
}

bool World::Reenumerate(int index)
{
    Slot& s = At(index);
    // Nothing to bring back: a slot with no devnode, or with a removed one, counts as success.
    // That is what makes a late detach during Remove harmless to the run.
    if (!s.node || s.removed)
        return true;
    // A device pulled out by the script stays out, whatever reset the driver tried.
    if (script_ && script_->unplugged) {
        timeline_.Add(Now(), "world", "no re-enumeration: the device is unplugged");
        return true;
    }
    timeline_.Add(Now(), "world", "re-enumeration: surprise removal of the old devnode");
    // The host lets go first: it stops, then loses its target, so it sends nothing new into a
    // stack that is about to disappear.
    s.host->Stop();
    s.host->Attach(nullptr);
    s.node->SurpriseRemove();
    // Waits for host calls still inside the old stack before it is removed. The limit keeps a call
    // that does not return from holding up the run for good.
    kmhost::Sched().RunUntil([&] { return s.host->CallsInFlight() == 0; }, IdleLimit());
    s.node->Remove();
    // Goes to the scheduler directly, because the world's own RunUntilIdle would look at the
    // detach flags and could enter this method again.
    if (!kmhost::Sched().RunUntilIdle(IdleLimit()))
        return Fail("the world stopped during re-enumeration");
    // The controller comes back reset: events it had queued for the old devnode are gone.
    s.controller->ClearOutput();
    // Has to come before the add, since transfers fail while the device is off the bus and the new
    // devnode's start needs them.
    s.usb->SetConnected(true);
    s.host->Reset();
    ++s.reenumerations;
    // These flags describe the current devnode. Without the reset, DeviceEnd would report the new
    // one as failed or removed because of what happened to the old one.
    s.startFailed = s.failed = s.lostByBus = false;
    s.node = kmhost::AddDevice(driver_, s.usb.get(), InstanceId(index).c_str());
    if (!s.node || !s.node->Device())
        return Fail("device add after re-enumeration failed");
    // The new devnode has its own stack, so the host needs the new top device before it can send
    // anything.
    s.host->Attach(s.node->Top());
    NTSTATUS status = s.node->Start();
    if (!NT_SUCCESS(status)) {
        s.startFailed = true;
        return Fail("start after re-enumeration failed with " + Hex32(uint32_t(status)));
    }
    timeline_.Add(Now(), "world", "re-enumerated: new devnode started");
    s.host->StartInit();
    // The flag is read once more when the wait returns false, so an initialisation that finished
    // just at the limit is not reported as missing.
    return kmhost::Sched().RunUntil([&] { return s.host->InitFinished(); },
                                    Now() + options_.stepLimit) ||
           s.host->InitFinished() ||
           Fail("host initialisation after re-enumeration did not finish");
}

bool World::Step(const char* what, bool ok)
{
    // Taking the result as an argument lets a caller write Step("...", RunUntilIdle()): the run
    // happens first, so the line carries the time after it, and a failed run leaves no success
    // line.
    if (!ok)
        return false;
    timeline_.Add(Now(), "world", what);
    return true;
}

// After a transition the driver answered with `status`: the world runs until idle, then a
// failed status is the step's failure ("<what> failed with ...").
bool World::Settled(NTSTATUS status, const char* what)
{
    // Runs before the status is judged, so the clean-up of a refused transition still happens. If
    // the world stops here, the bug check is the reported failure and the status is not mentioned.
    if (!RunUntilIdle())
        return false;
    if (!NT_SUCCESS(status))
        return Fail(std::string(what) + " failed with " + Hex32(uint32_t(status)));
    return true;
}

bool World::LoadDriver()
{
    timeline_.Add(Now(), "world", "load driver");
    driver_ =
        kmhost::LoadDriver(options_.driverEntry ? options_.driverEntry : &DriverEntry, "avqdrv");
    if (!RunUntilIdle())
        return false;
    // Without a driver object there is no status to show, and the message carries 0x00000000.
    if (!driver_ || !NT_SUCCESS(driver_->EntryStatus()))
        return Fail("DriverEntry failed with " +
                    Hex32(driver_ ? uint32_t(driver_->EntryStatus()) : 0));
    return Step("driver loaded", true);
}

bool World::AddDevice(int index)
{
    Slot& s = At(index);
    if (!driver_)
        return Fail("add device without a driver");
    timeline_.Add(Now(), "world", "add device " + InstanceId(index));
    // The driver date PnP gives the devnode from the driver package (2026-12-01).
    kmhost::SetNodeProperty(InstanceId(index), DEVPKEY_Device_DriverDate.fmtid,
                            DEVPKEY_Device_DriverDate.pid, DEVPROP_TYPE_FILETIME,
                            {0x00, 0x80, 0x79, 0xe8, 0x26, 0x81, 0xdd, 0x01});
    s.node = kmhost::AddDevice(driver_, s.usb.get(), InstanceId(index).c_str());
    // The world settles before the devnode is checked, so a stop during the add is reported as a
    // bug check and not as a plain failed add.
    if (!RunUntilIdle())
        return false;
    if (!s.node || !s.node->Device())
        return Fail("device add failed");
    // From here on the host sends to the top of the stack, so its requests pass the filter on
    // their way to the USB device.
    s.host->Attach(s.node->Top());
    return Step("device added", true);
}

bool World::Start(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("start without a device");
    timeline_.Add(Now(), "world", "start device (prepare hardware, D0 entry)");
    NTSTATUS status = s.node->Start();
    // Noted before the world runs on, so FinishRun and DeviceEnd know of the failed start even
    // when the wait below fails too.
    if (!NT_SUCCESS(status))
        s.startFailed = true;
    // Uses the short window, so that the caller's HostInit can begin before timers the driver
    // armed for later come due.
    if (!SettledBeforeHost(status, "start"))
        return false;
    s.started = true;
    return Step("device started (D0)", true);
}

// "Test Mode" = 1 makes the driver the device's function driver: no transport above it.
bool World::TestMode() const
{
    // Read from the registry at each call, so a script that changes the value affects the next
    // question. A missing value means no test mode.
    auto v = kmhost::Reg().GetDword(kmhost::ServiceKeyPath("avqdrv") + "\\Parameters", "Test Mode");
    return v && *v == 1;
}

bool World::HostInit(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("host initialisation without a device");
    if (TestMode()) {
        // Returns before hostBegin is set, so the host window stays as it was for such a device.
        timeline_.Add(Now(), "world",
                      "test mode: no host transport above device " + std::to_string(index));
        return true;
    }
    s.hostBegin = Now();
    // Only the initialisation's own commands are checked: a script's command the host gave up on
    // earlier is no part of it.
    const size_t firstResult = s.host->Results().size();
    s.host->StartInit();
    // Ends when the transport reports that it is finished, well or badly; the checks below tell
    // the two apart.
    bool ran = kmhost::Sched().RunUntil([&] { return s.host->InitFinished(); },
                                        Now() + options_.stepLimit);
    CollectSinks();
    if (!ran)
        return RunUntilIdle(); // names the bug check that stopped the world
    if (!s.host->InitFinished())
        return Fail("host initialisation did not finish");
    if (!s.host->InitSucceeded())
        return Fail("host initialisation: " + s.host->InitError());
    const std::vector<CommandResult>& results = s.host->Results();
    // The smaller of the two keeps the start inside the list, should it be shorter now than before
    // the initialisation.
    for (size_t i = std::min(firstResult, results.size()); i < results.size(); ++i) {
        const CommandResult& r = results[i];
        if (r.status != 0)
            return Fail(hci::OpcodeName(r.opcode) + " answered with status " +
                        HciStatusText(uint8_t(r.status)));
    }
    // ACL data both ways: one packet out, and back when the controller loops it. A device
    // without a bulk-OUT endpoint gets none.
    if (s.host->BulkOutPipe()) {
        // An L2CAP echo request on the signalling channel, with two bytes of data.
        Bytes acl{0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01,
                  0x00, 0x08, 0x01, 0x02, 0x00, 0xAA, 0xBB};
        // The lengths in the packet nest: 0x0A ACL bytes are a 4-byte L2CAP header plus 6, and
        // those 6 are a 4-byte signalling header plus the 2 data bytes. The receive count is taken
        // before the write, so a packet looped back at once still counts as new.
        size_t before = s.host->AclReceived();
        s.host->StartAclWrite(acl);
        // Other ACL modes send nothing back, so there the finished write alone ends the wait.
        bool loop = s.controller->Config().acl == AclMode::Loopback;
        kmhost::Sched().RunUntil(
            [&] { return s.host->AclWriteFinished() && (!loop || s.host->AclReceived() > before); },
            Now() + options_.stepLimit);
        CollectSinks();
        if (!s.host->AclWriteOk())
            return Fail("ACL write on bulk-OUT failed");
        if (loop && s.host->AclReceived() == before)
            return Fail("looped-back ACL data did not arrive");
    }
    s.hostEnd = Now();
    return Step("host initialisation done", true);
}

bool World::PowerDown(int index, DEVICE_POWER_STATE target, POWER_ACTION action)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("power down without a device");
    // The transport above powers down first: its reads are cancelled before the D0 exit below,
    // which follows at once; the driver's timers due later meet the D0 exit, as on a real system.
    s.host->Suspend();
    settleWindow_ = kHostStartWindow;
    // Lets the cancelled reads come back within the short window; the window is reset before the
    // result is checked, so the early return does not leave it set.
    bool settled = RunUntilIdle();
    settleWindow_ = 0;
    if (!settled)
        return false;
    // The enumeration gives D0 the value 1, so D3 is 4 and prints as 3.
    timeline_.Add(Now(), "world", "D0 exit to D" + std::to_string(int(target) - 1));
    NTSTATUS status = s.node->SetPower(target, action);
    if (!Settled(status, "D0 exit"))
        return false;
    return Step("device powered down", true);
}

bool World::PowerUp(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("power up without a device");
    timeline_.Add(Now(), "world", "D0 entry");
    // For a transition where the radio kept its state: the transport resumes afterwards without a
    // new initialisation. ScriptWake has the path that initialises it again after D3.
    NTSTATUS status = s.node->SetPower(PowerDeviceD0, PowerActionNone);
    if (!Settled(status, "D0 entry"))
        return false;
    // The transport above comes back after the device below is in D0.
    s.host->Resume();
    if (!RunUntilIdle())
        return false;
    return Step("device in D0", true);
}

bool World::StopStart(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("stop without a device");
    // The transport suspends and the world settles before the stop, so the driver is not stopped
    // with the host's reads still on their way back.
    s.host->Suspend();
    if (!RunUntilIdle())
        return false;
    timeline_.Add(Now(), "world", "PnP stop and start");
    NTSTATUS stop = s.node->Stop();
    if (!Settled(stop, "stop"))
        return false;
    NTSTATUS start = s.node->Start();
    // The short window again lets the transport resume before the driver's later timers run, as
    // after a first start.
    if (!SettledBeforeHost(start, "restart"))
        return false;
    s.host->Resume();
    if (!RunUntilIdle())
        return false;
    return Step("device restarted", true);
}

bool World::SurpriseRemove(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("surprise removal without a device");
    timeline_.Add(Now(), "world", "surprise removal");
    // Read before the removal and kept with an or, so a failure the driver reported earlier still
    // shows in DeviceEnd afterwards.
    s.failed = s.failed || s.node->Failed();
    // Tells FinishRun that the devnode has already had its surprise removal, so it goes straight
    // to the final remove.
    s.lostByBus = true;
    // The bus goes first: transfers still pending fail as gone before the driver hears of the
    // removal. The devnode stays until Remove is called.
    s.usb->SetConnected(false);
    s.node->SurpriseRemove();
    return Step("device surprise-removed", RunUntilIdle());
}

void World::KeepPlatformReport() const
{
    // The report is read from the live device, so there is nothing to take once it is removed. In
    // that case the report kept earlier stays in place.
    if (slots_.empty() || !slots_.front()->node || slots_.front()->removed ||
        slots_.front()->node->Removed())
        return;
    nlohmann::json r = PlatformReportOf(slots_.front()->node->Device());
    // A null report does not overwrite the last good one.
    if (!r.is_null())
        platformReport_ = std::move(r);
}

bool World::Remove(int index)
{
    Slot& s = At(index);
    if (!s.node)
        return Fail("remove without a device");
    // The report covers the first device only, and this is the last moment it can be read, because
    // the device is gone after the removal below.
    if (index == 0)
        KeepPlatformReport();
    timeline_.Add(Now(), "world", "remove device");
    // The transport above cancels what it still has out, as its own removal does.
    s.host->Stop();
    if (!RunUntilIdle())
        return false;
    s.host->Attach(nullptr);
    // A call of the host already on its way down keeps the stack until it is back.
    kmhost::Sched().RunUntil([&] { return s.host->CallsInFlight() == 0; }, IdleLimit());
    // Asked while the devnode is still in place. DeviceEnd later relies on this flag to tell a
    // failed device from one that was simply removed.
    s.failed = s.failed || s.node->Failed();
    s.node->Remove();
    // Set before the world runs, so a detach noticed during that run finds a removed slot and is
    // not re-enumerated.
    s.removed = true;
    if (!RunUntilIdle())
        return false;
    return Step("device removed", true);
}

bool World::Unload()
{
    if (!driver_)
        return Fail("unload without a driver");
    timeline_.Add(Now(), "world", "unload driver");
    kmhost::UnloadDriver(driver_);
    // Set before the wait, so FinishRun does not unload a second time when the wait fails.
    unloaded_ = true;
    if (!RunUntilIdle())
        return false;
    // The list covers the whole run, so a finding from an earlier step also fails the unload.
    if (!VerifierFindings().empty())
        return Fail("verifier findings at unload");
    return Step("driver unloaded", true);
}

bool World::RunDefaultScenario()
{
    // The chain stops at the first step that returns false. The clean-up below is a separate
    // statement, so it runs after a failure too.
    bool ok =
        LoadDriver() && AddDevice() && Start() && HostInit() && PowerDown() && Remove() && Unload();
    bool finished = FinishRun();
    CollectSinks();
    return ok && finished && ChecksHeld();
}

// What the PnP manager does after a failed step: a failed start, a device failed with
// WdfDeviceSetFailed or one the bus lost is removed, the driver unloads once nothing is left.
bool World::FinishRun()
{
    // A halted scheduler cannot run a removal or an unload, so nothing more is tried.
    if (kmhost::Sched().Halted())
        return false;
    // The run is over: a device that leaves the bus now is not enumerated again.
    auto settle = [this] {
        // Calls the scheduler directly, since the world's RunUntilIdle would re-enumerate a device
        // that leaves now. Flags set during the wait are dropped for the same reason.
        bool ok = kmhost::Sched().RunUntilIdle(IdleLimit());
        CollectSinks();
        for (auto& slot : slots_)
            slot->detachPending = false;
        return ok;
    };
    for (auto& slot : slots_)
        slot->detachPending = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        // Steps that already removed their device leave nothing to do here; after a complete run
        // the loop passes over every slot.
        if (!s.node || s.removed)
            continue;
        s.failed = s.failed || s.node->Failed();
        if (s.startFailed || s.failed)
            timeline_.Add(Now(), "world", "the failed device is removed");
        // A device that left the bus without a removal step first gets the surprise removal the
        // bus would report, and then the ordinary remove below. The flag keeps it from getting
        // two.
        if (!s.usb->Connected() && !s.lostByBus) {
            s.lostByBus = true;
            timeline_.Add(Now(), "world", "surprise removal: the bus lost the device");
            s.host->Stop();
            s.node->SurpriseRemove();
            // A failed wait leaves the loop, not the method, so the halted check further down can
            // still name the bug check.
            if (!settle())
                break;
        }
        timeline_.Add(Now(), "world", "remove device");
        s.host->Stop();
        if (!settle())
            break;
        s.host->Attach(nullptr);
        kmhost::Sched().RunUntil([&] { return s.host->CallsInFlight() == 0; }, IdleLimit());
        s.failed = s.failed || s.node->Failed();
        s.node->Remove();
        s.removed = true;
        if (!settle())
            break;
        timeline_.Add(Now(), "world", "device removed");
    }
    // Skipped when Unload already ran, and when the world stopped while a device was being
    // removed.
    if (!kmhost::Sched().Halted() && driver_ && driver_->Loaded() && !unloaded_) {
        timeline_.Add(Now(), "world", "unload driver");
        kmhost::UnloadDriver(driver_);
        unloaded_ = true;
        settle();
        timeline_.Add(Now(), "world", "driver unloaded");
    }
    if (kmhost::Sched().Halted()) {
        const auto& bc = kmhost::Kernel().BugCheck();
        return Fail("the world stopped: bug check " + Hex32(uint32_t(bc.code)) + " " + bc.rule +
                    " " + bc.text);
    }
    return VerifierFindings().empty() || Fail("verifier findings at unload");
}

std::string World::DeviceEnd(int index) const
{
    const Slot& s = At(index);
    bool failed = s.failed || (s.node && s.node->Failed());
    // An add that produced no device is a failure, but a missing device after a removal is
    // expected and is not counted.
    if (!s.node || (!s.node->Device() && !s.removed))
        failed = true;
    // Failure outranks loss from the bus. A device that was removed in the ordinary way at the end
    // of a run still reads "started", because the answer is about how it fared and not whether it
    // is there now.
    if (s.startFailed || failed)
        return "failed";
    if (s.lostByBus || !s.usb->Connected())
        return "removed";
    return "started";
}

RequestCounts World::Requests() const
{
    RequestCounts c;
    for (const auto& s : slots_) {
        for (const HostRequestInfo& r : s->host->Requests()) {
            ++c.sent;
            // Cancelled and completed-twice requests are counted here as well, so sent equals
            // completed plus pending plus lost.
            if (r.completions >= 1)
                ++c.completed;
            if (r.completions > 1)
                ++c.completedTwice;
            if (r.completions >= 1 && r.status == STATUS_CANCELLED)
                ++c.cancelled;
            if (r.completions == 0) {
                // Reads (and an idle notification) stay out while the device runs; after removal
                // nothing may be left.
                bool read = r.kind == "interrupt-in" || r.kind == "bulk-in" ||
                            r.kind == "idle-notification";
                // A bulk-in read without a completion is pending while its slot has a device and
                // lost once the slot is removed. A command without one is lost in either case.
                if (read && !s->removed) {
                    ++c.pending;
                } else {
                    ++c.lost;
                }
            }
        }
    }
    return c;
}

std::vector<std::string> World::VerifierFindings() const
{
    std::vector<std::string> out;
    for (const auto& f : kmhost::Kernel().Findings())
        out.push_back(f.rule + ": " + f.text);
    return out;
}

bool World::ChecksHeld() const
{
    RequestCounts c = Requests();
    bool busClean = true;
    for (const auto& s : slots_)
        busClean = busClean && s->usb->Findings().empty();
    // Pending reads are allowed, so this can also be asked in the middle of a run, as Summary does
    // for an expect. Requests that are lost or completed twice are not.
    return failures_.empty() && VerifierFindings().empty() && busClean && c.lost == 0 &&
           c.completedTwice == 0;
}

void World::CollectSinks()
{
    const auto& log = kmhost::Sink().EventLog();
    // Each source has a cursor that stays where the last call stopped, so repeated calls add an
    // entry once. The entries carry the time they happened, not the time of this call.
    for (; sinkCursor_[0] < log.size(); ++sinkCursor_[0]) {
        const auto& e = log[sinkCursor_[0]];
        std::string text =
            "event log " + Hex32(e.errorCode) + " status " + Hex32(uint32_t(e.finalStatus));
        for (const auto& s : e.strings)
            text += " \"" + s + "\"";
        timeline_.Add(e.time, "evtlog", text);
    }
    const auto& etw = kmhost::Sink().Etw();
    for (; sinkCursor_[1] < etw.size(); ++sinkCursor_[1]) {
        const auto& e = etw[sinkCursor_[1]];
        timeline_.Add(e.time, "etw",
                      "event id " + std::to_string(e.descriptor.Id) + " level " +
                          std::to_string(e.descriptor.Level) +
                          (e.text.empty() ? "" : " \"" + e.text + "\""));
    }
    const auto& trace = kmhost::Sink().Traces();
    for (; sinkCursor_[2] < trace.size(); ++sinkCursor_[2]) {
        const auto& t = trace[sinkCursor_[2]];
        if (t.log != "default")
            continue; // the recorder logs repeat the default log
        timeline_.Add(t.time, "trace", Timeline::HideAddresses(t.text));
    }
    // The bootloader's verdicts, with the reason of a rejection.
    for (const auto& slot : slots_) {
        const FirmwareModel* fw = slot->controller ? FindBringUpModel(*slot->controller) : nullptr;
        if (fw == nullptr)
            continue;
        // The cursor is kept per slot, because each controller has its own list of verdicts.
        for (; slot->bootloaderResults < fw->Results().size(); ++slot->bootloaderResults) {
            const DownloadResult& r = fw->Results()[slot->bootloaderResults];
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", r.result);
            std::string name = r.imageName.empty() ? "the image" : r.imageName;
            // Silence is tested first, since a download without a verdict has no meaningful result
            // code; after that, result 0 means accepted.
            std::string text = r.silent ? "bootloader gave no verdict on " + name + ": " + r.why
                               : r.result == 0 ? "bootloader accepted " + name
                                               : "bootloader rejected " + name + " with result " +
                                                     code + ": " + r.why;
            timeline_.Add(r.time, "world", text);
        }
    }
    // The driver's prescribed waits, so a gap in the timeline says what it is.
    const auto& waits = kmhost::Sched().Waits();
    for (; sinkCursor_[3] < waits.size(); ++sinkCursor_[3]) {
        const auto& w = waits[sinkCursor_[3]];
        if (w.end - w.begin < 10000)
            continue; // below a millisecond: a yield, not a wait
        char text[96];
        // Times are in 100 ns units, so a wait of 1500000 is printed as 150 ms.
        std::snprintf(text, sizeof text, "the driver waits %.0f ms (prescribed delay)",
                      double(w.end - w.begin) / 10000.0);
        timeline_.Add(w.begin, "world", text);
    }
}

nlohmann::json World::Summary() const
{
    using nlohmann::json;
    // Script expects address this object by path, so renaming or moving a key changes what
    // existing scripts find, and a missing key compares like null.
    json j;
    j["seed"] = options_.seed;
    j["verifier_findings"] = VerifierFindings();
    RequestCounts c = Requests();
    j["requests"] = {{"sent", c.sent},           {"completed", c.completed},
                     {"lost", c.lost},           {"pending", c.pending},
                     {"cancelled", c.cancelled}, {"completed_twice", c.completedTwice}};
    json controllers = json::array();
    json commands = json::array();
    for (const auto& s : slots_) {
        const UsbDevice::Counters& k = s->usb->Count();
        json perPipe = json::object();
        // A pipe kind seen for the first time starts from the default 0, so kinds without traffic
        // do not appear at all.
        for (const UrbRecord& u : s->usb->Urbs())
            perPipe[ToString(u.pipe)] = perPipe.value(ToString(u.pipe), 0) + 1;
        json usb = {{"urbs", s->usb->Urbs().size()},
                    {"urbs_by_pipe", perPipe},
                    {"select_configuration", k.selectConfiguration},
                    {"pipe_resets", k.pipeResets},
                    {"pipe_aborts", k.pipeAborts},
                    {"port_resets", k.portResets},
                    {"port_cycles", k.portCycles},
                    {"platform_resets", k.platformResets},
                    {"reenumerations", s->reenumerations},
                    {"findings", s->usb->Findings()}};
        DdcModel* config = FindDdcModel(*s->controller);
        json patch = json::object();
        if (const FirmwareModel* fw = FindBringUpModel(*s->controller)) {
            const PatchState& p = fw->Patch();
            patch = {{"level", p.level},
                     {"manufacturer_mode", p.manufacturerMode},
                     {"manufacturer_entries", p.manufacturerEntries},
                     {"manufacturer_exits", p.manufacturerExits},
                     {"patches_applied", p.patchesApplied},
                     {"memory_patches", p.memoryPatches}};
        }
        // The loop variable refers to the element inside slots_, so its distance from the first
        // element is the slot index DeviceEnd needs.
        controllers.push_back({{"mode", ToString(s->controller->Mode())},
                               {"device", DeviceEnd(int(&s - &slots_.front()))},
                               {"config", config ? config->ToJson() : nlohmann::json()},
                               {"patch", patch},
                               {"usb", usb},
                               {"commands_received", s->controller->CommandsReceived().size()},
                               {"acl_received", s->controller->AclPacketsReceived()},
                               {"sco_received", s->controller->ScoPacketsReceived()}});
        // Adds to the entry pushed just above, so it has to stay after that push. Both keys appear
        // only for a controller that has the model in question.
        if (const SarModel* sar = FindSarModel(*s->controller))
            controllers.back()["sar"] = sar->Json();
        if (const FirmwareModel* fw = FindBringUpModel(*s->controller))
            controllers.back()["image_loads"] = fw->ImageLoads();
        // The list runs slot by slot, so with several controllers it is not in time order across
        // them.
        for (const CapturedPacket& p : s->deviceCapture.Packets()) {
            if (p.type == HciType::Command)
                commands.push_back(hci::OpcodeName(hci::OpcodeOf(p.data)));
        }
    }
    // The first controller is here in every summary, so a script can use the same path whatever
    // the number of devices; the full array is added only when there is more than one.
    j["controller"] = controllers.empty() ? json::object() : controllers[0];
    j["device"] = slots_.empty() ? "failed" : DeviceEnd(0);
    if (slots_.size() > 1)
        j["controllers"] = controllers;
    j["commands_sent"] = commands;
    // The tool and the two clients collect before they are asked for their summaries, so results
    // that arrived since their last step are included.
    debug_->Collect();
    j["debug"] = debug_->Summary();
    apps_->Collect();
    j["apps"] = apps_->Summary();
    tileApp_->Collect();
    j["tile_app"] = tileApp_->Summary();
    json evtlog = json::array();
    for (const auto& e : kmhost::Sink().EventLog()) {
        evtlog.push_back({{"time", e.time},
                          {"error_code", Hex32(e.errorCode)},
                          {"unique_error_value", e.uniqueErrorValue},
                          {"final_status", Hex32(uint32_t(e.finalStatus))},
                          {"dump_data", ToHex(e.dumpData)},
                          {"strings", e.strings}});
    }
    j["event_log"] = evtlog;
    json etw = json::array();
    for (const auto& e : kmhost::Sink().Etw()) {
        json fields = json::array();
        for (const auto& f : e.fields)
            fields.push_back(ToHex(f));
        etw.push_back({{"time", e.time},
                       {"id", e.descriptor.Id},
                       {"level", e.descriptor.Level},
                       {"keyword", e.descriptor.Keyword},
                       {"text", e.text},
                       {"fields", fields}});
    }
    j["etw"] = etw;
    // Counts for expects: events by id, the control provider's strings by text, log entries by
    // code.
    json etwIds = json::object(), etwStrings = json::object(), logCodes = json::object();
    for (const auto& e : kmhost::Sink().Etw()) {
        if (e.isString) {
            etwStrings[e.text] = etwStrings.value(e.text, 0) + 1;
        } else {
            std::string id = std::to_string(e.descriptor.Id);
            etwIds[id] = etwIds.value(id, 0) + 1;
        }
    }
    for (const auto& e : kmhost::Sink().EventLog()) {
        std::string code = Hex32(e.errorCode);
        logCodes[code] = logCodes.value(code, 0) + 1;
    }
    // The first device's hardware key (Device Parameters), for expects on what the driver wrote.
    {
        json values = json::object();
        for (const kmhost::RegValue& v :
             kmhost::Registry().EnumValues(kmhost::DeviceHardwareKeyPath(InstanceIdOf(0)))) {
            // The stored type decides the form: a DWORD becomes a number, the string types become
            // text, and other types become hex. An expect has to state its value in that form.
            if (v.type == REG_DWORD)
                values[v.name] = v.AsDword();
            else if (v.type == REG_SZ || v.type == REG_EXPAND_SZ)
                values[v.name] = v.AsString();
            else
                values[v.name] = ToHex(v.data);
        }
        j["registry"] = {{"device_parameters", values}};
    }
    j["sensor"] = {{"state", WmiSensorState()}, {"listeners", WmiSensorListeners(options_.platform)}};
    j["etw_ids"] = etwIds;
    j["etw_strings"] = etwStrings;
    j["event_log_codes"] = logCodes;
    if (!slots_.empty()) {
        const Slot& s0 = *slots_.front();
        // Guards the devnode calls below: after a removal all three members are false.
        bool present = s0.node && !s0.removed;
        j["device_state"] = {{"present", present},
                       {"failed", present && s0.node->Failed()},
                       {"in_d0", present && s0.node->InD0()}};
    }
    {
        const PeerDriver& p = *peer_;
        json answers = json::array();
        for (const PeerCapability& a : p.LastAnswers())
            answers.push_back(json::array({a.id, a.value}));
        j["peer"] = {{"present", p.Present()},
                     {"attached", p.Attached()},
                     {"queries", p.Queries()},
                     {"exchanges", p.Exchanges()},
                     {"last_answers", answers},
                     {"last_result", p.LastResult()},
                     {"reset_requests", p.ResetRequests()},
                     {"responses", p.Responses()},
                     {"product_resets", p.ProductResets()}};
    }
    j["failures"] = failures_;
    // What the host above the filter received, for a script's expects.
    if (!slots_.empty()) {
        // Both directions are in the host's capture. Of the packets going down only SCO is
        // counted; of those coming up, events, ACL and SCO are, and the last event is kept as hex.
        size_t events = 0, acl = 0, sco = 0, scoSent = 0;
        std::string last;
        for (const CapturedPacket& p : slots_.front()->hostCapture.Packets()) {
            if (p.direction != Direction::ControllerToHost) {
                scoSent += p.type == HciType::Sco;
                continue;
            }
            if (p.type == HciType::Event) {
                ++events;
                last = ToHex(p.data);
            } else if (p.type == HciType::Acl) {
                ++acl;
            } else if (p.type == HciType::Sco) {
                ++sco;
            }
        }
        j["host"] = {{"events_received", events}, {"last_event", last}, {"acl_received", acl},
                     {"sco_sent", scoSent},       {"sco_received", sco}};
    }
    if (script_) {
        j["script"] = {{"file", script_->file},
                       {"steps_run", script_->stepsRun},
                       {"expects", script_->expects},
                       {"expects_failed", script_->expectsFailed}};
    }
    // Refreshes the report while the first device is present; afterwards the one kept at its
    // removal is used.
    KeepPlatformReport();
    if (!platformReport_.is_null())
        j["platform"] = platformReport_;
    // Which sets the controller advertises, what, and in which host state; and the time the
    // last advertising sequence took against the bus time its commands needed.
    if (!slots_.empty()) {
        j["advertising"] = slots_.front()->controller->Advertising().ToJson();
        j["advertising"]["last_sequence"] = LastAdvertisingSequence(*slots_.front());
    }
    // The platform's _DSM evaluations by GUID, each "function:argument" in order.
    if (acpi_) {
        nlohmann::json dsm = nlohmann::json::object();
        for (const AcpiNode::DsmCall& call : acpi_->DsmCalls()) {
            // Starts zeroed and is filled with at most its own size, so a shorter GUID in a call
            // leaves the remaining bytes 0.
            GUID g{};
            std::memcpy(&g, call.guid.data(), std::min(call.guid.size(), sizeof g));
            std::string text = kmhost::GuidText(g);
            dsm[text].push_back(std::to_string(call.function) + ":" + ToHex(call.argument));
        }
        j["dsm_calls"] = dsm;
    }
    j["checks_held"] = ChecksHeld();
    // 10000 units of 100 ns make a millisecond.
    j["virtual_time_ms"] = double(Now()) / 10000.0;
    // Where the D0 entries' time went: bus, device, prescribed waits, and the driver's idle.
    if (!slots_.empty()) {
        const UsbDevice& usb = *slots_.front()->usb;
        j["d0_entry"] =
            MeasureD0Entries(kmhost::Sink().Traces(), usb, kmhost::Sched().Waits()).ToJson();
        j["bus_speed"] = ToString(usb.Bus().Speed());
    }
    SummarySources extras;
    extras.options = &options_;
    extras.failures = failures_;
    if (!slots_.empty()) {
        extras.device = &slots_.front()->deviceCapture;
        extras.firmware = FindBringUpModel(*slots_.front()->controller);
        extras.variant = slots_.front()->controller->Config().variant;
    }
    // Runs last, on a summary that already holds all the members set above.
    AddSummaryExtras(j, extras);
    return j;
}

// The last run of advertising-set commands that ends in an enable: from its first command to
// the Command Complete of that enable, and how much of it the bus carried data.
nlohmann::json World::LastAdvertisingSequence(const Slot& s) const
{
    // 0x2035 to 0x2039 are the standard extended-advertising set commands, of which 0x2039 is the
    // enable.
    auto isAdv = [](uint16_t op) {
        return op == 0x2035 || op == 0x2036 || op == 0x2037 || op == 0x2038 || op == 0x2039 ||
               op == 0xFCB4;
    };
    const auto& packets = s.deviceCapture.Packets();
    // Holds indexes into the packet list, so the search can step from command to command and still
    // find the events in between.
    std::vector<size_t> commands;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].type == HciType::Command &&
            packets[i].direction == Direction::HostToController)
            commands.push_back(i);
    }
    // One past the end means that no enable was found, and the result is then an empty object.
    size_t last = commands.size();
    for (size_t k = commands.size(); k-- > 0;) {
        const Bytes& d = packets[commands[k]].data;
        // A command is two opcode bytes, a length and its parameters, so byte 3 is the enable
        // flag. A disable carries 0 there and does not end a sequence.
        if (d.size() >= 4 && hci::OpcodeOf(d) == 0x2039 && d[3] == 1) {
            last = k;
            break;
        }
    }
    if (last == commands.size())
        return nlohmann::json::object();
    // Walks back over neighbouring advertising commands and stops at the first other one. For a
    // reset followed by 0x2036, 0x2037 and the enable, last is 3 and first becomes 1, so 3
    // commands are reported.
    size_t first = last;
    while (first > 0 && isAdv(hci::OpcodeOf(packets[commands[first - 1]].data)))
        --first;
    int64_t begin = packets[commands[first]].time;
    // Stands as the end when the capture holds no Command Complete for the enable.
    int64_t end = packets[commands[last]].time;
    for (size_t i = commands[last] + 1; i < packets.size(); ++i) {
        const CapturedPacket& p = packets[i];
        // In a Command Complete event the opcode sits in bytes 3 and 4, low byte first, after the
        // event code, the length and the packet count; hence the size test.
        if (p.type == HciType::Event && p.data.size() >= 5 && p.data[0] == 0x0E &&
            uint16_t(p.data[3] | p.data[4] << 8) == 0x2039) {
            end = p.time;
            break;
        }
    }
    int64_t busy = 0;
    for (const auto& span : s.usb->Bus().Busy()) {
        // Clips the busy span to the sequence: a span from 5 to 15 in a window from 10 to 30 adds
        // 5, and one outside the window adds nothing.
        int64_t b = std::max(span.begin, begin), e = std::min(span.end, end);
        if (e > b)
            busy += e - b;
    }
    return {{"commands", last - first + 1},
            {"virtual_time_ms", double(end - begin) / 10000.0},
            {"bus_busy_ms", double(busy) / 10000.0}};
}

// ---------------------------------------------------------------------------------------------
// Scripted runs

World::ScriptState& World::Scripted()
{
    // Created at first use. A null script_ marks an unscripted run, which is what
    // WakeFromIdleInWorld, Reenumerate and Summary test for.
    if (!script_)
        script_ = std::make_unique<ScriptState>();
    return *script_;
}

void World::ApplyRegistry(const std::vector<RegOp>& ops)
{
    // The qualifier is needed: the plain name would find this member and call itself without end.
    sim::ApplyRegistry(ops);
}

bool World::RunScript(const Script& script)
{
    Scripted().file = script.file;
    bool ok = LoadDriver() && AddDevice() && Start() && HostInit();
    // The other devices of --devices come up one after the other.
    for (int i = 1; ok && i < int(slots_.size()); ++i)
        ok = AddDevice(i) && Start(i) && HostInit(i);
    // Step times count from here, after the devices are up, so the length of the initialisation
    // does not shift the script.
    int64_t origin = Now();
    // Puts the cursor behind the commands of the bring-up, so the first expect sees only what came
    // after it.
    Scripted().wireCursor = At(0).deviceCapture.Packets().size();
    for (size_t i = 0; ok && i < script.steps.size(); ++i) {
        const ScriptStep& step = script.steps[i];
        // A step at 5 ms is due 50000 units after the origin.
        int64_t when = origin + int64_t(step.atMs) * 10000;
        if (!AdvanceTo(when)) {
            ok = false;
            break;
        }
        // If a step due at 100 ms takes 40 ms, the origin moves by 40 and a step given for 150 ms
        // runs at 190, still 50 ms after the first one ended.
        ok = RunStep(step);
        // A step that takes virtual time itself (a wake, a replug) pushes the later ones back,
        // so the gaps the script gives between steps hold.
        if (Now() > when)
            origin += Now() - when;
    }
    // The story's end: whatever the script left running settles, the device goes, the driver
    // unloads, and the accounting is checked.
    if (ok)
        ok = RunUntilIdle();
    // The later devices go first and slot 0 last. The test passes over slots the script already
    // emptied or never filled.
    for (int i = int(slots_.size()) - 1; ok && i > 0; --i)
        if (At(i).node && !At(i).removed)
            ok = Remove(i);
    if (ok && At(0).node && !At(0).removed)
        ok = Remove();
    if (ok && driver_ && !unloaded_)
        ok = Unload();
    // A failed step ends as any run does: removal of what is left, then the unload.
    bool finished = FinishRun();
    CollectSinks();
    return ok && finished && ChecksHeld();
}

// Virtual time runs on to `when`; a step whose time has passed already runs at once.
bool World::AdvanceTo(int64_t when)
{
    if (when > Now()) {
        // An empty thread due at that time gives the scheduler something to run to; with nothing
        // else scheduled, the clock would have no reason to reach it.
        kmhost::Sched().SpawnAt(when, "script-clock", PASSIVE_LEVEL, [] {});
        // Bounded by the step's time instead of running until idle, so work due after it stays
        // pending and can overlap with the step, as the script intends.
        bool ran = kmhost::Sched().RunUntil([&] { return Now() >= when; }, when);
        CollectSinks();
        if (!ran)
            return RunUntilIdle(); // names the bug check
    }
    // The wait above bypasses the world's RunUntilIdle, so detaches that happened during it are
    // handled here, before the step acts on an old devnode.
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->detachPending) {
            slots_[i]->detachPending = false;
            if (!Reenumerate(int(i)))
                return false;
        }
    }
    return true;
}

bool World::DevicePresent(const char* what)
{
    Slot& s = At(0);
    // Checks the first slot only, since the steps that use it act on that device. A failure names
    // the step through the given text.
    if (!driver_ || unloaded_ || !s.node || s.removed)
        return Fail(std::string(what) + " without a device");
    return true;
}

// Power goes off and on: the controller starts over in the mode it powers up in.
void World::PowerCycleController(int index)
{
    Slot& s = At(index);
    // Events queued before the power loss must not reach the driver of the new start, and the
    // advertising sets and the bring-up model's state go with them.
    s.controller->ClearOutput();
    s.controller->SetMode(s.controller->Config().mode);
    s.controller->Advertising().Clear();
    if (FirmwareModel* fw = FindBringUpModel(*s.controller))
        fw->PowerCycle();
}

bool World::RunStep(const ScriptStep& step)
{
    ScriptState& st = Scripted();
    ++st.stepsRun;
    std::string text = step.path + " " + step.name;
    // This first switch only completes the text of the timeline line; the second one does the
    // work. A new action needs a case in the second and may leave this one to the default.
    switch (step.action) {
    case ScriptAction::Sleep:
        text += " S" + std::to_string(step.systemState) + " action " +
                PowerActionName(step.powerAction);
        break;
    case ScriptAction::HostCommand:
    case ScriptAction::ControllerEvent:
        text += " " + ToHex(step.bytes);
        break;
    case ScriptAction::ControllerTelemetry:
        text += " " + step.telemetryKind + " x " + std::to_string(step.count) + " every " +
                std::to_string(step.periodMs) + " ms";
        break;
    case ScriptAction::Firmware:
        text += " " + step.firmwareJson;
        break;
    case ScriptAction::ImageReload:
        text += " flavour " + std::to_string(step.flavour);
        break;
    case ScriptAction::HubArrival:
        text += " " + step.hubLink;
        break;
    case ScriptAction::Sco:
    case ScriptAction::Acl:
        text += " " + std::to_string(step.count) + " x " + std::to_string(step.size) +
                " bytes on handle " + std::to_string(step.handle);
        break;
    // The value packs two numbers: 0x00020001 is shown as state 1 and set B 2.
    case ScriptAction::Sensor:
        text += " state " + std::to_string(step.sensorValue & 0xFFFF) + " set B " +
                std::to_string(step.sensorValue >> 16);
        break;
    case ScriptAction::Expect:
        if (!step.seenInOrder.empty()) {
            text += " seen in order";
            for (const Bytes& b : step.seenInOrder)
                text += " [" + ToHex(b) + "]";
            break;
        }
        text += step.expect == ExpectKind::Equals
                    ? " " + step.expectPath + " == " + step.equals.dump()
                : step.expect == ExpectKind::Seen ? " seen " + ToHex(step.bytes)
                                                  : " not seen " + ToHex(step.bytes);
        break;
    default:
        break;
    }
    // Written before the step acts, so what it causes comes after it on the timeline.
    timeline_.Add(Now(), "script", text);
    Slot& s = At(0);
    switch (step.action) {
    case ScriptAction::Sleep:
        return ScriptSleep(step);
    case ScriptAction::Wake:
        return ScriptWake();
    case ScriptAction::Idle:
        return ScriptIdle();
    case ScriptAction::PnpStopStart:
        // Leaves selective suspend first, because the step is meant for a device in D0. A device
        // put to sleep by the script is refused instead of being woken.
        if (!DevicePresent("PnP stop") || !LeaveIdle())
            return false;
        if (st.asleep)
            return Fail("PnP stop while asleep");
        return StopStart();
    case ScriptAction::SurpriseRemove:
        if (!DevicePresent("surprise removal"))
            return false;
        // The flags are just cleared, without LeaveIdle, because a device that is pulled out does
        // not return to D0.
        st.idle = false;
        st.asleep = false;
        // Set before the removal, so a reset the driver tries on the way out cannot bring the
        // device back. Replug clears it.
        st.unplugged = true;
        s.host->CancelIdle();
        return SurpriseRemove() && Remove();
    case ScriptAction::Replug:
        return Replug(step.controllerJson);
    case ScriptAction::Unload:
        if (!driver_ || unloaded_)
            return Fail("unload without a driver");
        st.idle = st.asleep = false;
        s.host->CancelIdle();
        // The driver can be unloaded only after its device is gone, so a device still present is
        // removed here first.
        if (s.node && !s.removed && !Remove())
            return false;
        return Unload();
    case ScriptAction::HostCommand:
    case ScriptAction::HostReset:
        if (!DevicePresent("host command") || !LeaveIdle())
            return false;
        if (st.asleep)
            return Fail("host command while asleep");
        // Starts the command and returns at once; it travels while the world runs for the next
        // step's time or a later wait. The ACL and SCO bursts below work the same way.
        s.host->StartCommand(step.action == ScriptAction::HostReset ? hci::Command(hci::kReset)
                                                                    : step.bytes);
        return true;
    case ScriptAction::Acl:
        if (!DevicePresent("ACL data") || !LeaveIdle())
            return false;
        if (st.asleep)
            return Fail("ACL data while asleep");
        s.host->StartAclBurst(step.count, step.size, step.handle);
        return true;
    case ScriptAction::Sco:
        if (!DevicePresent("SCO data") || !LeaveIdle())
            return false;
        if (st.asleep)
            return Fail("SCO data while asleep");
        s.host->StartScoBurst(step.count, uint8_t(step.size), step.handle);
        return true;
    case ScriptAction::Controller:
        for (const auto& [opcode, reply] : step.replies)
            s.controller->ReplyWith(opcode, reply);
        return true;
    case ScriptAction::ControllerEvent: {
        // The controller pushes it from its own context, as its interrupt endpoint would.
        Bytes event = step.bytes;
        // The thread may run after this step has ended, so it gets its own copy of the event and a
        // plain pointer to the controller. A replug keeps the replaced controller alive in
        // oldControllers, which keeps that pointer good.
        ControllerModel* c = s.controller.get();
        kmhost::Sched().Spawn("ctrl-event", PASSIVE_LEVEL, [c, event] { c->Emit(event); });
        return true;
    }
    case ScriptAction::Sensor: {
        SetWmiSensorState(step.sensorValue);
        // Counted before the event goes out, so the line tells who was registered when it was
        // raised.
        int listeners = WmiSensorListeners(options_.platform);
        if (RaiseWmiSensorEvent(options_.platform) == 0)
            timeline_.Add(Now(), "platform", "no sensor event block to notify");
        else
            timeline_.Add(Now(), "platform",
                          "sensor event to " + std::to_string(listeners) + " listener(s)");
        return true;
    }
    case ScriptAction::Detach: {
        ControllerModel* c = s.controller.get();
        kmhost::Sched().Spawn("ctrl-detach", PASSIVE_LEVEL, [c] { c->RequestDetach(); });
        return true;
    }
    case ScriptAction::RegSet:
    case ScriptAction::RegDelete:
        ApplyRegistry(step.reg);
        return true;
    case ScriptAction::Expect:
        return ScriptExpect(step);
    case ScriptAction::Ddc:
        return ScriptDdc(step);
    case ScriptAction::Peer:
        return ScriptPeer(step);
    case ScriptAction::Vanish: {
        if (!DevicePresent("vanish"))
            return false;
        // The device stops answering under this command, as if it had dropped off the bus.
        TransferFault gone;
        // The other fields keep their defaults, so the fault fails the next matching command once
        // and is then spent. The bus itself still counts the device as connected.
        gone.pipe = PipeKind::Control;
        gone.opcode = step.opcode;
        gone.status = STATUS_NO_SUCH_DEVICE;
        gone.usbd = USBD_STATUS_DEVICE_GONE;
        s.usb->AddFault(gone);
        return true;
    }
    case ScriptAction::EtwEnable:
        kmhost::EnableProvider(BtFdEtwProviderGuid, step.level, step.keyword);
        // Runs the world so the driver's reaction to the enabled provider is finished before the
        // next step.
        return RunUntilIdle();
    case ScriptAction::Radio:
        return ScriptRadio(step);
    case ScriptAction::HubArrival:
        UsbHubArrive(step.hubLink);
        return true;
    case ScriptAction::EtwDisable:
        kmhost::DisableProvider(BtFdEtwProviderGuid);
        return RunUntilIdle();
    case ScriptAction::ControllerPower:
        // Takes effect at the next sleep, when ScriptSleep asks the platform whether the
        // controller keeps its power in that state.
        options_.platform.controllerPoweredIn = step.poweredIn;
        return true;
    case ScriptAction::ControllerTelemetry: {
        // The controller reports on its own, one record per period from now on.
        ControllerModel* c = s.controller.get();
        // Three records with a period of 100 ms are due 0, 100 and 200 ms from now and are
        // numbered 1 to 3. The factors are widened before the multiplication so that long periods
        // do not overflow 32 bits. The step returns before they are sent.
        for (uint32_t i = 0; i < step.count; ++i) {
            Bytes event = TelemetryEvent(step.telemetryKind, i + 1);
            int64_t when = Now() + int64_t(i) * int64_t(step.periodMs) * 10000;
            kmhost::Sched().SpawnAt(when, "ctrl-telemetry", PASSIVE_LEVEL,
                                    [c, event] { c->Emit(event); });
        }
        return true;
    }
    case ScriptAction::Firmware: {
        FirmwareModel* fw = FindBringUpModel(*s.controller);
        if (fw == nullptr)
            return Fail("no firmware model");
        fw->Configure(step.firmwareJson);
        return true;
    }
    case ScriptAction::ImageReload: {
        FirmwareModel* fw = FindBringUpModel(*s.controller);
        if (fw == nullptr)
            return Fail("no firmware model");
        uint8_t flavour = step.flavour;
        kmhost::Sched().Spawn("ctrl-reload", PASSIVE_LEVEL,
                              [fw, flavour] { fw->RequestImageReload(flavour); });
        return true;
    }
    case ScriptAction::DbgOpen:
    case ScriptAction::DbgWrite:
    case ScriptAction::DbgRead:
    case ScriptAction::DbgIoctl:
    case ScriptAction::DbgClose:
        return RunDebugStep(step);
    case ScriptAction::AppOpen: {
        AppOpen open;
        open.as = step.dbgHandle;
        // The service number indexes both the GUID table and the name table, so the two have to
        // keep the same order.
        open.interfaceClass = kAppServiceInterfaceGuids[step.appService];
        open.label = kAppServiceNames[step.appService];
        open.instance = step.device;
        open.fileName = step.dbgName;
        // A step that names no capability gets the service's own, so a script states one only when
        // it wants a different client.
        ClientOfKind(step.clientKind,
                     step.capability.empty() ? kAppServiceCapability : step.capability,
                     &open.client);
        return RunClientStep(*apps_, step, &open, false);
    }
    case ScriptAction::AppIoctl:
        return RunClientStep(*apps_, step, nullptr, true);
    case ScriptAction::AppClose:
        return RunClientStep(*apps_, step, nullptr, false);
    case ScriptAction::TileOpen: {
        AppOpen open;
        open.as = step.dbgHandle;
        open.interfaceClass = kTileInterfaceGuid;
        open.label = "tile";
        open.instance = step.device;
        open.fileName = step.dbgName;
        ClientOfKind(step.clientKind, step.capability.empty() ? kTileCapability : step.capability,
                     &open.client);
        return RunClientStep(*tileApp_, step, &open, false);
    }
    case ScriptAction::TileIoctl:
        return RunClientStep(*tileApp_, step, nullptr, true);
    case ScriptAction::TileClose:
        return RunClientStep(*tileApp_, step, nullptr, false);
    case ScriptAction::AddDevice:
        // Fills up to the wanted index: with one slot, device 3 creates slots 1, 2 and 3, but only
        // slot 3 gets a devnode. The host transport above it is attached but not initialised by
        // this step.
        while (int(slots_.size()) <= step.device)
            AddSlot();
        if (At(step.device).node && !At(step.device).removed)
            return Fail("add_device " + std::to_string(step.device) + ": already present");
        return AddDevice(step.device) && Start(step.device);
    case ScriptAction::RemoveDevice:
        if (step.device >= int(slots_.size()) || !At(step.device).node || At(step.device).removed)
            return Fail("remove_device " + std::to_string(step.device) + ": not present");
        return Remove(step.device);
    }
    // Reached only by an action without a case above.
    return Fail("unknown step");
}

// The tool acts from a thread of its own, as a user-mode process would; the world then runs
// until the tool's call returned.
bool World::RunDebugStep(const ScriptStep& step)
{
    bool done = false;
    DebugTool* tool = debug_.get();
    // The thread works on its own copy of the step.
    ScriptStep copy = step;
    kmhost::Sched().Spawn("dbg-tool", PASSIVE_LEVEL, [tool, copy, &done] {
        switch (copy.action) {
        case ScriptAction::DbgOpen: {
            DebugOpen open;
            open.as = copy.dbgHandle;
            open.reference = copy.dbgChannel;
            open.fileName = copy.dbgName;
            open.instance = copy.device;
            open.privileged = copy.privileged;
            tool->Open(open);
            break;
        }
        case ScriptAction::DbgWrite:
            tool->Write(copy.dbgHandle, copy.bytes);
            break;
        case ScriptAction::DbgRead:
            tool->Read(copy.dbgHandle, copy.count, copy.size);
            break;
        case ScriptAction::DbgIoctl:
            tool->Ioctl(copy.dbgHandle, copy.ioctlCode, copy.bytes, copy.outputSize);
            break;
        // RunStep sends five actions here, so what remains for the default is the close.
        default:
            tool->Close(copy.dbgHandle);
            break;
        }
        done = true;
    });
    bool ran = kmhost::Sched().RunUntil([&done] { return done; }, Now() + options_.stepLimit);
    debug_->Collect();
    // If the world stopped, RunUntilIdle reports the bug check and the second failure is skipped;
    // otherwise the call itself is named as the one that did not return.
    if (!ran || !done)
        return RunUntilIdle() && Fail(step.path + " " + step.name + " did not return");
    return true;
}

bool World::RunClientStep(AppClient& client, const ScriptStep& step, const AppOpen* open,
                          bool ioctl)
{
    bool done = false;
    AppClient* c = &client;
    ScriptStep copy = step;
    // The caller's structure is a local of RunStep, so the thread is given a copy. Its presence
    // also selects the operation: with it the client opens, otherwise the flag decides between I/O
    // control and close.
    std::shared_ptr<AppOpen> o = open ? std::make_shared<AppOpen>(*open) : nullptr;
    kmhost::Sched().Spawn("app-client", PASSIVE_LEVEL, [c, copy, o, ioctl, &done] {
        if (o)
            c->Open(*o);
        else if (ioctl)
            c->Ioctl(copy.dbgHandle, copy.ioctlCode, copy.bytes, copy.outputSize);
        else
            c->Close(copy.dbgHandle);
        done = true;
    });
    bool ran = kmhost::Sched().RunUntil([&done] { return done; }, Now() + options_.stepLimit);
    client.Collect();
    if (!ran || !done)
        return RunUntilIdle() && Fail(step.path + " " + step.name + " did not return");
    return true;
}

bool World::ScriptSleep(const ScriptStep& step)
{
    ScriptState& st = Scripted();
    if (!DevicePresent("sleep") || !LeaveIdle())
        return false;
    if (st.asleep)
        return Fail("sleep while asleep");
    // Kept for ScriptWake, which has to undo exactly this transition: the action, the device state
    // and the system state together decide which way back it takes.
    st.sleepAction = POWER_ACTION(step.powerAction);
    st.sleepDevice = DEVICE_POWER_STATE(step.deviceState);
    st.systemState = step.systemState;
    if (step.hibernationPath) {
        // The hibernation file goes on the device's path before the system hibernates.
        NTSTATUS usage = At(0).node->UsageNotification(WdfSpecialFileHibernation, true);
        timeline_.Add(Now(), "world",
                      "hibernation path: usage notification " + Hex32(uint32_t(usage)));
        if (!NT_SUCCESS(usage))
            return Fail("hibernation path refused");
        // Set once the driver accepted the notification, so the wake withdraws it only if it was
        // given.
        st.hibernationPath = true;
    }
    if (!PowerDown(0, st.sleepDevice, st.sleepAction))
        return false;
    // Applies to S3 and deeper. Switching the radio off comes through here with system state 0 and
    // leaves the advertising model's host state alone.
    if (st.systemState >= 3)
        At(0).controller->Advertising().EnterHostState(
            st.systemState, options_.platform.ControllerPoweredIn(st.systemState));
    // Set only after the power-down went through, so a failed one does not leave the script
    // believing the device sleeps.
    st.asleep = true;
    return true;
}

bool World::ScriptWake()
{
    ScriptState& st = Scripted();
    if (!st.asleep)
        return Fail("wake without a sleep");
    // Cleared before the branches below, because the new boot path and the D0 path both leave the
    // device awake.
    st.asleep = false;
    At(0).controller->Advertising().LeaveHostState();
    if (st.systemState == 5)
        return NewBoot();
    if (!DevicePresent("wake"))
        return false;
    Slot& s = At(0);
    timeline_.Add(Now(), "world", "D0 entry (wake)");
    // Passes the action of the sleep it ends, where the return from selective suspend passes none.
    NTSTATUS status = s.node->SetPower(PowerDeviceD0, st.sleepAction);
    // Withdrawn before the status is judged, so the flag does not stay set for a later sleep when
    // the D0 entry failed.
    if (st.hibernationPath) {
        st.hibernationPath = false;
        (void)s.node->UsageNotification(WdfSpecialFileHibernation, false);
    }
    if (!SettledBeforeHost(status, "D0 entry"))
        return false;
    if (TestMode()) // no host transport above a test-mode device
        return Step("device in D0", RunUntilIdle());
    // A lighter state such as D2 keeps the radio's state, so the transport only has to resume.
    if (st.sleepDevice != PowerDeviceD3) {
        s.host->Resume();
        return Step("device in D0", RunUntilIdle());
    }
    // From D3 the radio lost its state: the transport resets and initialises it again.
    s.host->StartReinit();
    bool ran = kmhost::Sched().RunUntil([&] { return s.host->InitFinished(); },
                                        Now() + options_.stepLimit);
    CollectSinks();
    if (!ran)
        return RunUntilIdle();
    if (!s.host->InitSucceeded())
        return Fail("host re-initialisation after wake: " + s.host->InitError());
    return Step("device in D0, host initialised again", true);
}

// A wake from S5 is a new boot: the old devnode and driver are gone, the controller lost its
// power, and the driver loads over the same registry and platform.
bool World::NewBoot()
{
    Slot& s = At(0);
    timeline_.Add(Now(), "world", "new boot after S5");
    // The old devnode goes before the driver, and both before the controller loses its power, so
    // the removal still talks to a controller in its old state.
    if (s.node && !s.removed && !Remove())
        return false;
    if (driver_ && !unloaded_ && !Unload())
        return false;
    PowerCycleController(0);
    s.host->Reset();
    // The slot and the world are used again, so the marks of the old devnode and driver have to
    // go, or later steps would refuse to act.
    s.removed = false;
    s.started = false;
    unloaded_ = false;
    return LoadDriver() && AddDevice() && Start() && HostInit();
}

bool World::ScriptIdle()
{
    ScriptState& st = Scripted();
    Slot& s = At(0);
    if (!DevicePresent("idle"))
        return false;
    if (st.asleep || st.idle)
        return Fail("idle while not in D0");
    s.host->SendIdleNotification();
    // The request just sent is the last in the list. The wait ends when its callback comes or when
    // it completes without one, which means it was not accepted.
    size_t request = s.host->Requests().size() - 1;
    bool ran = kmhost::Sched().RunUntil(
        [&] { return s.host->IdleCallbackCalled() || s.host->Requests()[request].completions > 0; },
        Now() + options_.stepLimit);
    CollectSinks();
    if (!ran)
        return RunUntilIdle();
    if (!s.host->IdleCallbackCalled()) {
        // Refused below (or never called back): the device stays in D0.
        timeline_.Add(Now(), "world", "idle notification not taken; the device stays in D0");
        s.host->CancelIdle();
        return RunUntilIdle();
    }
    // The bus is ready to suspend: the transport powers down to D2 with no system transition.
    if (!PowerDown(0, PowerDeviceD2, PowerActionNone))
        return false;
    // From now on a step that needs the device calls LeaveIdle, and a command from the stack goes
    // through WakeFromIdleInWorld.
    st.idle = true;
    return true;
}

// The host's next request after selective suspend: the idle request is taken back, the device
// returns to D0 and the reads are posted again; the radio kept its state.
bool World::LeaveIdle()
{
    ScriptState& st = Scripted();
    // Success when there is nothing to leave, so steps can call this without asking first.
    if (!st.idle)
        return true;
    // Cleared before the world runs below, so a command sent during that run does not start a
    // second wake through WakeFromIdleInWorld.
    st.idle = false;
    Slot& s = At(0);
    timeline_.Add(Now(), "world", "host request: leaving selective suspend");
    s.host->CancelIdle();
    // Lets the cancelled idle request complete before the device is asked to return to D0.
    if (!RunUntilIdle())
        return false;
    NTSTATUS status = s.node->SetPower(PowerDeviceD0, PowerActionNone);
    if (!Settled(status, "D0 entry"))
        return false;
    s.host->Resume();
    return Step("device in D0 (resumed from idle)", RunUntilIdle());
}

bool World::Replug(const std::string& controllerJson)
{
    Slot& s = At(0);
    ScriptState& st = Scripted();
    if (!driver_ || unloaded_)
        return Fail("replug without a driver");
    // The script has to remove the device first, because the slot's devnode pointer is about to be
    // replaced.
    if (s.node && !s.removed)
        return Fail("replug while the device is present");
    if (controllerJson.empty()) {
        // With no configuration given it is the same controller plugged in again, so it only loses
        // its power.
        PowerCycleController(0);
    } else {
        // Another controller on the port: its own model and USB device; the old ones stay alive
        // for the removed devnode that still names them.
        st.oldControllers.push_back(std::move(s.controller));
        st.oldDevices.push_back(std::move(s.usb));
        s.controller =
            std::make_unique<ControllerModel>(ControllerConfig::FromJson(controllerJson));
        InstallBringUpModel(*s.controller);
        InstallDdcModel(*s.controller);
        InstallSarModel(*s.controller, timeline_);
        s.usb = std::make_unique<UsbDevice>(*s.controller, s.deviceCapture, timeline_,
                                            InstanceId(0), options_.layout);
        s.usb->SetDeviceIoctlHandler(
            [this](PDEVICE_OBJECT d, PIRP irp) { return acpi_->Dispatch(d, irp); });
        ApplyDeviceReset(*s.usb);
        // The slot keeps its address, and the listener reads usb when it is called, so it acts on
        // the new device.
        Slot* raw = &s;
        s.controller->SetDetachListener([raw] {
            raw->usb->SetConnected(false);
            raw->detachPending = true;
        });
    }
    // From here a detach leads to a re-enumeration again.
    st.unplugged = false;
    s.usb->SetConnected(true);
    // The host transport stays from the old device, so its state is reset before the new devnode
    // is attached.
    s.host->Reset();
    s.removed = false;
    s.started = false;
    timeline_.Add(Now(), "world", "replug: new devnode");
    return AddDevice() && Start() && HostInit();
}

// The controller's DDC item as an expect: its data, or null when the item does not exist.
bool World::ScriptDdc(const ScriptStep& step)
{
    ScriptState& st = Scripted();
    ++st.expects;
    DdcModel* model = FindDdcModel(Controller(0));
    std::optional<Bytes> item = model ? model->Item(step.ddcId) : std::nullopt;
    // Compared as JSON: the item's bytes as hex text, or null when the model or the item is
    // missing, so a script can also expect that an item does not exist.
    nlohmann::json value = item ? nlohmann::json(ToHex(*item)) : nlohmann::json();
    char id[8];
    std::snprintf(id, sizeof id, "0x%04X", step.ddcId);
    if (value == step.equals) {
        timeline_.Add(Now(), "script", step.path + " DDC item " + id + " held");
        return true;
    }
    ++st.expectsFailed;
    // Recorded as a failure of the run, but the step returns true and the script goes on, just as
    // ScriptExpect does.
    Fail(step.path + ": expect failed: DDC item " + id + " is " + value.dump() + ", expected " +
         step.equals.dump());
    return true;
}

bool World::ScriptRadio(const ScriptStep& step)
{
    // Negative means that the step does not mention the setting. The three settings are
    // independent, so one step can change the delay and the presence without touching the power.
    if (step.delayMs >= 0)
        At(0).host->SetRadioDelay(int64_t(step.delayMs) * 10000);
    if (step.radioPresent >= 0)
        SetRadioPresent(step.radioPresent == 1);
    if (step.radioPower < 0)
        return true;
    // The stack switches the radio: D3 with no system power action, or back to D0. Off, the
    // value is written once the device is in D3, so the D0 exit sees the radio state the
    // driver held before (the scripts state it beforehand); on, it is written first.
    std::vector<RegOp> write = ParseRegText(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
        InstanceId(0) + "\\Device Parameters]\n\"RadioState\"=dword:0000000" +
        (step.radioPower == 1 ? "2" : "4") + "\n");
    // Goes through ScriptWake, so it fails unless a sleep or a radio-off came before it, and it
    // returns to D0 with a new host initialisation, since the radio-off used D3.
    if (step.radioPower == 1) {
        ApplyRegistry(write);
        return ScriptWake();
    }
    // Switching off is played as a sleep with system state 0, which keeps it clear of the S5 boot
    // path and of the advertising model's host states.
    ScriptStep down;
    down.path = step.path;
    down.systemState = 0;
    down.powerAction = PowerActionNone;
    down.deviceState = PowerDeviceD3;
    if (!ScriptSleep(down))
        return false;
    ApplyRegistry(write);
    return true;
}

bool World::ScriptPeer(const ScriptStep& step)
{
    PeerDriver& p = *peer_;
    std::vector<PeerCapability> entries;
    for (const auto& [id, value] : step.entries)
        entries.push_back({id, value});
    const std::string& c = step.peerCommand;
    if (c == "arrive") {
        // The separate flag tells an empty list, a peer that offers nothing, from no list at all,
        // which means the default capabilities.
        p.Arrive(step.hasEntries ? entries : PeerDriver::DefaultCapabilities());
    } else if (c == "leave") {
        p.Leave();
    } else if (c == "refuse") {
        p.SetRefusal(step.code);
        // A refusal without a delay keeps the verdict delay set before.
        if (step.delayMs >= 0)
            p.SetVerdictDelay(uint32_t(step.delayMs));
    } else if (c == "reject") {
        p.SetRejection(step.code);
    } else if (c == "exchange") {
        p.Exchange(entries);
    } else if (c == "pause") {
        p.Pause();
    } else if (c == "restart") {
        p.Restart();
    }
    return true;
}

bool World::ScriptExpect(const ScriptStep& step)
{
    ScriptState& st = Scripted();
    ++st.expects;
    bool held = false;
    std::string why;
    if (step.expect == ExpectKind::Equals) {
        CollectSinks();
        // The result of the path search points into this object, so it has to stay alive until the
        // comparison and the message are done.
        nlohmann::json summary = Summary();
        const nlohmann::json* v = FindJsonPath(summary, step.expectPath);
        // null also stands for a member that is not there (a registry value never written).
        held = v ? *v == step.equals : step.equals.is_null();
        why = step.expectPath + " is " + (v ? v->dump() : "missing") + ", expected " +
              step.equals.dump();
    } else {
        const auto& packets = At(0).deviceCapture.Packets();
        // One command, or a list matched in its order.
        std::vector<Bytes> wanted = step.seenInOrder;
        if (wanted.empty())
            wanted.push_back(step.bytes);
        // Counts the wanted commands matched so far, which is also the index of the next one to
        // look for.
        size_t next = 0;
        for (size_t i = std::min(st.wireCursor, packets.size());
             i < packets.size() && next < wanted.size(); ++i) {
            // Other commands may lie between two wanted ones, and a wanted text matches as a
            // prefix: 03 0C matches a command 03 0C 00. A packet advances the list by one entry at
            // most, so a command wanted twice has to be sent twice.
            const CapturedPacket& p = packets[i];
            const Bytes& w = wanted[next];
            if (p.type == HciType::Command && p.data.size() >= w.size() &&
                std::equal(w.begin(), w.end(), p.data.begin()))
                ++next;
        }
        bool seen = next == wanted.size();
        // Moves to the end whatever the outcome, so the next expect sees only later commands. An
        // equals expect does not move the cursor.
        st.wireCursor = packets.size();
        // For a not-seen expect this holds when the list was not matched completely.
        held = seen == (step.expect == ExpectKind::Seen);
        if (wanted.size() == 1) {
            why = "command " + ToHex(step.bytes) + (seen ? " was" : " was not") +
                  " on the wire since the previous expect";
        } else {
            // The next wanted entry is read only when the match is incomplete, since a complete
            // one leaves the index past the end.
            why = "commands in order since the previous expect: matched " + std::to_string(next) +
                  " of " + std::to_string(wanted.size()) +
                  (seen ? "" : ", next wanted " + ToHex(wanted[next]));
        }
    }
    if (held) {
        timeline_.Add(Now(), "script", step.path + " expect held");
        return true;
    }
    ++st.expectsFailed;
    Fail(step.path + ": expect failed: " + why);
    return true; // the run goes on; the failure fails it at the end
}

} // namespace sim
