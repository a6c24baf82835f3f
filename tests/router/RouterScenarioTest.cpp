// The router between the simulated host and device: what reaches the controller, what the host
// gets back, and that every request is completed once.
#include "support/RouterWorld.h"

#include <kmhost/Kernel.h>
#include <kmhost/Sinks.h>

#include "EventInjection.h"
#include "HciTransport.h"
#include "PendingEvents.h"
#include "UrbRouter.h"

namespace routertest {
namespace {

// Drives requests from a simulated host through the router to a simulated device, then compares
// what the controller saw with what the host got back. Tests bring the stack up, write fields of
// the filter's context to put the router in a given state, send requests, and run the scheduler
// until idle before checking results. Direct driver calls go through RunIn, which fixes the IRQL
// they run at. Race and allocation-failure tests repeat over seeds or failure points and, where
// the intended case might not occur, count its hits. The size below leaves room for the events
// used here, so only a test that asks for a shorter read sees one cut.
constexpr ULONG kEventRead = 64;

// --- The driver's own command while the stack runs -------------------------------------------

TEST_F(RouterWorld, OwnCommandReplyGoesToTheWaiterAndOnlyTheCreditToTheStack)
{
    ASSERT_TRUE(Bring());
    // The read goes out before the command, so there is already a request for the reply's event to
    // complete. Without it the credit-only event could not be observed on the host side.
    size_t read = Host().SendRawRead(true, kEventRead);
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_FALSE(Done(read)) << "the read waits at the device";

    bool signalled = false;
    ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
        tFILTER_EXTENSION* ctx = Ctx();
        HCI_PACKET_BUFFER command = {};
        // The opcode travels low byte first: 0x01, 0x10 is 0x1001, the value put in ExpectedOpcode
        // below. The third byte stays zero from the initializer and is the parameter length, which
        // makes the command 3 bytes.
        command.Bytes[0] = 0x01; // Read Local Version Information
        command.Bytes[1] = 0x10;
        // The wait is armed completely before the command is sent. Clearing the event after the
        // send could wipe the signal of a reply that had already come, and the wait would then
        // time out.
        ctx->DockWait.ExpectedOpcode = 0x1001;
        ctx->DockFlagD49 = 1;
        KeClearEvent(&ctx->DockWait.Event);
        NTSTATUS status =
            HciSendCommandOnce(WdfDeviceGetIoTarget(W().Device()), &command, 3, 4000, FALSE);
        ASSERT_EQ(status, STATUS_SUCCESS);
        LARGE_INTEGER timeout;
        // A negative value is a relative time in units of 100 ns, so 10,000,000 units make the one
        // second.
        timeout.QuadPart = -10LL * 1000 * 1000; // 1 s
        signalled = KeWaitForSingleObject(&ctx->DockWait.Event, Executive, KernelMode, FALSE,
                                          &timeout) == STATUS_SUCCESS;
        ctx->DockFlagD49 = 0;
    }));

    EXPECT_TRUE(signalled);
    EXPECT_EQ(Ctx()->DockWait.Status, 0x00);
    ASSERT_TRUE(Done(read));
    auto out = Host().Raw(read);
    // Six bytes are the event code, the length, the credit count, the two opcode bytes and the
    // status. The checks below index into the data, so a shorter reply has to stop the test here.
    ASSERT_GE(out.data.size(), 6u);
    EXPECT_EQ(out.data[0], 0x0E);
    // Opcode 0x0000 belongs to no command. The stack can take the credit from such an event
    // without looking for a command of its own that it would match.
    EXPECT_EQ(EventOpcode(out.data), 0x0000) << "the stack only gets the command credit";
    ExpectCleanRun();
}

TEST_F(RouterWorld, UnawaitedCommandCompleteReachesTheStackUnchanged)
{
    ASSERT_TRUE(Bring());
    Ctx()->DockFlagD49 = 1; // gate open, nothing awaited
    size_t read = Host().SendRawRead(true, kEventRead);
    // Opcode zero is tried first because an awaited opcode left at zero would compare equal to it.
    // Such a false match would show in the changed event or in the signalled wait.
    W().Controller().Emit(CommandComplete(0x0000, 0x00));
    ASSERT_TRUE(W().RunUntilIdle());
    size_t read2 = Host().SendRawRead(true, kEventRead);
    W().Controller().Emit(CommandComplete(0xFC8B, 0x00));
    ASSERT_TRUE(W().RunUntilIdle());

    ASSERT_TRUE(Done(read) && Done(read2));
    EXPECT_EQ(EventOpcode(Host().Raw(read2).data), 0xFC8B);
    // Zero means not signalled: neither of the two events may wake the driver's own waiter,
    // although the gate is open.
    EXPECT_EQ(KeReadStateEvent(&Ctx()->DockWait.Event), 0);
    // The event code is in the low byte and the parameter length in the high byte, giving 0x040E
    // here. The length 4 is one credit byte, two opcode bytes and one status byte.
    EXPECT_EQ(Ctx()->LastEventHeader, USHORT(0x0E | (0x04 << 8)));
    Ctx()->DockFlagD49 = 0;
    ExpectCleanRun();
}

// --- Holding and releasing ---------------------------------------------------------------------

TEST_F(RouterWorld, SequenceHoldsCommandsWhileAclPassesThenReleasesThemInOrder)
{
    ASSERT_TRUE(Bring());
    // The test writes the sequence state itself instead of running a sequence. While it is 1 the
    // router holds commands; the tests set it to 2 before they release them.
    Ctx()->CfaWait.State = 1;
    // Three commands of different lengths, so their order at the device can be read back.
    const std::vector<Bytes> sent = {
        {0x01, 0x10, 0x00}, {0x1A, 0x0C, 0x01, 0x03}, {0x05, 0x0C, 0x02, 0x00, 0x00}};
    std::vector<size_t> commands;
    for (const Bytes& c : sent) {
        commands.push_back(Host().SendRawCommand(c));
        // Running to idle after each send makes sure one command is parked before the next
        // arrives, so the order in the queue is known.
        ASSERT_TRUE(W().RunUntilIdle());
    }
    // The packet has a 4-byte header, whose last two bytes give the length 4, and then 4 bytes of
    // payload.
    size_t acl = Host().SendRawAcl({0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());

    EXPECT_TRUE(Done(acl)) << "ACL data is not held";
    EXPECT_EQ(StatusOf(acl), STATUS_SUCCESS);
    for (size_t c : commands) {
        EXPECT_FALSE(Done(c));
    }
    EXPECT_EQ(UrbsAtDevice(URB_FUNCTION_CLASS_DEVICE), 0u);

    NTSTATUS released = STATUS_PENDING;
    ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
        // The state changes before the queue is emptied. The other way round, a command arriving
        // between the two steps would still be held, with no release left to send it.
        Ctx()->CfaWait.State = 2;
        released = ReleaseHeldRequests(W().Device());
    }));
    EXPECT_EQ(released, STATUS_SUCCESS);
    for (size_t c : commands) {
        ASSERT_TRUE(Done(c));
        EXPECT_EQ(StatusOf(c), STATUS_SUCCESS);
    }
    // Class-device URBs carry the commands, and the length alone tells them apart. A queue
    // released last in, first out would give 5, 4, 3.
    std::vector<size_t> lengths;
    for (const sim::UrbRecord& u : UrbsSinceMark()) {
        if (u.function == URB_FUNCTION_CLASS_DEVICE) {
            lengths.push_back(u.length);
        }
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{3, 4, 5})) << "released in the order they came";
    ExpectCleanRun();
}

TEST_F(RouterWorld, HostResetWithTileConfiguredGoesAfterTheTileRearm)
{
    ASSERT_TRUE(Bring());
    // With the tile enabled, a host reset cannot simply pass: the tile has to be armed again
    // around it, so the reset and the ACL data behind it wait for a work item.
    Ctx()->TileConfig.Enabled = 1;
    size_t reset = Host().SendRawCommand({0x03, 0x0C, 0x00});
    size_t acl = Host().SendRawAcl({0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());

    EXPECT_TRUE(Done(reset) && Done(acl)) << "the post-reset work item releases both";
    const auto& commands = W().Controller().CommandsReceived();
    // Gives the position of the first command with this opcode, or -1 when there is none. Commands
    // shorter than two bytes are skipped because they have no complete opcode. The bytes 0x03,
    // 0x0C combine to 0x03 | 0x0C00 = 0x0C03.
    auto at = [&](uint16_t opcode) {
        for (size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].size() >= 2 && (commands[i][0] | commands[i][1] << 8) == opcode)
                return ptrdiff_t(i);
        }
        return ptrdiff_t(-1);
    };
    // This check must come before the comparison. A re-arm that was never sent has position -1,
    // which is less than the position of any reset, so the comparison alone would pass.
    ASSERT_GE(at(0xFCB1), 0);
    EXPECT_LT(at(0xFCB1), at(0x0C03)) << "the re-arm reaches the controller first";
    // The pointer is null again once the work item has done its job, so nothing is left behind to
    // run or free.
    EXPECT_EQ(Ctx()->TileWorkItem, nullptr);
    ExpectCleanRun();
}

// The host gives up a held command: the framework completes it, once, and the release that
// follows sends only what is still held.
TEST_F(RouterWorld, HeldCommandCancelledByTheHostIsCompletedOnceAndNeverSent)
{
    ASSERT_TRUE(Bring());
    Ctx()->CfaWait.State = 1;
    size_t first = Host().SendRawCommand({0x01, 0x10, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());
    size_t second = Host().SendRawCommand({0x1A, 0x0C, 0x01, 0x03});
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_FALSE(Done(first) || Done(second));

    // Only the older of the two held commands is cancelled, so the queue loses its head while
    // another entry stays behind it.
    Host().CancelRaw(first);
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_EQ(Host().Requests().at(first).completions, 1);
    EXPECT_EQ(StatusOf(first), STATUS_CANCELLED);
    EXPECT_FALSE(Done(second));

    ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
        Ctx()->CfaWait.State = 2;
        EXPECT_EQ(ReleaseHeldRequests(W().Device()), STATUS_SUCCESS);
    }));
    // The count is read again after the release because a stale queue entry would show only now,
    // as a second completion of the cancelled request.
    EXPECT_EQ(Host().Requests().at(first).completions, 1);
    EXPECT_EQ(Host().Requests().at(second).completions, 1);
    EXPECT_EQ(StatusOf(second), STATUS_SUCCESS);
    // 0x1001 is the cancelled command and 0x0C1A the one still held, so exactly the second may
    // appear at the controller.
    EXPECT_EQ(CommandsAtController(0x1001), 0u);
    EXPECT_EQ(CommandsAtController(0x0C1A), 1u);
    ExpectCleanRun();
}

// A pipe reset the host gives up while it waits for its passive re-send: completed once, by the
// framework or by the re-send, whichever the seed lets come first.
TEST(RouterRace, PipeResetCancelledWhileParkedIsCompletedOnce)
{
    int cancelledParked = 0;
    for (uint64_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed});
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start());
        w.Host().StartConfigureOnly();
        ASSERT_TRUE(w.RunUntilIdle());
        // Starting the stack already sends URBs. Only those from this index on can belong to the
        // pipe reset.
        size_t before = w.Usb().Urbs().size();
        size_t reset = w.Host().SendPipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                            w.Host().BulkInPipe(), {.atDispatch = true});
        // The cancel follows the send with no run to idle between them. That leaves it to the
        // scheduler whether the cancel or the passive re-send gets to the request first.
        w.Host().CancelRaw(reset);
        ASSERT_TRUE(w.RunUntilIdle());
        EXPECT_EQ(w.Host().Requests().at(reset).completions, 1);
        bool reached = false;
        for (size_t i = before; i < w.Usb().Urbs().size(); i++)
            reached |= w.Usb().Urbs()[i].function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
        // The cancelled status alone does not prove the case, since a request can also be
        // cancelled after it has gone down. Only together with no reset URB at the device was it
        // cancelled while parked.
        if (w.Host().Requests().at(reset).status == STATUS_CANCELLED && !reached)
            cancelledParked++;
        sim::RequestCounts counts = w.Requests();
        EXPECT_EQ(counts.lost, 0u);
        EXPECT_EQ(counts.completedTwice, 0u);
        EXPECT_TRUE(w.VerifierFindings().empty());
    }
    EXPECT_GT(cancelledParked, 0) << "no seed cancelled the request while it was parked";
}

TEST_F(RouterWorld, ReleaseOfAnEmptyHoldQueueSucceeds)
{
    ASSERT_TRUE(Bring());
    // The start value differs from both expected results, so a lambda that never ran cannot look
    // like success.
    NTSTATUS status = STATUS_PENDING;
    // The release is called at DISPATCH_LEVEL here, while the other tests call it at
    // PASSIVE_LEVEL; it has to work at both.
    ASSERT_TRUE(RunIn(DISPATCH_LEVEL, [&] { status = ReleaseHeldRequests(W().Device()); }));
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(ReleaseHeldRequests(nullptr), STATUS_INVALID_PARAMETER);
}

// A sequence that ends while the host keeps sending: a command held just after the sequence's
// release must not stay held.
TEST(RouterRace, CommandsHeldAroundTheSequenceEndAllReachTheController)
{
    int raced = 0;
    for (uint64_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed});
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start());
        w.Host().StartConfigureOnly();
        ASSERT_TRUE(w.RunUntilIdle());
        tFILTER_EXTENSION* ctx = GetFilterExtension(w.Device());
        ctx->CfaWait.State = 1;

        // The commands are sent without running to idle, so the scheduler can interleave their
        // handling with the thread that ends the sequence.
        std::vector<size_t> commands;
        for (int i = 0; i < 4; i++) {
            commands.push_back(w.Host().SendRawCommand({0x01, 0x10, 0x00}));
        }
        kmhost::Sched().Spawn("sequence-end", PASSIVE_LEVEL, [&] {
            // The number of yields runs from 0 to 6 and moves the release to different points in
            // the handling of the commands: seed 7 gives 0 yields and releases at once, seed 13
            // gives 6.
            for (int i = 0; i < int(seed % 7); i++) {
                kmhost::Sched().Yield();
            }
            ctx->CfaWait.State = 2;
            ReleaseHeldRequests(w.Device());
        });
        ASSERT_TRUE(w.RunUntilIdle());
        for (size_t c : commands) {
            // A command left in the hold queue has no completion at all, so a count above zero is
            // enough to show it got out.
            EXPECT_GT(w.Host().Requests().at(c).completions, 0) << "request " << c;
        }
        EXPECT_TRUE(w.VerifierFindings().empty());
        // The race itself: a command decided to be held reached the queue after the release.
        for (const kmhost::TraceMessage& m : kmhost::Sink().Traces()) {
            // The driver's trace is the only sign that the race took place, so this test depends
            // on the wording of that message. The break counts a seed once, however many commands
            // raced in it.
            if (m.text.find("sequence ended meanwhile") != std::string::npos) {
                raced++;
                break;
            }
        }
    }
    EXPECT_GT(raced, 0) << "no seed held a command while the release ran";
}

// --- Pending events answering the stack's reads ------------------------------------------------

TEST_F(RouterWorld, PendingEventsAnswerTheNextReadsInOrderOnce)
{
    // The events have different lengths, 6, 12 and 7 bytes, so a read that gets the wrong one
    // differs in its transfer count as well as in its data.
    const Bytes events[] = {
        {0x0F, 0x04, 0x00, 0x01, 0x01, 0x10},
        CommandComplete(0x1009, 0x00, {1, 2, 3, 4, 5, 6}),
        {0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00},
    };
    // A host may describe its buffer by pointer or by MDL alone. In the second case the router has
    // to map the MDL before it can copy the event, which is a separate path with the same expected
    // result.
    for (bool mdlOnly : {false, true}) {
        SCOPED_TRACE(mdlOnly ? "buffer as MDL only" : "buffer as pointer");
        ASSERT_TRUE(Bring());
        ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
            for (const Bytes& e : events) {
                ASSERT_EQ(QueuePendingHciEvent(W().Device(), e.data(), e.size()), STATUS_SUCCESS);
            }
        }));

        for (const Bytes& e : events) {
            size_t read = Host().SendRawRead(true, kEventRead, {.mdlOnly = mdlOnly});
            ASSERT_TRUE(W().RunUntilIdle());
            ASSERT_TRUE(Done(read));
            auto out = Host().Raw(read);
            EXPECT_EQ(out.status, STATUS_SUCCESS);
            EXPECT_EQ(out.usbd, USBD_STATUS_SUCCESS);
            // The transfer count is the event's own length and not the 64 bytes asked for; the
            // host relies on it to know where the event ends.
            EXPECT_EQ(out.transferred, e.size());
            EXPECT_EQ(out.data, e);
        }
        // All three reads were answered by the router. One that had also gone down would later
        // take an event meant for another read.
        EXPECT_EQ(ReadsAtDevice(sim::PipeKind::InterruptIn), 0u);

        size_t fourth = Host().SendRawRead(true, kEventRead, {.mdlOnly = mdlOnly});
        ASSERT_TRUE(W().RunUntilIdle());
        EXPECT_FALSE(Done(fourth)) << "no event left: the read goes to the device";
        EXPECT_EQ(ReadsAtDevice(sim::PipeKind::InterruptIn), 1u);
        ExpectCleanRun();
    }
}

TEST_F(RouterWorld, PendingEventLongerThanTheReadIsCutNotKept)
{
    ASSERT_TRUE(Bring());
    const Bytes longEvent = CommandComplete(0x1009, 0x00, {1, 2, 3, 4, 5, 6});
    const Bytes next = {0x0F, 0x04, 0x00, 0x01, 0x01, 0x10};
    ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
        QueuePendingHciEvent(W().Device(), longEvent.data(), longEvent.size());
        QueuePendingHciEvent(W().Device(), next.data(), next.size());
    }));

    // The pending event is 12 bytes and the read takes 8, so the last 4 bytes are dropped.
    size_t shortRead = Host().SendRawRead(true, 8);
    ASSERT_TRUE(W().RunUntilIdle());
    auto out = Host().Raw(shortRead);
    EXPECT_EQ(out.transferred, 8u);
    EXPECT_EQ(out.data, Bytes(longEvent.begin(), longEvent.begin() + 8));

    // The next read must start with the next event. If the 4 leftover bytes had stayed queued, the
    // stack would read them as the header of a new event.
    size_t following = Host().SendRawRead(true, kEventRead);
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_EQ(Host().Raw(following).data, next);
    ExpectCleanRun();
}

// --- The host's platform reset -----------------------------------------------------------------

// A reset interface of the test's own, to see the level the handler is called at.
struct ResetProbe {
    // The members are static because the handler is called through a plain function pointer and
    // ignores its context argument. They outlive a test, so Install sets them again each time.
    static inline int calls = 0;
    // It starts at a level the tests do not expect, so a handler that never ran cannot pass the
    // check for PASSIVE_LEVEL.
    static inline KIRQL irql = HIGH_LEVEL;
    static inline NTSTATUS result = STATUS_SUCCESS;
    static inline PDEVICE_RESET_HANDLER original = nullptr;
    static inline UCHAR originalPresent = 0;
    // Records the call and returns the status chosen in Install. It uses EXPECT and not ASSERT
    // because a fatal assertion returns without a value, which a function returning NTSTATUS
    // cannot do.
    static NTSTATUS Handler(PVOID, DEVICE_RESET_TYPE type, ULONG flags, PVOID params)
    {
        calls++;
        irql = KeGetCurrentIrql();
        EXPECT_EQ(type, PlatformLevelDeviceReset);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(params, nullptr);
        return result;
    }
    // Puts the probe in place of the platform's handler after saving what was there. The present
    // flag is set as well, since without it the router sends the host's request on to the
    // controller. Each Install needs its Remove before the next one on the same context; otherwise
    // the probe would save itself as the original.
    static void Install(tFILTER_EXTENSION* ctx, NTSTATUS status)
    {
        calls = 0;
        irql = HIGH_LEVEL;
        result = status;
        original = ctx->DeviceResetInterface.DeviceReset;
        originalPresent = ctx->DeviceResetInterfacePresent;
        ctx->DeviceResetInterfacePresent = 1;
        ctx->DeviceResetInterface.DeviceReset = &Handler;
    }
    static void Remove(tFILTER_EXTENSION* ctx)
    {
        ctx->DeviceResetInterface.DeviceReset = original;
        ctx->DeviceResetInterfacePresent = originalPresent;
    }
};

// Opcode 0xFC01, a parameter length of 8, then 8 parameter bytes of which the first is 1: 11 bytes
// in all.
const Bytes kHostResetRequest = {0x01, 0xFC, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0};

TEST_F(RouterWorld, HostResetRequestRunsThePlatformResetAtPassiveLevel)
{
    struct Case {
        const char* name;
        bool atDispatch;
        // What the handler returns and what the host sees are kept apart: the two failure codes
        // used here both reach the host as STATUS_UNSUCCESSFUL.
        NTSTATUS resetResult;
        NTSTATUS requestStatus;
        bool failed;
    };
    const Case cases[] = {
        {"sent at PASSIVE, reset succeeds", false, STATUS_SUCCESS, STATUS_SUCCESS, false},
        {"sent at DISPATCH, reset succeeds", true, STATUS_SUCCESS, STATUS_SUCCESS, false},
        {"reset fails", false, STATUS_DEVICE_NOT_READY, STATUS_UNSUCCESSFUL, true},
        {"sent at DISPATCH, reset fails", true, STATUS_IO_DEVICE_ERROR, STATUS_UNSUCCESSFUL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Bring());
        ResetProbe::Install(Ctx(), c.resetResult);
        size_t request = Host().SendRawCommand(kHostResetRequest, {.atDispatch = c.atDispatch});
        ASSERT_TRUE(W().RunUntilIdle());

        ASSERT_TRUE(Done(request));
        EXPECT_EQ(StatusOf(request), c.requestStatus);
        EXPECT_EQ(ResetProbe::calls, 1);
        // The level has to be passive even when the request was sent at DISPATCH_LEVEL, so in
        // those cases the call must have moved to another context before the handler ran.
        EXPECT_EQ(ResetProbe::irql, PASSIVE_LEVEL);
        EXPECT_EQ(CommandsAtController(0xFC01), 0u) << "the request never reaches the controller";
        EXPECT_EQ(W().Node()->Failed(), c.failed);
        ExpectCleanRun();
        ResetProbe::Remove(Ctx());
    }
}

// From DISPATCH_LEVEL (a work item of the debug interface) the reset is handed to a work item:
// the caller gets success, the handler runs at PASSIVE_LEVEL, and a failing handler fails the
// device without restart.
TEST_F(RouterWorld, PlatformResetAskedAtDispatchRunsAtPassiveLevel)
{
    for (NTSTATUS result : {STATUS_SUCCESS, STATUS_IO_DEVICE_ERROR}) {
        SCOPED_TRACE(result);
        ASSERT_TRUE(Bring());
        ResetProbe::Install(Ctx(), result);
        NTSTATUS status = STATUS_PENDING;
        ASSERT_TRUE(RunIn(DISPATCH_LEVEL, [&] { status = RequestPlatformReset(Ctx()); }));
        // The caller is told only that the reset was handed over, so it gets success even when the
        // handler later fails. That failure shows in the state of the device node below.
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(ResetProbe::calls, 1);
        EXPECT_EQ(ResetProbe::irql, PASSIVE_LEVEL);
        EXPECT_EQ(W().Node()->Failed(), result != STATUS_SUCCESS);
        ResetProbe::Remove(Ctx());
    }
}

// When the work item that would make the call cannot be created, the host's request fails with
// STATUS_UNSUCCESSFUL and the device is failed without restart, as when the reset fails.
TEST_F(RouterWorld, HostResetWithoutAWorkItemFailsTheDevice)
{
    int reached = 0;
    // Which allocation belongs to the work item is not fixed, so each pass moves the point of
    // failure one further.
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ASSERT_TRUE(Bring());
        ResetProbe::Install(Ctx(), STATUS_SUCCESS);
        kmhost::Kernel().FailAllocationsAfter(n);
        size_t request = Host().SendRawCommand(kHostResetRequest, {.atDispatch = true});
        ASSERT_TRUE(W().RunUntilIdle());
        // Allocations work again before the checks and before the next pass brings the stack up,
        // so the failure covers only the path of the request.
        kmhost::Kernel().StopFailingAllocations();
        // Sorts the passes by where the failure fell. If the handler was called, the work item
        // existed and there is nothing to check. STATUS_INSUFFICIENT_RESOURCES means the request
        // failed before the router saw it, which must leave the device alone. What remains is the
        // missing work item.
        if (Done(request) && ResetProbe::calls == 0 &&
            StatusOf(request) != STATUS_INSUFFICIENT_RESOURCES) {
            ++reached;
            EXPECT_EQ(StatusOf(request), STATUS_UNSUCCESSFUL);
            EXPECT_TRUE(W().Node()->Failed());
        } else if (Done(request) && ResetProbe::calls == 0) {
            // Refused before the router: the IRP itself could not be had.
            EXPECT_FALSE(W().Node()->Failed());
        }
        ResetProbe::Remove(Ctx());
    }
    EXPECT_GT(reached, 0) << "no allocation failure reached the work item";
}

TEST_F(RouterWorld, HostResetRequestWithoutInterfaceGoesToTheController)
{
    ASSERT_TRUE(Bring());
    Ctx()->DeviceResetInterfacePresent = 0;
    size_t request = Host().SendRawCommand(kHostResetRequest);
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_TRUE(Done(request));
    EXPECT_EQ(StatusOf(request), STATUS_SUCCESS);
    // The controller takes it as its own reset (and may leave the bus and come back).
    auto opcodes = OpcodesAtController();
    // Reading the front of an empty list is undefined, so the test stops here if the controller
    // received nothing.
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.front(), 0xFC01);
}

TEST_F(RouterWorld, OtherInterceptionsNeverStartAPlatformReset)
{
    ASSERT_TRUE(Bring());
    ResetProbe::Install(Ctx(), STATUS_SUCCESS);
    // The flag is set by hand as if a platform reset had been asked for. Requests the router
    // completes for other reasons share the interception path and must not act on it.
    Ctx()->HostPlatformResetRequested = 1;

    // A read answered from a pending event.
    const Bytes event = {0x0F, 0x04, 0x00, 0x01, 0x01, 0x10};
    ASSERT_TRUE(RunIn(PASSIVE_LEVEL,
                      [&] { QueuePendingHciEvent(W().Device(), event.data(), event.size()); }));
    size_t read = Host().SendRawRead(true, kEventRead);
    ASSERT_TRUE(W().RunUntilIdle());
    ASSERT_TRUE(Done(read));
    EXPECT_EQ(Host().Raw(read).data, event);

    // Commands swallowed while a product reset waits for the peer.
    Ctx()->ResetPending = 1;
    size_t command = Host().SendRawCommand({0x03, 0x0C, 0x00});
    // Even the command that normally starts a platform reset is just completed while a product
    // reset is pending, so it does not start a second one.
    size_t resetAgain = Host().SendRawCommand(kHostResetRequest);
    ASSERT_TRUE(W().RunUntilIdle());
    Ctx()->ResetPending = 0;

    EXPECT_EQ(StatusOf(command), STATUS_SUCCESS);
    EXPECT_EQ(StatusOf(resetAgain), STATUS_SUCCESS);
    EXPECT_EQ(CommandsAtController(0x0C03), 0u);
    EXPECT_EQ(CommandsAtController(0xFC01), 0u);
    EXPECT_EQ(ResetProbe::calls, 0);
    EXPECT_FALSE(W().Node()->Failed());
    ExpectCleanRun();
    ResetProbe::Remove(Ctx());
}

// --- Classification ----------------------------------------------------------------------------

TEST_F(RouterWorld, PipeResetsAreSentFromPassiveLevel)
{
    // Three functions at two levels give six requests. Those sent at DISPATCH_LEVEL have to be
    // parked and sent again from a passive context.
    const USHORT functions[] = {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                URB_FUNCTION_SYNC_RESET_PIPE, URB_FUNCTION_SYNC_CLEAR_STALL};
    ASSERT_TRUE(Bring());
    std::vector<size_t> requests;
    for (USHORT f : functions) {
        for (bool dispatch : {false, true}) {
            requests.push_back(
                Host().SendPipeUrb(f, Host().BulkInPipe(), {.atDispatch = dispatch}));
        }
    }
    ASSERT_TRUE(W().RunUntilIdle());
    for (size_t r : requests) {
        ASSERT_TRUE(Done(r));
        EXPECT_EQ(StatusOf(r), STATUS_SUCCESS);
    }
    size_t seen = 0;
    for (const sim::UrbRecord& u : UrbsSinceMark()) {
        for (USHORT f : functions) {
            if (u.function == f) {
                seen++;
                EXPECT_EQ(u.irql, PASSIVE_LEVEL) << "function " << f;
            }
        }
    }
    // Without this count the level check above would also pass if no reset had reached the device.
    EXPECT_EQ(seen, requests.size());
    ExpectCleanRun();
}

TEST_F(RouterWorld, VendorCommandFC00IsNeverHeld)
{
    ASSERT_TRUE(Bring());
    Ctx()->DownloadState = 2; // an image load holds every other command
    // Both commands arrive in the same state, so the opcode alone decides: 0xFC00 goes through and
    // 0x1001 waits.
    size_t vendor = Host().SendRawCommand({0x00, 0xFC, 0x01, 0x00});
    size_t other = Host().SendRawCommand({0x01, 0x10, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_TRUE(Done(vendor));
    EXPECT_EQ(CommandsAtController(0xFC00), 1u);
    EXPECT_FALSE(Done(other));

    ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
        // As with the sequence, the holding state ends before the release, so a command arriving
        // during the release is not parked again.
        Ctx()->DownloadState = 0;
        ReleaseHeldRequests(W().Device());
    }));
    EXPECT_TRUE(Done(other));
    ExpectCleanRun();
}

TEST_F(RouterWorld, IdleNotificationRefusals)
{
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing and so convert to this plain function pointer.
        void (*set)(tFILTER_EXTENSION*);
        bool refused;
    };
    // The table shows that the S0 timer and the dock refuse the idle request only together, and
    // that the debug interface refuses it unless the host's test firmware is enabled too.
    const Case cases[] = {
        {"nothing special", [](tFILTER_EXTENSION*) {}, false},
        {"S0 timer armed with the dock enabled",
         [](tFILTER_EXTENSION* c) {
             c->DockS0TimerPending = 1;
             c->DockEnabled = 1;
         },
         true},
        {"dock enabled, S0 timer not armed", [](tFILTER_EXTENSION* c) { c->DockEnabled = 1; },
         false},
        {"S0 timer armed, no advertising feature",
         [](tFILTER_EXTENSION* c) { c->DockS0TimerPending = 1; }, false},
        {"debug interface enabled", [](tFILTER_EXTENSION* c) { c->EnableDebugDeviceInterface = 1; },
         true},
        {"debug interface with the host's test firmware",
         [](tFILTER_EXTENSION* c) {
             c->EnableDebugDeviceInterface = 1;
             c->HostUsbTestFwEnabled = 1;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Bring());
        c.set(Ctx());
        // The counter is compared with its value from just before the request, so idle requests
        // made while the stack came up do not matter.
        int before = Usb().Count().idleRequests;
        size_t idle = Host().SendIoctl(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
        ASSERT_TRUE(W().RunUntilIdle());
        if (c.refused) {
            ASSERT_TRUE(Done(idle));
            EXPECT_EQ(StatusOf(idle), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(Usb().Count().idleRequests, before);
        } else {
            // Only the arrival at the device is checked, not a completion, because a device may
            // keep an idle notification pending for as long as it likes.
            EXPECT_EQ(Usb().Count().idleRequests, before + 1) << "routed to the device";
        }
    }
}

TEST_F(RouterWorld, ResetPendingCompletesCommandsAtTheFilter)
{
    ASSERT_TRUE(Bring());
    Ctx()->ResetPending = 1;
    size_t command = Host().SendRawCommand({0x01, 0x10, 0x00});
    size_t acl = Host().SendRawAcl({0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());
    Ctx()->ResetPending = 0;
    // The host is told the command succeeded although the controller never got it. That keeps the
    // host's stack going while the reset is awaited.
    EXPECT_EQ(StatusOf(command), STATUS_SUCCESS);
    EXPECT_EQ(CommandsAtController(0x1001), 0u);
    EXPECT_TRUE(Done(acl));
    ExpectCleanRun();
}

TEST_F(RouterWorld, DebugPokeOfOneZeroByteStaysAtTheFilter)
{
    sim::WorldOptions options;
    // These settings come from the registry and are not written to the context later, because the
    // debug device has to be created while the stack comes up.
    options.registryText = avqtest::RegText(avqtest::ParametersKeyLine() +
                                            "\"EnableDebugDeviceInterface\"=dword:00000001\n"
                                            "\"HostUsbTestFwEnabled\"=dword:00000001\n");
    ASSERT_TRUE(Bring(options));
    ASSERT_NE(Ctx()->DbgDevice, nullptr);

    size_t poke = Host().SendRawCommand({0x00});
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_TRUE(Done(poke));
    EXPECT_EQ(StatusOf(poke), STATUS_SUCCESS);
    EXPECT_TRUE(OpcodesAtController().empty());

    // One more zero byte makes it an ordinary request, so the length must be exactly one for the
    // filter to keep it.
    size_t twoBytes = Host().SendRawCommand({0x00, 0x00});
    ASSERT_TRUE(W().RunUntilIdle());
    EXPECT_TRUE(Done(twoBytes));
    // The count covers both sends, so a value of one also shows that the single byte made no URB.
    EXPECT_EQ(UrbsAtDevice(URB_FUNCTION_CLASS_DEVICE), 1u) << "reached the device";
    ExpectCleanRun();
}

// --- Transfer errors ---------------------------------------------------------------------------

TEST_F(RouterWorld, TransactionErrorsAreReportedOncePerRecovery)
{
    struct Case {
        const char* name;
        // The value CyclePortDone has before the failure. One means a recovery has already begun,
        // and no further entry may then be logged.
        UCHAR cyclePortDone;
        NTSTATUS status;
        size_t entries;
    };
    // The second case shows that the USB status decides: the transfer completes with
    // STATUS_SUCCESS but carries USBD_STATUS_XACT_ERROR, and is still reported.
    const Case cases[] = {
        {"first failure", 0, STATUS_UNSUCCESSFUL, 1},
        {"success status with the USB error", 0, STATUS_SUCCESS, 1},
        {"recovery already started", 1, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Bring());
        Ctx()->EventLogEnabled = 1;
        Ctx()->CyclePortDone = c.cyclePortDone;
        Ctx()->DeviceResetInterfacePresent = 0; // reported, no product reset
        sim::TransferFault fault;
        fault.pipe = sim::PipeKind::InterruptIn;
        fault.status = c.status;
        fault.usbd = USBD_STATUS_XACT_ERROR;
        Usb().AddFault(fault);
        // The log may already hold entries from start-up or an earlier case, so only those after
        // this index count.
        size_t logBefore = kmhost::Sink().EventLog().size();

        size_t read = Host().SendRawRead(true, kEventRead);
        W().Controller().Emit(CommandComplete(0x1001, 0x00));
        ASSERT_TRUE(W().RunUntilIdle());
        ASSERT_TRUE(Done(read));
        // Reporting the error must not change what the host sees: the read keeps the status the
        // device gave it, success included.
        EXPECT_EQ(StatusOf(read), c.status);

        size_t entries = 0;
        const auto& log = kmhost::Sink().EventLog();
        for (size_t i = logBefore; i < log.size(); i++) {
            // The cast makes the comparison unsigned on both sides, whatever the signedness of the
            // logged code.
            if ((ULONG)log[i].errorCode == 0xC0060730u) {
                entries++;
                EXPECT_EQ(log[i].dumpDataSize, 52u);
            }
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_FALSE(Ctx()->CyclePortDone != c.cyclePortDone) << "no product reset asked";
    }
}

} // namespace
} // namespace routertest

namespace routertest {
namespace {

// --- Cost of passing through ---------------------------------------------------------------------

TEST_F(RouterWorld, PassedThroughRequestsAllocateNothing)
{
    ASSERT_TRUE(Bring());
    // Taken after the stack is up, so the allocations of start-up are not charged to the requests.
    size_t before = kmhost::Kernel().PoolAllocationsTotal();

    size_t read = Host().SendRawRead(true, kEventRead); // with the completion routine
    size_t acl = Host().SendRawAcl(Bytes(64, 0x11));    // send and forget
    size_t command = Host().SendRawCommand({0x01, 0x10, 0x00});
    // This read may or may not find data, so its result is not kept or checked; only its cost
    // counts.
    Host().SendRawRead(false, 1021, {.mdlOnly = true}); // may take the looped-back ACL data
    ASSERT_TRUE(W().RunUntilIdle());
    W().Controller().Emit(CommandComplete(0x1009, 0x00, Bytes(6, 0x22)));
    ASSERT_TRUE(W().RunUntilIdle());

    EXPECT_TRUE(Done(acl) && Done(command) && Done(read));
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsTotal(), before)
        << "no pool or framework memory for requests the filter only passes";
    ExpectCleanRun();
}

} // namespace
} // namespace routertest

namespace routertest {
namespace {

// The same request end to end, through the platform's own reset interface.
TEST_F(RouterWorld, HostResetRequestThroughThePlatformInterface)
{
    struct Case {
        const char* name;
        NTSTATUS resetStatus;
        NTSTATUS requestStatus;
    };
    const Case cases[] = {
        {"platform resets the device", STATUS_SUCCESS, STATUS_SUCCESS},
        {"platform refuses", STATUS_NOT_SUPPORTED, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Bring());
        // Without the interface the request would go to the controller, as another test shows, and
        // the checks below would fail for a reason that has nothing to do with this path.
        if (Ctx()->DeviceResetInterfacePresent == 0) {
            GTEST_SKIP() << "prepare hardware took no platform reset interface";
        }
        Usb().SetDeviceResetStatus(c.resetStatus);
        size_t request = Host().SendRawCommand(kHostResetRequest, {.atDispatch = true});
        ASSERT_TRUE(W().RunUntilIdle());

        ASSERT_TRUE(Done(request));
        EXPECT_EQ(StatusOf(request), c.requestStatus);
        // One call per request. This must hold before the first entry is looked at, since indexing
        // an empty list is undefined.
        ASSERT_EQ(Usb().ResetCalls().size(), 1u);
        EXPECT_EQ(Usb().ResetCalls()[0].type, PlatformLevelDeviceReset);
        EXPECT_EQ(Usb().ResetCalls()[0].irql, PASSIVE_LEVEL);
        EXPECT_EQ(CommandsAtController(0xFC01), 0u);
        ExpectCleanRun();
    }
}

} // namespace
} // namespace routertest

namespace routertest {
namespace {

// Wherever an allocation (or the MDL's mapping) fails on the way of an MDL-only read, the pending
// event is handed to exactly one read: never lost with a read that could not take it.
TEST_F(RouterWorld, UnmappableReadLeavesThePendingEventForTheNext)
{
    const Bytes event = {0x0F, 0x04, 0x00, 0x01, 0x01, 0x10};
    // Each pass moves the failure one allocation further along the first read's path.
    for (int failAt = 1; failAt <= 8; failAt++) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        ASSERT_TRUE(Bring());
        ASSERT_TRUE(RunIn(PASSIVE_LEVEL, [&] {
            ASSERT_EQ(QueuePendingHciEvent(W().Device(), event.data(), event.size()),
                      STATUS_SUCCESS);
        }));

        kmhost::Kernel().FailAllocationsAfter(failAt);
        size_t first = Host().SendRawRead(true, kEventRead, {.mdlOnly = true});
        ASSERT_TRUE(W().RunUntilIdle());
        kmhost::Kernel().StopFailingAllocations();
        // The second read is sent with allocations working and an ordinary pointer buffer, so it
        // can take the event if the first read could not.
        size_t second = Host().SendRawRead(true, kEventRead);
        ASSERT_TRUE(W().RunUntilIdle());

        int carried = 0;
        for (size_t r : {first, second}) {
            // A read that failed, or that found no event and still waits at the device, is passed
            // over. If the first read took the event, the second is such a waiting read.
            if (Done(r) && NT_SUCCESS(StatusOf(r))) {
                EXPECT_EQ(Host().Raw(r).data, event) << "a read done at once carries the event";
                carried += Host().Raw(r).data == event ? 1 : 0;
            }
        }
        // Zero would mean the event was lost with the failed read, and two that it was delivered
        // twice.
        EXPECT_EQ(carried, 1);
    }
}

} // namespace
} // namespace routertest

namespace routertest {
namespace {

// A pipe reset whose work item cannot be made is failed at once, never left in the re-send queue;
// the ones that go down still go from PASSIVE_LEVEL.
TEST_F(RouterWorld, PipeResetWithoutWorkItemIsCompletedNotParked)
{
    for (int failAt = 1; failAt <= 6; failAt++) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
        ASSERT_TRUE(Bring());
        kmhost::Kernel().FailAllocationsAfter(failAt);
        size_t reset = Host().SendPipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                          Host().BulkInPipe(), {.atDispatch = true});
        ASSERT_TRUE(W().RunUntilIdle());
        kmhost::Kernel().StopFailingAllocations();

        // The status is left open because it depends on whether the failure hit the work item. A
        // request left parked would show as not done.
        EXPECT_TRUE(Done(reset)) << "completed, with success or the failure";
        // When the reset was failed early the list may hold no such URB and the loop has nothing
        // to object to; when it did go down, the level is checked.
        for (const sim::UrbRecord& u : UrbsSinceMark()) {
            EXPECT_EQ(u.irql, PASSIVE_LEVEL);
        }
        ExpectCleanRun();
    }
}

} // namespace
} // namespace routertest
