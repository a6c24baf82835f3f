// Driver object, device add, PnP callbacks, recorder log and bug-check dump of the filter, in
// the simulated world.
#include <gtest/gtest.h>

#include <kmhost/Kernel.h>
#include <kmhost/Pnp.h>
#include <kmhost/Registry.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "support/WorldFixture.h"
#include "sim/UsbDevice.h"

#include "Controller.h"
#include "ControllerAccess.h"
#include "Filter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Takes the filter driver through load, device add, start, restart, removal and unload in a
// simulated kernel, and compares its device context, registry values and bug-check dumps with what
// is expected. Registry text goes into the world options, so it is in place before the driver
// loads and reads it. Added stops short of starting the device, which lets a test look at the
// context as device add left it or change the USB device first; tests that need pipes then call
// Start. Those that tear down remove the devices before unloading and look at the verifier's
// findings last.
std::string DeviceKey(int index = 0)
{
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
           sim::World::InstanceIdOf(index) + "\\Device Parameters";
}
// Settings shared by all devices of the driver, where DeviceKey is for one device. The driver also
// writes here: the tests find LastRecoveryCounter and PLDRSupported under this key.
const std::string kParamsKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\avqdrv\\Parameters";

class FilterTest : public avqtest::WorldTest {
  protected:
    // A world with the driver loaded and the filter added over controller 0 (not started).
    sim::World& Added(sim::WorldOptions options = {})
    {
        // These checks are EXPECT because ASSERT needs a function that returns void. A failed add
        // therefore does not stop the test here, and several callers assert that Ctx() is not null
        // before using it.
        sim::World& w = MakeWorld(std::move(options));
        EXPECT_TRUE(w.LoadDriver());
        EXPECT_TRUE(w.AddDevice());
        return w;
    }

    tFILTER_EXTENSION* Ctx(int index = 0) { return GetFilterExtension(W().Device(index)); }

    PAVQUSB_DRIVER_EXTENSION DriverCtx() { return GetDriverExtension(W().Driver()->Handle()); }

    // Reports each finding as a failure of its own, so the log names all of them and not just
    // their number.
    void ExpectNoFindings()
    {
        for (const auto& finding : W().VerifierFindings()) {
            ADD_FAILURE() << finding;
        }
    }
};

TEST(FilterLayout, FixedSizes)
{
    struct Case {
        const char* name;
        size_t actual;
        size_t expected;
    };
    // The size 3600 of the device context is also written out as a number in the bug-check tests
    // below. A field that changes it means changing those places too.
    const Case cases[] = {
        {"tFILTER_EXTENSION", sizeof(tFILTER_EXTENSION), 3600},
        {"HCI_DIAG_RECORD", sizeof(HCI_DIAG_RECORD), 48},
        {"DRIVER_VERSION_RECORD", sizeof(DRIVER_VERSION_RECORD), 23},
        {"POWER_SENSOR_CONTEXT", sizeof(POWER_SENSOR_CONTEXT), 336},
        {"USB_SUB_CONTEXT", sizeof(USB_SUB_CONTEXT), 96},
        {"CONFIG_REPORT", sizeof(CONFIG_REPORT), 241},
        {"TILE_CONFIG", sizeof(TILE_CONFIG), 332},
        {"CFA_DOCK_CONFIG", sizeof(CFA_DOCK_CONFIG), 114},
        {"SAR_BRDS_LEGACY", sizeof(SAR_BRDS_LEGACY), 18},
        {"SAR_BRDS_TABLE", sizeof(SAR_BRDS_TABLE), 23},
        {"SAR_BRDS_REV2_TABLE", sizeof(SAR_BRDS_REV2_TABLE), 26},
        {"SAR_EBRD_TABLE", sizeof(SAR_EBRD_TABLE), 37},
        {"SAR_EBRD_REV1_TABLE", sizeof(SAR_EBRD_REV1_TABLE), 46},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
    // The dump's debugger scripts find the version text and the command URB at fixed places.
    EXPECT_EQ(offsetof(tFILTER_EXTENSION, CommandUrb) - offsetof(tFILTER_EXTENSION, DbgDevice), 8u);
}

TEST_F(FilterTest, FreshDeviceHasItsInitialValuesAndDefaults)
{
    sim::World& w = Added();
    tFILTER_EXTENSION* ctx = Ctx();
    ASSERT_NE(ctx, nullptr);

    EXPECT_EQ(ctx->Device, w.Device());
    EXPECT_EQ(ctx->PpagMode, 0xFFFFFF00u);
    // Starts set: the setting cases below show DisableDclSupport 1 clearing it and 2 leaving it
    // alone.
    EXPECT_EQ(ctx->DclPending, 1);
    EXPECT_EQ(ctx->DockTimerState, 1);
    // Five 32-bit fields make 20 bytes and the 128 wide characters of the service pack text make
    // 256, together 276.
    EXPECT_EQ(ctx->OsVersion.dwOSVersionInfoSize, 276u);
    EXPECT_EQ(ctx->OsVersion.dwBuildNumber, 22621u);
    EXPECT_STREQ(ctx->DriverVersionText, AVQ_DRIVER_VERSION_TEXT);
    EXPECT_EQ(DriverCtx()->FilterDevice, w.Device());

    // What device add creates.
    EXPECT_NE(ctx->UrbInspectLock, nullptr);
    EXPECT_NE(ctx->ResetLock, nullptr);
    EXPECT_NE(ctx->HoldQueue, nullptr);
    EXPECT_NE(ctx->PassiveResendQueue, nullptr);
    EXPECT_NE(ctx->InternalIoctlQueue, nullptr);
    EXPECT_NE(ctx->PendingEvents, nullptr);
    EXPECT_NE(ctx->CmdTimer, nullptr);
    EXPECT_NE(ctx->DockS0Timer, nullptr);
    EXPECT_NE(ctx->IfrLog, nullptr);
    // Device add leaves this empty; it is filled during Start, as PrepareHardwareRecordsThePipes
    // checks.
    EXPECT_EQ(ctx->UsbDevice, nullptr);

    // Every switch at its built-in default.
    EXPECT_EQ(ctx->TestMode, 0u);
    EXPECT_EQ(ctx->HostUsbTestFwEnabled, 0);
    EXPECT_EQ(ctx->BootloaderModeSetting, 0);
    EXPECT_EQ(ctx->EnableDebugDeviceInterface, 0);
    EXPECT_EQ(ctx->DisableD2DSupport, 0u);
    // The only default in this list that depends on the build: on in release, off otherwise.
    EXPECT_EQ(ctx->EventLogEnabled, IsReleaseBuild() ? 1 : 0);
    EXPECT_EQ(ctx->RecoveryDisabled, 0);
    EXPECT_EQ(ctx->DclLastLoadedCodec, 0u);
    EXPECT_EQ(ctx->A2dpOffloadDisabled, 0);
    EXPECT_EQ(0, std::memcmp(ctx->VendorEventMask, DefaultVendorEventMask, 8));
    EXPECT_EQ(ctx->LastRecoveryCounter, 0u);

    // A missing recovery record is created.
    auto counter = kmhost::Registry().GetValue(kParamsKey, "LastRecoveryCounter");
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(counter->AsDword(), 0u);
    ExpectNoFindings();
}

// One registry value and the state it must lead to. The check is a function because every setting
// lands in its own field, and some are normalised on the way.
struct SettingCase {
    const char* label;
    bool deviceKey; // else the Parameters key
    const char* name;
    uint32_t value;
    std::function<bool(const tFILTER_EXTENSION*)> holds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os)
{
    *os << c.label;
}

class FilterSettingTest : public FilterTest, public ::testing::WithParamInterface<SettingCase> {};

// Each setting comes from a .reg file, as an administrator would write it.
TEST_P(FilterSettingTest, RegistryValueReachesTheContext)
{
    const SettingCase& c = GetParam();
    // Eight hex digits and the terminator need 9 of the 16 bytes. A dword in a .reg file is
    // hexadecimal, so 0x090D072D is written as 090d072d.
    char value[16];
    std::snprintf(value, sizeof value, "%08x", c.value);
    sim::WorldOptions options;
    options.registryText =
        avqtest::RegText((c.deviceKey ? avqtest::DeviceKeyLine() : avqtest::ParametersKeyLine()) +
                         "\"" + c.name + "\"=dword:" + value + "\n");
    Added(std::move(options));
    ASSERT_NE(Ctx(), nullptr);
    EXPECT_TRUE(c.holds(Ctx())) << c.label;
}

// The cases pin down how strictly each value is read. HostUsbTestFwEnabled and Test Mode accept
// only 1, so 2 counts as off. DisableRecovery takes 3 as on and stores 1, while DisableD2DSupport
// keeps the raw 5. WevSupport 0 does not switch the log off but leaves the build's default.
// DisableRecovery and ArvexPtsMode end in the same field, RecoveryDisabled, from different keys.
const SettingCase kSettingCases[] = {
    {"HostUsbTestFwEnabled 1", false, "HostUsbTestFwEnabled", 1,
     [](auto* x) { return x->HostUsbTestFwEnabled == 1; }},
    {"HostUsbTestFwEnabled 2 is off", false, "HostUsbTestFwEnabled", 2,
     [](auto* x) { return x->HostUsbTestFwEnabled == 0; }},
    {"SetBootloaderMode 1", false, "SetBootloaderMode", 1,
     [](auto* x) { return x->BootloaderModeSetting == 1; }},
    {"EnableDebugDeviceInterface 1", false, "EnableDebugDeviceInterface", 1,
     [](auto* x) { return x->EnableDebugDeviceInterface == 1; }},
    {"Test Mode 2 is off", false, "Test Mode", 2, [](auto* x) { return x->TestMode == 0; }},
    {"DisableD2DSupport", true, "DisableD2DSupport", 5,
     [](auto* x) { return x->DisableD2DSupport == 5; }},
    {"WevSupport 1", true, "WevSupport", 1, [](auto* x) { return x->EventLogEnabled == 1; }},
    {"WevSupport 0", true, "WevSupport", 0,
     [](auto* x) { return x->EventLogEnabled == (IsReleaseBuild() ? 1 : 0); }},
    {"DisableRecovery non-zero", true, "DisableRecovery", 3,
     [](auto* x) { return x->RecoveryDisabled == 1; }},
    {"ArvexPtsMode 1", false, "ArvexPtsMode", 1, [](auto* x) { return x->RecoveryDisabled == 1; }},
    {"ArvexPtsMode 2 keeps recovery", false, "ArvexPtsMode", 2,
     [](auto* x) { return x->RecoveryDisabled == 0; }},
    {"DisableDclSupport 1", true, "DisableDclSupport", 1,
     [](auto* x) { return x->DclPending == 0; }},
    {"DisableDclSupport 2", true, "DisableDclSupport", 2,
     [](auto* x) { return x->DclPending == 1; }},
    {"DclLastLoadedCodec 1", true, "DclLastLoadedCodec", 1,
     [](auto* x) { return x->DclLastLoadedCodec == 1; }},
    {"DclLastLoadedCodec 2 is refused", true, "DclLastLoadedCodec", 2,
     [](auto* x) { return x->DclLastLoadedCodec == 0; }},
    {"A2dpOffloadDisable 1", true, "A2dpOffloadDisable", 1,
     [](auto* x) { return x->A2dpOffloadDisabled == 1; }},
    {"LastRecoveryCounter", false, "LastRecoveryCounter", 3,
     [](auto* x) { return x->LastRecoveryCounter == 3; }},
    {"LastRecoveryTime", false, "LastRecoveryTime", 0x090D072D,
     [](auto* x) { return x->LastRecoveryTime == 0x090D072Du; }},
};

INSTANTIATE_TEST_SUITE_P(Settings, FilterSettingTest, ::testing::ValuesIn(kSettingCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "Test
                             // Mode 2 is off" becomes Test_Mode_2_is_off. Labels must still differ
                             // after this, as GoogleTest refuses duplicate names.
                             std::string name = info.param.label;
                             for (char& ch : name) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(FilterTest, EventMaskAndScoSupportTypeFromTheRegistry)
{
    sim::WorldOptions options;
    // Two keys go into one text, so the first section is closed by an empty line before the line
    // that opens the device key.
    options.registryText = avqtest::RegText(avqtest::ParametersKeyLine() +
                                            "\"ArvexEventMask\"=hex:01,02,03,04,05,06,07,08\n\n" +
                                            avqtest::DeviceKeyLine() +
                                            "\"HfpOffloadDisable\"=dword:00000001\n"
                                            "\"Sco Support Type\"=dword:00000007\n");
    Added(std::move(options));
    ASSERT_NE(Ctx(), nullptr);

    const UCHAR mask[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(Ctx()->VendorEventMask, mask, 8));
    auto sco = kmhost::Registry().GetValue(DeviceKey(), "Sco Support Type");
    ASSERT_TRUE(sco.has_value());
    // The 7 written above comes back as 0: here the driver changes the registry value itself, so
    // the test reads the registry and not the context.
    EXPECT_EQ(sco->AsDword(), 0u);
}

TEST_F(FilterTest, TestModeAddBuildsAFunctionDeviceNotAFilter)
{
    sim::WorldOptions options;
    options.registryText =
        avqtest::RegText(avqtest::ParametersKeyLine() + "\"Test Mode\"=dword:00000001\n");
    sim::World& w = MakeWorld(std::move(options));
    ASSERT_TRUE(w.LoadDriver());
    EXPECT_TRUE(w.AddDevice());
    EXPECT_EQ(w.Node()->AddStatus(), STATUS_SUCCESS);
    EXPECT_EQ(GetFilterExtension(w.Device())->TestMode, 1u);
    // A test-mode device is not entered as the driver's filter device, so code that uses this
    // pointer must expect null even with a device present.
    EXPECT_EQ(DriverCtx()->FilterDevice, nullptr);
    EXPECT_TRUE(w.Remove());
    EXPECT_TRUE(w.Unload());
    ExpectNoFindings();
}

TEST_F(FilterTest, SecondFilterDeviceReplacesTheFirst)
{
    sim::World& w = MakeWorld({.controllers = 2});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice(0));
    ASSERT_TRUE(w.AddDevice(1));
    WDFDEVICE secondDevice = w.Device(1);
    EXPECT_EQ(DriverCtx()->FilterDevice, secondDevice);

    ASSERT_TRUE(w.Remove(0));
    // The first device's removal must leave the pointer alone, since it already names the second.
    // Clearing it without comparing would lose a device that is still there.
    EXPECT_EQ(DriverCtx()->FilterDevice, secondDevice);
    ASSERT_TRUE(w.Remove(1));
    EXPECT_EQ(DriverCtx()->FilterDevice, nullptr);
    EXPECT_TRUE(w.Unload());
    ExpectNoFindings();
}

TEST_F(FilterTest, PrepareHardwareRecordsThePipes)
{
    sim::World& w = Added();
    // Has to happen before Start, which is when the driver asks for the reset interface.
    w.Usb().SetPlatformResetOffered(false);
    ASSERT_TRUE(w.Start());
    tFILTER_EXTENSION* ctx = Ctx();

    EXPECT_NE(ctx->UsbDevice, nullptr);
    EXPECT_NE(ctx->InterruptInPipe, nullptr);
    EXPECT_NE(ctx->BulkInPipe, nullptr);
    EXPECT_NE(ctx->BulkOutPipe, nullptr);
    // Bit 7 of an endpoint address marks the IN direction: 0x81 and 0x82 carry data to the host,
    // 0x02 carries it to the device.
    EXPECT_EQ(ctx->InterruptInPipeHandle, w.Usb().PipeHandleOf(0x81));
    EXPECT_EQ(ctx->BulkInPipeHandle, w.Usb().PipeHandleOf(0x82));
    EXPECT_EQ(ctx->BulkOutPipeHandle, w.Usb().PipeHandleOf(0x02));
    // Guards the comparisons above, which would also hold if both sides were null.
    EXPECT_NE(ctx->BulkInPipeHandle, nullptr);
    EXPECT_NE(ctx->BulkInPipeHandle, ctx->BulkOutPipeHandle);
    // No platform reset interface below: nothing held, no capability.
    EXPECT_EQ(ctx->DeviceResetInterfacePresent, 0);
    EXPECT_EQ(ctx->ResetCapabilityBits & 1u, 0u);

    ASSERT_TRUE(w.Remove());
    EXPECT_TRUE(w.Unload());
    ExpectNoFindings();
}

TEST_F(FilterTest, PrepareHardwareWithoutBulkOutStillSucceeds)
{
    Added({.layout = sim::UsbLayout::WithoutBulkOut()});
    ASSERT_TRUE(W().Start());
    // A missing bulk OUT endpoint leaves this pointer null and does not fail the start, so the
    // data path cannot count on having it.
    EXPECT_EQ(Ctx()->BulkOutPipe, nullptr);
    EXPECT_NE(Ctx()->BulkInPipe, nullptr);
}

// With two endpoints of a kind, the pipes recorded for the data paths are the last ones of each
// kind, in the order the configuration lists them.
TEST_F(FilterTest, LastPipeOfAKindIsTheOneRecorded)
{
    sim::UsbLayout layout = sim::UsbLayout::Bluetooth();
    auto& eps = layout.interfaces[0].endpoints;
    // The extra endpoints are listed after the usual 0x81, 0x82 and 0x02. A search that stopped at
    // the first match would record those three and fail the checks below.
    eps.push_back({0x84, sim::EndpointType::Interrupt, 16, 1});
    eps.push_back({0x85, sim::EndpointType::Bulk, 64, 0});
    eps.push_back({0x05, sim::EndpointType::Bulk, 64, 0});
    Added({.layout = layout});
    ASSERT_TRUE(W().Start());
    EXPECT_EQ(Ctx()->InterruptInPipeHandle, W().Usb().PipeHandleOf(0x84));
    EXPECT_EQ(Ctx()->BulkInPipeHandle, W().Usb().PipeHandleOf(0x85));
    EXPECT_EQ(Ctx()->BulkOutPipeHandle, W().Usb().PipeHandleOf(0x05));
}

TEST_F(FilterTest, RestartReleasesTheResetInterfaceBeforeQueryingAgain)
{
    sim::World& w = Added();
    ASSERT_TRUE(w.Start());
    const sim::UsbDevice::Counters& count = w.Usb().Count();
    // References still held on the reset interface. The counters are taken by reference, so every
    // call sees the current numbers: 1 after start, 1 after a restart, 0 after removal.
    auto held = [&] { return count.interfaceReferences - count.interfaceDereferences; };
    tFILTER_EXTENSION* ctx = Ctx();
    EXPECT_EQ(ctx->DeviceResetInterfacePresent, 1);
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(ctx->ResetCapabilityBits & 1u, 1u);
    auto pldr = kmhost::Registry().GetValue(kParamsKey, "PLDRSupported");
    ASSERT_TRUE(pldr.has_value());
    EXPECT_EQ(pldr->AsDword() & 1u, 1u);

    // Bits learnt later (the peer's product reset, the _DSM) survive a rebalance.
    const int queries = count.interfaceQueries;
    // Bit 0 is the one that goes with the reset interface. 0x12 adds bits 1 and 4, so a restart
    // that rebuilt the field from the interface alone would lose them.
    const ULONG bits = ctx->ResetCapabilityBits | 0x12;
    ctx->ResetCapabilityBits = bits;
    ctx->CyclePortDone = 1;
    ASSERT_TRUE(w.StopStart());
    // One new query with still one reference held means the old reference was given back. A
    // restart that skipped the release would leave two.
    EXPECT_EQ(count.interfaceQueries, queries + 1);
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(ctx->ResetCapabilityBits, bits);
    EXPECT_EQ(ctx->CyclePortDone, 1) << "only device cleanup clears the recovery mark";

    ASSERT_TRUE(w.Remove());
    EXPECT_EQ(held(), 0);
    EXPECT_TRUE(w.Unload());
    ExpectNoFindings();
}

TEST_F(FilterTest, StalePldrSupportedIsRemovedWithoutResetInterface)
{
    sim::WorldOptions options;
    options.registryText =
        avqtest::RegText(avqtest::ParametersKeyLine() + "\"PLDRSupported\"=dword:00000001\n");
    sim::World& w = Added(std::move(options));
    w.Usb().SetPlatformResetOffered(false);
    ASSERT_TRUE(w.Start());
    // The value itself must be gone, not just set to 0. The restart test above covers the other
    // side, where the interface is offered and bit 0 is written.
    EXPECT_FALSE(kmhost::Registry().GetValue(kParamsKey, "PLDRSupported").has_value());
}

TEST_F(FilterTest, BugCheckDumpCarriesEachDeviceContextWhole)
{
    sim::World& w = MakeWorld({.controllers = 2});
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice(0));
    ASSERT_TRUE(w.AddDevice(1));
    // Gives the two contexts different contents, so that each dump can be matched to its device.
    Ctx(0)->LastCommandOpcode = 0x0C03;
    Ctx(1)->LastCommandOpcode = 0xFC05;

    auto dumps = kmhost::SimulateBugCheck();
    ASSERT_EQ(dumps.size(), 2u);
    int first = 0, second = 0;
    for (const auto& dump : dumps) {
        EXPECT_EQ(dump.component, "avqdrv");
        EXPECT_TRUE(IsEqualGUID(dump.guid, AVQ_BUGCHECK_DUMP_GUID));
        EXPECT_EQ(dump.sizeAnswered, 3600u);
        ASSERT_EQ(dump.bytes.size(), 3600u);
        // The order of the dumps is left open, so matches are counted. Dumping one device twice
        // would give 2 and 0 and fail.
        first += std::memcmp(dump.bytes.data(), Ctx(0), 3600) == 0;
        second += std::memcmp(dump.bytes.data(), Ctx(1), 3600) == 0;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

// Calls the callback directly, which allows buffer shapes that the simulated bug check would not
// produce on demand.
TEST_F(FilterTest, BugCheckCallbackWritesOnlyIntoAWholeSystemBuffer)
{
    Added();
    tFILTER_EXTENSION* ctx = Ctx();
    ASSERT_NE(ctx, nullptr);

    struct Case {
        const char* label;
        ULONG bufferSize;
        ULONG maximumAllowed;
        bool sameBuffer;
        bool sizeQuery;
        ULONG expectedLength; // OutBufferLength afterwards
        bool copied;
    };
    // The copy needs both the buffer length and the allowance to reach 3600; one byte less in
    // either leaves the length at 0. A size query reports 3600 without copying, and an output
    // buffer other than the input buffer is refused however large it is.
    const Case cases[] = {
        {"size query", 4096, 4096, true, true, 3600, false},
        {"whole buffer", 4096, 4096, true, false, 3600, true},
        {"exact buffer", 3600, 3600, true, false, 3600, true},
        {"small buffer", 3599, 4096, true, false, 0, false},
        {"small allowance", 4096, 3599, true, false, 0, false},
        {"foreign buffer", 4096, 4096, false, false, 0, false},
    };
    for (const Case& c : cases) {
        // The fill byte makes any write visible. The second buffer must keep it in every case,
        // even when it is passed as the output.
        std::vector<UCHAR> in(c.bufferSize, 0xEE);
        std::vector<UCHAR> other(c.bufferSize, 0xEE);
        KBUGCHECK_SECONDARY_DUMP_DATA data = {};
        data.InBuffer = in.data();
        data.InBufferLength = c.bufferSize;
        data.MaximumAllowed = c.maximumAllowed;
        data.OutBuffer = c.sizeQuery ? nullptr : (c.sameBuffer ? in.data() : other.data());
        data.OutBufferLength = 0;
        FilterBugCheckDumpCallback(KbCallbackSecondaryDumpData, &ctx->BugCheckRecord, &data,
                                   sizeof(data));
        EXPECT_EQ(data.OutBufferLength, c.expectedLength) << c.label;
        // The GUID is expected in refused cases as well, so it has to be set before the buffer is
        // judged or on each way out.
        EXPECT_TRUE(IsEqualGUID(data.Guid, AVQ_BUGCHECK_DUMP_GUID)) << c.label;
        // The smaller length keeps the comparison inside the 3599-byte buffer.
        const bool copied = std::memcmp(in.data(), ctx, std::min<size_t>(3600, in.size())) == 0;
        EXPECT_EQ(copied, c.copied) << c.label;
        EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](UCHAR b) { return b == 0xEE; }))
            << c.label;
    }
}

TEST_F(FilterTest, ControlProviderKeepsALevelStoredDuringRegistration)
{
    sim::World& w = MakeWorld();
    // A session already listening: the enable callback runs inside EtwRegister.
    kmhost::EnableProvider(BtFdEtwProviderGuid, 0xA2, 0);
    ASSERT_TRUE(w.LoadDriver());
    EXPECT_NE(DriverCtx()->EtwRegHandle, 0u);
    // The level arrives while registration is still running, so a default written after
    // EtwRegister returned would wipe it out.
    EXPECT_EQ(DriverCtx()->EtwLevel, 0xA2);
    EXPECT_EQ(DriverCtx()->EtwPreset, 0xFF);
}

TEST_F(FilterTest, UnloadTearsDownCleanly)
{
    sim::World& w = Added();
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.Remove());
    EXPECT_TRUE(w.Unload());
    EXPECT_TRUE(w.ChecksHeld());
    // Counts what is still allocated once the driver is gone; anything above 0 was left behind by
    // load, add, start or removal.
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
}

// Every allocation of DriverEntry and then of device add fails in turn: each failure is
// returned and what was registered is undone exactly once, with nothing leaked.
TEST_F(FilterTest, EveryAllocationFailureOfLoadAndAddIsUndone)
{
    struct Phase {
        const char* name;
        bool duringAdd;
        int first; // device add: the bus's own PDO is the first allocation, it is spared
    };
    const Phase phases[] = {{"DriverEntry", false, 1}, {"device add", true, 2}};
    for (const Phase& phase : phases) {
        int failedSteps = 0;
        // The bound only has to exceed the number of allocations in the phase. Once n is past the
        // last one nothing fails, and the pass becomes a plain load, add, remove and unload that
        // must be just as tidy.
        for (int n = phase.first; n < 40; n++) {
            // Every n gets a new world, so damage from one failure cannot leak into the next, and
            // the same seed for each.
            sim::World& w = MakeWorld({.seed = 11});
            if (!phase.duringAdd) {
                kmhost::Kernel().FailAllocationsAfter(n);
            }
            failedSteps += !w.LoadDriver();
            // The injection ends with the step under test. Left on, it could hit a later step and
            // blame the wrong phase.
            kmhost::Kernel().StopFailingAllocations();
            // A failed load leaves no driver to add a device to or unload, so the pass goes
            // straight to the leak checks.
            if (w.Driver() != nullptr && w.Driver()->Loaded()) {
                if (phase.duringAdd) {
                    kmhost::Kernel().FailAllocationsAfter(n);
                }
                const bool added = w.AddDevice();
                failedSteps += !added;
                kmhost::Kernel().StopFailingAllocations();
                if (added) {
                    w.Remove();
                }
                w.Unload();
            }
            kmhost::Kernel().StopFailingAllocations();
            for (const auto& finding : w.VerifierFindings()) {
                ADD_FAILURE() << phase.name << " allocation " << n << ": " << finding;
            }
            EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u)
                << phase.name << " allocation " << n;
        }
        // Keeps the test honest: if no load or add ever failed, the clean results above would say
        // nothing about undoing.
        EXPECT_GT(failedSteps, 0) << phase.name << ": the injected failures never reached it";
    }
}

} // namespace
