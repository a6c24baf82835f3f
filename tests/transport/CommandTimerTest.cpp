// The command timer on its own: 4000 ms over a polled exchange, armed only after a sent command
// and only when asked, stopped when the answer came, and 200 ms over the wait for HCI_Reset.
#include "support/TransportWorld.h"

#include "BringUp.h"

namespace {

using avqtest::OwnExchange;

const sim::Bytes kUnrelated = {0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00}; // Completed Packets

// Answers Opcode with unrelated events at the given delays (ms) and then, when completeAtMs is
// not negative, with its Command Complete.
void ScriptReply(sim::ControllerModel& controller, uint16_t opcode, std::vector<int> unrelatedAtMs,
                 int completeAtMs)
{
    controller.SetHandler(
        sim::ControllerMode::Operational, opcode,
        [unrelatedAtMs, completeAtMs](sim::ControllerModel& c, uint16_t op, sim::ByteSpan) {
            const int64_t now = kmhost::Sched().Now();
            for (int at : unrelatedAtMs) {
                kmhost::Sched().SpawnAt(now + at * OwnExchange::kMs, "late event", DISPATCH_LEVEL,
                                        [&c] { c.Emit(kUnrelated); });
            }
            if (completeAtMs >= 0) {
                kmhost::Sched().SpawnAt(now + completeAtMs * OwnExchange::kMs, "late reply",
                                        DISPATCH_LEVEL, [&c, op] { c.Complete(op, 0x00); });
            }
        });
}

// A controller that keeps talking but never answers: the timer, not a transfer time-out,
// ends the exchange, 4000 ms after the send.
TEST_F(OwnExchange, CommandTimerEndsAnExchangeThatIsNeverAnswered)
{
    ASSERT_NE(ctx->CmdTimer, nullptr);
    std::vector<int> every300ms;
    for (int at = 300; at <= 6000; at += 300) {
        every300ms.push_back(at);
    }
    ScriptReply(world->Controller(), 0xFC8B, every300ms, -1);
    const int64_t begin = world->Now();
    int64_t end = 0;
    NTSTATUS status = STATUS_PENDING;
    WDFDEVICE device = world->Device();
    RunPassive([&] {
        HCI_PACKET_BUFFER cmd{};
        HCI_PACKET_BUFFER evt{};
        ULONG64 evtLength = sizeof(evt);
        cmd.Bytes[0] = 0x8B;
        cmd.Bytes[1] = 0xFC;
        status = HciSendCommandWaitEvent(device, &cmd, 3, &evt, &evtLength, 0x0E);
        end = kmhost::Sched().Now();
        EXPECT_EQ(evtLength, 0u);
    });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ctx->CmdTimerExpired, 1);
    // The read under way when the timer fired ends with the next event (300 ms apart).
    EXPECT_GE(end - begin, 4000 * kMs);
    EXPECT_LE(end - begin, 4400 * kMs);
    // Nothing was reset: a time-out of the exchange is not a transfer failure.
    EXPECT_EQ(ctx->CyclePortDone, 0);
    EXPECT_EQ(EtwCount(IoTimeoutErrorEvent.Id), 0u);
}

// Which senders arm the timer and when: the flag right after the call, and again on both
// sides of 4000 ms (a timer may fire up to one clock tick late).
TEST_F(OwnExchange, CommandTimerIsArmedOnlyAfterASentCommandWhenAsked)
{
    struct Case {
        const char* label;
        bool once; // HciSendCommandOnce instead of HciSendCommandWithRetry
        BOOLEAN arm;
        bool sendFails;
        int flagAfterCall; // CmdTimerExpired was 1 before the call
        int flagAt3990ms, flagAt4020ms;
    };
    const Case cases[] = {
        {"with retry, armed", false, TRUE, false, 0, 0, 1},
        {"with retry, not asked", false, FALSE, false, 1, 1, 1},
        {"with retry, send failed", false, TRUE, true, 1, 1, 1},
        {"once, armed", true, TRUE, false, 0, 0, 1},
        {"once, send failed", true, TRUE, true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin());
        if (c.sendFails) {
            sim::TransferFault fault; // a stall: not an escalating status, no ladder
            fault.pipe = sim::PipeKind::Control;
            world->Usb().AddFault(fault);
        }
        tFILTER_EXTENSION* dev = ctx;
        WDFIOTARGET target = WdfDeviceGetIoTarget(world->Device());
        int flagAfterCall = -1, flagBefore = -1, flagAfter = -1;
        NTSTATUS status = STATUS_PENDING;
        RunPassive([&] {
            HCI_PACKET_BUFFER cmd{};
            cmd.Bytes[0] = 0x01; // HCI_Read_Local_Version
            cmd.Bytes[1] = 0x10;
            dev->CmdTimerExpired = 1;
            const int64_t sent = kmhost::Sched().Now();
            status = c.once ? HciSendCommandOnce(target, &cmd, 3, 200, c.arm)
                            : HciSendCommandWithRetry(target, &cmd, 3, c.arm);
            flagAfterCall = dev->CmdTimerExpired;
            kmhost::Sched().SpawnAt(sent + 3990 * kMs, "before", PASSIVE_LEVEL,
                                    [&] { flagBefore = dev->CmdTimerExpired; });
            kmhost::Sched().SpawnAt(sent + 4020 * kMs, "after", PASSIVE_LEVEL,
                                    [&] { flagAfter = dev->CmdTimerExpired; });
        });
        EXPECT_EQ(NT_SUCCESS(status), !c.sendFails);
        EXPECT_EQ(flagAfterCall, c.flagAfterCall);
        EXPECT_EQ(flagBefore, c.flagAt3990ms);
        EXPECT_EQ(flagAfter, c.flagAt4020ms);
    }
}

// An answered exchange stops the timer: it never fires afterwards.
TEST_F(OwnExchange, AnsweredExchangeStopsTheCommandTimer)
{
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ctx->CmdTimerExpired, 0);
    kmhost::Sched().SpawnAt(world->Now() + 6000 * kMs, "later", PASSIVE_LEVEL, [] {});
    ASSERT_TRUE(world->RunUntilIdle());
    EXPECT_EQ(ctx->CmdTimerExpired, 0);
}

// HCI_Reset is awaited 200 ms: the same late answer that a 4000 ms exchange takes is too late
// for it. The unrelated event is kept for the stack either way.
TEST_F(OwnExchange, HciResetIsAwaitedTwoHundredMilliseconds)
{
    struct Case {
        const char* label;
        int unrelatedAtMs, completeAtMs;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"answered at 160 ms", 150, 160, STATUS_SUCCESS},
        {"answered at 260 ms", 250, 260, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(Begin());
        ScriptReply(world->Controller(), 0x0C03, {c.unrelatedAtMs}, c.completeAtMs);
        NTSTATUS status = STATUS_PENDING;
        WDFDEVICE device = world->Device();
        RunPassive([&] { status = SendHciReset(device); });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(ctx->CmdTimerExpired, c.expected == STATUS_SUCCESS ? 0 : 1);
        EXPECT_EQ(WdfCollectionGetCount(ctx->PendingEvents), 1u);
    }
    // The 260 ms answer within a 4000 ms exchange.
    ASSERT_NO_FATAL_FAILURE(Begin());
    ScriptReply(world->Controller(), 0x0C03, {250}, 260);
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_SUCCESS);
}

} // namespace
