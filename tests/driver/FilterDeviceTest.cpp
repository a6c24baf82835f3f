// Driver object, device add, PnP callbacks, recorder log and bug-check dump of the filter.
#include <gtest/gtest.h>

#include <kmhost/Kernel.h>
#include <kmhost/Pnp.h>
#include <kmhost/Registry.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "Controller.h"
#include "Filter.h"
#include "support/MiniUsbDevice.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kInstance = "USB\\VID_8087&PID_0AAA\\5&1A2B3C4D&0&1";
const char* const kInstance2 = "USB\\VID_8087&PID_0AAA\\5&1A2B3C4D&0&2";

std::string DeviceKey(const char* instance)
{
    return std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\") + instance +
           "\\Device Parameters";
}
const std::string kParamsKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\avqdrv\\Parameters";

class FilterTest : public ::testing::Test {
  protected:
    void SetUp() override { kmhost::ResetKernel(7); }

    kmhost::Driver* Load()
    {
        driver_ = kmhost::LoadDriver(DriverEntry);
        return driver_;
    }

    kmhost::DevNode* Add(avqtest::MiniUsbDevice& usb, const char* instance = kInstance)
    {
        return kmhost::AddDevice(driver_, &usb, instance);
    }

    static tFILTER_EXTENSION* Ctx(kmhost::DevNode* node)
    {
        return GetFilterExtension(node->Device());
    }

    PAVQUSB_DRIVER_EXTENSION DriverCtx() { return GetDriverExtension(driver_->Handle()); }

    void ExpectNoFindings()
    {
        for (const auto& finding : kmhost::Kernel().Findings()) {
            ADD_FAILURE() << finding.rule << ": " << finding.text;
        }
    }

    kmhost::Driver* driver_ = nullptr;
    avqtest::MiniUsbDevice usb_;
};

TEST(FilterLayout, FixedSizes)
{
    struct Case {
        const char* name;
        size_t actual;
        size_t expected;
    };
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
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    tFILTER_EXTENSION* ctx = Ctx(node);
    ASSERT_NE(ctx, nullptr);

    EXPECT_EQ(ctx->Device, node->Device());
    EXPECT_EQ(ctx->PpagMode, 0xFFFFFF00u);
    EXPECT_EQ(ctx->DclPending, 1);
    EXPECT_EQ(ctx->DockTimerState, 1);
    EXPECT_EQ(ctx->OsVersion.dwOSVersionInfoSize, 276u);
    EXPECT_EQ(ctx->OsVersion.dwBuildNumber, 22621u);
    EXPECT_STREQ(ctx->DriverVersionText, AVQ_DRIVER_VERSION_TEXT);
    EXPECT_EQ(DriverCtx()->FilterDevice, node->Device());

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
    EXPECT_EQ(ctx->UsbDevice, nullptr);

    // Every switch at its built-in default.
    EXPECT_EQ(ctx->TestMode, 0u);
    EXPECT_EQ(ctx->HostUsbTestFwEnabled, 0);
    EXPECT_EQ(ctx->BootloaderModeSetting, 0);
    EXPECT_EQ(ctx->EnableDebugDeviceInterface, 0);
    EXPECT_EQ(ctx->DisableD2DSupport, 0u);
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

struct SettingCase {
    const char* label;
    bool deviceKey; // else the Parameters key
    const char* name;
    uint32_t value;
    std::function<bool(const tFILTER_EXTENSION*)> holds;
};

class FilterSettingTest : public FilterTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(FilterSettingTest, RegistryValueReachesTheContext)
{
    const SettingCase& c = GetParam();
    kmhost::Registry().SetDword(c.deviceKey ? DeviceKey(kInstance) : kParamsKey, c.name, c.value);
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(c.holds(Ctx(node))) << c.label;
}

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
                             std::string name = info.param.label;
                             for (char& ch : name) {
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(FilterTest, EventMaskAndScoSupportTypeFromTheRegistry)
{
    const std::vector<uint8_t> mask = {1, 2, 3, 4, 5, 6, 7, 8};
    kmhost::Registry().SetBinary(kParamsKey, "ArvexEventMask", mask);
    kmhost::Registry().SetDword(DeviceKey(kInstance), "HfpOffloadDisable", 1);
    kmhost::Registry().SetDword(DeviceKey(kInstance), "Sco Support Type", 7);
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);

    EXPECT_EQ(0, std::memcmp(Ctx(node)->VendorEventMask, mask.data(), 8));
    auto sco = kmhost::Registry().GetValue(DeviceKey(kInstance), "Sco Support Type");
    ASSERT_TRUE(sco.has_value());
    EXPECT_EQ(sco->AsDword(), 0u);
}

TEST_F(FilterTest, TestModeAddFailsWithoutCreatingAFilter)
{
    kmhost::Registry().SetDword(kParamsKey, "Test Mode", 1);
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    EXPECT_TRUE(node == nullptr || node->AddStatus() == STATUS_NOT_SUPPORTED);
    EXPECT_EQ(DriverCtx()->FilterDevice, nullptr);
    kmhost::UnloadDriver(driver_);
    ExpectNoFindings();
}

TEST_F(FilterTest, SecondFilterDeviceReplacesTheFirst)
{
    avqtest::MiniUsbDevice usb2;
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* first = Add(usb_, kInstance);
    kmhost::DevNode* second = Add(usb2, kInstance2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    WDFDEVICE secondDevice = second->Device();
    EXPECT_EQ(DriverCtx()->FilterDevice, secondDevice);

    first->Remove();
    EXPECT_EQ(DriverCtx()->FilterDevice, secondDevice);
    second->Remove();
    EXPECT_EQ(DriverCtx()->FilterDevice, nullptr);
    kmhost::UnloadDriver(driver_);
    ExpectNoFindings();
}

TEST_F(FilterTest, PrepareHardwareRecordsThePipes)
{
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    tFILTER_EXTENSION* ctx = Ctx(node);

    EXPECT_NE(ctx->UsbDevice, nullptr);
    EXPECT_EQ(ctx->PrepareHardwareDone, 1);
    EXPECT_NE(ctx->InterruptInPipe, nullptr);
    EXPECT_NE(ctx->BulkInPipe, nullptr);
    EXPECT_NE(ctx->BulkOutPipe, nullptr);
    EXPECT_NE(ctx->InterruptInPipeHandle, nullptr);
    EXPECT_NE(ctx->BulkInPipeHandle, nullptr);
    EXPECT_NE(ctx->BulkOutPipeHandle, nullptr);
    EXPECT_NE(ctx->BulkInPipeHandle, ctx->BulkOutPipeHandle);
    // No platform reset interface below: nothing held, no capability.
    EXPECT_EQ(ctx->DeviceResetInterfacePresent, 0);
    EXPECT_EQ(ctx->ResetCapabilityBits & 1u, 0u);

    node->Remove();
    kmhost::UnloadDriver(driver_);
    ExpectNoFindings();
}

TEST_F(FilterTest, PrepareHardwareWithoutBulkOutStillSucceeds)
{
    usb_.DropBulkOut();
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    EXPECT_EQ(Ctx(node)->BulkOutPipe, nullptr);
    EXPECT_NE(Ctx(node)->BulkInPipe, nullptr);
}

TEST_F(FilterTest, RestartReleasesTheResetInterfaceBeforeQueryingAgain)
{
    usb_.OfferResetInterface(true);
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    tFILTER_EXTENSION* ctx = Ctx(node);
    EXPECT_EQ(ctx->DeviceResetInterfacePresent, 1);
    EXPECT_EQ(usb_.ResetInterfaceReferences(), 1);
    EXPECT_EQ(ctx->ResetCapabilityBits, 1u);
    auto pldr = kmhost::Registry().GetValue(kParamsKey, "PLDRSupported");
    ASSERT_TRUE(pldr.has_value());
    EXPECT_EQ(pldr->AsDword(), 1u);

    // Bits learnt later (the peer's product reset, the _DSM) survive a rebalance.
    ctx->ResetCapabilityBits |= 0x12;
    ctx->CyclePortDone = 1;
    node->Stop();
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    EXPECT_EQ(usb_.ResetInterfaceQueries(), 2);
    EXPECT_EQ(usb_.ResetInterfaceReferences(), 1);
    EXPECT_EQ(ctx->ResetCapabilityBits, 0x13u);
    EXPECT_EQ(ctx->CyclePortDone, 1) << "only device cleanup clears the recovery mark";

    node->Remove();
    EXPECT_EQ(usb_.ResetInterfaceReferences(), 0);
    kmhost::UnloadDriver(driver_);
    ExpectNoFindings();
}

TEST_F(FilterTest, StalePldrSupportedIsRemovedWithoutResetInterface)
{
    kmhost::Registry().SetDword(kParamsKey, "PLDRSupported", 1);
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    EXPECT_FALSE(kmhost::Registry().GetValue(kParamsKey, "PLDRSupported").has_value());
}

TEST_F(FilterTest, BugCheckDumpCarriesEachDeviceContextWhole)
{
    avqtest::MiniUsbDevice usb2;
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* first = Add(usb_, kInstance);
    kmhost::DevNode* second = Add(usb2, kInstance2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Ctx(first)->LastCommandOpcode = 0x0C03;
    Ctx(second)->LastCommandOpcode = 0xFC05;

    auto dumps = kmhost::SimulateBugCheck();
    ASSERT_EQ(dumps.size(), 2u);
    for (const auto& dump : dumps) {
        EXPECT_EQ(dump.component, "avqdrv");
        EXPECT_TRUE(IsEqualGUID(dump.guid, AVQ_BUGCHECK_DUMP_GUID));
        ASSERT_EQ(dump.bytes.size(), 3600u);
        const bool isFirst = std::memcmp(dump.bytes.data(), Ctx(first), 3600) == 0;
        const bool isSecond = std::memcmp(dump.bytes.data(), Ctx(second), 3600) == 0;
        EXPECT_TRUE(isFirst != isSecond);
    }
}

TEST_F(FilterTest, BugCheckCallbackWritesOnlyIntoAWholeSystemBuffer)
{
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    tFILTER_EXTENSION* ctx = Ctx(node);

    struct Case {
        const char* label;
        ULONG bufferSize;
        ULONG maximumAllowed;
        bool sameBuffer;
        bool sizeQuery;
        ULONG expectedLength; // OutBufferLength afterwards
        bool copied;
    };
    const Case cases[] = {
        {"size query", 4096, 4096, true, true, 3600, false},
        {"whole buffer", 4096, 4096, true, false, 3600, true},
        {"exact buffer", 3600, 3600, true, false, 3600, true},
        {"small buffer", 3599, 4096, true, false, 0, false},
        {"small allowance", 4096, 3599, true, false, 0, false},
        {"foreign buffer", 4096, 4096, false, false, 0, false},
    };
    for (const Case& c : cases) {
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
        EXPECT_TRUE(IsEqualGUID(data.Guid, AVQ_BUGCHECK_DUMP_GUID)) << c.label;
        const bool copied = std::memcmp(in.data(), ctx, std::min<size_t>(3600, in.size())) == 0;
        EXPECT_EQ(copied, c.copied) << c.label;
        EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](UCHAR b) { return b == 0xEE; }))
            << c.label;
    }
}

TEST_F(FilterTest, ControlProviderKeepsALevelStoredDuringRegistration)
{
    // A session already listening: the enable callback runs inside EtwRegister.
    kmhost::EnableProvider(BtFdEtwProviderGuid, 0xA2, 0);
    ASSERT_NE(Load(), nullptr);
    EXPECT_NE(DriverCtx()->EtwRegHandle, 0u);
    EXPECT_EQ(DriverCtx()->EtwLevel, 0xA2);
    EXPECT_EQ(DriverCtx()->EtwPreset, 0xFF);
}

TEST_F(FilterTest, UnloadTearsDownCleanly)
{
    ASSERT_NE(Load(), nullptr);
    kmhost::DevNode* node = Add(usb_);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(NT_SUCCESS(node->Start()));
    node->Remove();
    kmhost::UnloadDriver(driver_);
    ExpectNoFindings();
}

// Every allocation of DriverEntry and device add fails in turn: each failure is returned and
// what was registered is undone exactly once, with nothing leaked.
TEST(FilterFailureTest, EveryAllocationFailureOfLoadAndAddIsUndone)
{
    for (int n = 0; n < 40; n++) {
        kmhost::ResetKernel(11);
        avqtest::MiniUsbDevice usb;
        kmhost::Kernel().FailAllocationsAfter(n);
        kmhost::Driver* driver = kmhost::LoadDriver(DriverEntry);
        if (driver != nullptr && driver->Loaded()) {
            kmhost::DevNode* node = kmhost::AddDevice(driver, &usb, kInstance);
            if (node != nullptr && node->Device() != nullptr) {
                node->Remove();
            }
            kmhost::Kernel().StopFailingAllocations();
            kmhost::UnloadDriver(driver);
        }
        kmhost::Kernel().StopFailingAllocations();
        for (const auto& finding : kmhost::Kernel().Findings()) {
            ADD_FAILURE() << "allocation " << n << ": " << finding.rule << ": " << finding.text;
        }
        EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u) << "allocation " << n;
    }
}

} // namespace
