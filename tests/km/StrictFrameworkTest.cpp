// Where the framework is strict and drivers' error paths live: stopped targets, cancellation, queue
// states, the IRQL of completions and callbacks, the removal order, work items and timers.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/PnpFilterDriver.h"
#include "support/TinyFilter.h"
#include "usbdlib.h"

namespace {

using kmhost::Ms;
using kmhost::Sched;
using kmtest::g_device;
using kmtest::g_io;
using kmtest::HasFinding;
using kmtest::UpperRequest;

// A lower device that keeps internal I/O controls until they are cancelled (or `release` is
// called), or completes them at once when `inline_` is set.
class HoldingLower : public kmhost::LowerDevice {
  public:
    // When set, the IRP is completed inside the dispatch call and never enters held.
    bool inline_ = false;
    int seen = 0;
    // IRPs pending in this device. Whoever completes one, Cancel or ReleaseAll, takes it out
    // first, so no completed IRP stays listed.
    std::vector<PIRP> held;
    static VOID Cancel(PDEVICE_OBJECT, PIRP irp)
    {
        // A cancel routine is entered with the system cancel spin lock held, and must release it
        // at the IRQL saved in the IRP before completing the IRP.
        IoReleaseCancelSpinLock(irp->CancelIrql);
        auto& h = Self()->held;
        h.erase(std::find(h.begin(), h.end(), irp));
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // The cancel routine is a static function with no instance argument, so it finds the list
    // through this pointer. The constructor sets it, so the device created last is the one Cancel
    // works on.
    static HoldingLower*& Self()
    {
        static HoldingLower* s = nullptr;
        return s;
    }
    HoldingLower() { Self() = this; }
    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        ++seen;
        if (inline_) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        // Listed before the cancel routine is set: Cancel erases the IRP from held and relies on
        // finding it there.
        held.push_back(irp);
        IoSetCancelRoutine(irp, Cancel);
        return STATUS_PENDING;
    }
    void ReleaseAll()
    {
        // Walks a copy, because the loop erases from held and a completion can run driver code
        // that sends another request here.
        for (PIRP irp : std::vector<PIRP>(held)) {
            // Getting the routine back means this call now owns the IRP. Null means a cancel has
            // already claimed it, and Cancel will complete it; completing it here too would be a
            // second completion.
            if (IoSetCancelRoutine(irp, nullptr) == nullptr)
                continue;
            held.erase(std::find(held.begin(), held.end(), irp));
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
    }
};

// Runs fn on a PASSIVE thread of the world and drives the world until it returns.
void OnPassive(const std::function<void()>& fn)
{
    bool done = false;
    Sched().Spawn("test", PASSIVE_LEVEL, [&] {
        // A failed ASSERT inside fn leaves only fn, so done is still set and the caller carries on
        // after OnPassive. Callers that depend on a value set inside must allow for that.
        fn();
        done = true;
    });
    Sched().RunUntil([&] { return done; });
    // RunUntil may return without the condition being met, for example when the thread is stuck,
    // so this is checked before the caller uses results from fn.
    ASSERT_TRUE(done);
}

// Builds a request that is formatted but not sent; the caller deletes it. The URB is wrapped and
// not copied, so it must outlive the request.
WDFREQUEST NewUrbRequest(WDFIOTARGET target, URB* urb)
{
    WDFREQUEST r = nullptr;
    EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &r), STATUS_SUCCESS);
    WDFMEMORY m = nullptr;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    // With the request as parent, the memory object goes away when the request is deleted, and
    // callers have one handle to clean up.
    a.ParentObject = r;
    EXPECT_EQ(WdfMemoryCreatePreallocated(&a, urb, sizeof(*urb), &m), STATUS_SUCCESS);
    urb->UrbHeader.Function = URB_FUNCTION_CLASS_DEVICE;
    // A URB is a union, so its header carries the size of the member in use, not sizeof(URB).
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    EXPECT_EQ(
        WdfIoTargetFormatRequestForInternalIoctlOthers(target, r, IOCTL_INTERNAL_USB_SUBMIT_URB, m,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr),
        STATUS_SUCCESS);
    return r;
}

// The defaults are values that a finished request in these tests does not leave, so a completion
// routine that never ran shows up in whichever field is checked.
struct Completion {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = HIGH_LEVEL;
    kmhost::Time at = -1;
};
VOID Completed(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT ctx)
{
    auto* c = static_cast<Completion*>(ctx);
    c->done = true;
    c->status = params->IoStatus.Status;
    // Read inside the routine, since the level at which it is called is what the IRQL test checks;
    // afterwards the thread is back at its own level.
    c->irql = KeGetCurrentIrql();
    c->at = Sched().Now();
}

class StrictTest : public ::testing::Test {
  protected:
    void Start(uint64_t seed = 11)
    {
        // A handler left from an earlier case may capture that case's locals or queue, so it is
        // dropped before a new world can call it.
        g_io = nullptr;
        world.Start(seed, &quiet);
        // A failed ASSERT in world.Start returns only from that function. Stopping here avoids
        // asking a device that may not exist for its target; tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE for the same reason.
        if (HasFatalFailure())
            return;
        // Fetched on every Start, because the target belongs to the device just created and a
        // handle from the previous world is stale.
        target = WdfDeviceGetIoTarget(g_device);
    }
    void TearDown() override { g_io = nullptr; }
    // The quiet lower of the tiny filter is replaced by one that holds I/O.
    HoldingLower quiet;
    // Declared after quiet and so destroyed before it: the world holds a pointer to that lower
    // device.
    kmtest::TinyWorld world;
    WDFIOTARGET target = nullptr;
};

// ---------------------------------------------------------------- I/O targets
TEST_F(StrictTest, StoppedTargetKeepsRequestsUntilItStarts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    quiet.inline_ = true;
    URB urb{};
    Completion c;
    OnPassive([&] {
        WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
        EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStopped);
        WDFREQUEST r = NewUrbRequest(target, &urb);
        WdfRequestSetCompletionRoutine(r, Completed, &c);
        // The send succeeds although the target is stopped: the request has been accepted and
        // waits in the target. A purged target, in contrast, returns FALSE.
        EXPECT_TRUE(WdfRequestSend(r, target, WDF_NO_SEND_OPTIONS));
        Sched().Sleep(Ms(50));
        EXPECT_EQ(quiet.seen, 0); // kept in the target
        EXPECT_FALSE(c.done);
        EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
        // WdfIoTargetStart has already passed the kept request down when it returns. Its
        // completion may come later, so the test waits for it before deleting the request.
        EXPECT_EQ(quiet.seen, 1);
        Sched().WaitUntil([&] { return c.done; }, kmhost::kForever);
        EXPECT_EQ(c.status, STATUS_SUCCESS);
        WdfObjectDelete(r);
    });
}

TEST_F(StrictTest, SynchronousSendToAStoppedTargetEndsByItsTimeOutUnlessItIgnoresTheState)
{
    struct Case {
        ULONG extra;
        NTSTATUS want;
        int lowerSees;
        kmhost::Time took;
    };
    // Without the extra flag the request stays in the stopped target until the 200 ms run out, and
    // the lower device never sees it. With the flag it goes straight down and is completed inline,
    // so no virtual time passes.
    for (Case c : {Case{0, STATUS_IO_TIMEOUT, 0, Ms(200)},
                   Case{WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE, STATUS_SUCCESS, 1, 0}}) {
        SCOPED_TRACE(c.extra);
        ASSERT_NO_FATAL_FAILURE(Start());
        // The same lower device serves both cases, so its count starts again at 0.
        quiet.seen = 0;
        quiet.inline_ = true;
        OnPassive([&] {
            WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
            URB urb{};
            WDF_MEMORY_DESCRIPTOR d;
            WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, &urb, sizeof(urb));
            WDF_REQUEST_SEND_OPTIONS o;
            WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_TIMEOUT | c.extra);
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&o, WDF_REL_TIMEOUT_IN_MS(200));
            kmhost::Time begin = Sched().Now();
            NTSTATUS s = WdfIoTargetSendInternalIoctlOthersSynchronously(
                target, nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB, &d, nullptr, nullptr, &o, nullptr);
            EXPECT_EQ(s, c.want);
            EXPECT_EQ(Sched().Now() - begin, c.took);
            EXPECT_EQ(quiet.seen, c.lowerSees);
            WdfIoTargetStart(target);
        });
    }
}

TEST_F(StrictTest, TargetStopActionsAndPurge)
{
    enum class Op { StopCancel, StopWait, StopLeave, Purge, PurgeAndWait };
    struct Case {
        Op op;
        bool sentEnds;   // the request held below ends during the call
        NTSTATUS status; // its status (after release for the others)
        WDF_IO_TARGET_STATE state;
    };
    // StopCancel reaches HoldingLower::Cancel, so the request ends as cancelled within the call
    // and the later release finds nothing. StopLeave returns at once with the request still below;
    // the release then completes it with success.
    const Case cases[] = {
        {Op::StopCancel, true, STATUS_CANCELLED, WdfIoTargetStopped},
        {Op::StopWait, true, STATUS_SUCCESS, WdfIoTargetStopped},
        {Op::StopLeave, false, STATUS_SUCCESS, WdfIoTargetStopped},
        {Op::Purge, true, STATUS_CANCELLED, WdfIoTargetPurged}, // the lower cancels at once
        {Op::PurgeAndWait, true, STATUS_CANCELLED, WdfIoTargetPurged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.op);
        ASSERT_NO_FATAL_FAILURE(Start());
        // The URB and the completion record are declared out here because the request stays
        // pending after the first OnPassive has returned.
        URB urb{};
        Completion sent;
        WDFREQUEST r = nullptr;
        OnPassive([&] {
            r = NewUrbRequest(target, &urb);
            WdfRequestSetCompletionRoutine(r, Completed, &sent);
            ASSERT_TRUE(WdfRequestSend(r, target, WDF_NO_SEND_OPTIONS));
        });
        // StopWait: the lower releases the request 30 ms later.
        Sched().SpawnAt(Sched().Now() + Ms(30), "release", DISPATCH_LEVEL,
                        [&] { quiet.ReleaseAll(); });
        OnPassive([&] {
            switch (c.op) {
            case Op::StopCancel:
                WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
                break;
            case Op::StopWait:
                WdfIoTargetStop(target, WdfIoTargetWaitForSentIoToComplete);
                break;
            case Op::StopLeave:
                WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
                break;
            case Op::Purge:
                WdfIoTargetPurge(target, WdfIoTargetPurgeIo);
                break;
            case Op::PurgeAndWait:
                WdfIoTargetPurge(target, WdfIoTargetPurgeIoAndWait);
                break;
            }
            EXPECT_EQ(sent.done, c.sentEnds);
            EXPECT_EQ(WdfIoTargetGetState(target), c.state);
        });
        // Lets the release at 30 ms run in every case. StopLeave needs it, as its request is still
        // pending when the stop returns.
        Sched().RunUntilIdle();
        EXPECT_TRUE(sent.done);
        EXPECT_EQ(sent.status, c.status);
        if (c.state == WdfIoTargetPurged) {
            // A purged target refuses what it is sent until it is started again.
            OnPassive([&] {
                WdfRequestReuse(r, nullptr);
                URB again{};
                WDFREQUEST r2 = NewUrbRequest(target, &again);
                // FALSE means the request was never sent: it still belongs to the driver and the
                // reason is read with WdfRequestGetStatus. It can therefore be deleted at once,
                // before the local URB goes out of scope.
                EXPECT_FALSE(WdfRequestSend(r2, target, WDF_NO_SEND_OPTIONS));
                EXPECT_EQ(WdfRequestGetStatus(r2), STATUS_INVALID_DEVICE_STATE);
                WdfObjectDelete(r2);
            });
        }
        OnPassive([&] { WdfObjectDelete(r); });
    }
}

TEST_F(StrictTest, PurgeCancelsWhatTheStoppedTargetKept)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    URB urb{};
    Completion c;
    OnPassive([&] {
        WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
        WDFREQUEST r = NewUrbRequest(target, &urb);
        WdfRequestSetCompletionRoutine(r, Completed, &c);
        ASSERT_TRUE(WdfRequestSend(r, target, WDF_NO_SEND_OPTIONS));
        // The kept request never went below, so the target itself has to end it. The waiting form
        // of purge returns only after the completion routine has run, which is why c is checked
        // without driving the world further.
        WdfIoTargetPurge(target, WdfIoTargetPurgeIoAndWait);
        EXPECT_TRUE(c.done);
        EXPECT_EQ(c.status, STATUS_CANCELLED);
        EXPECT_EQ(quiet.seen, 0);
        WdfObjectDelete(r);
    });
}

// The device's local target runs only in D0: the framework starts it before D0 entry and stops it
// after D0 exit.
WDF_IO_TARGET_STATE g_stateAtEntry, g_stateAtExit;
// Samples the target's state from inside the callback, since the test body sees it only once the
// transition is over.
NTSTATUS LocalEntry(WDFDEVICE d, WDF_POWER_DEVICE_STATE)
{
    g_stateAtEntry = WdfIoTargetGetState(WdfDeviceGetIoTarget(d));
    return STATUS_SUCCESS;
}
NTSTATUS LocalExit(WDFDEVICE d, WDF_POWER_DEVICE_STATE)
{
    g_stateAtExit = WdfIoTargetGetState(WdfDeviceGetIoTarget(d));
    return STATUS_SUCCESS;
}
std::vector<std::string> g_order;
NTSTATUS OrderSuspend(WDFDEVICE)
{
    g_order.push_back("suspend");
    return STATUS_SUCCESS;
}
// There is a single D0 exit slot, so this records the order and hands on to LocalExit for the
// target's state.
NTSTATUS OrderExit(WDFDEVICE d, WDF_POWER_DEVICE_STATE s)
{
    g_order.push_back("d0exit");
    return LocalExit(d, s);
}
VOID OrderFlush(WDFDEVICE)
{
    g_order.push_back("flush");
}
TEST(StrictPower, LocalTargetIsStoppedOutOfD0AndRemovalInD0SuspendsFirst)
{
    kmhost::ResetKernel(5);
    kmtest::PnpFilterReset();
    kmtest::PnpFilterCallbacks().EvtDeviceD0Entry = LocalEntry;
    kmtest::PnpFilterCallbacks().EvtDeviceD0Exit = OrderExit;
    kmtest::PnpFilterCallbacks().EvtDeviceSelfManagedIoSuspend = OrderSuspend;
    kmtest::PnpFilterCallbacks().EvtDeviceSelfManagedIoFlush = OrderFlush;
    kmtest::Lower lower;
    auto* drv = kmhost::LoadDriver(kmtest::PnpFilterEntry, "kmtest");
    auto* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    WDFIOTARGET t = WdfDeviceGetIoTarget(node->Device());
    EXPECT_EQ(g_stateAtEntry, WdfIoTargetStarted);
    ASSERT_EQ(node->SetPower(PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(g_stateAtExit, WdfIoTargetStarted); // D0 exit may still talk to the device
    EXPECT_EQ(WdfIoTargetGetState(t), WdfIoTargetStopped);
    ASSERT_EQ(node->SetPower(PowerDeviceD0, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(g_stateAtEntry, WdfIoTargetStarted);
    EXPECT_EQ(WdfIoTargetGetState(t), WdfIoTargetStarted);
    // The trip to D3 above has already recorded callbacks; only those of the removal are compared.
    g_order.clear();
    node->Remove(); // in D0
    EXPECT_EQ(g_order, (std::vector<std::string>{"suspend", "d0exit", "flush"}));
    kmhost::UnloadDriver(drv);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

// ---------------------------------------------------------------- cancellation
WDFQUEUE MakeManualQueue(PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE onCancel = nullptr)
{
    // A manual queue calls no I/O handler: requests stay in it until the driver retrieves them,
    // which gives the tests a place to park one.
    WDF_IO_QUEUE_CONFIG q;
    WDF_IO_QUEUE_CONFIG_INIT(&q, WdfIoQueueDispatchManual);
    // When this is null, the framework itself completes a request that is cancelled while queued.
    q.EvtIoCanceledOnQueue = onCancel;
    WDFQUEUE queue = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(g_device, &q, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
    return queue;
}

int g_canceledOnQueue = 0;
VOID TakeCanceled(WDFQUEUE, WDFREQUEST r)
{
    ++g_canceledOnQueue;
    // A status other than STATUS_CANCELLED, so the test can tell this completion from the
    // framework's own.
    WdfRequestComplete(r, STATUS_REQUEST_ABORTED);
}

// Returns once IoCancelIrp has returned. The completion may still be outstanding then, as with
// OnCancelLater, so callers that expect one run the world to idle before they look at the result.
void CancelUpper(UpperRequest* u)
{
    bool done = false;
    Sched().Spawn("canceller", PASSIVE_LEVEL, [&] {
        IoCancelIrp(u->irp);
        done = true;
    });
    Sched().RunUntil([&] { return done; });
}

TEST_F(StrictTest, RequestCancelledInAQueueIsCompletedOnceOrGivenToTheQueueCallback)
{
    for (bool callback : {false, true}) {
        SCOPED_TRACE(callback);
        ASSERT_NO_FATAL_FAILURE(Start());
        g_canceledOnQueue = 0;
        WDFQUEUE manual = MakeManualQueue(callback ? TakeCanceled : nullptr);
        g_io = [manual](WDFQUEUE, WDFREQUEST r) {
            EXPECT_EQ(WdfRequestForwardToIoQueue(r, manual), STATUS_SUCCESS);
        };
        UpperRequest u;
        kmtest::SendUpper(world.node, &u);
        Sched().RunUntilIdle();
        ASSERT_FALSE(u.done);
        CancelUpper(&u);
        Sched().RunUntilIdle();
        EXPECT_TRUE(u.done);
        EXPECT_EQ(u.status, callback ? STATUS_REQUEST_ABORTED : STATUS_CANCELLED);
        EXPECT_EQ(g_canceledOnQueue, callback ? 1 : 0);
        WDFREQUEST none = nullptr;
        // A cancelled request must also have left the queue; otherwise the driver could retrieve
        // one that is already completed.
        EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
        IoFreeIrp(u.irp);
        world.node->Remove();
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
}

WDFREQUEST g_owned;
int g_cancelCalls = 0;
// Once the framework calls this, the request is the callback's to complete. The handle is cleared
// first, as it must not be used after completion.
VOID OnCancel(WDFREQUEST r)
{
    ++g_cancelCalls;
    g_owned = nullptr;
    WdfRequestComplete(r, STATUS_CANCELLED);
}
// A cancel callback that leaves the completion to a DPC of the driver's, a millisecond later.
VOID OnCancelLater(WDFREQUEST r)
{
    // The gap of 1 ms keeps the request uncompleted while the code that cancelled it goes on, so a
    // following WdfRequestUnmarkCancelable still has a valid handle to ask about.
    ++g_cancelCalls;
    Sched().SpawnAt(Sched().Now() + Ms(1), "cancel-dpc", DISPATCH_LEVEL,
                    [r] { WdfRequestComplete(r, STATUS_CANCELLED); });
}

TEST_F(StrictTest, MarkCancelableRegistersTheCancelCallback)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    g_cancelCalls = 0;
    g_io = [](WDFQUEUE, WDFREQUEST r) {
        g_owned = r;
        // The handler returns without completing the request. It remains owned by the driver, and
        // the registered callback is now what ends it on a cancel.
        WdfRequestMarkCancelable(r, OnCancel);
    };
    UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    Sched().RunUntilIdle();
    ASSERT_FALSE(u.done);
    CancelUpper(&u);
    Sched().RunUntilIdle();
    EXPECT_EQ(g_cancelCalls, 1);
    EXPECT_TRUE(u.done);
    EXPECT_EQ(u.status, STATUS_CANCELLED);
    IoFreeIrp(u.irp);
    world.node->Remove();
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

// A cancel racing the driver's completion: once the cancel took the request, unmarking fails and
// the cancel callback completes it; before, unmarking wins and the driver completes it. Never both.
TEST_F(StrictTest, CancelRacingACompletionIsDecidedOnce)
{
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst);
        ASSERT_NO_FATAL_FAILURE(Start());
        g_cancelCalls = 0;
        g_io = [](WDFQUEUE, WDFREQUEST r) {
            g_owned = r;
            WdfRequestMarkCancelable(r, OnCancelLater);
        };
        UpperRequest u;
        kmtest::SendUpper(world.node, &u);
        Sched().RunUntilIdle();
        WDFREQUEST owned = g_owned;
        NTSTATUS unmark = STATUS_PENDING;
        // Cancel and unmark run on one thread, which fixes their order. In the first case the
        // callback has run by the time of the unmark, but its DPC is still 1 ms away.
        OnPassive([&] {
            if (cancelFirst)
                IoCancelIrp(u.irp);
            // Success gives the request back to the driver, which must then complete it.
            // STATUS_CANCELLED means the cancel callback has it, and completing it here as well
            // would be the second completion.
            unmark = WdfRequestUnmarkCancelable(owned);
            if (NT_SUCCESS(unmark))
                WdfRequestComplete(owned, STATUS_SUCCESS);
        });
        if (!cancelFirst)
            CancelUpper(&u); // too late: nothing to cancel
        Sched().RunUntilIdle();
        EXPECT_EQ(unmark, cancelFirst ? STATUS_CANCELLED : STATUS_SUCCESS);
        EXPECT_EQ(g_cancelCalls, cancelFirst ? 1 : 0);
        EXPECT_EQ(u.status, cancelFirst ? STATUS_CANCELLED : STATUS_SUCCESS);
        IoFreeIrp(u.irp);
        world.node->Remove();
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
}

TEST_F(StrictTest, MarkCancelableExRefusesACancelledRequestAndCompletingACancelableOneIsAFinding)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    NTSTATUS ex = STATUS_PENDING;
    WDFQUEUE manual = MakeManualQueue();
    g_io = [manual](WDFQUEUE, WDFREQUEST r) { WdfRequestForwardToIoQueue(r, manual); };
    UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    Sched().RunUntilIdle();
    // The IRP is cancelled while the driver owns it without a cancel callback.
    OnPassive([&] {
        WDFREQUEST r = nullptr;
        ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &r), STATUS_SUCCESS);
        // The request has left the queue and has no cancel callback, so the cancel only marks the
        // IRP. Nothing completes it until the driver does.
        IoCancelIrp(u.irp);
        EXPECT_TRUE(WdfRequestIsCanceled(r));
        // The Ex form reports an earlier cancel through its status and does not register OnCancel.
        // The driver keeps the request, so the completion that follows is its duty.
        ex = WdfRequestMarkCancelableEx(r, OnCancel);
        WdfRequestComplete(r, STATUS_CANCELLED);
    });
    EXPECT_EQ(ex, STATUS_CANCELLED);
    EXPECT_TRUE(u.done);
    IoFreeIrp(u.irp);

    ASSERT_NO_FATAL_FAILURE(Start());
    g_io = [](WDFQUEUE, WDFREQUEST r) {
        WdfRequestMarkCancelable(r, OnCancel);
        // While the request is still marked, a cancel could call OnCancel for the same request, so
        // the driver has to unmark it before completing it. Skipping that step is the finding
        // expected here.
        WdfRequestComplete(r, STATUS_SUCCESS); // never unmarked
    };
    UpperRequest u2;
    kmtest::SendUpper(world.node, &u2);
    Sched().RunUntilIdle();
    EXPECT_TRUE(HasFinding("REQUEST_COMPLETED_CANCELABLE"));
}

// ---------------------------------------------------------------- queue states
int g_stateCalls = 0;
kmhost::Time g_stateAt = -1;
VOID QueueStateDone(WDFQUEUE, WDFCONTEXT)
{
    ++g_stateCalls;
    g_stateAt = Sched().Now();
}

TEST_F(StrictTest, StoppedOrPurgedQueuesHandOutNothingAndTheirCallbacksWaitForOwnedRequests)
{
    enum class Op { Stop, Purge, Drain };
    for (Op op : {Op::Stop, Op::Purge, Op::Drain}) {
        SCOPED_TRACE((int)op);
        ASSERT_NO_FATAL_FAILURE(Start());
        g_stateCalls = 0;
        WDFQUEUE manual = MakeManualQueue();
        g_io = [manual](WDFQUEUE, WDFREQUEST r) { WdfRequestForwardToIoQueue(r, manual); };
        // Both requests end up in the manual queue. The driver then takes one as owned and the
        // other stays queued, which gives each operation one request of either kind to act on.
        UpperRequest a, b;
        kmtest::SendUpper(world.node, &a);
        kmtest::SendUpper(world.node, &b);
        Sched().RunUntilIdle();
        WDFREQUEST owned = nullptr;
        OnPassive([&] {
            ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &owned), STATUS_SUCCESS);
            switch (op) {
            case Op::Stop:
                WdfIoQueueStop(manual, QueueStateDone, nullptr);
                break;
            case Op::Purge:
                WdfIoQueuePurge(manual, QueueStateDone, nullptr);
                break;
            case Op::Drain:
                WdfIoQueueDrain(manual, QueueStateDone, nullptr);
                break;
            }
            // The driver still owns a request: no callback yet.
            EXPECT_EQ(g_stateCalls, 0);
            WDFREQUEST next = nullptr;
            // The second retrieval tells the states apart: a stopped queue keeps b but answers
            // that it is paused, a purged one has already cancelled b and is empty, and a draining
            // one still hands b out.
            NTSTATUS s = WdfIoQueueRetrieveNextRequest(manual, &next);
            if (op == Op::Stop) {
                EXPECT_EQ(s, STATUS_WDF_PAUSED);
            }
            if (op == Op::Purge) {
                EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
            }
            if (op == Op::Drain) {
                // A draining queue still hands out what it holds, and accepts nothing new.
                ASSERT_EQ(s, STATUS_SUCCESS);
                WdfRequestComplete(next, STATUS_SUCCESS);
            }
            // Time alone must not bring the callback; only the completion of the owned request
            // does.
            Sched().Sleep(Ms(10));
            EXPECT_EQ(g_stateCalls, 0);
            WdfRequestComplete(owned, STATUS_SUCCESS);
            // The callback has run by the time the last owned request's completion returns, so no
            // further scheduling is needed before the check.
            EXPECT_EQ(g_stateCalls, 1);
        });
        Sched().RunUntilIdle();
        // The owned request is completed in all three cases. The other is cancelled by the purge
        // and completed by the driver in the drain, giving 2; after a stop it is still queued,
        // giving 1.
        EXPECT_EQ(a.done + b.done, op == Op::Stop ? 1 : 2);
        if (op == Op::Stop) {
            // The stopped queue still holds b; starting it again hands it out.
            OnPassive([&] {
                WdfIoQueueStart(manual);
                WDFREQUEST next = nullptr;
                ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manual, &next), STATUS_SUCCESS);
                WdfRequestComplete(next, STATUS_SUCCESS);
            });
            EXPECT_TRUE(a.done && b.done);
        }
        if (op != Op::Stop) {
            // A queue that accepts nothing refuses a forward with the framework's busy status.
            NTSTATUS forward = STATUS_PENDING;
            g_io = [manual, &forward](WDFQUEUE, WDFREQUEST r) {
                forward = WdfRequestForwardToIoQueue(r, manual);
                // A forward that fails leaves the request with the driver, which has to complete
                // it or the sender would wait forever.
                WdfRequestComplete(r, forward);
            };
            UpperRequest c;
            kmtest::SendUpper(world.node, &c);
            Sched().RunUntilIdle();
            EXPECT_EQ(forward, STATUS_WDF_BUSY);
            IoFreeIrp(c.irp);
        }
        IoFreeIrp(a.irp);
        IoFreeIrp(b.irp);
        world.node->Remove();
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
}

// ---------------------------------------------------------------- IRQL
TEST_F(StrictTest, UrbCompletionRoutinesRunAtDispatchLevelAlsoInline)
{
    // With chance 0 completions are not deferred and run within the send itself; with 1 each is
    // deferred to later. The routine must see DISPATCH_LEVEL either way.
    for (double defer : {0.0, 1.0}) {
        SCOPED_TRACE(defer);
        ASSERT_NO_FATAL_FAILURE(Start());
        Sched().SetDeferredCompletionChance(defer);
        quiet.inline_ = true;
        URB urb{};
        Completion c;
        OnPassive([&] {
            WDFREQUEST r = NewUrbRequest(target, &urb);
            WdfRequestSetCompletionRoutine(r, Completed, &c);
            ASSERT_TRUE(WdfRequestSend(r, target, WDF_NO_SEND_OPTIONS));
            Sched().WaitUntil([&] { return c.done; }, kmhost::kForever);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); // the sender is back at its level
            WdfObjectDelete(r);
        });
        EXPECT_EQ(c.irql, DISPATCH_LEVEL);
    }
}

VOID PagedRoutine()
{
    // PAGED_CODE checks that the current IRQL is at most APC_LEVEL, because a page fault cannot be
    // served at DISPATCH_LEVEL.
    PAGED_CODE();
}

TEST_F(StrictTest, CallbackReturningAtAnotherIrqlAndPagedCodeAtDispatchAreFindings)
{
    struct Case {
        const char* rule;
        std::function<void(WDFQUEUE, WDFREQUEST)> io;
    };
    const Case cases[] = {
        {"IRQL_NOT_RESTORED",
         [](WDFQUEUE, WDFREQUEST r) {
             WdfRequestComplete(r, STATUS_SUCCESS);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old); // never lowered
         }},
        {"PAGED_CODE_AT_DISPATCH",
         [](WDFQUEUE, WDFREQUEST r) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             PagedRoutine();
             // The level is restored before returning, so this case does not break the rule of the
             // other one as well.
             KeLowerIrql(old);
             WdfRequestComplete(r, STATUS_SUCCESS);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_NO_FATAL_FAILURE(Start());
        g_io = c.io;
        UpperRequest u;
        kmtest::SendUpper(world.node, &u);
        Sched().RunUntilIdle();
        EXPECT_TRUE(HasFinding(c.rule));
    }
    // At PASSIVE_LEVEL a pageable routine is fine.
    ASSERT_NO_FATAL_FAILURE(Start());
    OnPassive([] { PagedRoutine(); });
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

// Writing what belongs to a completed request: its context, the URB it carried or its buffer.
struct REQ_CTX {
    ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQ_CTX, ReqCtx)

TEST_F(StrictTest, WritingACompletedRequestsContextUrbOrBufferIsAFinding)
{
    // None is the control: it runs the same handler without a late write and must give no finding.
    enum class Write { None, Context, Urb, Buffer };
    for (Write what : {Write::None, Write::Context, Write::Urb, Write::Buffer}) {
        SCOPED_TRACE((int)what);
        ASSERT_NO_FATAL_FAILURE(Start());
        g_io = [what](WDFQUEUE, WDFREQUEST r) {
            WDF_OBJECT_ATTRIBUTES a;
            WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQ_CTX);
            REQ_CTX* ctx = nullptr;
            // The request was created by the framework, so its context is added here at run time
            // and ends with the request.
            ASSERT_EQ(WdfObjectAllocateContext(r, &a, (PVOID*)&ctx), STATUS_SUCCESS);
            WDF_REQUEST_PARAMETERS p;
            WDF_REQUEST_PARAMETERS_INIT(&p);
            WdfRequestGetParameters(r, &p);
            auto* urb = static_cast<PURB>(p.Parameters.Others.Arg1);
            // Written while the driver still owns the request. The None case makes this write too,
            // so it also shows that such a write is not reported.
            ctx->value = 1;
            WdfRequestComplete(r, STATUS_SUCCESS);
            if (what == Write::Context)
                ctx->value = 2;
            if (what == Write::Urb)
                urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
            // The buffer starts as zeros, so 0x5A changes its contents. Index 1 lies within the 8
            // bytes.
            if (what == Write::Buffer)
                static_cast<UCHAR*>(urb->UrbBulkOrInterruptTransfer.TransferBuffer)[1] = 0x5A;
            WdfIoTargetGetState(WdfDeviceGetIoTarget(g_device));
            KeStallExecutionProcessor(1);
        };
        // The URB and its buffer belong to the sender and last until the world is idle, so the
        // late writes hit live memory and the finding is about ownership, not about a freed block.
        URB urb{};
        UCHAR data[8] = {};
        urb.UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = data;
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = sizeof(data);
        UpperRequest u;
        Sched().Spawn("upper", PASSIVE_LEVEL, [&] {
            u.irp = IoAllocateIrp(world.node->Top()->StackSize + 1, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(u.irp);
            next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
            // The handler reads this back as Others.Arg1. The IRP is built by hand so that it
            // carries the URB and buffer declared above.
            next->Parameters.Others.Argument1 = &urb;
            IoSetCompletionRoutine(u.irp, kmtest::UpperDone, &u, TRUE, TRUE, TRUE);
            IoCallDriver(world.node->Top(), u.irp);
        });
        Sched().RunUntilIdle();
        EXPECT_EQ(HasFinding("REQUEST_USED_AFTER_COMPLETION"), what != Write::None);
    }
}

// ---------------------------------------------------------------- work items and timers
int g_runs = 0;
VOID Requeue(WDFWORKITEM w)
{
    // Flips on every run: the first run sees true, counts 1 and queues the item again; the second
    // sees false, sleeps and counts 2. It survives between tests, so an even number of runs is
    // needed to leave it as it was.
    static bool again = false;
    again = !again;
    if (again) {
        ++g_runs;
        WdfWorkItemEnqueue(w); // runs again once this run returns
        return;
    }
    Sched().Sleep(Ms(5));
    // Counted after the sleep, so a flush that returned before the second run had finished would
    // leave g_runs at 1.
    ++g_runs;
}

TEST_F(StrictTest, WorkItemQueuedFromItsCallbackRunsAgainAndFlushWaitsForIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    g_runs = 0;
    OnPassive([] {
        WDF_WORKITEM_CONFIG c;
        WDF_WORKITEM_CONFIG_INIT(&c, Requeue);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = g_device;
        WDFWORKITEM w = nullptr;
        ASSERT_EQ(WdfWorkItemCreate(&c, &a, &w), STATUS_SUCCESS);
        WdfWorkItemEnqueue(w);
        // Called when the item has been queued once. The flush has to cover the run that the
        // callback itself queues, not just the first one.
        WdfWorkItemFlush(w);
        EXPECT_EQ(g_runs, 2);
        WdfObjectDelete(w);
    });
}

std::vector<kmhost::Time> g_fired;
VOID Fired(WDFTIMER)
{
    g_fired.push_back(Sched().Now());
}

TEST(StrictTimers, TimersFireAtTheirDueTimeOrUpToOneTickLaterAndPeriodsCountFromTheDueTime)
{
    // Kernel time counts in units of 100 ns, so this is 15.625 ms.
    constexpr kmhost::Time kTick = 156250;
    std::set<kmhost::Time> firstLateness;
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        kmhost::ResetKernel(seed);
        kmtest::Lower lower;
        kmtest::TinyWorld world;
        ASSERT_NO_FATAL_FAILURE(world.Start(seed, &lower));
        g_fired.clear();
        kmhost::Time start = 0;
        bool done = false;
        Sched().Spawn("arm", PASSIVE_LEVEL, [&] {
            WDF_TIMER_CONFIG c;
            WDF_TIMER_CONFIG_INIT_PERIODIC(&c, Fired, 50);
            WDF_OBJECT_ATTRIBUTES a;
            WDF_OBJECT_ATTRIBUTES_INIT(&a);
            a.ParentObject = g_device;
            WDFTIMER t = nullptr;
            ASSERT_EQ(WdfTimerCreate(&c, &a, &t), STATUS_SUCCESS);
            // Read immediately before the timer is armed, because all six due times are computed
            // from it.
            start = Sched().Now();
            WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(10));
            Sched().WaitUntil([] { return g_fired.size() >= 6; }, kmhost::kForever);
            // TRUE waits for a callback that is still running, so nothing is added to g_fired
            // after this line and the timer can be deleted.
            WdfTimerStop(t, TRUE);
            WdfObjectDelete(t);
            done = true;
        });
        Sched().RunUntil([&] { return done; });
        // Checked before the loop below indexes six entries.
        ASSERT_GE(g_fired.size(), 6u);
        for (size_t k = 0; k < 6; ++k) {
            // The first expiry is due at 10 ms and each next one 50 ms after the last due time:
            // 10, 60, 110 and so on up to 260 ms. If periods counted from the actual expiry,
            // lateness would add up and later entries would pass the one-tick bound.
            kmhost::Time due = start + Ms(10) + Ms(50) * (kmhost::Time)k;
            EXPECT_GE(g_fired[k], due) << k;
            EXPECT_LE(g_fired[k], due + kTick) << k; // no drift across periods
        }
        firstLateness.insert(g_fired[0] - start - Ms(10));
        world.node->Remove();
    }
    // The seed decides: some expiries are on time, some late.
    EXPECT_TRUE(firstLateness.count(0));
    // Zero must be among the values, so this asks for at least two different late ones over the 12
    // seeds.
    EXPECT_GT(firstLateness.size(), 2u);
}

} // namespace

namespace {

bool g_ranLong = false;
VOID LongRun(WDFWORKITEM)
{
    // Longer than the 5 ms the test waits before deleting the parent, so the deletion meets a
    // callback in progress.
    Sched().Sleep(Ms(20));
    g_ranLong = true;
}

} // namespace

// Deleting a parent cancels its children's armed timers, and waits for a work item whose
// callback is running: nothing of either outlives the parent.
TEST(StrictRundown, ParentDeletionCancelsTimersAndWaitsForRunningWorkItems)
{
    kmhost::ResetKernel(3);
    kmtest::Lower lower;
    kmtest::TinyWorld world;
    ASSERT_NO_FATAL_FAILURE(world.Start(3, &lower));
    g_fired.clear();
    g_ranLong = false;
    bool done = false;
    Sched().Spawn("owner", PASSIVE_LEVEL, [&] {
        WDF_OBJECT_ATTRIBUTES pa;
        WDF_OBJECT_ATTRIBUTES_INIT(&pa);
        pa.ParentObject = g_device;
        WDFOBJECT parent = nullptr;
        ASSERT_EQ(WdfObjectCreate(&pa, &parent), STATUS_SUCCESS);
        WDF_TIMER_CONFIG c;
        WDF_TIMER_CONFIG_INIT(&c, Fired);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        // The same attributes are used for the timer and the work item, which makes both children
        // of the object that is deleted.
        a.ParentObject = parent;
        WDFTIMER t = nullptr;
        ASSERT_EQ(WdfTimerCreate(&c, &a, &t), STATUS_SUCCESS);
        WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(100)); // after the deletion
        WDF_WORKITEM_CONFIG wc;
        WDF_WORKITEM_CONFIG_INIT(&wc, LongRun);
        WDFWORKITEM w = nullptr;
        ASSERT_EQ(WdfWorkItemCreate(&wc, &a, &w), STATUS_SUCCESS);
        WdfWorkItemEnqueue(w);
        Sched().Sleep(Ms(5)); // the work item is running now
        // Begins about 5 ms in, while LongRun sleeps until about 20 ms, and must not return before
        // it ends. The timer, due at 100 ms, is still armed at this point.
        WdfObjectDelete(parent);
        EXPECT_TRUE(g_ranLong) << "the deletion waited for the running callback";
        done = true;
    });
    Sched().RunUntil([&] { return done; });
    // Runs past the timer's due time if anything is still pending, so the empty g_fired below
    // proves a cancelled timer and not merely one that was not due yet.
    EXPECT_TRUE(Sched().RunUntilIdle());
    EXPECT_TRUE(g_fired.empty());
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    world.node->Remove();
}
