// Requests, queues and I/O targets: dispatch of arriving IRPs, forwarding, retrieval, completion,
// sending with options (time-out, synchronous, send-and-forget, ignore-target-state), target
// start/stop with cancellation.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "Framework.h"
#include "Irp.h"
#include "usb.h"
#include "usbioctl.h"

namespace km {
namespace {

// Received requests whose IRP carries the framework's cancel routine.
std::unordered_map<PIRP, Request*>& Tracked()
{
    // The map lives on the heap and is never freed, so code that runs late in process shutdown can
    // still use it. It is only emptied, by the reset hook.
    static auto* m = new std::unordered_map<PIRP, Request*>;
    // The comma expression turns the hook registration into a static initialiser, so it happens
    // once, on the first call, however often the function runs. The lambda needs no capture
    // because m is static.
    static bool hooked = (AddResetHook([] { m->clear(); }), true);
    (void)hooked;
    return *m;
}

// True only for an IRP that an upper driver sent and still expects back. An IRP the request owns
// is excluded because cancel tracking, which lets the sender cancel, has no meaning for it.
bool FromAbove(const Request* r)
{
    return r->received && !r->ownsIrp && r->irp != nullptr;
}

// Makes the sender's IoCancelIrp reach FrameworkCancelRoutine. Requests with an IRP of their own
// are passed over silently, so callers need not test for them.
void ArmIrpCancel(Request* r)
{
    if (!FromAbove(r))
        return;
    // The map entry has to exist before the routine is set: the cancel routine receives only the
    // IRP and finds the request through this map. Arming the same IRP again just overwrites the
    // entry.
    Tracked()[r->irp] = r;
    IoSetCancelRoutine(r->irp, FrameworkCancelRoutine);
}

// Takes the framework's cancel routine back; false when a cancel of the IRP already took it.
bool DisarmIrpCancel(Request* r)
{
    if (!FromAbove(r))
        return true;
    // IoSetCancelRoutine returns the routine it replaces. Null with Cancel set means a cancel has
    // already taken the routine and is going to run it; null with Cancel clear only means that
    // nothing was armed, which counts as success. On failure the map entry is left in place,
    // because the cancel routine still has to look the request up.
    if (IoSetCancelRoutine(r->irp, nullptr) == nullptr && r->irp->Cancel)
        return false;
    Tracked().erase(r->irp);
    return true;
}

void CompleteReceived(Request* r, NTSTATUS status, ULONG_PTR info);

// A request cancelled while it waits in a queue: the queue's callback takes it, or the framework
// completes it.
void CancelOnQueue(Request* r)
{
    Queue* q = r->queue;
    // The request may or may not still be in the list, so the erase is guarded. Queue::Add, for
    // one, pushes the request just before it calls this.
    auto it = std::find(q->pending.begin(), q->pending.end(), r);
    if (it != q->pending.end())
        q->pending.erase(it);
    // From here the request counts as handed to the driver, although no I/O callback saw it. Both
    // the driver's completion and CompleteReceived take one off presented, so it must be added
    // first: with nothing else outstanding the count goes 0, 1, 0. The state must change too, or
    // completing the request would be reported as completing a queued one.
    r->state = ReqState::DriverOwned;
    ++q->presented;
    if (q->config.EvtIoCanceledOnQueue) {
        auto fn = q->config.EvtIoCanceledOnQueue;
        RunCallback("EvtIoCanceledOnQueue", CurrentIrql(), [&] { fn(q->H(), r->H()); });
    } else {
        CompleteReceived(r, STATUS_CANCELLED, 0);
    }
    // Removing a pending request can be the last thing a drain waits for, and on the callback path
    // no completion may have run yet to check for that.
    q->CheckWaiters();
}

// Byte-wise hash that XORs first and multiplies second. The h parameter lets a caller chain
// regions: pass the digest of the first as the start value of the second. With n equal to 0 the
// start value comes back unchanged.
uint64_t Fnv(const void* p, size_t n, uint64_t h = 1469598103934665603ull)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<const unsigned char*>(p)[i]) * 1099511628211ull;
    return h;
}

// Received requests completed lately: their context and framework URB must not change any more;
// the URB the upper driver sent is checked until the completing thread's next yield point (the
// upper driver may reuse it after that).
struct Completed {
    Request* r;
    // Digest of the request's context and its own URB at completion time. It is compared again for
    // as long as the entry stays in the list.
    uint64_t digest;
    // The sender's URB is compared only while this thread is the current one, since other threads
    // may run after the sender has regained its URB.
    kmhost::ThreadId thread;
    // Callback nesting depth at completion. CallbackReturned uses it to tell whether the callback
    // that completed the request has ended.
    int depth;
    // Null when the IRP carried no URB, and set to null once the URB is back with the sender. The
    // digest of context and own URB goes on being checked in both cases.
    PURB urb;
    size_t urbLength;
    uint64_t urbDigest;
};

// The URB an upper driver sent and the transfer buffer it names.
uint64_t UrbDigest(PURB urb, size_t length)
{
    // The URB structure is hashed first and the result seeds the hash of the data, so one number
    // covers both.
    uint64_t h = Fnv(urb, length);
    USHORT f = urb->UrbHeader.Function;
    bool transfer = f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
                    f == URB_FUNCTION_CLASS_DEVICE || f == URB_FUNCTION_CLASS_INTERFACE ||
                    f == URB_FUNCTION_VENDOR_DEVICE || f == URB_FUNCTION_VENDOR_INTERFACE;
    auto& t = urb->UrbBulkOrInterruptTransfer; // the vendor/class layout matches up to the MDL
    // The length test comes before the transfer fields count, because a shorter URB does not
    // contain them. The buffer is hashed only if it is given by address and holds at most 0x10000
    // bytes: 65536 bytes are included, while for 65537 the digest covers the URB structure alone.
    if (transfer && length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) &&
        t.TransferBuffer != nullptr && t.TransferBufferLength <= 0x10000)
        h = Fnv(t.TransferBuffer, t.TransferBufferLength, h);
    return h;
}
std::deque<Completed>& Recent()
{
    // Newest entry first. Like the map of tracked IRPs, the list is allocated once, never freed,
    // and emptied by a reset hook.
    static auto* d = new std::deque<Completed>;
    static bool hooked = (AddResetHook([] { d->clear(); }), true);
    (void)hooked;
    return *d;
}

uint64_t RequestDigest(const Request* r)
{
    // The context digest is the start value for the hash of the embedded URB, so a write to either
    // one changes the result.
    return Fnv(&r->urb, sizeof(r->urb), r->ContextDigest());
}

// Must run before IoCompleteRequest, because it reads the IRP's current stack location and the
// sender's URB, neither of which may be touched once the IRP has gone up.
void RememberCompleted(Request* r)
{
    Completed c{r, RequestDigest(r), S().Current(), CallbackDepth(), nullptr, 0, 0};
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(r->irp);
    // Only a URB submission carries a URB in Argument1. For other control codes the same field
    // means something else and must not be followed as a URB pointer.
    if (loc->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
        loc->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
        loc->Parameters.Others.Argument1 != nullptr) {
        c.urb = static_cast<PURB>(loc->Parameters.Others.Argument1);
        // The header's Length was filled in by the sender, so it is bounded before it sizes a
        // read. A Length of 0 becomes the size of the header, and one larger than the union
        // becomes sizeof(URB).
        c.urbLength =
            std::clamp<size_t>(c.urb->UrbHeader.Length, sizeof(struct _URB_HEADER), sizeof(URB));
        c.urbDigest = UrbDigest(c.urb, c.urbLength);
    }
    auto& recent = Recent();
    recent.push_front(c);
    // Keeps the cost of each check bounded: the seventeenth completion pushes out the oldest
    // entry, whose request is then no longer compared.
    if (recent.size() > 16)
        recent.pop_back();
}

} // namespace

// Compares each remembered request with its digest. The list is walked with an explicit iterator
// because entries are erased on the way.
void CheckCompletedRequests()
{
    auto& recent = Recent();
    for (auto it = recent.begin(); it != recent.end();) {
        // A request that is gone has no context left to hash, so its entry is dropped before
        // anything is read through the pointer.
        if (!IsLive(it->r)) {
            it = recent.erase(it);
            continue;
        }
        // This part is compared whatever thread is running, unlike the sender's URB below, because
        // a completed request's context has no later owner that might rightly write it.
        if (RequestDigest(it->r) != it->digest)
            Violation("REQUEST_USED_AFTER_COMPLETION",
                      "the context or URB of a completed request was written");
        if (it->urb && it->thread == S().Current() &&
            UrbDigest(it->urb, it->urbLength) != it->urbDigest)
            Violation("REQUEST_USED_AFTER_COMPLETION",
                      "the URB or buffer of a completed request was written");
        ++it;
    }
}

void CallbackReturned(int depth)
{
    // The check has to come before the loop below, which forgets the URBs. In the other order a
    // write made by the callback that just ended would go unseen.
    CheckCompletedRequests();
    // Entries made at this depth or deeper belong to callbacks that have now returned. With depth
    // 2, entries recorded at 2 and 3 lose their URB, while one recorded at 1 keeps it because its
    // callback is still running.
    for (Completed& c : Recent())
        if (c.urb && c.thread == S().Current() && c.depth >= depth)
            c.urb = nullptr; // back with the upper driver
}

// Runs when an upper driver cancels a tracked IRP. Where the request stands decides the outcome:
// waiting in a queue, kept by a stopped target, or marked cancelable by the driver. In any other
// state nothing is done here, and the driver can see the cancel through WdfRequestIsCanceled.
void FrameworkCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    // The entry is taken out first, so that the request is no longer tracked whatever the branches
    // below do with it.
    auto it = Tracked().find(irp);
    Request* r = it == Tracked().end() ? nullptr : it->second;
    if (r)
        Tracked().erase(it);
    // IoCancelIrp enters a cancel routine with the system cancel spin lock held, and the routine
    // must release it at the IRQL saved in the IRP. This comes before the callbacks, which may
    // cancel or complete other IRPs.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (r == nullptr)
        return;
    if (!IsLive(r))
        return;
    if (r->state == ReqState::InQueue && r->queue) {
        CancelOnQueue(r);
    } else if (r->waitingOnTarget && r->target) {
        // The request leaves the target's list before FinishSent, whose completion routine may
        // start the target again and would otherwise send it down.
        r->target->waiting.remove(r);
        r->waitingOnTarget = false;
        FinishSent(r, STATUS_CANCELLED);
    } else if (r->cancel == Request::Cancel::Armed) {
        // Fired is set before the callback runs. EvtRequestCancel normally completes the request,
        // and CompleteReceived reports a violation while the mark is still Armed;
        // WdfRequestUnmarkCancelable also relies on it to answer STATUS_CANCELLED.
        r->cancel = Request::Cancel::Fired;
        auto fn = r->cancelRoutine;
        RunCallback("EvtRequestCancel", CurrentIrql(), [&] { fn(r->H()); });
    }
}

// Writes why only when it returns true. The text is a sentence fragment meant to be appended to
// the caller's message. Driver-owned and completed requests are not in use in this sense.
bool Request::InUse(std::string* why) const
{
    if (state == ReqState::Sent) {
        *why = "that is sent to an I/O target";
        return true;
    }
    if (state == ReqState::InQueue) {
        *why = "that is in a queue";
        return true;
    }
    return false;
}

// Common entry check for the request functions: resolves the handle and reports use after
// completion. Functions that must accept a completed request, or report it under another name,
// call As directly instead.
Request* Req(WDFREQUEST h, const char* api)
{
    auto* r = As<Request>(h, ObjType::Request, api);
    if (r->state == ReqState::Completed)
        Violation("REQUEST_USED_AFTER_COMPLETION",
                  std::string(api) + " on a request that was already completed");
    return r;
}

// Only waiting requests count here. Requests already presented to the driver do not keep the queue
// in use.
bool Queue::InUse(std::string* why) const
{
    if (!pending.empty()) {
        *why = "with queued requests";
        return true;
    }
    return false;
}

bool IoTarget::InUse(std::string* why) const
{
    // Requests kept while the target is stopped count as much as those below, since both still
    // point to this target and end through it.
    if (!sent.empty() || !waiting.empty()) {
        *why = "with sent requests";
        return true;
    }
    return false;
}

// Puts a request at the tail and may present it before returning, so a caller must not assume
// afterwards that the request still exists. It does not test accepting; WdfRequestForwardToIoQueue
// does so before it calls.
void Queue::Add(Request* r)
{
    // Queue, state and list entry are set before the cancel test, because CancelOnQueue finds the
    // queue through the request and takes the request out of the list.
    r->queue = this;
    r->state = ReqState::InQueue;
    pending.push_back(r);
    if (FromAbove(r) && r->irp->Cancel) {
        // Cancelled before it got here: it is cancelled on the queue at once.
        CancelOnQueue(r);
        return;
    }
    // Armed before Dispatch, which may present this very request; Leave then takes the routine
    // back. In the other order a request already in the driver's hands would be given a cancel
    // routine.
    ArmIrpCancel(r);
    Dispatch();
}

// The step from queued to driver-owned. The caller has already removed the request from pending.
// The count added here is given back when the request is completed, forwarded, requeued or sent
// and forgotten.
void Queue::Leave(Request* r)
{
    DisarmIrpCancel(r);
    r->state = ReqState::DriverOwned;
    ++presented;
}

void Queue::CheckWaiters()
{
    // The loop header has no increment: an entry that is not done advances i, and one that is done
    // restarts the scan.
    for (size_t i = 0; i < waiters.size();) {
        Waiter w = waiters[i];
        // Stop and purge wait only for the driver's requests, drain for the queued ones as well.
        // With presented 0 and two requests pending, a stop waiter is done and a drain waiter
        // stays.
        bool done = presented == 0 && (w.kind != Wait::Drain || pending.empty());
        if (!done) {
            ++i;
            continue;
        }
        // Erased before its callback runs, so a nested CheckWaiters call from inside the callback
        // cannot report the same waiter twice. This is why w is a copy and not a reference.
        waiters.erase(waiters.begin() + (long)i);
        if (w.fn) {
            WDFQUEUE q = H();
            RunCallback("EvtIoQueueState", CurrentIrql(), [&] { w.fn(q, w.ctx); });
        }
        // The callback may have added or removed waiters, so the old index means nothing and the
        // scan begins again.
        i = 0;
    }
}

// Presents as many pending requests as the dispatch type allows. It is called whenever room may
// have appeared: after an add, a start, a completion or a forward. Callbacks may complete requests
// and so enter it again while the outer loop is still running.
void Queue::Dispatch()
{
    // A power-managed queue holds its requests until the device is in D0, even when started. A
    // queue without a device is not held back by power.
    if (!started || (powerManaged && device && !device->inD0))
        return;
    auto type = config.DispatchType;
    // Requests in a manual queue wait until the driver retrieves them.
    if (type == WdfIoQueueDispatchManual)
        return;
    // A callback presented here can outlast the queue (its device removed meanwhile): the
    // queue stays allocated until this loop is done with it.
    Reference();
    // Both conditions are tested anew on each pass, since the callback just run may have deleted
    // the queue or emptied the list through a nested Dispatch.
    while (!Deleted() && !pending.empty()) {
        // One request at a time: the next is presented when CompleteReceived has lowered presented
        // and calls Dispatch again.
        if (type == WdfIoQueueDispatchSequential && presented > 0)
            break;
        // The value (ULONG)-1 means no limit. With a limit of 2 and five requests pending that the
        // driver holds on to, two are presented and the third waits until one of them is finished.
        if (type == WdfIoQueueDispatchParallel &&
            config.Settings.Parallel.NumberOfPresentedRequests != (ULONG)-1 &&
            presented >= config.Settings.Parallel.NumberOfPresentedRequests)
            break;
        Request* r = pending.front();
        // Removed before Present, because the callback may dispatch again and would otherwise be
        // given the same request.
        pending.pop_front();
        Present(r);
    }
    Dereference();
}

void Queue::Present(Request* r)
{
    r->queue = this;
    Leave(r);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(r->irp);
    UCHAR major = loc->MajorFunction;
    // Captures by value, because the call may be run later by another thread when this stack frame
    // is gone.
    auto call = [this, r, major, loc] {
        WDFQUEUE q = H();
        WDFREQUEST h = r->H();
        size_t out = loc->Parameters.DeviceIoControl.OutputBufferLength;
        size_t in = loc->Parameters.DeviceIoControl.InputBufferLength;
        ULONG code = loc->Parameters.DeviceIoControl.IoControlCode;
        // Each branch needs both the right major function and a registered callback. A read
        // without EvtIoRead thus falls through to EvtIoDefault, and with no default callback
        // either it is completed with STATUS_INVALID_DEVICE_REQUEST, so that no request is left
        // without an owner.
        if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL && config.EvtIoInternalDeviceControl)
            config.EvtIoInternalDeviceControl(q, h, out, in, code);
        else if (major == IRP_MJ_DEVICE_CONTROL && config.EvtIoDeviceControl)
            config.EvtIoDeviceControl(q, h, out, in, code);
        else if (major == IRP_MJ_READ && config.EvtIoRead)
            config.EvtIoRead(q, h, loc->Parameters.Read.Length);
        else if (major == IRP_MJ_WRITE && config.EvtIoWrite)
            config.EvtIoWrite(q, h, loc->Parameters.Write.Length);
        else if (config.EvtIoDefault)
            config.EvtIoDefault(q, h);
        else
            WdfRequestComplete(h, STATUS_INVALID_DEVICE_REQUEST);
    };
    if (presentUnderLock) {
        // Queue-level synchronisation: the callback runs holding the queue's lock; a request
        // presented while this thread already holds it waits for a thread of its own.
        auto locked = [this, call] {
            KIRQL old;
            AcquireSpin(this, "queue presentation lock", &old);
            call();
            ReleaseSpin(this, "queue presentation lock", &old);
        };
        // The queue's address identifies the lock. If this thread already holds it, as when a
        // callback completes its request and so triggers the next one, taking it again here would
        // wait for itself; a new thread can wait until the outer callback has released it.
        if (HoldsSpin(this))
            SpawnCallback("EvtIoQueue", PASSIVE_LEVEL, locked);
        else
            RunCallback("EvtIoQueue", CurrentIrql(), locked);
        return;
    }
    // A callback that asked for passive level cannot be run directly by a caller at a raised IRQL,
    // so it gets a thread of its own at PASSIVE_LEVEL.
    if (ExecutionLevel() == WdfExecutionLevelPassive && CurrentIrql() > PASSIVE_LEVEL)
        SpawnCallback("EvtIoQueue", PASSIVE_LEVEL, call);
    else
        RunCallback("EvtIoQueue", CurrentIrql(), call);
}

void Queue::Purge(NTSTATUS status)
{
    // Closed before the first completion. Completing a request can run driver code that forwards
    // others to this queue, and they must be refused or the loop might not end.
    accepting = false;
    while (!pending.empty()) {
        // The front is read afresh on each pass because a completion may change the list. Leave
        // adds one to presented and the completion takes it off again, so purging leaves the count
        // as it was.
        Request* r = pending.front();
        pending.pop_front();
        Leave(r);
        WdfRequestComplete(r->H(), status);
    }
}

namespace {

// Framework completion of a received request: the IRP goes up, the request object becomes a zombie.
void CompleteReceived(Request* r, NTSTATUS status, ULONG_PTR info)
{
    // The driver has to unmark the request first, or be inside its cancel callback. While it is
    // Armed, a cancel could run EvtRequestCancel for a request that is already finished.
    if (r->cancel == Request::Cancel::Armed)
        Violation("REQUEST_COMPLETED_CANCELABLE",
                  "a request is completed while it is still marked cancelable");
    // The cancel routine has to be off the IRP before IoCompleteRequest, which requires that none
    // is set.
    DisarmIrpCancel(r);
    Queue* q = r->queue;
    r->irp->IoStatus.Status = status;
    r->irp->IoStatus.Information = info;
    r->status = status;
    r->information = info;
    r->state = ReqState::Completed;
    // Queue and IRP are kept in locals, because the request itself is not used again after it has
    // been deleted and remembered.
    PIRP irp = r->irp;
    if (r->device)
        r->device->zombies.push_back(r);
    // The extra reference is taken before Delete, so the object's memory outlives it. The
    // Completed state can then still be read when the driver uses the handle once more.
    r->Reference();
    r->Delete();
    // After Delete, so that whatever deleting changes is already part of the digest, and before
    // IoCompleteRequest, while the IRP may still be read.
    RememberCompleted(r);
    // Lowered before the IRP goes up: the sender's completion routine may send its next request to
    // this same queue at once, and a sequential queue would hold that one back if the finished one
    // still counted.
    if (q && q->presented > 0)
        --q->presented;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (q) {
        // Dispatch comes before CheckWaiters, so that requests it presents are counted when the
        // waiters are judged.
        q->Dispatch();
        q->CheckWaiters();
    }
}

} // namespace

Request* NewRequest(PWDF_OBJECT_ATTRIBUTES attributes, IoTarget* target, NTSTATUS* status)
{
    // With a target that has a device, the request becomes a child of that device and cannot
    // outlive it. Otherwise it belongs to the driver object.
    Object* parent = target && target->device ? (Object*)target->device : CurrentDriverObject();
    Request* r = CreateObject<Request>(attributes, parent, status);
    if (r == nullptr)
        return nullptr;
    CCHAR stack = 8;
    // The IRP needs a stack location for each device below, plus one: a target device with
    // StackSize 3 gives 4. Without a target, or before it is opened, the depth is unknown and 8 is
    // used.
    if (target && target->targetDevice)
        stack = (CCHAR)(target->targetDevice->StackSize + 1);
    r->irp = IoAllocateIrp(stack, FALSE);
    if (r->irp == nullptr) {
        r->Delete();
        km::Out(status, STATUS_INSUFFICIENT_RESOURCES);
        return nullptr;
    }
    // Marks the IRP as one that may be reset for reuse and whose Cancel flag may be cleared before
    // a send.
    r->ownsIrp = true;
    r->device = target ? target->device : nullptr;
    return r;
}

// Prepares an internal I/O control whose arguments are plain pointers. There is no third pointer
// because the control code occupies its place between Argument2 and Argument4.
void FormatInternalIoctl(Request* r, ULONG code, PVOID arg1, PVOID arg2, PVOID arg4)
{
    // The parameters go into the next stack location, which becomes the current one of the lower
    // driver when IoCallDriver advances the IRP. Clearing it first removes what an earlier use of
    // the IRP left there.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    memset(next, 0, sizeof(*next));
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = arg1;
    next->Parameters.Others.Argument2 = arg2;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.Others.Argument4 = arg4;
    r->formatted = true;
    // The completion parameters repeat the arguments now, since the completion path fills in only
    // status and results. RequestIrpCompletion later reads Argument1 from here to find the URB.
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    r->params.Type = WdfRequestTypeDeviceControlInternal;
    r->params.Parameters.Others.Argument1.Ptr = arg1;
    r->params.Parameters.Others.Argument2.Ptr = arg2;
    r->params.Parameters.Others.Argument4.Ptr = arg4;
}

// Single end of a send, whether the lower driver completed the IRP or FinishSent calls it for a
// request that never went down. It settles lists, timer, status and results first, and hands the
// request back to the driver last.
static NTSTATUS RequestIrpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* r = static_cast<Request*>(context);
    IoTarget* t = r->target;
    if (t) {
        // The request is in one of the two lists at most. Removing it from the other does nothing,
        // so the two cases need not be told apart.
        t->sent.remove(r);
        t->waiting.remove(r);
    }
    r->waitingOnTarget = false;
    // Stops a time-out that has not fired, so it cannot act on a later send of the same request. A
    // time-out thread that is already running has set this field to 0 itself and is therefore not
    // cancelled from within.
    if (r->timeoutThread) {
        S().Cancel(r->timeoutThread);
        r->timeoutThread = 0;
    }
    // Both conditions are needed for the time-out status: if the device finished successfully just
    // as the time ran out, timedOut is set but the success is kept.
    NTSTATUS status = irp->IoStatus.Status;
    // A request cancelled because its time-out expired reports STATUS_IO_TIMEOUT.
    if (r->timedOut && status == STATUS_CANCELLED)
        status = STATUS_IO_TIMEOUT;
    r->status = status;
    r->information = irp->IoStatus.Information;
    r->params.IoStatus.Status = status;
    r->params.IoStatus.Information = irp->IoStatus.Information;
    if (r->params.Type == WdfRequestTypeUsb) {
        r->params.Parameters.Usb.Completion = &r->usbParams;
        // Pipe reads and writes use the URB embedded in the request. Other USB requests name
        // theirs in Argument1, which may be null, and then UsbdStatus is left as it was.
        PURB urb = static_cast<PURB>(r->params.Parameters.Others.Argument1.Ptr);
        if (r->usbParams.Type == WdfUsbRequestTypePipeRead ||
            r->usbParams.Type == WdfUsbRequestTypePipeWrite)
            urb = &r->urb;
        if (urb)
            r->usbParams.UsbdStatus = urb->UrbHeader.Status;
        // On completion the lower driver has replaced the requested length in the URB with the
        // number of bytes transferred. Asking for 512 and receiving 64 thus reports 64.
        if (r->usbParams.Type == WdfUsbRequestTypePipeRead)
            r->usbParams.Parameters.PipeRead.Length =
                r->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (r->usbParams.Type == WdfUsbRequestTypePipeWrite)
            r->usbParams.Parameters.PipeWrite.Length =
                r->urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    // Set before the completion routine is called, because the routine may send the request again
    // or complete it, and both are refused while the state is Sent.
    r->state = ReqState::DriverOwned;
    // Ends the wait in SendSynchronously.
    r->syncDone = true;
    // Routine, context and target are held in locals, since the routine may reuse the request and
    // so clear or replace its fields.
    auto routine = r->completion;
    if (routine) {
        WDFCONTEXT ctx = r->completionContext;
        RunCallback("EvtRequestCompletion", CurrentIrql(),
                    [&] { routine(r->H(), t ? t->H() : nullptr, &r->params, ctx); });
    } else if (r->received && !r->ownsIrp) {
        // Without a completion routine the framework completes a received request with the lower
        // status.
        CompleteReceived(r, status, r->information);
    }
    // Stops the I/O manager from carrying the completion further up. An IRP the request owns stays
    // here for reuse, and a received one goes up only through CompleteReceived, now or when the
    // driver completes it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Ends a request kept by a stopped target. The device never saw the IRP, so the completion
// function is called directly with a status of our own and no bytes transferred. The caller must
// have disarmed the cancel routine or be running in it.
void FinishSent(Request* r, NTSTATUS status)
{
    r->irp->IoStatus.Status = status;
    r->irp->IoStatus.Information = 0;
    RequestIrpCompletion(nullptr, r->irp, r);
}

// The request goes down to the target's device.
static void SendDown(Request* r, IoTarget* t)
{
    // List entry and completion routine have to be in place before IoCallDriver: the lower driver
    // may complete the IRP inside that call, and the request may be gone when it returns.
    r->waitingOnTarget = false;
    t->sent.push_back(r);
    IoSetCompletionRoutine(r->irp, RequestIrpCompletion, r, TRUE, TRUE, TRUE);
    IoCallDriver(t->targetDevice, r->irp);
}

void IoTarget::Start()
{
    // Started first, so that requests sent from completion routines during the loop go straight
    // down. The loop tests the state again because such a routine may also stop the target, and
    // the rest must then stay.
    state = WdfIoTargetStarted;
    // What was sent while stopped goes down now, in the order it was sent.
    while (!waiting.empty() && state == WdfIoTargetStarted) {
        Request* r = waiting.front();
        waiting.pop_front();
        // The request has left the list, but waitingOnTarget is still set. That is how the cancel
        // routine recognises it and finishes it.
        if (!DisarmIrpCancel(r))
            continue; // a cancel of the IRP is completing it
        SendDown(r, this);
    }
}

void IoTarget::Stop(WDF_IO_TARGET_SENT_IO_ACTION action)
{
    // A closed or deleted target keeps its state, since a stop must not make it accept requests
    // again. A purged one becomes stopped and from then on keeps what is sent.
    if (state == WdfIoTargetStarted || state == WdfIoTargetPurged)
        state = WdfIoTargetStopped;
    if (action == WdfIoTargetCancelSentIo) {
        // Works on a copy because IoCancelIrp can complete a request at once, which removes it
        // from sent and would invalidate an iterator.
        std::vector<Request*> all(sent.begin(), sent.end());
        // Each entry is tested again, since the completion of an earlier one may have deleted it
        // or ended its send. Liveness has to be tested first.
        for (Request* r : all)
            if (IsLive(r) && r->state == ReqState::Sent)
                IoCancelIrp(r->irp);
    }
    // Requests kept while stopped stay kept; only sent I/O is waited for.
    if (action == WdfIoTargetCancelSentIo || action == WdfIoTargetWaitForSentIoToComplete)
        S().WaitUntil([this] { return sent.empty(); }, kmhost::kForever);
}

void IoTarget::Purge(bool wait)
{
    // Set before anything is cancelled, so that completion routines that send again are refused
    // and do not refill the lists.
    state = WdfIoTargetPurged;
    while (!waiting.empty()) {
        // Kept requests never reached the device and are finished here. One whose cancel is
        // already under way is left to the cancel routine, or it would be finished twice.
        Request* r = waiting.front();
        waiting.pop_front();
        if (!DisarmIrpCancel(r))
            continue;
        r->waitingOnTarget = false;
        FinishSent(r, STATUS_CANCELLED);
    }
    std::vector<Request*> all(sent.begin(), sent.end());
    for (Request* r : all)
        if (IsLive(r) && r->state == ReqState::Sent)
            IoCancelIrp(r->irp);
    // Cancelling only asks. The lower driver may complete its IRPs later, and a caller that needs
    // the target idle has to wait.
    if (wait)
        S().WaitUntil([this] { return sent.empty(); }, kmhost::kForever);
}

// Returns TRUE once the request is accepted, even if it is only kept by a stopped target or has
// already finished inside the call. On FALSE the completion routine does not run and the reason is
// in the request's status.
BOOLEAN SendRequest(Request* r, IoTarget* t, PWDF_REQUEST_SEND_OPTIONS options)
{
    ULONG flags = options ? options->Flags : 0;
    if (r->state == ReqState::Sent)
        Violation("REQUEST_ALREADY_SENT", "WdfRequestSend of a request that is already sent");
    // The option matters only for a stopped target, where the request then goes down at once and
    // is not kept. A closed or purged target refuses it with the option as well.
    bool ignoreState = (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
    // A stopped target keeps what it is sent until it starts; closed, purged or deleted ones
    // refuse it.
    bool keep = t->state == WdfIoTargetStopped && !ignoreState;
    if (t->state != WdfIoTargetStarted && !keep &&
        !(ignoreState && t->state == WdfIoTargetStopped)) {
        r->status = STATUS_INVALID_DEVICE_STATE;
        r->params.IoStatus.Status = r->status;
        return FALSE;
    }
    if (t->targetDevice == nullptr) {
        r->status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    // Ends the request for this driver without waiting for the result, so it needs an IRP that
    // someone above owns, and no completion routine, as nothing would call it.
    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) {
        if (!r->received)
            Violation("SEND_AND_FORGET_MISUSE", "send-and-forget of a driver-created request");
        if (r->completion)
            Violation("SEND_AND_FORGET_MISUSE", "send-and-forget with a completion routine");
        // The framework gives up the request: the IRP goes down with this stack location.
        PIRP irp = r->irp;
        Queue* q = r->queue;
        r->state = ReqState::Completed;
        if (r->device)
            r->device->zombies.push_back(r);
        r->Reference();
        r->Delete();
        if (q && q->presented > 0)
            --q->presented;
        // Skipping makes the lower driver use this same stack location, with the parameters the
        // sender wrote. No completion routine is set, so the completion passes this driver by.
        IoSkipCurrentIrpStackLocation(irp);
        IoCallDriver(t->targetDevice, irp);
        if (q)
            q->Dispatch();
        return TRUE;
    }
    // A received request may be sent on unformatted and then keeps the sender's parameters. A
    // request the driver created has no parameters to fall back on.
    if (!r->formatted) {
        if (!r->received)
            Violation("REQUEST_NOT_FORMATTED",
                      "WdfRequestSend of a request that was never formatted");
        WdfRequestFormatRequestUsingCurrentType(r->H());
    }
    // The whole send state is set before the IRP can go down, because completion may run inside
    // the call and overwrite it; syncDone set to false afterwards would make a synchronous sender
    // wait forever.
    r->target = t;
    r->state = ReqState::Sent;
    r->syncDone = false;
    r->timedOut = false;
    r->sendFlags = flags;
    // A driver-created IRP may carry the flag from an earlier cancelled send. On a received IRP
    // the flag is the sender's and must be kept.
    if (r->ownsIrp)
        r->irp->Cancel = FALSE;
    if ((flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0) {
        // Negative values count from now, positive ones are absolute system times. -10000000 gives
        // Now() + 10000000, which is one second in 100 ns units. An absolute time already past is
        // clamped to 0 and expires at once. A time-out of 0 means none.
        LONGLONG to = options->Timeout;
        kmhost::Time when =
            to < 0 ? S().Now() - to
                   : S().Now() + std::max<LONGLONG>(0, to - kmhost::Kernel().SystemTime());
        // Created before the request goes down, so that its id is already stored when an immediate
        // completion wants to cancel it.
        r->timeoutThread = SpawnCallback(
            "RequestTimeout", DISPATCH_LEVEL,
            [r] {
                // Cleared first, so that the completion set off below does not try to cancel the
                // thread it is running on.
                r->timeoutThread = 0;
                // The request may have been completed or deleted between expiry and this point,
                // and the pointer proves nothing by itself.
                if (!IsLive(r) || r->state != ReqState::Sent)
                    return;
                r->timedOut = true;
                if (r->waitingOnTarget) {
                    // Its time ran out in the stopped target: it never went down.
                    if (!DisarmIrpCancel(r))
                        return;
                    r->target->waiting.remove(r);
                    r->waitingOnTarget = false;
                    FinishSent(r, STATUS_IO_TIMEOUT);
                    return;
                }
                // The lower driver completes the IRP with STATUS_CANCELLED, which the completion
                // path turns into STATUS_IO_TIMEOUT because timedOut was set before.
                IoCancelIrp(r->irp);
            },
            when);
    }
    // A format serves one send. A driver-created request has to be formatted again before the next
    // one.
    r->formatted = false;
    if (keep) {
        r->waitingOnTarget = true;
        t->waiting.push_back(r);
        if (FromAbove(r)) {
            // A cancel that came before the request was kept calls no routine, as none was armed,
            // so it has to be honoured here. The push was the last one, so pop_back removes this
            // request.
            if (r->irp->Cancel) {
                t->waiting.pop_back();
                r->waitingOnTarget = false;
                FinishSent(r, STATUS_CANCELLED);
                return TRUE;
            }
            ArmIrpCancel(r);
        }
        return TRUE;
    }
    SendDown(r, t);
    return TRUE;
}

// Sends and then blocks until the request is finished. It must be called where waiting is allowed,
// and it returns the request's status, whether that comes from the device, a time-out or a refusal
// to send.
NTSTATUS SendSynchronously(Request* r, IoTarget* t, PWDF_REQUEST_SEND_OPTIONS options)
{
    RequireWaitAllowed("synchronous send");
    WDF_REQUEST_SEND_OPTIONS o;
    WDF_REQUEST_SEND_OPTIONS_INIT(&o, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (options) {
        // The options are copied before the flag is added, so the caller's structure stays
        // unchanged.
        o = *options;
        o.Flags |= WDF_REQUEST_SEND_OPTION_SYNCHRONOUS;
    }
    // The completion routine is put aside, because the result of a synchronous send is reported by
    // returning. It is restored on both ways out, so that a later asynchronous send finds it
    // again.
    auto savedRoutine = r->completion;
    r->completion = nullptr;
    bool wasReceived = r->received;
    r->received = false; // the synchronous path keeps the request with the driver
    BOOLEAN sent = SendRequest(r, t, &o);
    r->received = wasReceived;
    // A refused request will never be completed, so waiting for syncDone would not end.
    if (!sent) {
        r->completion = savedRoutine;
        return r->status;
    }
    // If the request was completed inside the send, syncDone is already true and there is nothing
    // to wait for.
    S().WaitUntil([r] { return r->syncDone; }, kmhost::kForever);
    r->completion = savedRoutine;
    return r->status;
}

} // namespace km

using namespace km;

extern "C" {

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                          WDFREQUEST* Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestCreate");
    YieldPoint();
    // A target is optional. Without one, the request belongs to the driver and its IRP gets the
    // default depth.
    km::IoTarget* t =
        IoTarget ? static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfRequestCreate")) : nullptr;
    NTSTATUS status;
    km::Request* r = NewRequest(RequestAttributes, t, &status);
    // On failure the caller's handle is set to null, so it holds no stale value.
    km::Out(Request, r ? r->H() : nullptr);
    return status;
}

NTSTATUS WdfRequestCreateFromIrp(PWDF_OBJECT_ATTRIBUTES RequestAttributes, PIRP Irp,
                                 BOOLEAN RequestFreesIrp, WDFREQUEST* Request)
{
    NTSTATUS status;
    auto* r = CreateObject<km::Request>(RequestAttributes, CurrentDriverObject(), &status);
    if (!r)
        return status;
    r->irp = Irp;
    // Decides whether later calls may reset the IRP. If the caller keeps it, WdfRequestReuse
    // leaves its contents alone.
    r->ownsIrp = RequestFreesIrp != FALSE;
    km::Out(Request, r->H());
    return STATUS_SUCCESS;
}

// Prepares a finished request for another send. Format and completion routine are cleared, so the
// driver must set both again; a routine set before the reuse is lost.
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    auto* r = Req(Request, "WdfRequestReuse");
    if (r->state == ReqState::Sent)
        Violation("DELETE_OBJECT_IN_USE", "WdfRequestReuse of a request that is still sent");
    // A received IRP belongs to its sender and must not be reinitialised. Only the request's own
    // fields are reset then.
    if (r->ownsIrp)
        IoReuseIrp(r->irp, ReuseParams ? ReuseParams->Status : STATUS_SUCCESS);
    r->formatted = false;
    r->completion = nullptr;
    r->completionContext = nullptr;
    r->status = ReuseParams ? ReuseParams->Status : STATUS_SUCCESS;
    r->information = 0;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestSend");
    YieldPoint();
    auto* r = Req(Request, "WdfRequestSend");
    auto* t = static_cast<km::IoTarget*>(FromHandle(Target, "WdfRequestSend"));
    if (Options && (Options->Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)) {
        SendSynchronously(r, t, Options);
        return TRUE;
    }
    return SendRequest(r, t, Options);
}

NTSTATUS WdfRequestGetStatus(WDFREQUEST Request)
{
    // Uses As and not Req, so the status can still be read after the request was completed.
    auto* r = As<km::Request>(Request, ObjType::Request, "WdfRequestGetStatus");
    // A request kept by a stopped target is also in the Sent state and so reads as STATUS_PENDING.
    return r->state == ReqState::Sent ? STATUS_PENDING : r->status;
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestComplete");
    auto* r = As<km::Request>(Request, ObjType::Request, "WdfRequestComplete");
    // The three tests separate the ways in which the driver may not own the request: already
    // finished, still below, or still queued.
    if (r->state == ReqState::Completed)
        Violation("REQUEST_COMPLETED_TWICE",
                  "WdfRequestComplete of a request that was already completed");
    if (r->state == ReqState::Sent)
        Violation("REQUEST_COMPLETED_TWICE",
                  "WdfRequestComplete of a request still sent to an I/O target");
    if (r->state == ReqState::InQueue)
        Violation("REQUEST_NOT_OWNED", "WdfRequestComplete of a request that sits in a queue");
    if (!r->received) {
        // Driver-created requests are not completed to anyone; the status is kept.
        r->status = Status;
        r->information = Information;
        return;
    }
    CompleteReceived(r, Status, Information);
    YieldPoint();
}

// Passes on the information value stored earlier. After WdfRequestSetInformation with 64,
// completing with success reports 64 bytes to the sender.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    ULONG_PTR info = 0;
    auto* r = As<km::Request>(Request, ObjType::Request, "WdfRequestComplete");
    // For a request that was already completed the value is not read, and the call below reports
    // the mistake.
    if (r->state != ReqState::Completed)
        info = r->information;
    WdfRequestCompleteWithInformation(Request, Status, info);
}

VOID WdfRequestCompleteWithPriorityBoost(WDFREQUEST Request, NTSTATUS Status, CCHAR PriorityBoost)
{
    WdfRequestComplete(Request, Status);
}

VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    // Stored twice: the request's copy is what WdfRequestComplete passes on, and the IRP's copy
    // keeps both views equal for code that looks at the IRP directly.
    auto* r = Req(Request, "WdfRequestSetInformation");
    r->information = Information;
    if (r->irp)
        r->irp->IoStatus.Information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request)
{
    return Req(Request, "WdfRequestGetInformation")->information;
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    auto* r = Req(Request, "WdfRequestGetParameters");
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    // A driver-created request has no sender's parameters. The caller gets the initialised,
    // otherwise empty structure.
    if (!r->received || r->irp == nullptr)
        return;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(r->irp);
    // The cast works because the framework's request types have the values of the IRP major
    // function codes.
    Parameters->Type = (WDF_REQUEST_TYPE)loc->MajorFunction;
    Parameters->MinorFunction = loc->MinorFunction;
    switch (loc->MajorFunction) {
    // Reads and writes have the same parameter layout, so the Read member serves both.
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        Parameters->Parameters.Read.Length = loc->Parameters.Read.Length;
        Parameters->Parameters.Read.Key = loc->Parameters.Read.Key;
        Parameters->Parameters.Read.DeviceOffset = loc->Parameters.Read.ByteOffset.QuadPart;
        break;
    case IRP_MJ_DEVICE_CONTROL:
        Parameters->Parameters.DeviceIoControl.OutputBufferLength =
            loc->Parameters.DeviceIoControl.OutputBufferLength;
        Parameters->Parameters.DeviceIoControl.InputBufferLength =
            loc->Parameters.DeviceIoControl.InputBufferLength;
        Parameters->Parameters.DeviceIoControl.IoControlCode =
            loc->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.DeviceIoControl.Type3InputBuffer =
            loc->Parameters.DeviceIoControl.Type3InputBuffer;
        break;
    default:
        // Internal I/O controls: Others.Arg1/Arg2/Arg4 with the code in between, as the framework
        // lays it out.
        Parameters->Parameters.Others.Arg1 = loc->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = loc->Parameters.Others.Argument2;
        Parameters->Parameters.Others.IoControlCode = loc->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.Others.Arg4 = loc->Parameters.Others.Argument4;
        break;
    }
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    return Req(Request, "WdfRequestWdmGetIrp")->irp;
}

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestFormatRequestUsingCurrentType");
    if (!r->received)
        Violation("REQUEST_NOT_FORMATTED", "format using current type of a driver-created request");
    // Copies the parameters but not the sender's completion routine, so SendDown can set its own
    // in the next location.
    IoCopyCurrentIrpStackLocationToNext(r->irp);
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(r->irp);
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    r->params.Type = (WDF_REQUEST_TYPE)loc->MajorFunction;
    r->params.Parameters.Others.Argument1.Ptr = loc->Parameters.Others.Argument1;
    r->params.Parameters.Others.Argument2.Ptr = loc->Parameters.Others.Argument2;
    r->params.Parameters.Others.Argument4.Ptr = loc->Parameters.Others.Argument4;
    if (loc->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        loc->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        r->params.Parameters.Ioctl.IoControlCode = loc->Parameters.DeviceIoControl.IoControlCode;
    r->formatted = true;
}

VOID WdfRequestWdmFormatUsingStackLocation(WDFREQUEST Request, PIO_STACK_LOCATION Stack)
{
    auto* r = Req(Request, "WdfRequestWdmFormatUsingStackLocation");
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    km::Out(next, *Stack);
    // The caller's stack location is copied whole, including any completion routine, which belongs
    // to someone else. It is cleared so that it cannot be called with this driver's IRP; SendDown
    // installs the framework's routine later.
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    r->params.Type = (WDF_REQUEST_TYPE)Stack->MajorFunction;
    r->params.Parameters.Others.Argument1.Ptr = Stack->Parameters.Others.Argument1;
    r->formatted = true;
}

VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request,
                                    PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext)
{
    auto* r = Req(Request, "WdfRequestSetCompletionRoutine");
    // A null routine removes the earlier one. A received request is then completed with the lower
    // driver's status as soon as that arrives.
    r->completion = CompletionRoutine;
    r->completionContext = CompletionContext;
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    auto* r = Req(Request, "WdfRequestGetCompletionParams");
    km::Out(Params, r->params);
    // The pointer leads into the request object, so the USB part of the caller's copy is valid
    // only as long as the request is, and changes with its next send.
    if (r->params.Type == WdfRequestTypeUsb)
        Params->Parameters.Usb.Completion = &r->usbParams;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestForwardToIoQueue");
    YieldPoint();
    auto* r = Req(Request, "WdfRequestForwardToIoQueue");
    auto* q = As<km::Queue>(DestinationQueue, ObjType::Queue, "WdfRequestForwardToIoQueue");
    // Only requests that came from above may enter a queue, because presentation reads the
    // sender's stack location.
    if (!r->received)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->state != ReqState::DriverOwned)
        Violation("REQUEST_NOT_OWNED", "forward of a request the driver does not own");
    // A request cannot be forwarded to the queue it came from; WdfRequestRequeue puts it back for
    // manual queues.
    if (q == r->queue)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!q->accepting)
        return STATUS_WDF_BUSY; // the queue is draining or purged
    km::Queue* from = r->queue;
    // The old queue gives up its count before the request enters the new one. From Add on the
    // request may already be presented and completed, so it is not used again below.
    if (from && from->presented > 0)
        --from->presented;
    q->Add(r);
    if (from) {
        // The old queue has room now: a sequential queue, for example, presents its next request
        // here. Waiters are checked afterwards because the driver may have held the last one.
        from->Dispatch();
        from->CheckWaiters();
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRequeue(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestRequeue");
    km::Queue* q = r->queue;
    // Limited to manual queues. With automatic dispatch the queue would present the same request
    // again at once.
    if (q == nullptr || q->config.DispatchType != WdfIoQueueDispatchManual)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (q->presented > 0)
        --q->presented;
    r->state = ReqState::InQueue;
    // Goes to the front, so the next retrieval returns this request again and the arrival order is
    // kept.
    q->pending.push_front(r);
    ArmIrpCancel(r);
    q->CheckWaiters();
    return STATUS_SUCCESS;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestGetIoQueue");
    return r->queue ? r->queue->H() : nullptr;
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestCancelSentRequest");
    auto* r = As<km::Request>(Request, ObjType::Request, "WdfRequestCancelSentRequest");
    if (r->state != ReqState::Sent)
        return FALSE;
    if (r->waitingOnTarget) {
        // A cancel by the sender is already finishing the request. The answer is TRUE, as it does
        // end cancelled.
        if (!DisarmIrpCancel(r))
            return TRUE;
        r->target->waiting.remove(r);
        r->waitingOnTarget = false;
        FinishSent(r, STATUS_CANCELLED);
        return TRUE;
    }
    // For an IRP already below, the result tells only whether a cancel routine was called. The
    // request itself ends later, through its completion.
    return IoCancelIrp(r->irp);
}

static void MarkCancelable(km::Request* r, PFN_WDF_REQUEST_CANCEL fn, const char* api)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, api);
    if (!r->received || r->state != ReqState::DriverOwned)
        Violation("REQUEST_NOT_OWNED", std::string(api) + " of a request the driver does not own");
    if (r->cancel == km::Request::Cancel::Armed)
        Violation("REQUEST_ALREADY_CANCELABLE", std::string(api) + " of a cancelable request");
    // Routine and mark are stored before the IRP is armed, because a cancel may arrive immediately
    // after and reads both.
    r->cancelRoutine = fn;
    r->cancel = km::Request::Cancel::Armed;
    ArmIrpCancel(r);
}

VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    auto* r = Req(Request, "WdfRequestMarkCancelable");
    MarkCancelable(r, EvtRequestCancel, "WdfRequestMarkCancelable");
    // A cancel that came before arming will not call the routine by itself. Disarming succeeds
    // only if no cancel has taken the routine, so either this path or FrameworkCancelRoutine runs
    // the callback, not both.
    if (FromAbove(r) && r->irp->Cancel && DisarmIrpCancel(r)) {
        // Already cancelled: the callback runs at once.
        r->cancel = km::Request::Cancel::Fired;
        RunCallback("EvtRequestCancel", CurrentIrql(), [&] { EvtRequestCancel(Request); });
    }
}
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    auto* r = Req(Request, "WdfRequestMarkCancelableEx");
    // Unlike WdfRequestMarkCancelable, an already cancelled request is not marked and its callback
    // is not run. The driver keeps the request and has to complete it itself.
    if (r->irp && r->irp->Cancel)
        return STATUS_CANCELLED;
    MarkCancelable(r, EvtRequestCancel, "WdfRequestMarkCancelableEx");
    return STATUS_SUCCESS;
}
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestUnmarkCancelable");
    auto* r = Req(Request, "WdfRequestUnmarkCancelable");
    if (r->cancel == km::Request::Cancel::None)
        Violation("REQUEST_NOT_CANCELABLE", "WdfRequestUnmarkCancelable of a request never marked");
    // Once a cancel took the request, EvtRequestCancel owns its completion.
    if (r->cancel == km::Request::Cancel::Fired || !DisarmIrpCancel(r))
        return STATUS_CANCELLED;
    // Reached only when the cancel routine was taken back in time. The driver may now complete the
    // request without racing the callback.
    r->cancel = km::Request::Cancel::None;
    r->cancelRoutine = nullptr;
    return STATUS_SUCCESS;
}
BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestIsCanceled");
    return r->irp && r->irp->Cancel;
}
VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue)
{
    if (Requeue)
        WdfRequestRequeue(Request);
}

// Finds the sender's buffer from the major function and transfer method. The outputs are written
// only on success, so a caller must test the status before using them.
static NTSTATUS RetrieveBuffer(km::Request* r, bool input, size_t minimum, PVOID* buffer,
                               size_t* length)
{
    if (!r->received || r->irp == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(r->irp);
    size_t len = 0;
    PVOID buf = nullptr;
    // Meaningful only for the two control codes below. For reads and writes the value is computed
    // but not used.
    ULONG method = METHOD_FROM_CTL_CODE(loc->Parameters.DeviceIoControl.IoControlCode);
    if (loc->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        loc->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        // With direct transfer, input still comes through the system buffer while output is
        // described by the MDL. METHOD_NEITHER is refused, since its pointers are the sender's own
        // addresses.
        len = input ? loc->Parameters.DeviceIoControl.InputBufferLength
                    : loc->Parameters.DeviceIoControl.OutputBufferLength;
        // METHOD_BUFFERED input and output share the system buffer.
        if (method == METHOD_BUFFERED)
            buf = r->irp->AssociatedIrp.SystemBuffer;
        else if (method == METHOD_NEITHER)
            return STATUS_INVALID_DEVICE_REQUEST;
        else if (input)
            buf = r->irp->AssociatedIrp.SystemBuffer;
        else
            buf = r->irp->MdlAddress
                      ? MmGetSystemAddressForMdlSafe(r->irp->MdlAddress, NormalPagePriority)
                      : nullptr;
    } else if (loc->MajorFunction == IRP_MJ_WRITE && input) {
        // A write only has input and a read only has output; asking for the other direction ends
        // in the last branch. Buffered I/O takes precedence over a directly given user buffer.
        len = loc->Parameters.Write.Length;
        buf = r->irp->AssociatedIrp.SystemBuffer ? r->irp->AssociatedIrp.SystemBuffer
                                                 : r->irp->UserBuffer;
    } else if (loc->MajorFunction == IRP_MJ_READ && !input) {
        len = loc->Parameters.Read.Length;
        buf = r->irp->AssociatedIrp.SystemBuffer ? r->irp->AssociatedIrp.SystemBuffer
                                                 : r->irp->UserBuffer;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer is an error even when the minimum is 0, so success implies a usable pointer
    // and a length of at least 1. With a minimum of 16, a buffer of 8 bytes is refused below with
    // the same status.
    if (len == 0 || buf == nullptr)
        return STATUS_BUFFER_TOO_SMALL;
    if (len < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    km::Out(buffer, buf);
    if (length)
        km::Out(length, len);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                       PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Req(Request, "WdfRequestRetrieveInputBuffer"), true,
                          MinimumRequiredLength, Buffer, Length);
}
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                        PVOID* Buffer, size_t* Length)
{
    return RetrieveBuffer(Req(Request, "WdfRequestRetrieveOutputBuffer"), false,
                          MinimumRequiredSize, Buffer, Length);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    auto* r = Req(Request, "WdfRequestRetrieveInputMemory");
    PVOID buf;
    size_t len;
    NTSTATUS s = RetrieveBuffer(r, true, 0, &buf, &len);
    if (!NT_SUCCESS(s))
        return s;
    // The memory object is created on the first call and returned again later, so repeated calls
    // give the same handle. It only wraps the sender's buffer, and as a child of the request it
    // goes away with it.
    if (!r->inputMemory) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = r->Handle();
        s = WdfMemoryCreatePreallocated(&a, buf, len, &r->inputMemory);
        if (!NT_SUCCESS(s))
            return s;
    }
    km::Out(Memory, r->inputMemory);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    auto* r = Req(Request, "WdfRequestRetrieveOutputMemory");
    PVOID buf;
    size_t len;
    NTSTATUS s = RetrieveBuffer(r, false, 0, &buf, &len);
    if (!NT_SUCCESS(s))
        return s;
    // Kept apart from the input memory. For METHOD_BUFFERED the two handles still describe the
    // same address, so writing the output overwrites the input.
    if (!r->outputMemory) {
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = r->Handle();
        s = WdfMemoryCreatePreallocated(&a, buf, len, &r->outputMemory);
        if (!NT_SUCCESS(s))
            return s;
    }
    km::Out(Memory, r->outputMemory);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    auto* r = Req(Request, "WdfRequestRetrieveInputWdmMdl");
    // An IRP has one MdlAddress, whichever way the data goes, which is why the output variant
    // simply calls this function.
    if (!r->irp || !r->irp->MdlAddress)
        return STATUS_INVALID_DEVICE_REQUEST;
    km::Out(Mdl, r->irp->MdlAddress);
    return STATUS_SUCCESS;
}
NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    return WdfRequestRetrieveInputWdmMdl(Request, Mdl);
}

NTSTATUS WdfRequestAllocateTimer(WDFREQUEST Request)
{
    Req(Request, "WdfRequestAllocateTimer");
    // No timer is reserved here, as the send creates its own when it needs one. The injected
    // failure lets a driver's error path be exercised.
    return InjectFailure() ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestGetFileObject");
    if (!r->received || r->irp == nullptr)
        return nullptr;
    return FileObjectOfIrp(r->irp);
}
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestGetRequestorMode");
    // A request without an IRP cannot have come from user mode and counts as kernel mode.
    return r->irp ? r->irp->RequestorMode : (KPROCESSOR_MODE)KernelMode;
}
BOOLEAN WdfRequestIsFrom32BitProcess(WDFREQUEST Request)
{
    return FALSE;
}
WDFIOTARGET WdfRequestGetIoTarget(WDFREQUEST Request)
{
    auto* r = Req(Request, "WdfRequestGetIoTarget");
    return r->target ? r->target->H() : nullptr;
}
NTSTATUS WdfRequestChangeTarget(WDFREQUEST Request, WDFIOTARGET IoTarget)
{
    return STATUS_SUCCESS;
}
NTSTATUS WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions)
{
    return WdfRequestForwardToIoQueue(Request, ParentDeviceQueue);
}

// ---------------------------------------------------------------- queues
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueCreate");
    YieldPoint();
    auto* d = Dev(Device, "WdfIoQueueCreate");
    // A device has one default queue at most. This is tested before the object is created, so
    // nothing has to be undone.
    if (Config->DefaultQueue && d->defaultQueue)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status;
    auto* q = CreateObject<km::Queue>(QueueAttributes, d, &status);
    if (!q)
        return status;
    q->device = d;
    // The configuration is copied, so the caller's structure may be a local variable.
    q->config = *Config;
    // A filter's queues are not power-managed by default.
    q->powerManaged =
        Config->PowerManaged == WdfTrue || (Config->PowerManaged == WdfUseDefault && !d->filter);
    if (Config->DefaultQueue)
        d->defaultQueue = q;
    // Only queue scope, asked for in the queue's own attributes, makes Present hold the lock
    // around callbacks.
    q->presentUnderLock =
        QueueAttributes && QueueAttributes->SynchronizationScope == WdfSynchronizationScopeQueue;
    if (Queue)
        km::Out(Queue, q->H());
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    return As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueGetDevice")->device->H();
}

VOID WdfIoQueueStart(WDFQUEUE Queue)
{
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueStart");
    q->started = true;
    // Starting also reopens a queue that was purged or drained. Dispatch follows at once, because
    // requests may have gathered while it was stopped.
    q->accepting = true;
    q->Dispatch();
}

// Stop, purge and drain report through their callback once every request they wait for is done:
// for stop and purge the requests the driver owns, for drain also the queued ones.
static void AddWaiter(km::Queue* q, km::Queue::Wait kind, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx)
{
    q->waiters.push_back({kind, fn, ctx});
    // If nothing is outstanding the callback runs here, before the stop, purge or drain call
    // returns.
    q->CheckWaiters();
}

VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueStop");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueStop");
    // Stopping only ends presentation. Queued requests stay and new ones are still accepted; they
    // go out after the next start.
    q->started = false;
    AddWaiter(q, km::Queue::Wait::Stop, StopComplete, Context);
}

VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueueStopSynchronously");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueStopSynchronously");
    q->started = false;
    // Waits for requests the driver already holds, so a driver that calls this while keeping one
    // that no other thread completes would wait forever.
    S().WaitUntil([q] { return q->presented == 0; }, kmhost::kForever);
}

VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueuePurge");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueuePurge");
    q->Purge(STATUS_CANCELLED);
    AddWaiter(q, km::Queue::Wait::Purge, PurgeComplete, Context);
}

VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueuePurgeSynchronously");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueuePurgeSynchronously");
    q->Purge(STATUS_CANCELLED);
    S().WaitUntil([q] { return q->presented == 0; }, kmhost::kForever);
}

VOID WdfIoQueueStopAndPurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE Complete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueStopAndPurge");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueStopAndPurge");
    q->started = false;
    q->Purge(STATUS_CANCELLED);
    // Purge has closed the queue, and it is opened again here. New requests are collected, but
    // none is presented until the queue is started.
    q->accepting = true;
    AddWaiter(q, km::Queue::Wait::Purge, Complete, Context);
}
VOID WdfIoQueueStopAndPurgeSynchronously(WDFQUEUE Queue)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueueStopAndPurgeSynchronously");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueStopAndPurgeSynchronously");
    q->started = false;
    q->Purge(STATUS_CANCELLED);
    q->accepting = true;
    S().WaitUntil([q] { return q->presented == 0; }, kmhost::kForever);
}

VOID WdfIoQueueDrain(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE DrainComplete, WDFCONTEXT Context)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueDrain");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueDrain");
    // Closed to new requests but not stopped: those already queued are still presented, which is
    // how the drain comes to its end.
    q->accepting = false;
    AddWaiter(q, km::Queue::Wait::Drain, DrainComplete, Context);
}
VOID WdfIoQueueDrainSynchronously(WDFQUEUE Queue)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoQueueDrainSynchronously");
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueDrainSynchronously");
    q->accepting = false;
    S().WaitUntil([q] { return q->pending.empty() && q->presented == 0; }, kmhost::kForever);
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueRetrieveNextRequest");
    YieldPoint();
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueRetrieveNextRequest");
    // Cleared first, so that the error returns below leave a null handle.
    km::Out(OutRequest, nullptr);
    // A stopped queue hands out nothing; a purged one is empty and accepts nothing.
    if (!q->started)
        return STATUS_WDF_PAUSED;
    if (q->pending.empty())
        return STATUS_NO_MORE_ENTRIES;
    km::Request* r = q->pending.front();
    q->pending.pop_front();
    // Disarms the cancel and counts the request as presented, exactly as automatic dispatch does,
    // so stop and drain wait for it as well.
    q->Leave(r);
    km::Out(OutRequest, r->H());
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE Queue, WDFFILEOBJECT FileObject,
                                               WDFREQUEST* OutRequest)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueRetrieveRequestByFileObject");
    YieldPoint();
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueRetrieveRequestByFileObject");
    km::Out(OutRequest, nullptr);
    // Searches in arrival order and takes the first request of this file object. The function
    // returns directly after the erase, which invalidates the iterator.
    for (auto it = q->pending.begin(); it != q->pending.end(); ++it) {
        km::Request* r = *it;
        if (r->irp == nullptr || FileObjectOfIrp(r->irp) != FileObject)
            continue;
        q->pending.erase(it);
        r->state = ReqState::DriverOwned;
        ++q->presented;
        km::Out(OutRequest, r->H());
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

NTSTATUS WdfIoQueueFindRequest(WDFQUEUE Queue, WDFREQUEST FoundRequest, WDFFILEOBJECT FileObject,
                               PWDF_REQUEST_PARAMETERS Parameters, WDFREQUEST* OutRequest)
{
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueFindRequest");
    auto it = q->pending.begin();
    // Continues behind the request found last, so a driver can walk the queue. If that request has
    // left the queue meanwhile, STATUS_NOT_FOUND tells the driver to start over from the front.
    if (FoundRequest) {
        it = std::find(q->pending.begin(), q->pending.end(),
                       static_cast<km::Request*>((km::Object*)FoundRequest));
        if (it == q->pending.end())
            return STATUS_NOT_FOUND;
        ++it;
    }
    if (it == q->pending.end())
        return STATUS_NO_MORE_ENTRIES;
    (*it)->Reference();
    // The request stays in the queue and can still be cancelled there. The reference keeps its
    // handle usable, and the driver has to drop it when it is done.
    km::Out(OutRequest, (*it)->H());
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE Queue, WDFREQUEST FoundRequest,
                                        WDFREQUEST* OutRequest)
{
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueRetrieveFoundRequest");
    auto* r = static_cast<km::Request*>(FromHandle(FoundRequest, "WdfIoQueueRetrieveFoundRequest"));
    if (!q->started)
        return STATUS_WDF_PAUSED;
    // Between finding and retrieving, the request may have been cancelled or presented. Looking it
    // up again ensures that it has one owner.
    auto it = std::find(q->pending.begin(), q->pending.end(), r);
    if (it == q->pending.end())
        return STATUS_NOT_FOUND;
    q->pending.erase(it);
    q->Leave(r);
    km::Out(OutRequest, r->H());
    return STATUS_SUCCESS;
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests)
{
    auto* q = As<km::Queue>(Queue, ObjType::Queue, "WdfIoQueueGetState");
    if (QueueRequests)
        km::Out(QueueRequests, (ULONG)q->pending.size());
    if (DriverRequests)
        km::Out(DriverRequests, q->presented);
    // Four independent bits. A started, accepting queue with nothing pending and nothing presented
    // has all of them; a stop clears only the dispatch bit.
    int s = 0;
    if (q->accepting)
        s |= WdfIoQueueAcceptRequests;
    if (q->started)
        s |= WdfIoQueueDispatchRequests;
    if (q->pending.empty())
        s |= WdfIoQueueNoRequests;
    if (q->presented == 0)
        s |= WdfIoQueueDriverNoRequests;
    return (WDF_IO_QUEUE_STATE)s;
}

NTSTATUS WdfIoQueueReadyNotify(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE QueueReady,
                               WDFCONTEXT Context)
{
    return STATUS_NOT_SUPPORTED; // not yet built
}

// ---------------------------------------------------------------- I/O targets
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                           WDFIOTARGET* IoTarget)
{
    auto* d = Dev(Device, "WdfIoTargetCreate");
    NTSTATUS status;
    auto* t = CreateObject<km::IoTarget>(IoTargetAttributes, d, &status);
    if (!t)
        return status;
    t->device = d;
    // Closed until WdfIoTargetOpen names a device, so a send before that is refused.
    t->state = WdfIoTargetClosed;
    km::Out(IoTarget, t->H());
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetOpen"));
    if (OpenParams->Type == WdfIoTargetOpenUseExistingDevice) {
        t->targetDevice = OpenParams->TargetDeviceObject;
    } else {
        PDEVICE_OBJECT dev = FindDeviceByInterfaceName(Narrow(&OpenParams->TargetDeviceName));
        if (!dev)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Takes the topmost device attached above the one found, so requests pass through the
        // filters of that stack. A device object handed in by the caller is used as it is.
        t->targetDevice = IoGetAttachedDevice(dev);
    }
    t->state = WdfIoTargetStarted;
    return STATUS_SUCCESS;
}

VOID WdfIoTargetClose(WDFIOTARGET IoTarget)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetClose"));
    // Waits for what was sent, so no completion is still to come from the old device when the
    // target is marked closed.
    t->Purge(true);
    t->state = WdfIoTargetClosed;
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoTargetStart");
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetStart"));
    // A closed target has to be opened again, since starting alone would not give it a device.
    if (t->state == WdfIoTargetDeleted || t->state == WdfIoTargetClosed)
        return STATUS_INVALID_DEVICE_STATE;
    t->Start();
    // After Start, because reads sent to a target that is not started would be kept or refused.
    StartContinuousReader(t);
    return STATUS_SUCCESS;
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetStop"));
    // The other actions wait for sent requests, which needs passive level. Leaving them pending
    // does not, so it is allowed up to where the caller is.
    if (Action != WdfIoTargetLeaveSentIoPending)
        RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetStop");
    YieldPoint();
    t->Stop(Action);
}

VOID WdfIoTargetPurge(WDFIOTARGET IoTarget, WDF_IO_TARGET_PURGE_IO_ACTION Action)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetPurge"));
    if (Action == WdfIoTargetPurgeIoAndWait)
        RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetPurge");
    YieldPoint();
    t->Purge(Action == WdfIoTargetPurgeIoAndWait);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget)
{
    return static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetGetState"))->state;
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget)
{
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetGetDevice"));
    return t->device ? t->device->H() : nullptr;
}

PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget)
{
    return static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetWdmGetTargetDeviceObject"))
        ->targetDevice;
}

// Resolves the three kinds of memory descriptor to an address and, if wanted, a length. For a null
// descriptor length is not written, so callers set it beforehand.
static PVOID DescriptorBuffer(PWDF_MEMORY_DESCRIPTOR d, ULONG* length)
{
    if (d == nullptr)
        return nullptr;
    switch (d->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        if (length)
            km::Out(length, d->u.BufferType.Length);
        return d->u.BufferType.Buffer;
    case WdfMemoryDescriptorTypeMdl:
        if (length)
            km::Out(length, d->u.MdlType.BufferLength);
        return MmGetSystemAddressForMdlSafe(d->u.MdlType.Mdl, NormalPagePriority);
    case WdfMemoryDescriptorTypeHandle: {
        size_t size = 0;
        PCHAR buf = (PCHAR)WdfMemoryGetBuffer(d->u.HandleType.Memory, &size);
        size_t off = d->u.HandleType.Offsets ? d->u.HandleType.Offsets->BufferOffset : 0;
        // A BufferLength of 0 means the rest of the memory: with 64 bytes and an offset of 16 the
        // length is 48. The resulting range is then checked against the size of the memory object.
        size_t len = d->u.HandleType.Offsets && d->u.HandleType.Offsets->BufferLength
                         ? d->u.HandleType.Offsets->BufferLength
                         : size - off;
        CheckBufferRange(size, off, len, "memory descriptor");
        if (length)
            km::Out(length, (ULONG)len);
        return buf + off;
    }
    default:
        return nullptr;
    }
}

// A null memory handle stands for an argument not given and yields a null pointer. Without an
// offset structure the start of the memory is used.
static PVOID MemoryArg(WDFMEMORY m, PWDFMEMORY_OFFSET off)
{
    if (m == nullptr)
        return nullptr;
    size_t size = 0;
    PCHAR buf = (PCHAR)WdfMemoryGetBuffer(m, &size);
    size_t o = off ? off->BufferOffset : 0;
    CheckBufferRange(size, o, off ? off->BufferLength : 0, "memory offset");
    return buf + o;
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctlOthers(
    WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode, WDFMEMORY OtherArg1,
    PWDFMEMORY_OFFSET OtherArg1Offset, WDFMEMORY OtherArg2, PWDFMEMORY_OFFSET OtherArg2Offset,
    WDFMEMORY OtherArg4, PWDFMEMORY_OFFSET OtherArg4Offset)
{
    auto* r = Req(Request, "WdfIoTargetFormatRequestForInternalIoctlOthers");
    // The result is not needed; the call only checks that the target handle is valid.
    FromHandle(IoTarget, "WdfIoTargetFormatRequestForInternalIoctlOthers");
    FormatInternalIoctl(r, IoctlCode, MemoryArg(OtherArg1, OtherArg1Offset),
                        MemoryArg(OtherArg2, OtherArg2Offset),
                        MemoryArg(OtherArg4, OtherArg4Offset));
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoTargetSendInternalIoctlOthersSynchronously(
    WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode, PWDF_MEMORY_DESCRIPTOR OtherArg1,
    PWDF_MEMORY_DESCRIPTOR OtherArg2, PWDF_MEMORY_DESCRIPTOR OtherArg4,
    PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetSendInternalIoctlOthersSynchronously");
    YieldPoint();
    auto* t = static_cast<km::IoTarget*>(
        FromHandle(IoTarget, "WdfIoTargetSendInternalIoctlOthersSynchronously"));
    NTSTATUS status;
    // Without a request from the caller a temporary one is made for this call. The status variable
    // is read only if that fails, and NewRequest has set it then.
    km::Request* r = Request ? Req(Request, "WdfIoTargetSendInternalIoctlOthersSynchronously")
                             : NewRequest(nullptr, t, &status);
    if (r == nullptr)
        return status;
    // A request passed in may have been used before, so its own IRP is reset. A received IRP is
    // left as its sender made it.
    if (Request && r->ownsIrp)
        IoReuseIrp(r->irp, STATUS_SUCCESS);
    FormatInternalIoctl(r, IoctlCode, DescriptorBuffer(OtherArg1, nullptr),
                        DescriptorBuffer(OtherArg2, nullptr), DescriptorBuffer(OtherArg4, nullptr));
    status = SendSynchronously(r, t, RequestOptions);
    // Read before the temporary request is deleted.
    if (BytesReturned)
        km::Out(BytesReturned, r->information);
    if (!Request)
        r->Delete();
    return status;
}

static NTSTATUS FormatIoctl(km::Request* r, bool internal, ULONG code, PVOID in, ULONG inLen,
                            PVOID out, ULONG outLen)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp);
    memset(next, 0, sizeof(*next));
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLen;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLen;
    // METHOD_BUFFERED: one buffer for input and output, as the I/O manager does.
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED) {
        // The output buffer is preferred as the shared buffer, so that the result arrives directly
        // where the caller wants it. The input is copied into it first: with 8 bytes of input and
        // 64 of output, 8 are copied. Copying is skipped when both are the same buffer.
        r->irp->AssociatedIrp.SystemBuffer = out ? out : in;
        if (out && in && out != in)
            memcpy(out, in, inLen < outLen ? inLen : outLen);
    } else {
        // The other methods keep input and output apart. The input address is stored in two
        // places, because receivers look for it in one or the other depending on the transfer
        // method.
        next->Parameters.DeviceIoControl.Type3InputBuffer = in;
        r->irp->AssociatedIrp.SystemBuffer = in;
        r->irp->UserBuffer = out;
    }
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->params);
    r->params.Type = internal ? WdfRequestTypeDeviceControlInternal : WdfRequestTypeDeviceControl;
    // Recorded for the completion routine, which sees the completion parameters and not the stack
    // location.
    r->params.Parameters.Ioctl.IoControlCode = code;
    r->formatted = true;
    return STATUS_SUCCESS;
}

static NTSTATUS SendIoctlSync(WDFIOTARGET IoTarget, WDFREQUEST Request, bool internal, ULONG code,
                              PWDF_MEMORY_DESCRIPTOR in, PWDF_MEMORY_DESCRIPTOR out,
                              PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR bytes)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetSendIoctlSynchronously");
    auto* t = static_cast<km::IoTarget*>(FromHandle(IoTarget, "WdfIoTargetSendIoctlSynchronously"));
    NTSTATUS status;
    km::Request* r = Request ? Req(Request, "WdfIoTargetSendIoctlSynchronously")
                             : NewRequest(nullptr, t, &status);
    if (!r)
        return status;
    // Zero stands for a buffer that is not given, as DescriptorBuffer leaves the lengths alone for
    // a null descriptor.
    ULONG inLen = 0, outLen = 0;
    PVOID inBuf = DescriptorBuffer(in, &inLen), outBuf = DescriptorBuffer(out, &outLen);
    FormatIoctl(r, internal, code, inBuf, inLen, outBuf, outLen);
    status = SendSynchronously(r, t, options);
    if (bytes)
        km::Out(bytes, r->information);
    // Only a temporary request is deleted; one supplied by the caller stays theirs and can be
    // reused.
    if (!Request)
        r->Delete();
    return status;
}

NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                           ULONG IoctlCode, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesReturned)
{
    return SendIoctlSync(IoTarget, Request, false, IoctlCode, InputBuffer, OutputBuffer,
                         RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                   ULONG IoctlCode,
                                                   PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                   PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                   PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                   PULONG_PTR BytesReturned)
{
    return SendIoctlSync(IoTarget, Request, true, IoctlCode, InputBuffer, OutputBuffer,
                         RequestOptions, BytesReturned);
}

NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer,
                                          PWDFMEMORY_OFFSET OutputBufferOffset)
{
    auto* r = Req(Request, "WdfIoTargetFormatRequestForIoctl");
    // A memory handle that is null leaves its size 0, and MemoryArg returns null for it, so the
    // I/O control goes out without that buffer.
    size_t inSize = 0, outSize = 0;
    if (InputBuffer)
        WdfMemoryGetBuffer(InputBuffer, &inSize);
    if (OutputBuffer)
        WdfMemoryGetBuffer(OutputBuffer, &outSize);
    return FormatIoctl(r, false, IoctlCode, MemoryArg(InputBuffer, InputBufferOffset),
                       (ULONG)inSize, MemoryArg(OutputBuffer, OutputBufferOffset), (ULONG)outSize);
}

NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                  ULONG IoctlCode, WDFMEMORY InputBuffer,
                                                  PWDFMEMORY_OFFSET InputBufferOffset,
                                                  WDFMEMORY OutputBuffer,
                                                  PWDFMEMORY_OFFSET OutputBufferOffset)
{
    auto* r = Req(Request, "WdfIoTargetFormatRequestForInternalIoctl");
    // As for the external variant, only the major function chosen in FormatIoctl differs. Nothing
    // is sent here; the driver calls WdfRequestSend afterwards.
    size_t inSize = 0, outSize = 0;
    if (InputBuffer)
        WdfMemoryGetBuffer(InputBuffer, &inSize);
    if (OutputBuffer)
        WdfMemoryGetBuffer(OutputBuffer, &outSize);
    return FormatIoctl(r, true, IoctlCode, MemoryArg(InputBuffer, InputBufferOffset), (ULONG)inSize,
                       MemoryArg(OutputBuffer, OutputBufferOffset), (ULONG)outSize);
}

} // extern "C"
