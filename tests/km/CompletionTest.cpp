// Where completions run: inline inside the send when the lower device completes in its dispatch
// routine, or deferred to a DPC of their own by the seeded scheduler; a lower device that pends
// keeps its own choice.
#include "support/TinyFilter.h"

namespace {

using kmtest::g_io;

struct Seen {
    bool insideSend;
    KIRQL irql;
};
std::vector<Seen> g_seen;
kmhost::LogicalLocal<bool> g_inSend; // per logical thread: sends interleave

VOID ForwardDone(WDFREQUEST r, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT)
{
    g_seen.push_back({g_inSend.Get(), KeGetCurrentIrql()});
    WdfRequestComplete(r, params->IoStatus.Status);
}

// The filter forwards every request with a completion routine.
void Forward(WDFQUEUE q, WDFREQUEST r)
{
    WdfRequestFormatRequestUsingCurrentType(r);
    WdfRequestSetCompletionRoutine(r, ForwardDone, nullptr);
    g_inSend.Get() = true;
    BOOLEAN sent =
        WdfRequestSend(r, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(q)), WDF_NO_SEND_OPTIONS);
    g_inSend.Get() = false;
    if (!sent)
        WdfRequestComplete(r, WdfRequestGetStatus(r));
}

class CompletionTest : public ::testing::Test {
  protected:
    void TearDown() override
    {
        g_io = nullptr;
        kmhost::ResetKernel(1);
    }

    // Sends `count` requests through the forwarding filter; returns which completions ran inside
    // the send.
    std::vector<bool> Run(uint64_t seed, double chance, int count = 8)
    {
        world.Start(seed, &lower);
        if (chance >= 0)
            kmhost::Sched().SetDeferredCompletionChance(chance);
        g_io = Forward;
        g_seen.clear();
        std::vector<kmtest::UpperRequest> ups(count);
        for (auto& u : ups)
            kmtest::SendUpper(world.node, &u);
        EXPECT_TRUE(kmhost::Sched().RunUntilIdle());
        std::vector<bool> inside;
        for (auto& u : ups) {
            EXPECT_TRUE(u.done);
            EXPECT_EQ(u.status, STATUS_SUCCESS);
            IoFreeIrp(u.irp);
        }
        for (const Seen& s : g_seen)
            inside.push_back(s.insideSend);
        world.node->Remove();
        kmhost::UnloadDriver(world.driver);
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
        return inside;
    }

    kmtest::Lower lower;
    kmtest::TinyWorld world;
};

TEST_F(CompletionTest, FixedChanceGivesOneKind)
{
    struct Case {
        double chance;
        kmhost::Time lowerDelay;
        bool inside;
    };
    for (Case c : {Case{0.0, 0, true}, Case{1.0, 0, false}, Case{0.0, kmhost::Ms(2), false}}) {
        SCOPED_TRACE(testing::Message() << "chance " << c.chance << " delay " << c.lowerDelay);
        lower.delay = c.lowerDelay;
        std::vector<bool> inside = Run(3, c.chance);
        EXPECT_EQ(inside, std::vector<bool>(8, c.inside));
        // A deferred completion runs on a DPC.
        if (!c.inside && c.lowerDelay == 0) {
            for (const Seen& s : g_seen)
                EXPECT_EQ(s.irql, DISPATCH_LEVEL);
        }
    }
}

TEST_F(CompletionTest, DefaultChanceExploresBothBySeedAndReplays)
{
    bool sawInline = false, sawDeferred = false;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        std::vector<bool> inside = Run(seed, -1);
        EXPECT_EQ(inside, Run(seed, -1)) << "seed " << seed;
        for (bool b : inside)
            (b ? sawInline : sawDeferred) = true;
    }
    EXPECT_TRUE(sawInline);
    EXPECT_TRUE(sawDeferred);
}

// A built device I/O control to the device below: a deferred completion makes IoCallDriver return
// STATUS_PENDING and the I/O manager finishes the IRP (output copied, status block written, event
// signalled) from the DPC.
TEST_F(CompletionTest, BuiltIrpCompletesEitherWayAndCallersSeePending)
{
    for (double chance : {0.0, 1.0}) {
        SCOPED_TRACE(chance);
        world.Start(9, &lower);
        kmhost::Sched().SetDeferredCompletionChance(chance);
        NTSTATUS called = STATUS_UNSUCCESSFUL;
        IO_STATUS_BLOCK iosb{};
        UCHAR out[4] = {};
        bool waited = false, done = false;
        kmhost::Sched().Spawn("caller", PASSIVE_LEVEL, [&] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            PIRP irp = IoBuildDeviceIoControlRequest(
                CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
                world.node->Pdo(), nullptr, 0, out, sizeof out, FALSE, &event, &iosb);
            ASSERT_NE(irp, nullptr);
            called = IoCallDriver(world.node->Pdo(), irp);
            if (called == STATUS_PENDING) {
                waited = true;
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            done = true;
        });
        ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
        ASSERT_TRUE(done);
        EXPECT_EQ(called, chance == 0.0 ? STATUS_SUCCESS : STATUS_PENDING);
        EXPECT_EQ(waited, chance != 0.0);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        EXPECT_EQ(memcmp(out, "\x01\x02\x03\x04", 4), 0);
    }
}

// A lower device that holds every IRP until it is cancelled.
struct HoldingLower : kmtest::Lower {
    static VOID Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        ++seen;
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        return STATUS_PENDING;
    }
};

// Removal cancels what the device still has sent and waits for it: the completion routines run
// before the device and its requests go, and nothing is left owned.
TEST_F(CompletionTest, RemovalCancelsSentIoAndWaitsForIt)
{
    HoldingLower holding;
    world.Start(4, &holding);
    g_io = Forward;
    g_seen.clear();
    std::vector<kmtest::UpperRequest> ups(3);
    for (auto& u : ups)
        kmtest::SendUpper(world.node, &u);
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    EXPECT_EQ(holding.seen, 3);
    EXPECT_TRUE(g_seen.empty());

    world.node->Remove();
    EXPECT_FALSE(kmhost::Sched().Halted());
    EXPECT_EQ(g_seen.size(), 3u);
    for (auto& u : ups) {
        EXPECT_TRUE(u.done);
        EXPECT_EQ(u.status, STATUS_CANCELLED);
        IoFreeIrp(u.irp);
    }
    kmhost::UnloadDriver(world.driver);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

// Completing an IRP again while its first completion waits for its DPC is still caught.
TEST_F(CompletionTest, SecondCompletionBeforeTheDeferredOneRunsIsCaught)
{
    struct TwiceLower : kmtest::Lower {
        NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
        {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
    } twice;
    world.Start(9, &twice);
    kmhost::Sched().SetDeferredCompletionChance(1.0);
    g_io = Forward;
    kmtest::UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    EXPECT_FALSE(kmhost::Sched().RunUntilIdle());
    EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "REQUEST_COMPLETED_TWICE");
}

} // namespace
