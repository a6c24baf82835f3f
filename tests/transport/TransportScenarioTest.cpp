// Scenario tests of the driver's own HCI exchanges in the simulated world: a command answered by
// Command Complete, by Command Status, after unrelated events (kept for the stack), and not at
// all (the command timer, the transfer time-out, its ETW event and the product-reset request).
#include "support/TransportWorld.h"

#include "BringUp.h"

namespace {

using avqtest::OwnExchange;

TEST_F(OwnExchange, AnsweredByCommandComplete)
{
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0x0C03, 0x0E, &event), STATUS_SUCCESS);
    ASSERT_GE(event.size(), 6u);
    EXPECT_EQ(event[0], 0x0E);
    EXPECT_EQ(event[3], 0x03);
    EXPECT_EQ(event[4], 0x0C);
    EXPECT_EQ(ctx->LastCommandOpcode, 0x0C03);
    EXPECT_EQ(ctx->LastEventHeader & 0xFF, 0x0E);
}

TEST_F(OwnExchange, AnsweredByCommandStatus)
{
    world->Controller().ReplyWith(0xFC8B,
                                  sim::ReplyOverride{.raw = {0x0F, 0x04, 0x01, 0x01, 0x8B, 0xFC}});
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0xFC8B, 0x0F, &event), STATUS_SUCCESS);
    ASSERT_EQ(event.size(), 6u);
    EXPECT_EQ(event[2], 0x01);
}

TEST_F(OwnExchange, UnrelatedEventsAreDroppedAndAHardwareErrorIsKeptForTheStack)
{
    world->Controller().SetHandler(sim::ControllerMode::Operational, 0x0C03,
                                   [](sim::ControllerModel& c, uint16_t, sim::ByteSpan) {
                                       c.Emit({0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00});
                                       c.Emit({0x10, 0x01, 0x13});
                                       c.Complete(0x0C03, 0x00);
                                   });
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0x0C03, 0x0E, &event), AVQ_STATUS_HARDWARE_ERROR_EVENT);
    EXPECT_TRUE(event.empty());
    EXPECT_EQ(ctx->LastHardwareErrorCode, 0x13);
    EXPECT_EQ(WdfCollectionGetCount(ctx->PendingEvents), 1u);
}

// Below D0 a read waits 200 ms, but the reply to an HCI_Reset gets 1700 ms: a controller that
// takes a second to reset is still heard, another command's late reply is not.
TEST_F(OwnExchange, LowPowerReadsWaitLongerOnlyAfterAnHciReset)
{
    struct Case {
        USHORT opcode;
        uint32_t delayUs;
        bool answered;
    } cases[] = {
        {0x0C03, 1000000, true},  // 1 s: inside 1700 ms
        {0x0C03, 2500000, false}, // 2.5 s: past it
        {0x1001, 1000000, false}, // 1 s: past 200 ms
        {0x1001, 100000, true},   // 100 ms: inside 200 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.opcode) + " after " + std::to_string(c.delayUs) + " us");
        ASSERT_NO_FATAL_FAILURE(Begin());
        ctx->RecoveryDisabled = 1;
        ctx->DevicePowerState = 4; // D3, as during a D0 exit
        world->Controller().ReplyWith(c.opcode,
                                      sim::ReplyOverride{.status = 0, .delayUs = c.delayUs});
        NTSTATUS status = SendWait(c.opcode, 0x0E, nullptr);
        EXPECT_EQ(NT_SUCCESS(status), c.answered) << std::hex << status;
    }
}

// The HCI_Reset of a power-down (D3) gives its own transfer 1700 ms, as it gives the reply: a
// controller that takes a second to take the reset in is not cut off at 200 ms.
TEST_F(OwnExchange, PowerDownResetTransferWaits1700Ms)
{
    for (LONG powerState : {4, 5}) {
        SCOPED_TRACE("power state " + std::to_string(powerState));
        ASSERT_NO_FATAL_FAILURE(Begin());
        ctx->RecoveryDisabled = 1;
        ctx->DevicePowerState = powerState;
        sim::TransferFault fault;
        fault.pipe = sim::PipeKind::Control;
        fault.opcode = 0x0C03;
        fault.action = sim::TransferFault::Action::NoCompletion;
        world->Usb().AddFault(fault);
        const size_t from = world->Usb().Urbs().size();
        NTSTATUS status = STATUS_PENDING;
        RunPassive([&] { status = SendHciReset(world->Device()); });
        EXPECT_FALSE(NT_SUCCESS(status));
        const sim::UrbRecord* reset = nullptr;
        for (size_t i = from; i < world->Usb().Urbs().size() && !reset; i++)
            if (world->Usb().Urbs()[i].function == URB_FUNCTION_CLASS_DEVICE)
                reset = &world->Usb().Urbs()[i];
        ASSERT_NE(reset, nullptr);
        EXPECT_EQ(reset->status, STATUS_CANCELLED);
        EXPECT_GE(reset->done - reset->time, 1700 * kMs);
        EXPECT_LT(reset->done - reset->time, 1800 * kMs);
    }
}

// On the way down (past D2) the default I/O target may already be stopped: the driver's own
// commands go out all the same; in D0 a stopped target refuses them.
TEST_F(OwnExchange, BelowD2CommandsIgnoreAStoppedTarget)
{
    for (LONG powerState : {1, 4, 5}) {
        SCOPED_TRACE("power state " + std::to_string(powerState));
        ASSERT_NO_FATAL_FAILURE(Begin());
        ctx->RecoveryDisabled = 1;
        ctx->DevicePowerState = powerState;
        WDFIOTARGET target = WdfDeviceGetIoTarget(world->Device());
        RunPassive([&] { WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending); });
        NTSTATUS status = SendWait(0x0C03, 0x0E, nullptr);
        if (powerState > 3) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        } else {
            EXPECT_FALSE(NT_SUCCESS(status));
        }
        RunPassive([&] { (void)WdfIoTargetStart(target); });
    }
}

TEST_F(OwnExchange, SilenceWithRecoveryDisabledEndsInIoTimeout)
{
    ctx->RecoveryDisabled = 1;
    world->Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true});
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_IO_TIMEOUT);
    EXPECT_EQ(ctx->CyclePortDone, 0);
    EXPECT_EQ(ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET], nullptr);
}

TEST_F(OwnExchange, SilenceAsksForAProductResetThatMayAskAgainWhenItDidNothing)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
    world->Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true});
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ctx->RecoveryReason, 2u);
    EXPECT_EQ(EtwCount(IoTimeoutErrorEvent.Id), 1u);
    // No peer, no platform interface, reason 2: the work item did nothing, so the device is free
    // to ask for recovery again and nothing was counted.
    EXPECT_EQ(ctx->CyclePortDone, 0);
    EXPECT_EQ(ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET], nullptr);
    EXPECT_EQ(ctx->LastRecoveryCounter, 0u);
    EXPECT_TRUE(world->Usb().ResetCalls().empty());
}

// With the platform interface the silent controller is reset at platform level: the reset is
// reported and counted in the registry, and the device comes back as a new devnode.
TEST_F(OwnExchange, SilenceEndsInAPlatformResetThatIsCountedAndReenumerates)
{
    kmhost::DevNode* before = world->Node();
    world->Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true});
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
    ctx = nullptr; // the old device is gone after the re-enumeration

    ASSERT_EQ(world->Usb().ResetCalls().size(), 1u);
    EXPECT_EQ(world->Usb().ResetCalls()[0].type, PlatformLevelDeviceReset);
    EXPECT_EQ(world->Usb().ResetCalls()[0].irql, PASSIVE_LEVEL);
    EXPECT_EQ(EtwCount(CoreResetTriggeredEvent.Id), 1u);
    auto counter = kmhost::Registry().GetValue(ParamsKey(), "LastRecoveryCounter");
    ASSERT_TRUE(counter.has_value());
    EXPECT_EQ(counter->AsDword(), 1u);
    EXPECT_TRUE(kmhost::Registry().GetValue(ParamsKey(), "LastRecoveryTime").has_value());
    EXPECT_NE(world->Node(), before);
    ASSERT_NE(world->Device(), nullptr);
    EXPECT_EQ(GetFilterExtension(world->Device())->LastRecoveryCounter, 1u);
    EXPECT_TRUE(world->ChecksHeld());
}

// The ladder on the driver's own transfers: which steps a halted endpoint climbs, per pipe.
TEST_F(OwnExchange, HaltedTransfersClimbTheLadder)
{
    struct Case {
        const char* label;
        sim::PipeKind pipe;
        int failures;
        bool portResetFails;
        NTSTATUS expected;
        int pipeResets, portResets, portCycles;
    };
    const Case cases[] = {
        {"event read halted once", sim::PipeKind::InterruptIn, 1, false, STATUS_SUCCESS, 1, 0, 0},
        {"command halted once", sim::PipeKind::Control, 1, false, STATUS_SUCCESS, 0, 1, 0},
        {"command halted twice", sim::PipeKind::Control, 2, false, AVQ_STATUS_RELOAD_PENDING, 0, 1,
         1},
        {"command, port reset fails", sim::PipeKind::Control, 1, true, AVQ_STATUS_RELOAD_PENDING, 0,
         1, 1},
        {"event read always halted", sim::PipeKind::InterruptIn, 3, false,
         AVQ_STATUS_RELOAD_PENDING, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
        if (c.portResetFails) {
            world->Usb().SetPortResetStatus(STATUS_UNSUCCESSFUL);
        }
        const sim::UsbDevice::Counters before = world->Usb().Count();
        world->Usb().AddFault(Halted(c.pipe, c.failures));
        kmhost::DevNode* node = world->Node();
        WDFDEVICE device = world->Device();
        WDFUSBPIPE pipe = c.pipe == sim::PipeKind::Control ? nullptr : ctx->InterruptInPipe;
        if (c.pipe == sim::PipeKind::InterruptIn && c.expected == STATUS_SUCCESS) {
            // Something to read once the pipe works again (a No-Operation Command Complete).
            world->Controller().Emit({0x0E, 0x04, 0x01, 0x00, 0x00, 0x00});
        }
        NTSTATUS status = STATUS_PENDING;
        RunPassive([&] {
            UCHAR buffer[64] = {0x03, 0x0C, 0x00};
            ULONG64 length = c.pipe == sim::PipeKind::Control ? 3 : sizeof(buffer);
            status = UsbTransferWithRecovery(WdfDeviceGetIoTarget(device), buffer, &length,
                                             c.pipe == sim::PipeKind::Control ? 1 : 0, pipe, 1);
        });
        EXPECT_EQ(status, c.expected);
        const sim::UsbDevice::Counters& after = world->Usb().Count();
        EXPECT_EQ(after.pipeResets - before.pipeResets, c.pipeResets);
        EXPECT_EQ(after.portResets - before.portResets, c.portResets);
        EXPECT_EQ(after.portCycles - before.portCycles, c.portCycles);
        if (c.portCycles > 0) {
            // The port cycle re-enumerates the device; it is reported once.
            EXPECT_NE(world->Node(), node);
            EXPECT_EQ(EtwCount(CoreResetTriggeredEvent.Id), 1u);
        }
        EXPECT_TRUE(world->ChecksHeld());
    }
}

// A recovery already under way: the ladder refuses to climb again and the transfer fails with
// STATUS_UNSUCCESSFUL; 0xC006000D would tell D0 entry that this ladder started the recovery.
TEST_F(OwnExchange, TransferAbandonedWhileARecoveryIsUnderWay)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
    ctx->CyclePortDone = 1;
    world->Usb().AddFault(Halted(sim::PipeKind::Control, 1));
    const sim::UsbDevice::Counters before = world->Usb().Count();
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(world->Usb().Count().portResets, before.portResets);
    EXPECT_EQ(world->Usb().Count().portCycles, before.portCycles);
}

// The ladder's last rungs once a recovery has started: the port cycle does nothing and says the
// transfer is abandoned (0xC006000D); saying success would have the caller retry, or go on as if
// the device were fine when no platform reset follows.
TEST_F(OwnExchange, PortCycleAfterARecoveryStartedAbandonsTheTransfer)
{
    for (bool platformReset : {false, true}) {
        SCOPED_TRACE(platformReset ? "platform reset offered" : "no platform reset");
        ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = platformReset}));
        ctx->CyclePortDone = 1;
        const sim::UsbDevice::Counters before = world->Usb().Count();
        NTSTATUS cycle = STATUS_PENDING;
        RunPassive([&] { cycle = UsbCyclePort(WdfDeviceGetIoTarget(world->Device())); });
        EXPECT_EQ(cycle, AVQ_STATUS_RELOAD_PENDING);
        EXPECT_EQ(world->Usb().Count().portCycles, before.portCycles);
        EXPECT_EQ(ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET], nullptr) << "nothing queued";
    }
}

// A read that fails leaves the buffer as the last read filled it: a Hardware Error still in it
// must not be taken for a new one.
TEST_F(OwnExchange, FailedReadIsNotJudgedFromItsStaleBuffer)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
    ctx->RecoveryDisabled = 1;
    world->Usb().AddFault(Halted(sim::PipeKind::InterruptIn, 1));
    NTSTATUS status = STATUS_PENDING;
    RunPassive([&] {
        HCI_PACKET_BUFFER buffer{};
        buffer.Bytes[0] = 0x10; // Hardware Error, code 0x13, from an earlier read
        buffer.Bytes[1] = 0x01;
        buffer.Bytes[2] = 0x13;
        ULONG64 length = sizeof(buffer.Bytes);
        status = HciReadEventWithRetry(WdfDeviceGetIoTarget(world->Device()), &buffer, &length,
                                       ctx->InterruptInPipe);
    });
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(status, AVQ_STATUS_HARDWARE_ERROR_EVENT);
    EXPECT_EQ(ctx->LastHardwareErrorCode, 0);
    EXPECT_EQ(WdfCollectionGetCount(ctx->PendingEvents), 0u) << "nothing kept for the stack";
}

// A transaction error means the device is gone: reported once to ETW and, with the dump, to the
// event log.
TEST_F(OwnExchange, TransactionErrorIsReportedAsDeviceGone)
{
    ASSERT_NO_FATAL_FAILURE(Begin({.platformReset = false}));
    ctx->EventLogEnabled = 1;
    world->Usb().AddFault(UsbdFault(sim::PipeKind::Control, USBD_STATUS_XACT_ERROR));
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ctx->RecoveryReason, 3u);
    EXPECT_EQ(EtwCount(UsbdXactErrorEvent.Id), 1u);
    auto entries = EventLogOf(EVTLOG_USBD_XACT_ERROR);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dumpDataSize, HCI_DIAG_DUMP_SIZE);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    EXPECT_EQ(entries[0].strings[0], "USBD_STATUS_XACT_ERROR Error");
    // The dump is the diagnostic record and zeros, never the members after it.
    ASSERT_EQ(entries[0].dumpData.size(), size_t(HCI_DIAG_DUMP_SIZE));
    EXPECT_EQ(0, std::memcmp(entries[0].dumpData.data(), &ctx->HciDiag, sizeof(HCI_DIAG_RECORD)));
    for (size_t i = sizeof(HCI_DIAG_RECORD); i < entries[0].dumpData.size(); i++) {
        EXPECT_EQ(entries[0].dumpData[i], 0) << i;
    }
}

} // namespace
