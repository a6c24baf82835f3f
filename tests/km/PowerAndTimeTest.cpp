// Power transitions tell D0 entry where the device comes from; driving an idle world costs no
// virtual time.
#include "support/PnpFilterDriver.h"
#include "support/TinyFilter.h"

namespace {

std::vector<std::pair<std::string, WDF_POWER_DEVICE_STATE>> g_power;
POWER_ACTION g_actionAtEntry = PowerActionNone;

NTSTATUS RecordD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
{
    g_actionAtEntry = WdfDeviceGetSystemPowerAction(device);
    g_power.push_back({"entry", previous});
    return STATUS_SUCCESS;
}
NTSTATUS RecordD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target)
{
    g_power.push_back({"exit", target});
    return STATUS_SUCCESS;
}

// A fresh kernel and the test filter with its D0 entries and exits recorded, over a lower device.
struct RecordedKernel {
    RecordedKernel()
    {
        kmhost::ResetKernel(8);
        g_power.clear();
        kmtest::PnpFilterReset();
        kmtest::PnpFilterCallbacks().EvtDeviceD0Entry = RecordD0Entry;
        kmtest::PnpFilterCallbacks().EvtDeviceD0Exit = RecordD0Exit;
    }
};
struct RecordedFilter : RecordedKernel {
    kmtest::Lower lower;
    kmhost::Driver* drv = kmhost::LoadDriver(kmtest::PnpFilterEntry, "kmtest");
    kmhost::DevNode* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");

    // Removes the device and unloads the driver, leaving no finding.
    void End()
    {
        node->Remove();
        kmhost::UnloadDriver(drv);
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
};

TEST(PowerTest, D0EntryIsToldTheStateTheLastExitWentTo)
{
    using P = std::pair<std::string, WDF_POWER_DEVICE_STATE>;
    struct Case {
        DEVICE_POWER_STATE sleep;
        WDF_POWER_DEVICE_STATE wdf;
    };
    for (Case c : {Case{PowerDeviceD1, WdfPowerDeviceD1}, Case{PowerDeviceD2, WdfPowerDeviceD2},
                   Case{PowerDeviceD3, WdfPowerDeviceD3}}) {
        SCOPED_TRACE(c.wdf);
        RecordedFilter f;
        kmhost::DevNode* node = f.node;
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        ASSERT_EQ(node->SetPower(c.sleep, PowerActionSleep), STATUS_SUCCESS);
        ASSERT_EQ(node->SetPower(PowerDeviceD0, PowerActionSleep), STATUS_SUCCESS);
        EXPECT_EQ(g_actionAtEntry, PowerActionSleep); // a resume knows why it happens
        ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        std::vector<P> want = {{"entry", WdfPowerDeviceD3Final},
                               {"exit", c.wdf},
                               {"entry", c.wdf},
                               {"exit", WdfPowerDeviceD3Final},
                               {"entry", WdfPowerDeviceD3Final}};
        EXPECT_EQ(g_power, want);
        f.End();
    }
}

// On the hibernation path (the usage notification for the hibernation file), a hibernation
// leaves D0 to prepare for hibernation and the next entry is told so; a sleep, or a hibernation
// off the path, goes to D3 as before.
TEST(PowerTest, HibernationPathPreparesForHibernation)
{
    using P = std::pair<std::string, WDF_POWER_DEVICE_STATE>;
    RecordedFilter f;
    kmhost::DevNode* node = f.node;
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    // Off a path it is not on: refused.
    EXPECT_EQ(node->UsageNotification(WdfSpecialFileHibernation, false),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(node->UsageNotification(WdfSpecialFileUndefined, true), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(node->UsageNotification(WdfSpecialFileHibernation, true), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD0, PowerActionSleep), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD3, PowerActionHibernate), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD0, PowerActionHibernate), STATUS_SUCCESS);
    ASSERT_EQ(node->UsageNotification(WdfSpecialFileHibernation, false), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD3, PowerActionHibernate), STATUS_SUCCESS);
    ASSERT_EQ(node->SetPower(PowerDeviceD0, PowerActionHibernate), STATUS_SUCCESS);
    std::vector<P> want = {{"entry", WdfPowerDeviceD3Final},
                           {"exit", WdfPowerDeviceD3},
                           {"entry", WdfPowerDeviceD3},
                           {"exit", WdfPowerDevicePrepareForHibernation},
                           {"entry", WdfPowerDevicePrepareForHibernation},
                           {"exit", WdfPowerDeviceD3},
                           {"entry", WdfPowerDeviceD3}};
    EXPECT_EQ(g_power, want);
    f.End();
}

TEST(VirtualTimeTest, ALimitIsASafetyNetNotAWait)
{
    kmhost::ResetKernel(3);
    auto& s = kmhost::Sched();
    // Idle world: the limit is not waited for.
    EXPECT_TRUE(s.RunUntilIdle(kmhost::Sec(120)));
    EXPECT_EQ(s.Now(), 0);
    // A timer beyond the limit: time reaches the limit, the timer stays pending.
    bool fired = false;
    s.SpawnAt(kmhost::Sec(300), "late", PASSIVE_LEVEL, [&] { fired = true; });
    EXPECT_TRUE(s.RunUntilIdle(kmhost::Sec(120)));
    EXPECT_EQ(s.Now(), kmhost::Sec(120));
    EXPECT_FALSE(fired);
    EXPECT_TRUE(s.RunUntilIdle());
    EXPECT_TRUE(fired);
    EXPECT_EQ(s.Now(), kmhost::Sec(300));
    // A wait of the host thread that times out uses up its time.
    LARGE_INTEGER delay;
    delay.QuadPart = -kmhost::Ms(20);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    EXPECT_EQ(s.Now(), kmhost::Sec(300) + kmhost::Ms(20));
}

} // namespace
