// km's own tests: a tiny filter driver over a minimal lower device.
#include <gtest/gtest.h>

#include "kmhost/Kernel.h"
#include "kmhost/Pnp.h"
#include "kmhost/Scheduler.h"
#include "support/TinyFilter.h"
#include "wdfusb.h"

namespace {

// Lower device: completes every internal I/O control with success, after a delay when asked.
using FakeLower = kmtest::Lower;

// Selects the branch EvtInternal takes, so one driver serves every test here. None and Forward are
// correct behaviour; the other three each break one rule, and VerifierNamesTheRule expects the
// kernel to name it.
enum class Bug { None, CompleteTwice, HoldSpinLock, WaitAtDispatch, Forward };
Bug g_bug = Bug::None;
// Holds the lock of the device added last: each EvtAdd overwrites the handle, and the lock dies
// with its device.
WDFSPINLOCK g_lock;
std::vector<std::string> g_order;

VOID EvtInternal(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG)
{
    g_order.push_back("io");
    // Returns with the lock still held. The request itself is completed properly, so the held lock
    // is the only rule broken.
    if (g_bug == Bug::HoldSpinLock) {
        WdfSpinLockAcquire(g_lock);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    if (g_bug == Bug::WaitAtDispatch) {
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        LARGE_INTEGER t{};
        // Negative means relative, in units of 100 ns: 10000 of them are 1 ms. The timeout must
        // not be zero, because a wait that cannot block is permitted at DISPATCH_LEVEL.
        t.QuadPart = -10000;
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    }
    if (g_bug == Bug::Forward) {
        WdfRequestFormatRequestUsingCurrentType(Request);
        WdfRequestSend(Request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue)),
                       WDF_NO_SEND_OPTIONS);
        // Once sent, the request is no longer this handler's to complete; falling through to
        // WdfRequestComplete would complete it while the lower device may still hold it.
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
    if (g_bug == Bug::CompleteTwice)
        WdfRequestComplete(Request, STATUS_SUCCESS);
}

NTSTATUS EvtPrepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST)
{
    g_order.push_back("prepare");
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    g_order.push_back("d0entry");
    return STATUS_SUCCESS;
}
NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    g_order.push_back("d0exit");
    return STATUS_SUCCESS;
}
NTSTATUS EvtSmioInit(WDFDEVICE)
{
    g_order.push_back("smioinit");
    return STATUS_SUCCESS;
}
VOID EvtSmioCleanup(WDFDEVICE)
{
    g_order.push_back("smiocleanup");
}
VOID EvtDeviceCleanup(WDFOBJECT)
{
    g_order.push_back("devicecleanup");
}

// Everything set on init must come before WdfDeviceCreate, which consumes it; the queue and the
// lock come after, because they need the device handle. A failing step returns its status and so
// fails the add.
NTSTATUS EvtAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtPrepare;
    pnp.EvtDeviceD0Entry = EvtD0Entry;
    pnp.EvtDeviceD0Exit = EvtD0Exit;
    pnp.EvtDeviceSelfManagedIoInit = EvtSmioInit;
    pnp.EvtDeviceSelfManagedIoCleanup = EvtSmioCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.EvtCleanupCallback = EvtDeviceCleanup;
    WDFDEVICE dev;
    NTSTATUS s = WdfDeviceCreate(&init, &a, &dev);
    if (!NT_SUCCESS(s))
        return s;
    WDF_IO_QUEUE_CONFIG q;
    // Internal I/O controls, the kind SendUpper sends, are the only requests with a handler on
    // this queue. Parallel dispatch presents a request without waiting for earlier ones to
    // complete.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
    q.EvtIoInternalDeviceControl = EvtInternal;
    s = WdfIoQueueCreate(dev, &q, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(s))
        return s;
    WDF_OBJECT_ATTRIBUTES la;
    WDF_OBJECT_ATTRIBUTES_INIT(&la);
    // Without this the driver object would be the parent, and each removed device would leave its
    // lock behind until unload.
    la.ParentObject = dev;
    return WdfSpinLockCreate(&la, &g_lock);
}

NTSTATUS TestEntry(PDRIVER_OBJECT d, PUNICODE_STRING r)
{
    WDF_DRIVER_CONFIG c;
    WDF_DRIVER_CONFIG_INIT(&c, EvtAdd);
    return WdfDriverCreate(d, r, WDF_NO_OBJECT_ATTRIBUTES, &c, WDF_NO_HANDLE);
}

// An upper driver's request: one internal I/O control sent to the top of the stack.
using kmtest::SendUpper;
using kmtest::UpperRequest;

class FrameworkTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        kmhost::ResetKernel(7);
        g_bug = Bug::None;
        g_order.clear();
    }
    FakeLower lower;
};

TEST_F(FrameworkTest, CallbacksRunInFrameworkOrder)
{
    auto* drv = kmhost::LoadDriver(TestEntry, "kmtest");
    ASSERT_TRUE(drv->Loaded());
    auto* node = kmhost::AddDevice(drv, &lower, "USB\\VID_0000&PID_0000\\1");
    ASSERT_EQ(node->AddStatus(), STATUS_SUCCESS);
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    node->Remove();
    kmhost::UnloadDriver(drv);
    // Start accounts for the first three names and Remove for the last three. No request is sent,
    // so "io" must not appear.
    std::vector<std::string> want = {"prepare", "d0entry",     "smioinit",
                                     "d0exit",  "smiocleanup", "devicecleanup"};
    EXPECT_EQ(g_order, want);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

TEST_F(FrameworkTest, RequestsPassThroughQueueAndForwardedRequestsCompleteOnce)
{
    struct Case {
        Bug bug;
        kmhost::Time delay;
        int lowerSees;
    };
    for (Case c :
         {Case{Bug::None, 0, 0}, Case{Bug::Forward, 0, 1}, Case{Bug::Forward, kmhost::Ms(5), 1}}) {
        kmhost::ResetKernel(3);
        g_bug = c.bug;
        // The lower device belongs to the fixture and outlives each pass, so its count is zeroed
        // by hand. Otherwise the third case would see 2 instead of 1.
        lower.seen = 0;
        lower.delay = c.delay;
        auto* drv = kmhost::LoadDriver(TestEntry, "kmtest");
        auto* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        UpperRequest u;
        SendUpper(node, &u);
        EXPECT_TRUE(kmhost::Sched().RunUntilIdle());
        EXPECT_TRUE(u.done);
        EXPECT_EQ(u.status, STATUS_SUCCESS);
        EXPECT_EQ(lower.seen, c.lowerSees);
        // The IRP belongs to the sending side, which may free it only after its completion has
        // been seen.
        IoFreeIrp(u.irp);
        node->Remove();
        kmhost::UnloadDriver(drv);
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
}

TEST_F(FrameworkTest, VerifierNamesTheRule)
{
    struct Case {
        Bug bug;
        const char* rule;
    };
    for (Case c : {Case{Bug::CompleteTwice, "REQUEST_COMPLETED_TWICE"},
                   Case{Bug::HoldSpinLock, "SPINLOCK_HELD_AT_RETURN"},
                   Case{Bug::WaitAtDispatch, "WAIT_AT_DISPATCH"}}) {
        kmhost::ResetKernel(1);
        g_bug = c.bug;
        auto* drv = kmhost::LoadDriver(TestEntry, "kmtest");
        auto* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        UpperRequest u;
        SendUpper(node, &u);
        // A broken rule ends in a bug check, and RunUntilIdle then returns false. The case stops
        // there, without removing the device or unloading the driver; the next reset starts over.
        EXPECT_FALSE(kmhost::Sched().RunUntilIdle()) << c.rule;
        EXPECT_EQ(kmhost::Kernel().BugCheck().rule, c.rule);
    }
    // Clears the bug check that the last case left behind.
    kmhost::ResetKernel(1);
}

TEST_F(FrameworkTest, PoolIsAccountedPerTagAndLeaksReportedAtUnload)
{
    auto* drv = kmhost::LoadDriver(TestEntry, "kmtest");
    bool done = false;
    kmhost::Sched().Spawn("alloc", PASSIVE_LEVEL, [&] {
        // Nobody keeps this pointer, so the 40 bytes stay outstanding until unload. The second
        // block is freed under its own tag and must count as 0.
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 40, 'kaeL');
        PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'eerF');
        ExFreePoolWithTag(p, 'eerF');
        done = true;
    });
    kmhost::Sched().RunUntilIdle();
    ASSERT_TRUE(done);
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding('kaeL'), 40u);
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding('eerF'), 0u);
    kmhost::UnloadDriver(drv);
    bool reported = false;
    // A tag is stored low byte first, so 'kaeL' reads "Leak" in the finding's text.
    for (auto& f : kmhost::Kernel().Findings())
        if (f.rule == "POOL_LEAK_AT_UNLOAD" && f.text.find("Leak") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
}

TEST_F(FrameworkTest, TimersUseVirtualTime)
{
    auto* drv = kmhost::LoadDriver(TestEntry, "kmtest");
    // Static because the timer callback must convert to a plain function pointer, so its lambda
    // cannot capture. The starting value -1 is no valid time and shows a timer that never fired.
    static kmhost::Time firedAt;
    firedAt = -1;
    kmhost::Sched().Spawn("arm", PASSIVE_LEVEL, [] {
        WDF_TIMER_CONFIG c;
        WDF_TIMER_CONFIG_INIT(&c, [](WDFTIMER) { firedAt = kmhost::Sched().Now(); });
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        // No device is added in this test, so the driver object is the parent.
        a.ParentObject = WdfGetDriver();
        WDFTIMER t;
        ASSERT_EQ(WdfTimerCreate(&c, &a, &t), STATUS_SUCCESS);
        WdfTimerStart(t, WDF_REL_TIMEOUT_IN_SEC(1800));
    });
    EXPECT_TRUE(kmhost::Sched().RunUntilIdle());
    EXPECT_EQ(firedAt, kmhost::Sec(1800));
    kmhost::UnloadDriver(drv);
}

std::vector<std::string> InterleavingOf(uint64_t seed)
{
    kmhost::ResetKernel(seed);
    std::vector<std::string> out;
    // Each worker takes t by value, since the loop variable changes, and out by reference, which
    // lasts because the world is run to idle before returning. Three workers with four entries
    // each give 12 entries; Yield after each one lets the scheduler choose who goes next.
    for (int t = 0; t < 3; ++t)
        kmhost::Sched().Spawn("w", PASSIVE_LEVEL, [t, &out] {
            for (int i = 0; i < 4; ++i) {
                out.push_back(std::to_string(t));
                kmhost::Sched().Yield();
            }
        });
    kmhost::Sched().RunUntilIdle();
    return out;
}

TEST(SchedulerTest, OneSeedReplaysAndSeedsDiffer)
{
    EXPECT_EQ(InterleavingOf(11), InterleavingOf(11));
    bool differs = false;
    // Tries seeds 12 to 19 and stops at the first that differs, since a single other seed could
    // happen to give the same order as 11.
    for (uint64_t s = 12; s < 20 && !differs; ++s)
        differs = InterleavingOf(s) != InterleavingOf(11);
    EXPECT_TRUE(differs);
}

} // namespace
