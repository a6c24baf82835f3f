// Waking the controller through the Bluetooth stack: the radio's vendor command, the caller's
// 4-second wait, and a request that is still out when the wait ends.
#include <gtest/gtest.h>

#include "sim/HostTransport.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>

#include "AvqStatus.h"
#include "Filter.h"

namespace {

class StackWake : public avqtest::WorldTest {
  protected:
    void SetUp() override
    {
        sim::World& w = MakeWorld();
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit());
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }

    // One wake on a driver thread; its status and how long it took.
    NTSTATUS Wake(int64_t* took = nullptr)
    {
        NTSTATUS status = STATUS_PENDING;
        int64_t start = W().Now(), end = 0;
        kmhost::Sched().Spawn("wake-test", PASSIVE_LEVEL, [&] {
            status = WakeControllerViaStack(W().Device());
            end = W().Now();
        });
        EXPECT_TRUE(W().RunUntilIdle());
        if (took)
            *took = end - start;
        return status;
    }
};

TEST_F(StackWake, OnlyAnIdleDeviceIsWoken)
{
    for (LONG state : {WdfPowerDeviceD0, WdfPowerDeviceD3}) {
        Ctx()->DevicePowerState = state;
        EXPECT_EQ(Wake(), STATUS_SUCCESS);
    }
    EXPECT_EQ(W().Host().RadioRequests(), 0u);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

// The device context's wake event is initialised at device add: a first wake uses it as it is.
TEST_F(StackWake, AnsweredInTime)
{
    Ctx()->DevicePowerState = WdfPowerDeviceD2;
    EXPECT_EQ(Wake(), STATUS_SUCCESS);
    EXPECT_EQ(Ctx()->ReadVersionWait.ReceivedOpcode, 0xFC05);
    EXPECT_EQ(Ctx()->ReadVersionWait.Pending, 0);
    EXPECT_EQ(W().Host().RadioRequests(), 1u);
    EXPECT_EQ(W().Host().RadioCompleted(), 1u);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

TEST_F(StackWake, NoRadioMeansBusyAfterFourSeconds)
{
    W().SetRadioPresent(false);
    Ctx()->DevicePowerState = WdfPowerDeviceD2;
    int64_t took = 0;
    EXPECT_EQ(Wake(&took), STATUS_DEVICE_BUSY);
    EXPECT_GE(took, 4000LL * 10000);
    EXPECT_EQ(W().Host().RadioRequests(), 0u);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

// The stack holds the request for 4.5 s and cannot give it back: the caller gets
// STATUS_DEVICE_BUSY at 4 s, the work item keeps the request's storage until it has completed,
// the late Command Complete is not matched, and the next wake starts afresh.
TEST_F(StackWake, AnsweredAfterTheWaitEnded)
{
    W().Host().SetRadioDelay(4500LL * 10000);
    Ctx()->DevicePowerState = WdfPowerDeviceD2;
    int64_t took = 0;
    EXPECT_EQ(Wake(&took), STATUS_DEVICE_BUSY);
    EXPECT_GE(took, 4000LL * 10000);
    EXPECT_LT(took, 4500LL * 10000);
    EXPECT_EQ(W().Host().RadioCompleted(), 1u) << "the request completed after the wait";
    EXPECT_EQ(Ctx()->ReadVersionWait.Pending, 0);
    EXPECT_TRUE(W().VerifierFindings().empty());

    W().Host().SetRadioDelay(0);
    EXPECT_EQ(Wake(), STATUS_SUCCESS);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

TEST_F(StackWake, SecondWakeWhileOneIsUnderWay)
{
    W().Host().SetRadioDelay(1000LL * 10000);
    Ctx()->DevicePowerState = WdfPowerDeviceD2;
    NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
    kmhost::Sched().Spawn("wake-1", PASSIVE_LEVEL,
                          [&] { first = WakeControllerViaStack(W().Device()); });
    kmhost::Sched().SpawnAt(W().Now() + 10 * 10000, "wake-2", PASSIVE_LEVEL,
                            [&] { second = WakeControllerViaStack(W().Device()); });
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, AVQ_STATUS_WAKE_PENDING);
    EXPECT_EQ(W().Host().RadioRequests(), 1u);
    Ctx()->DevicePowerState = WdfPowerDeviceD0;
}

} // namespace
