// The top of the recovery ladder on the wire and in the sinks: the port cycle that re-enumerates
// the device, the product reset through the platform interface when the cycle fails or the
// device has left the bus, and the controller coming back clean after re-enumeration.
#include "support/TransportWorld.h"

namespace {

using avqtest::OwnExchange;

const char kCycleText[] = "BT Core Cycle Port attempted. Driver will reload ";

// A port cycle is reported (ETW and event log) but not counted as a recovery.
TEST_F(OwnExchange, PortCycleIsReportedAndReenumeratesTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false, .eventLog = true}));
    kmhost::DevNode* before = world->Node();
    world->Usb().AddFault(Halted(sim::PipeKind::Control, 2));
    EXPECT_EQ(Transfer(sim::PipeKind::Control), AVQ_STATUS_RELOAD_PENDING);
    ctx = nullptr; // gone with the old devnode

    EXPECT_EQ(world->Usb().Count().portResets, 1);
    EXPECT_EQ(world->Usb().Count().portCycles, 1);
    auto etw = EtwOf(CoreResetTriggeredEvent.Id);
    ASSERT_EQ(etw.size(), 1u);
    EXPECT_EQ(etw[0].text, kCycleText);
    EXPECT_EQ(etw[0].value, uint32_t(AVQ_STATUS_RELOAD_PENDING));
    auto log = EventLogOf(EVTLOG_CORE_RESET_TRIGGERED);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].dumpDataSize, 0);
    ASSERT_EQ(log[0].strings.size(), 1u);
    EXPECT_EQ(log[0].strings[0], kCycleText);
    EXPECT_EQ(ParamDword("LastRecoveryCounter").value_or(0), 0u); // not counted

    EXPECT_NE(world->Node(), before);
    ASSERT_NE(world->Device(), nullptr);
    EXPECT_EQ(GetFilterExtension(world->Device())->CyclePortDone, 0);
    EXPECT_TRUE(world->ChecksHeld());
}

// The port cycle fails: with the platform interface the device gets a platform-level reset
// (counted and reported), without it the cycle's failure is the transfer's.
TEST_F(OwnExchange, FailedPortCycleFallsBackToAPlatformReset)
{
    struct Case {
        const char* label;
        bool platformReset;
        NTSTATUS expected;
        size_t platformResets;
        bool reenumerated;
    };
    const Case cases[] = {
        {"platform interface", true, AVQ_STATUS_RELOAD_PENDING, 1, true},
        {"no platform interface", false, STATUS_UNSUCCESSFUL, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = c.platformReset, .eventLog = true}));
        kmhost::DevNode* before = world->Node();
        world->Usb().SetPortCycleStatus(STATUS_UNSUCCESSFUL);
        world->Usb().AddFault(Halted(sim::PipeKind::Control, 2));
        EXPECT_EQ(Transfer(sim::PipeKind::Control), c.expected);

        EXPECT_EQ(world->Usb().Count().portCycles, 1);
        ASSERT_EQ(world->Usb().ResetCalls().size(), c.platformResets);
        EXPECT_EQ(world->Node() != before, c.reenumerated);
        // A failed cycle is never reported as one.
        auto log = EventLogOf(EVTLOG_CORE_RESET_TRIGGERED);
        for (const auto& e : log) {
            ASSERT_EQ(e.strings.size(), 1u);
            EXPECT_NE(e.strings[0], kCycleText);
        }
        if (c.platformResets == 0) {
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(EtwCount(CoreResetTriggeredEvent.Id), 0u);
            EXPECT_EQ(ParamDword("LastRecoveryCounter").value_or(0), 0u);
            EXPECT_EQ(ctx->CyclePortDone, 0);
            // The failed ladder leaves the default target running: the next command goes down at
            // once instead of waiting in a stopped target for its time-out.
            EXPECT_EQ(WdfIoTargetGetState(WdfDeviceGetIoTarget(world->Device())),
                      WdfIoTargetStarted);
            const int64_t begin = kmhost::Sched().Now();
            EXPECT_EQ(Transfer(sim::PipeKind::Control), STATUS_SUCCESS);
            EXPECT_LT(kmhost::Sched().Now() - begin, 100 * kMs);
            EXPECT_EQ(world->Usb().Count().portResets, 1);
            continue;
        }
        EXPECT_EQ(world->Usb().ResetCalls()[0].type, PlatformLevelDeviceReset);
        auto etw = EtwOf(CoreResetTriggeredEvent.Id);
        ASSERT_EQ(etw.size(), 1u);
        EXPECT_EQ(etw[0].text, "BT Core Reset triggered");
        EXPECT_EQ(etw[0].value, uint32_t(STATUS_SUCCESS)); // the reset routine's result
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].strings[0], "BT Core Reset Triggered");
        EXPECT_EQ(log[0].dumpDataSize, 0);
        EXPECT_EQ(ParamDword("LastRecoveryCounter"), 1u);
        EXPECT_TRUE(ParamDword("LastRecoveryTime").has_value());
        ASSERT_NE(world->Device(), nullptr);
        EXPECT_EQ(GetFilterExtension(world->Device())->LastRecoveryCounter, 1u);
        EXPECT_TRUE(world->ChecksHeld());
    }
}

// The device drops off the bus as the transfer fails: no pipe or port step is tried; the
// platform interface resets it, and without one the connection query's failure is returned.
TEST_F(OwnExchange, DeviceThatLeftTheBusIsNotLaddered)
{
    struct Case {
        const char* label;
        bool platformReset;
        NTSTATUS expected;
        size_t platformResets;
    };
    const Case cases[] = {
        {"platform interface", true, AVQ_STATUS_RELOAD_PENDING, 1},
        {"no platform interface", false, STATUS_DEVICE_DOES_NOT_EXIST, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = c.platformReset}));
        kmhost::DevNode* before = world->Node();
        sim::TransferFault fault = Halted(sim::PipeKind::Control, 1);
        fault.leaveBus = true;
        world->Usb().AddFault(fault);
        EXPECT_EQ(Transfer(sim::PipeKind::Control), c.expected);
        EXPECT_EQ(world->Usb().Count().portResets, 0);
        EXPECT_EQ(world->Usb().Count().portCycles, 0);
        EXPECT_EQ(world->Usb().Count().pipeResets, 0);
        EXPECT_EQ(world->Usb().ResetCalls().size(), c.platformResets);
        if (c.platformResets != 0) {
            EXPECT_NE(world->Node(), before);
            EXPECT_TRUE(world->Usb().Connected());
            EXPECT_EQ(ParamDword("LastRecoveryCounter"), 1u);
        } else {
            EXPECT_EQ(world->Node(), before);
            EXPECT_EQ(ctx->CyclePortDone, 0);
        }
    }
}

// A controller that comes back from a port cycle has nothing queued from before it: the Hardware
// Error it had ready for the old devnode neither fails the new one's start nor reaches it.
TEST_F(OwnExchange, ReenumeratedControllerStartsClean)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
    kmhost::DevNode* before = world->Node();
    world->Controller().Emit({0x10, 0x01, 0x13}); // nobody reads: it waits in the controller
    ASSERT_TRUE(world->Controller().HasEvent());
    world->Usb().AddFault(Halted(sim::PipeKind::Control, 2));
    EXPECT_EQ(Transfer(sim::PipeKind::Control), AVQ_STATUS_RELOAD_PENDING);
    ctx = nullptr;

    EXPECT_TRUE(world->Failures().empty());
    EXPECT_NE(world->Node(), before);
    ASSERT_NE(world->Device(), nullptr);
    tFILTER_EXTENSION* fresh = GetFilterExtension(world->Device());
    EXPECT_EQ(fresh->LastHardwareErrorCode, 0);
    EXPECT_EQ(WdfCollectionGetCount(fresh->PendingEvents), 0u);
    EXPECT_TRUE(world->ChecksHeld());
}

} // namespace
