// The BtFdEtw control channel as a controlling tool drives it: ETW sessions enabled with a level
// and a match-any keyword, the presets and the local time on the wire, the provider's strings;
// and the S5 notices of D0 exit and D0 entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Bootloader.h"
#include "sim/Capture.h"
#include "sim/HostTransport.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "BringUp.h"
#include "Filter.h"

namespace {

using Bytes = std::vector<uint8_t>;

class EtwControl : public avqtest::WorldTest {
  protected:
    void SetUp() override
    {
        sim::World& w = MakeWorld();
        // A session of the tool that reads the provider's strings.
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit());
        mark = w.DeviceCapture().Packets().size();
    }

    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }
    PAVQUSB_DRIVER_EXTENSION Driver() { return GetDriverExtension(W().Driver()->Handle()); }

    void Enable(UCHAR level, ULONGLONG keyword)
    {
        kmhost::EnableProvider(BtFdEtwProviderGuid, level, keyword);
        ASSERT_TRUE(W().RunUntilIdle());
    }
    void Disable()
    {
        kmhost::DisableProvider(BtFdEtwProviderGuid);
        ASSERT_TRUE(W().RunUntilIdle());
    }

    // The 0xFCDA and 0xFCD4 commands on the wire since the last call.
    std::vector<Bytes> ChannelCommands()
    {
        std::vector<Bytes> out;
        const auto& p = W().DeviceCapture().Packets();
        for (; mark < p.size(); ++mark) {
            const auto& c = p[mark];
            if (c.type == sim::HciType::Command && c.data.size() >= 2 && c.data[1] == 0xFC &&
                (c.data[0] == 0xDA || c.data[0] == 0xD4))
                out.push_back(c.data);
        }
        return out;
    }
    size_t Strings(const std::string& text)
    {
        size_t n = 0;
        for (const auto& e : kmhost::Sink().Etw())
            n += e.isString && IsEqualGUID(e.provider, BtFdEtwProviderGuid) && e.text == text;
        return n;
    }

    size_t mark = 0;
};

TEST_F(EtwControl, EachLevelWithTheKeySelectsItsPresetAndSetsTheTime)
{
    for (UCHAR level = 0xA1; level <= 0xA4; ++level) {
        SCOPED_TRACE(int(level));
        // The high 32 bits of the keyword are not looked at.
        Enable(level, 0xFFFF000000000000ull | BTFD_ETW_CONTROL_KEY);
        auto cmds = ChannelCommands();
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], (Bytes{0xDA, 0xFC, 0x03, 0x07, 0x01, uint8_t(level - 0xA1)}));
        ASSERT_EQ(cmds[1].size(), 14u);
        EXPECT_EQ(cmds[1][2], 0x0B);
        EXPECT_EQ(cmds[1][12], 0);
        EXPECT_EQ(cmds[1][13], 0);
        sim::FirmwareModel& fw = *sim::FindBringUpModel(W().Controller());
        EXPECT_EQ(fw.HostPreset(), level - 0xA1);
        EXPECT_EQ(fw.LocalTime().size(), 11u) << "the controller took the local time";
    }
    EXPECT_EQ(Strings("Under Etw Enable Control"), 4u);
}

TEST_F(EtwControl, RefusedRequestsSendNothing)
{
    struct Case {
        const char* name;
        UCHAR level;
        ULONGLONG keyword;
        const char* text; // the string it writes, or nullptr
    } cases[] = {
        {"wrong key", 0xA2, BTFD_ETW_CONTROL_KEY ^ 1u,
         "New preset: BtFdEtwEnableCb: wrong magicKey"},
        {"key in the high half only", 0xA2, ULONGLONG(BTFD_ETW_CONTROL_KEY) << 32,
         "New preset: BtFdEtwEnableCb: wrong magicKey"},
        {"level below the range", 0xA0, BTFD_ETW_CONTROL_KEY, nullptr},
        {"level above the range", 0xA5, BTFD_ETW_CONTROL_KEY, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = c.text ? Strings(c.text) : 0;
        Enable(c.level, c.keyword);
        EXPECT_TRUE(ChannelCommands().empty());
        if (c.text) {
            EXPECT_EQ(Strings(c.text), before + 1);
        }
    }
}

TEST_F(EtwControl, RadioOffStoresThePresetAndD3WakesNothing)
{
    Ctx()->RadioState = RADIO_STATE_OFF;
    Enable(0xA3, BTFD_ETW_CONTROL_KEY);
    EXPECT_TRUE(ChannelCommands().empty());
    EXPECT_EQ(Driver()->EtwPreset, 2);
    EXPECT_EQ(Strings("BT Radio is in off state"), 1u);

    Ctx()->RadioState = RADIO_STATE_ON;
    Ctx()->DevicePowerState = WdfPowerDeviceD3;
    Enable(0xA1, BTFD_ETW_CONTROL_KEY);
    EXPECT_TRUE(ChannelCommands().empty());
    EXPECT_EQ(Ctx()->ReadVersionWait.Pending, 0);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

// The disable is not gated by the key: ETW hands the disable no keyword of the session that
// went, so any disable of the provider tells the controller that control ended.
TEST_F(EtwControl, DisableSendsControlDisabledWithoutTheKey)
{
    Enable(0xA2, 0x1234);
    EXPECT_TRUE(ChannelCommands().empty());
    Disable();
    EXPECT_EQ(ChannelCommands(), (std::vector<Bytes>{{0xDA, 0xFC, 0x02, 0x08, 0x00}}));

    // Without the registration nothing happens.
    REGHANDLE saved = Driver()->EtwRegHandle;
    Driver()->EtwRegHandle = 0;
    kmhost::Sched().Spawn("etw-test", PASSIVE_LEVEL, [&] {
        BtFdEtwEnableCb(&BtFdEtwProviderGuid, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr,
                        W().Driver()->Handle());
    });
    ASSERT_TRUE(W().RunUntilIdle());
    Driver()->EtwRegHandle = saved;
    EXPECT_TRUE(ChannelCommands().empty());
}

// A session enabled before the first device only remembers its level; one enabled between
// device add and the device's first D0 entry (the device is published before it is built)
// sends nothing.
TEST(EtwControlEarly, BeforeTheDeviceAndBeforeItIsBuilt)
{
    sim::World w;
    ASSERT_TRUE(w.LoadDriver());
    PAVQUSB_DRIVER_EXTENSION dx = GetDriverExtension(w.Driver()->Handle());
    kmhost::EnableProvider(BtFdEtwProviderGuid, 0xA2, 0);
    ASSERT_TRUE(w.RunUntilIdle());
    EXPECT_EQ(dx->EtwLevel, 0xA2);
    ASSERT_TRUE(w.AddDevice());
    kmhost::EnableProvider(BtFdEtwProviderGuid, 0xA1, BTFD_ETW_CONTROL_KEY);
    ASSERT_TRUE(w.RunUntilIdle());
    EXPECT_TRUE(w.DeviceCapture().Packets().empty());
    EXPECT_TRUE(w.VerifierFindings().empty());
}

// The S5 notices: D0 exit to D3 sends the entry notice, the D0 entry from there the exit one;
// the answer decides the result (Command Status fails, any Command Complete succeeds).
TEST_F(EtwControl, S5NoticesAroundD3AndTheirAnswers)
{
    ASSERT_TRUE(W().PowerDown(0, PowerDeviceD3, PowerActionShutdown));
    ASSERT_TRUE(W().PowerUp());
    auto cmds = ChannelCommands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (Bytes{0xDA, 0xFC, 0x03, 0x09, 0x01, 0x01})) << "S5 entry";
    EXPECT_EQ(cmds[1], (Bytes{0xDA, 0xFC, 0x03, 0x09, 0x01, 0x00})) << "S5 exit";

    struct Case {
        const char* name;
        Bytes reply;
        NTSTATUS status;
    } cases[] = {
        {"Command Status", {0x0F, 0x04, 0x00, 0x01, 0xDA, 0xFC}, STATUS_UNSUCCESSFUL},
        {"Command Complete, status 0x12", {0x0E, 0x04, 0x01, 0xDA, 0xFC, 0x12}, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ReplyOverride r;
        r.raw = c.reply;
        r.times = 1;
        W().Controller().ReplyWith(0xFCDA, r);
        NTSTATUS status = STATUS_PENDING;
        W().Host().Suspend(); // the notices are sent while the stack's reads are down
        ASSERT_TRUE(W().RunUntilIdle());
        kmhost::Sched().Spawn("s5-test", PASSIVE_LEVEL,
                              [&] { status = SendS5Notification(W().Device(), S5_NOTICE_ENTRY); });
        ASSERT_TRUE(W().RunUntilIdle());
        W().Host().Resume();
        EXPECT_EQ(status, c.status);
    }
}

} // namespace
