// Deliberately broken driver bodies: each must bug-check the world naming its rule. Leak rules are
// reported at unload without stopping the world.
#include <algorithm>
#include <cstring>

#include "support/TinyFilter.h"

namespace {

using kmtest::g_io;
using kmtest::g_lock;

// A fixture that gives each test its own lower device and world. lower is declared before world,
// so it is destroyed after it; the world is handed a pointer to lower on every Start.
class VerifierTest : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the handler is dropped and the kernel reset while
    // lower and world still exist. Clearing g_io also keeps one test's handler from serving
    // requests in the next.
    void TearDown() override
    {
        g_io = nullptr;
        kmhost::ResetKernel(1);
    }
    kmtest::Lower lower;
    kmtest::TinyWorld world;
};

TEST_F(VerifierTest, BrokenRequestHandlingBugChecksNamingTheRule)
{
    // Pairs a driver body with the rule it must trip. The bodies return void, which the ASSERT_
    // macros inside them require.
    struct Case {
        const char* rule;
        std::function<void(WDFQUEUE, WDFREQUEST)> body;
    };
    const Case cases[] = {
        {"REQUEST_USED_AFTER_COMPLETION",
         [](WDFQUEUE, WDFREQUEST r) {
             WdfRequestComplete(r, STATUS_SUCCESS);
             WDF_REQUEST_PARAMETERS p;
             WDF_REQUEST_PARAMETERS_INIT(&p);
             // The request was given up at completion, so this read of its parameters is the
             // violation; the INIT above touches only a local.
             WdfRequestGetParameters(r, &p);
         }},
        {"PASSIVE_CALL_AT_DISPATCH",
         [](WDFQUEUE, WDFREQUEST r) {
             WdfSpinLockAcquire(g_lock); // raises to DISPATCH_LEVEL
             // Paged pool may only be allocated below DISPATCH_LEVEL, and the lock taken above
             // keeps the thread at that level until it is released.
             PVOID p = ExAllocatePool2(POOL_FLAG_PAGED, 16, 'gaPk');
             ExFreePoolWithTag(p, 'gaPk');
             WdfSpinLockRelease(g_lock);
             WdfRequestComplete(r, STATUS_SUCCESS);
         }},
        {"SPINLOCK_RECURSION",
         [](WDFQUEUE, WDFREQUEST r) {
             WdfSpinLockAcquire(g_lock);
             WdfSpinLockAcquire(g_lock);
             WdfSpinLockRelease(g_lock);
             WdfRequestComplete(r, STATUS_SUCCESS);
         }},
        {"BUFFER_OVERRUN",
         [](WDFQUEUE, WDFREQUEST r) {
             WDFMEMORY m;
             UCHAR source[8] = {};
             ASSERT_EQ(
                 WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'muBk', 8, &m, nullptr),
                 STATUS_SUCCESS);
             // Offset 4 plus 8 source bytes ends at 12, in a buffer of 8.
             WdfMemoryCopyFromBuffer(m, 4, source, sizeof source); // 4 bytes too many
             WdfRequestComplete(r, STATUS_SUCCESS);
         }},
        {"RESUME_IDLE_WITHOUT_STOP_IDLE", // one stop, two resumes
         [](WDFQUEUE q, WDFREQUEST r) {
             WDFDEVICE d = WdfIoQueueGetDevice(q);
             // FALSE asks not to wait for power-up. STATUS_SUCCESS is expected since the device is
             // already working, and it means the stop counts and needs exactly one resume.
             ASSERT_EQ(WdfDeviceStopIdle(d, FALSE), STATUS_SUCCESS);
             WdfDeviceResumeIdle(d);
             WdfRequestComplete(r, STATUS_SUCCESS);
             // The single stop was already balanced by the resume before the completion, so this
             // one has nothing to pair with.
             WdfDeviceResumeIdle(d);
         }},
        {"DELETE_OBJECT_IN_USE", // a lock that is held
         [](WDFQUEUE, WDFREQUEST r) {
             WdfSpinLockAcquire(g_lock);
             WdfObjectDelete(g_lock);
         }},
        {"DELETE_OBJECT_IN_USE", // a request the framework presented: it is completed, not deleted
         [](WDFQUEUE, WDFREQUEST r) { WdfObjectDelete(r); }},
        {"DELETE_OBJECT_IN_USE", // a request of the driver's own, still sent below
         [](WDFQUEUE q, WDFREQUEST r) {
             WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(q));
             WDFREQUEST own;
             // A request created by the driver may normally be deleted by it, unlike the presented
             // one in the case above. Here it is only the send that puts it in use.
             ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &own), STATUS_SUCCESS);
             ASSERT_EQ(WdfIoTargetFormatRequestForInternalIoctlOthers(
                           target, own, IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr),
                       STATUS_SUCCESS);
             ASSERT_TRUE(WdfRequestSend(own, target, WDF_NO_SEND_OPTIONS));
             WdfObjectDelete(own);
             WdfRequestComplete(r, STATUS_SUCCESS);
         }},
    };
    lower.delay = kmhost::Ms(1); // what is sent below stays pending for a while
    // Each case starts a fresh world, because the bug check of the one before has stopped its
    // world for good.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        world.Start(5, &lower);
        g_io = c.body;
        kmtest::UpperRequest u;
        kmtest::SendUpper(world.node, &u);
        // RunUntilIdle returns false when a bug check stopped the world and true when it simply
        // ran out of work.
        EXPECT_FALSE(kmhost::Sched().RunUntilIdle());
        // Comparing the rule, not just the halt, makes a body that stops for some other reason
        // fail its case.
        EXPECT_EQ(kmhost::Kernel().BugCheck().rule, c.rule);
    }
}

// A child of an object whose deletion has begun (here from the object's own cleanup) is
// refused with STATUS_DELETE_PENDING, as the framework refuses it; nothing is left behind.
TEST_F(VerifierTest, ChildOfAnObjectBeingDeletedIsRefused)
{
    world.Start(5, &lower);
    // Static because the cleanup callback is a plain function pointer, so its lambda cannot
    // capture a local. It is set to STATUS_SUCCESS on each run, so a cleanup callback that never
    // ran would fail the final comparison.
    static NTSTATUS created;
    created = STATUS_SUCCESS;
    g_io = [](WDFQUEUE, WDFREQUEST r) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.EvtCleanupCallback = [](WDFOBJECT o) {
            WDF_WORKITEM_CONFIG c;
            WDF_WORKITEM_CONFIG_INIT(&c, [](WDFWORKITEM) {});
            WDF_OBJECT_ATTRIBUTES wa;
            WDF_OBJECT_ATTRIBUTES_INIT(&wa);
            // o is the object being deleted, which makes it the parent the framework must refuse.
            wa.ParentObject = o;
            WDFWORKITEM w = nullptr;
            created = WdfWorkItemCreate(&c, &wa, &w);
        };
        WDFOBJECT parent = nullptr;
        ASSERT_EQ(WdfObjectCreate(&a, &parent), STATUS_SUCCESS);
        // Deleting the parent is what invokes the cleanup callback above, and with it the attempt
        // to create the child.
        WdfObjectDelete(parent);
        WdfRequestComplete(r, STATUS_SUCCESS);
    };
    kmtest::UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    // True here: the refusal is an ordinary status returned to the caller, not a bug check.
    EXPECT_TRUE(kmhost::Sched().RunUntilIdle());
    EXPECT_EQ(created, STATUS_DELETE_PENDING);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

TEST_F(VerifierTest, RequestStillOwnedAtRemovalBugChecks)
{
    world.Start(5, &lower);
    static WDFREQUEST kept;
    kept = nullptr;
    g_io = [](WDFQUEUE, WDFREQUEST r) { kept = r; }; // neither completed nor forwarded
    kmtest::UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    // Without this check a request that never reached the driver would leave the removal with
    // nothing to complain about.
    ASSERT_NE(kept, nullptr);
    world.node->Remove();
    EXPECT_TRUE(kmhost::Sched().Halted());
    EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "REQUEST_OWNED_AT_REMOVAL");
}

// A request the driver still owns when removal starts (forwarded, its completion routine handing
// it to a work item that completes it later) is waited for, as the framework's purge waits; only
// one that is never completed is the finding.
WDFREQUEST g_handedOver;
// Work item callback that ends the request's life. It takes the request from g_handedOver, so one
// handed-over request at a time is supported.
VOID CompleteHandedOver(WDFWORKITEM w)
{
    // Holds the request long enough for the test to be inside Remove while the driver still owns
    // it.
    kmhost::Sched().Sleep(kmhost::Ms(20));
    WdfRequestComplete(g_handedOver, STATUS_SUCCESS);
    // The removal resumes now, deleting the device and its children: it waits for this callback,
    // which deletes its own work item last.
    kmhost::Sched().Sleep(kmhost::Ms(5));
    WdfObjectDelete(w);
}
// Completion routine that returns without completing the request, so ownership stays with the
// driver until the work item completes it.
VOID HandOverToWorkItem(WDFREQUEST r, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT)
{
    WDF_WORKITEM_CONFIG c;
    WDF_WORKITEM_CONFIG_INIT(&c, CompleteHandedOver);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    // A work item needs a parent that leads to a device. The parent also ties its lifetime to the
    // device, which is why removal has to reckon with the callback still running.
    a.ParentObject = kmtest::g_device;
    WDFWORKITEM w = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&c, &a, &w), STATUS_SUCCESS);
    // Must be set before the enqueue, since the callback reads the request from here and could run
    // as soon as it is queued.
    g_handedOver = r;
    WdfWorkItemEnqueue(w);
}

TEST_F(VerifierTest, RemovalWaitsForARequestTheDriverCompletesLater)
{
    lower.delay = kmhost::Ms(1);
    world.Start(5, &lower);
    g_io = [](WDFQUEUE q, WDFREQUEST r) {
        // Copies the current stack location to the next one, so the lower device sees the same
        // request; this has to happen before the send.
        WdfRequestFormatRequestUsingCurrentType(r);
        WdfRequestSetCompletionRoutine(r, HandOverToWorkItem, nullptr);
        ASSERT_TRUE(WdfRequestSend(r, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(q)),
                                   WDF_NO_SEND_OPTIONS));
    };
    kmtest::UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    // Stops as soon as the lower device has seen the request. RunUntilIdle would carry on until
    // the work item had completed it, and removal would have nothing to wait for.
    ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return lower.seen == 1; }));
    ASSERT_FALSE(u.done);
    world.node->Remove();
    EXPECT_FALSE(kmhost::Sched().Halted()) << kmhost::Kernel().BugCheck().rule;
    // The request was not done before Remove and is done right after it, which shows that Remove
    // itself waited for the completion.
    EXPECT_TRUE(u.done);
    EXPECT_EQ(u.status, STATUS_SUCCESS);
    IoFreeIrp(u.irp);
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    // Leaks are reported at unload, so the findings are read only after it.
    kmhost::UnloadDriver(world.driver);
    for (const auto& f : kmhost::Kernel().Findings())
        ADD_FAILURE() << f.rule << ": " << f.text;
}

TEST_F(VerifierTest, ReferencedObjectAndPoolPerTagReportedAtUnload)
{
    world.Start(5, &lower);
    bool done = false;
    kmhost::Sched().Spawn("leaker", PASSIVE_LEVEL, [&] {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        // With the device as parent, removal deletes the object, and only the extra reference
        // below keeps it alive until unload.
        a.ParentObject = kmtest::g_device;
        WDFOBJECT o;
        ASSERT_EQ(WdfObjectCreate(&a, &o), STATUS_SUCCESS);
        WdfObjectReference(o); // never dereferenced: the device's deletion cannot free it
        // The tag literal is written backwards: its low byte comes first in memory, so 'AgaT' is
        // reported as 'TagA'.
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, 'AgaT');
        // Two blocks under one tag, 16 + 24 bytes, must be reported as one sum of 40.
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'BgaT');
        ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, 'BgaT');
        // Allocated and freed at once, so this tag must not appear in the report.
        ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'CgaT'), 'CgaT');
        // A failed ASSERT_ in the lambda returns only from the lambda. This flag tells the test
        // that the thread got to its end.
        done = true;
    });
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    ASSERT_TRUE(done);
    // Outstanding memory and references are not findings while the driver is still loaded.
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    world.node->Remove();
    kmhost::UnloadDriver(world.driver);

    EXPECT_FALSE(kmhost::Sched().Halted()); // reported, the world goes on
    EXPECT_TRUE(kmtest::HasFinding("OBJECT_LEAK_AT_UNLOAD", "object still alive"));
    EXPECT_TRUE(kmtest::HasFinding("POOL_LEAK_AT_UNLOAD", "24 bytes of pool tag 'TagA'"));
    EXPECT_TRUE(kmtest::HasFinding("POOL_LEAK_AT_UNLOAD", "40 bytes of pool tag 'TagB'"));
    EXPECT_FALSE(kmtest::HasFinding("POOL_LEAK_AT_UNLOAD", "'TagC'"));
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding('BgaT'), 40u);
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding('CgaT'), 0u);
}

TEST_F(VerifierTest, ObjectsOfAnEarlierWorldAreNotReportedInTheNextOne)
{
    // A world stopped by a bug check leaves its objects behind; the next world starts clean.
    world.Start(5, &lower);
    g_io = [](WDFQUEUE, WDFREQUEST r) { WdfObjectDelete(r); };
    kmtest::UpperRequest u;
    kmtest::SendUpper(world.node, &u);
    ASSERT_FALSE(kmhost::Sched().RunUntilIdle());

    // With no handler set, the request sent into the second world is still expected to complete,
    // as the check of u.done shows.
    g_io = nullptr;
    world.Start(6, &lower);
    u = kmtest::UpperRequest{};
    kmtest::SendUpper(world.node, &u);
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    EXPECT_TRUE(u.done);
    IoFreeIrp(u.irp);
    world.node->Remove();
    kmhost::UnloadDriver(world.driver);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(kmhost::Kernel().Findings().empty())
        << kmhost::Kernel().Findings().front().rule << ": "
        << kmhost::Kernel().Findings().front().text;
}

// ---------------------------------------------------------------- object tree

std::vector<std::string> g_events;

struct NodeName {
    char name[8];
};
WDF_DECLARE_CONTEXT_TYPE(NodeName);

// Both callbacks read the name from the object's context, so the context has to stay valid until
// the destroy callback has run, even for an object deleted earlier but still referenced.
VOID RecordCleanup(WDFOBJECT o)
{
    g_events.push_back(std::string("cleanup ") + WdfObjectGet_NodeName(o)->name);
}
VOID RecordDestroy(WDFOBJECT o)
{
    g_events.push_back(std::string("destroy ") + WdfObjectGet_NodeName(o)->name);
}

// Creates an object that records its own cleanup and destroy under the given name. A null parent
// leaves the framework's default, the driver object.
WDFOBJECT MakeNode(const char* name, WDFOBJECT parent)
{
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, NodeName);
    a.ParentObject = parent;
    a.EvtCleanupCallback = RecordCleanup;
    a.EvtDestroyCallback = RecordDestroy;
    WDFOBJECT o = nullptr;
    EXPECT_EQ(WdfObjectCreate(&a, &o), STATUS_SUCCESS);
    // Copies at most 7 characters; the eighth byte stays zero from the zeroed context and ends the
    // string.
    strncpy(WdfObjectGet_NodeName(o)->name, name, sizeof(NodeName::name) - 1);
    return o;
}

TEST(ObjectTreeTest, DeletingAParentDeletesChildrenFirstNewestFirst)
{
    kmhost::ResetKernel(2);
    g_events.clear();
    auto* drv = kmhost::LoadDriver(kmtest::TinyEntry, "kmtest");
    ASSERT_TRUE(drv->Loaded());
    WDFOBJECT held = nullptr;
    kmhost::Sched().Spawn("tree", PASSIVE_LEVEL, [&] {
        WDFOBJECT root = MakeNode("root", nullptr);
        WDFOBJECT a = MakeNode("a", root);
        MakeNode("a1", a);
        MakeNode("a2", a);
        held = MakeNode("b", root);
        // The context starts zeroed.
        WDF_OBJECT_ATTRIBUTES ca;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&ca, NodeName);
        WDFOBJECT plain;
        ASSERT_EQ(WdfObjectCreate(&ca, &plain), STATUS_SUCCESS);
        EXPECT_EQ(WdfObjectGet_NodeName(plain)->name[0], 0);
        // This object has no callbacks, so deleting it adds nothing to g_events.
        WdfObjectDelete(plain);

        // Taken before the deletion, so that "b" outlives its parent and held can still be
        // dereferenced later.
        WdfObjectReference(held);
        // Children go newest first: "b" was made after "a", then under "a" comes "a2" before "a1".
        // Each parent follows its children, and every destroy comes right after its cleanup except
        // the one for "b".
        WdfObjectDelete(root);
    });
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    // Cleanup bottom-up; "b" is still referenced, so only its destroy waits.
    std::vector<std::string> want = {"cleanup b",  "cleanup a2",   "destroy a2",
                                     "cleanup a1", "destroy a1",   "cleanup a",
                                     "destroy a",  "cleanup root", "destroy root"};
    EXPECT_EQ(g_events, want);
    g_events.clear();
    // Drops the last reference, so the destroy held back until now runs, although root is long
    // gone.
    kmhost::Sched().Spawn("release", PASSIVE_LEVEL, [&] { WdfObjectDereference(held); });
    ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
    EXPECT_EQ(g_events, std::vector<std::string>{"destroy b"});
    kmhost::UnloadDriver(drv);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

// ---------------------------------------------------------------- allocation-failure injection

TEST(FailureInjectionTest, TheNthNextAllocationFails)
{
    for (int n : {1, 3, 5}) {
        SCOPED_TRACE(n);
        kmhost::ResetKernel(4);
        // The count is 1-based and fires once: with n = 3 the six attempts give success, success,
        // failure, then three successes.
        kmhost::Kernel().FailAllocationsAfter(n);
        std::vector<bool> got;
        for (int i = 0; i < 6; ++i) {
            PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'jnIk');
            got.push_back(p != nullptr);
            if (p)
                ExFreePoolWithTag(p, 'jnIk');
        }
        std::vector<bool> want(6, true);
        want[n - 1] = false;
        EXPECT_EQ(got, want);
    }
}

TEST(FailureInjectionTest, FrameworkAllocationsFailCleanly)
{
    // WdfMemoryCreate allocates the object, then its buffer: either failing leaves nothing behind.
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        kmhost::ResetKernel(4);
        auto* drv = kmhost::LoadDriver(kmtest::TinyEntry, "kmtest");
        ASSERT_TRUE(drv->Loaded());
        // Taken after the load, so whatever the driver keeps allocated from loading is not
        // mistaken for a leak.
        size_t poolBefore = kmhost::Kernel().PoolAllocationsOutstanding();
        NTSTATUS status = STATUS_PENDING;
        // A non-null start value, so the null check below shows that the failing call cleared the
        // output itself.
        WDFMEMORY m = (WDFMEMORY)1;
        kmhost::Sched().Spawn("alloc", PASSIVE_LEVEL, [&] {
            // Armed right before the call under test, so that no earlier allocation uses up the
            // count.
            kmhost::Kernel().FailAllocationsAfter(n);
            status =
                WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'mFIk', 32, &m, nullptr);
        });
        ASSERT_TRUE(kmhost::Sched().RunUntilIdle());
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), poolBefore);
        kmhost::UnloadDriver(drv);
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
}

TEST(FailureInjectionTest, AFailedDeviceAddLeavesNothingBehind)
{
    // Every allocation of the add fails in turn; the bus's PDO is never among them.
    bool sawFailure = false, sawSuccess = false;
    // Low values of n hit an allocation inside the add; once n exceeds the number it makes, the
    // add succeeds. The two flags at the end prove the range covers both outcomes.
    for (int n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        kmhost::ResetKernel(4);
        auto* drv = kmhost::LoadDriver(kmtest::TinyEntry, "kmtest");
        ASSERT_TRUE(drv->Loaded());
        kmtest::Lower lower;
        kmhost::Kernel().FailAllocationsAfter(n);
        kmhost::DevNode* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");
        // When the add made fewer than n allocations the failure is still armed, and without this
        // it would strike in Start or later.
        kmhost::Kernel().StopFailingAllocations();
        ASSERT_NE(node->Pdo(), nullptr);
        if (NT_SUCCESS(node->AddStatus())) {
            sawSuccess = true;
            ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        } else {
            sawFailure = true;
            EXPECT_EQ(node->AddStatus(), STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(node->Device(), nullptr);
        }
        // The node exists even when the add failed, so both paths are removed and unloaded the
        // same way.
        node->Remove();
        kmhost::UnloadDriver(drv);
        EXPECT_TRUE(kmhost::Kernel().Findings().empty());
    }
    EXPECT_TRUE(sawFailure);
    EXPECT_TRUE(sawSuccess);
}

// Returns which of 64 allocations succeeded (true) under a 30 percent chance of failure. The reset
// reseeds the world, so the result depends on the seed alone.
std::vector<bool> FailurePattern(uint64_t seed)
{
    kmhost::ResetKernel(seed);
    kmhost::Kernel().FailAllocationChance(0.3);
    std::vector<bool> out;
    for (int i = 0; i < 64; ++i) {
        PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'dSIk');
        out.push_back(p != nullptr);
        if (p)
            ExFreePoolWithTag(p, 'dSIk');
    }
    kmhost::Kernel().StopFailingAllocations();
    return out;
}

TEST(FailureInjectionTest, SeededChanceReplaysPerSeedAndDiffersAcrossSeeds)
{
    std::vector<bool> a = FailurePattern(21);
    EXPECT_EQ(a, FailurePattern(21));
    EXPECT_NE(a, FailurePattern(22));
    long failed = std::count(a.begin(), a.end(), false);
    // About 19 failures are expected (64 * 0.3). The wide bounds of 6 to 39 only rule out
    // injection that hardly ever or nearly always fires.
    EXPECT_GT(failed, 5);
    EXPECT_LT(failed, 40);
    kmhost::ResetKernel(21);
    kmhost::Kernel().FailAllocationChance(0.3);
    kmhost::ResetKernel(21); // a new world stops injection
    // If the 0.3 chance had survived the reset, all 16 succeeding would happen only about 3 times
    // in 1000.
    for (int i = 0; i < 16; ++i) {
        PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'dSIk');
        ASSERT_NE(p, nullptr);
        ExFreePoolWithTag(p, 'dSIk');
    }
}

} // namespace

namespace {

// Takes every internal I/O control and never completes it, not even when it is cancelled.
class DeafLower : public kmtest::Lower {
  public:
    // Marking the IRP pending and returning STATUS_PENDING belong together. The IRP is not kept
    // anywhere, so nothing here can complete it later.
    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT, PIRP irp) override
    {
        ++seen;
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    }
};

// A removal whose callbacks wait for good is a finding that stops the world; the waiting
// callback never runs on over the frames and the device that the removal's caller let go.
TEST(PnpHangTest, ARemovalThatNeverReturnsStopsTheWorld)
{
    kmhost::ResetKernel(3);
    auto* drv = kmhost::LoadDriver(kmtest::TinyEntry, "kmtest");
    ASSERT_TRUE(drv->Loaded());
    DeafLower lower;
    kmhost::DevNode* node = kmhost::AddDevice(drv, &lower, "USB\\X\\1");
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
    kmtest::g_io = [](WDFQUEUE queue, WDFREQUEST request) {
        WdfRequestFormatRequestUsingCurrentType(request);
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST r, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS p, WDFCONTEXT) {
                // Passes the lower status upward, but runs only once the lower device completes
                // the request, which DeafLower never does. The driver therefore still has it
                // outstanding at removal.
                WdfRequestComplete(r, p->IoStatus.Status);
            },
            nullptr);
        (void)WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)),
                             WDF_NO_SEND_OPTIONS);
    };
    PDEVICE_OBJECT top = WdfDeviceWdmGetDeviceObject(node->Device());
    // StackSize of the top device gives one stack location for each driver below the caller.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    (void)IoCallDriver(top, irp);
    // The deadline bounds the run at 100 ms of the scheduler's time, enough for the request to
    // reach the lower device.
    kmhost::Sched().RunUntilIdle(kmhost::Sched().Now() + kmhost::Ms(100));
    EXPECT_EQ(lower.seen, 1);
    // The call has to come back although its callbacks never finish: the hang is turned into a
    // finding and a halt.
    node->Remove();
    EXPECT_TRUE(kmhost::Sched().Halted());
    bool hung = false;
    for (const auto& f : kmhost::Kernel().Findings())
        hung = hung || f.rule == "PNP_CALLBACK_HUNG";
    EXPECT_TRUE(hung);
    // This test has no fixture to clear the handler, so it does so itself.
    kmtest::g_io = nullptr;
    IoFreeIrp(irp);
}

} // namespace
