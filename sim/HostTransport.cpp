/*
 * Plays the Bluetooth host above a USB driver stack: it builds URBs, sends them down in IRPs, and
 * turns completions into captured packets, command results and log lines. Submit creates a Request
 * with its accounting entry, Call hands it to the stack, and OnCompletion passes it to Completed,
 * which feeds events to OnEvent and has successful reads posted again. Initialisation selects the
 * configuration before it posts reads or sends commands, as these need its pipe handles. Work runs
 * on scheduler threads, so state can change during a wait; stopping_, suspended_ and generation_
 * tell a thread that its work is out of date.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/HostTransport.h"
#include "sim/StatusNames.h"

#include <bthioctl.h>

#include <kmhost/Scheduler.h>

namespace sim {

namespace {
int64_t Now()
{
    return kmhost::Sched().Now();
}
// Two reads per pipe, so that one can still be pending while the other has completed and waits for
// its repost thread.
constexpr int kInterruptReads = 2;
constexpr int kBulkReads = 2;
} // namespace

// One URB with everything that must stay in place while the stack holds it: the URB storage, the
// transfer buffer and the MDL. The completion routine gets a pointer to it as its context, and
// reaches the transport through host.
struct HostTransport::Request {
    HostTransport* host = nullptr;
    size_t info = 0; // index in requests_
    PIRP irp = nullptr;
    std::vector<uint64_t> urbStorage; // 8-byte aligned
    // The URB or the MDL points into this buffer, so it must not be resized or replaced once its
    // address has been taken.
    Bytes data;
    PMDL mdl = nullptr;
    // Set for single test requests: their completions are not interpreted or reposted, and a
    // stopped or suspended transport does not hold them back.
    bool raw = false;
    bool done = false;
    bool cancelling = false;     // a cancel of irp runs: it stays allocated until that returns
    PIRP completedIrp = nullptr; // completed while cancelling, freed by the canceller
    PURB Urb() { return reinterpret_cast<PURB>(urbStorage.data()); }
};

HostTransport::HostTransport(Capture& capture, Timeline& log, std::string name)
    : capture_(capture), log_(log), name_(std::move(name))
{
}

// Defined here because Request is complete only in this file, and live_ deletes the requests it
// owns.
HostTransport::~HostTransport() = default;

// InitSequence sends these in list order and waits for the reply to one before it sends the next.
std::vector<Bytes> HostTransport::StandardInitCommands()
{
    return {
        hci::Command(hci::kReset),
        hci::Command(hci::kReadLocalVersion),
        hci::Command(hci::kReadLocalCommands),
        hci::Command(hci::kReadLocalFeatures),
        hci::Command(hci::kReadBdAddr),
        hci::Command(hci::kReadBufferSize),
        hci::Command(hci::kSetEventMask, Bytes{0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D}),
        hci::Command(hci::kLeSetEventMask, Bytes{0x1F, 0, 0, 0, 0, 0, 0, 0}),
        hci::Command(hci::kLeReadBufferSize),
    };
}

// Counts requests without a completion. Requests that FinishUnsent closed have completions set to
// 1, so they do not show up as lost.
size_t HostTransport::Outstanding() const
{
    size_t n = 0;
    for (const HostRequestInfo& r : requests_)
        n += r.completions == 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Requests

HostTransport::Request* HostTransport::Submit(std::string kind, size_t urbSize)
{
    auto r = std::make_unique<Request>();
    r->host = this;
    // Rounds up to whole 8-byte words, so 73 bytes take 10 words. The storage starts zeroed, so
    // URB fields that a caller does not set are 0.
    r->urbStorage.assign((urbSize + 7) / 8, 0);
    HostRequestInfo info;
    info.serial = requests_.size() + 1;
    info.kind = std::move(kind);
    requests_.push_back(info);
    // The index is kept rather than a reference, because requests_ grows with later submissions.
    // The returned pointer stays good while live_ grows, since live_ holds pointers and the
    // Request itself does not move.
    r->info = requests_.size() - 1;
    live_.push_back(std::move(r));
    return live_.back().get();
}

// A request that never reached the stack: completed here, once, with `status`.
void HostTransport::FinishUnsent(Request* r, NTSTATUS status)
{
    requests_[r->info].completions = 1;
    requests_[r->info].status = status;
    r->done = true;
}

// Sends the request's own URB; a caller fills it in completely before this point.
void HostTransport::Call(Request* r, RawOptions options)
{
    CallIoctl(r, options, IOCTL_INTERNAL_USB_SUBMIT_URB, r->Urb());
}

// Sends r down the stack in a new IRP, or finishes it unsent. Either way the request ends up
// accounted: through FinishUnsent here, or through OnCompletion once the stack completes the IRP.
// callsInFlight_ covers the time from before the allocation until IoCallDriver has returned.
void HostTransport::CallIoctl(Request* r, RawOptions options, ULONG ioControlCode, PVOID argument1)
{
    // The stack checked here is the one called: a detach during a yield below is seen again.
    PDEVICE_OBJECT top = top_;
    if (!top) {
        FinishUnsent(r, STATUS_NO_SUCH_DEVICE);
        return;
    }
    ++callsInFlight_;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        // Nothing was sent: the request never existed for the stack.
        --callsInFlight_;
        FinishUnsent(r, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The allocation may have let Suspend, Stop or a detach run: a read they could not see is
    // not sent, nor anything to a stack that is gone.
    const std::string& kind = requests_[r->info].kind;
    if (top_ != top ||
        (!r->raw && (stopping_ || suspended_) && (kind == "interrupt-in" || kind == "bulk-in"))) {
        // r->irp is not set yet, so Stop, Suspend and CancelRaw have passed this request by and
        // the IRP can be freed here. A changed stack is reported as a missing device, a read held
        // back by Stop or Suspend as cancelled.
        IoFreeIrp(irp);
        --callsInFlight_;
        FinishUnsent(r, top_ != top ? STATUS_NO_SUCH_DEVICE : STATUS_CANCELLED);
        return;
    }
    // From here on a canceller can find the IRP.
    r->irp = irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.Others.Argument1 = argument1;
    // The idle notification carries its callback structure in Type3InputBuffer, so the argument is
    // stored there as well as in Argument1.
    if (ioControlCode == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
        next->Parameters.DeviceIoControl.Type3InputBuffer = argument1;
    // The three TRUE values ask for the routine on success, error and cancellation, so no outcome
    // bypasses the accounting.
    IoSetCompletionRoutine(irp, &HostTransport::OnCompletion, r, TRUE, TRUE, TRUE);
    // The stack may complete the request inside IoCallDriver, and OnCompletion then frees the IRP.
    // For that reason irp is not touched after the call.
    if (options.atDispatch) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCallDriver(top, irp);
        KeLowerIrql(old);
    } else {
        IoCallDriver(top, irp);
    }
    --callsInFlight_;
}

// Takes the IRP back from the stack. It was allocated here and is freed here, so the return value
// must be STATUS_MORE_PROCESSING_REQUIRED to keep the I/O manager from processing it further.
NTSTATUS HostTransport::OnCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* r = static_cast<Request*>(context);
    HostRequestInfo& info = r->host->requests_[r->info];
    ++info.completions;
    // Further completions are counted, which makes a double completion visible in requests_, but
    // they change nothing else: the IRP may already be gone.
    if (info.completions == 1) {
        info.status = irp->IoStatus.Status;
        info.usbd = r->Urb()->UrbHeader.Status;
        // Cleared before the IRP is freed, so a later Stop, Suspend or cancel finds nothing to
        // cancel. If CancelRaw is inside IoCancelIrp at this moment, the IRP is parked in
        // completedIrp and freed there.
        r->irp = nullptr;
        if (r->cancelling)
            r->completedIrp = irp;
        else
            IoFreeIrp(irp);
        r->host->Completed(r);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the request with this index, as returned by the SendRaw functions, from a thread of its
// own. An index that matches no live request does nothing.
void HostTransport::CancelRaw(size_t index)
{
    for (auto& r : live_) {
        if (r->info != index)
            continue;
        Request* req = r.get();
        kmhost::Sched().Spawn("host-cancel", PASSIVE_LEVEL, [req] {
            // Checked when the thread runs, not when it is spawned: the request may have completed
            // in between, or may not have been sent yet.
            if (req->done || !req->irp)
                return;
            // IoCancelIrp still uses the IRP while the cancel routine may complete it. The flag
            // makes OnCompletion leave the freeing to this thread, after the call has returned.
            req->cancelling = true;
            IoCancelIrp(req->irp);
            req->cancelling = false;
            if (req->completedIrp) {
                IoFreeIrp(req->completedIrp);
                req->completedIrp = nullptr;
            }
        });
        return;
    }
}

// Returns false on timeout but does not cancel: the request stays with the stack, and its
// completion is still accounted when it comes.
bool HostTransport::WaitFor(Request* r, int64_t timeout)
{
    return kmhost::Sched().WaitUntil([r] { return r->done; }, Now() + timeout);
}

// Runs on the first completion. It wakes waiters through done and frees the MDL for any request;
// the rest applies to the transport's own reads, whose packets go to the capture and then to
// OnEvent or aclIn_.
void HostTransport::Completed(Request* r)
{
    r->done = true;
    HostRequestInfo& info = requests_[r->info];
    if (r->mdl) {
        IoFreeMdl(r->mdl);
        r->mdl = nullptr;
    }
    bool read = info.kind == "interrupt-in" || info.kind == "bulk-in";
    if (!read || r->raw)
        return;
    if (NT_SUCCESS(info.status)) {
        auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
        // After completion TransferBufferLength holds the bytes received, not the size asked for.
        // A 260-byte read that returns 6 gives a 6-byte packet, and the minimum keeps a larger
        // value from running past the buffer.
        Bytes packet(r->data.begin(),
                     r->data.begin() + std::min<size_t>(t.TransferBufferLength, r->data.size()));
        if (info.kind == "interrupt-in") {
            capture_.Record(Now(), HciType::Event, Direction::ControllerToHost, packet);
            OnEvent(packet);
        } else {
            capture_.Record(Now(), HciType::Acl, Direction::ControllerToHost, packet);
            aclIn_.push_back(packet);
        }
    } else if (info.status != STATUS_CANCELLED) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s read failed 0x%08X usbd 0x%08X", info.kind.c_str(),
                      unsigned(info.status), unsigned(info.usbd));
        log_.Add(Now(), name_, buf);
    }
    // A failed read is not posted again, so a pipe that keeps failing does not produce an endless
    // run of reads.
    if (!stopping_ && !suspended_ && NT_SUCCESS(info.status)) {
        bool interrupt = info.kind == "interrupt-in";
        // Repost from a thread of its own, as a completion would queue it.
        kmhost::Sched().Spawn("host-repost", PASSIVE_LEVEL,
                              [this, interrupt] { PostRead(interrupt); });
    }
}

// Takes the credit count from a command event and hands the event to the command waiting for that
// opcode. For 0E 04 01 03 0C 00 the credits are 1, the opcode 0x0C03 and the status 0. Other
// events, and those under 6 bytes, change nothing here.
void HostTransport::OnEvent(const Bytes& e)
{
    uint16_t opcode = 0;
    if (e.size() >= 6 && e[0] == hci::kEvtCommandComplete) {
        credits_ = e[2];
        opcode = GetLe16(e, 3);
    } else if (e.size() >= 6 && e[0] == hci::kEvtCommandStatus) {
        credits_ = e[3];
        opcode = GetLe16(e, 4);
    } else {
        return;
    }
    auto it = awaited_.find(opcode);
    // The credits above count even when nobody waits for the opcode, as with a raw command or a
    // reply that arrives after its timeout.
    if (it == awaited_.end())
        return;
    // A Command Status ends the wait just as a Command Complete does. Erasing the entry keeps a
    // second event for the opcode from overwriting the stored result.
    CommandResult& res = results_[it->second];
    res.answered = true;
    res.status = e[0] == hci::kEvtCommandComplete ? e[5] : e[2];
    res.event = e;
    awaited_.erase(it);
}

// Posts one read on the interrupt or bulk IN pipe. It runs on a thread spawned earlier, so it
// checks again that the transport is running and that the pipe exists; otherwise it returns
// without creating a request.
void HostTransport::PostRead(bool interrupt)
{
    if (stopping_ || suspended_ || !top_ || (interrupt ? !interruptIn_ : !bulkIn_))
        return;
    Request* r =
        Submit(interrupt ? "interrupt-in" : "bulk-in", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    r->data.assign(interrupt ? 260 : 1100, 0);
    auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = interrupt ? interruptIn_ : bulkIn_;
    // Without the short-transfer flag, a packet smaller than the buffer would count as an error.
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = ULONG(r->data.size());
    t.TransferBuffer = r->data.data();
    Call(r);
}

// Ends the transport's activity. stopping_ is set before the cancels so that their completions do
// not post reads again, and the new generation_ turns away jobs that were spawned earlier and have
// not sent yet. Raw requests are cancelled too.
void HostTransport::Stop()
{
    stopping_ = true;
    ++generation_;
    // Cancel what is still out; completions (STATUS_CANCELLED) come through the stack.
    for (auto& r : live_) {
        if (!r->done && r->irp)
            IoCancelIrp(r->irp);
    }
}

// Cancels the transport's own reads and leaves writes, commands and raw requests running.
// suspended_ is set first so that neither a completing read nor a spawned PostRead puts a new one
// out.
void HostTransport::Suspend()
{
    suspended_ = true;
    for (auto& r : live_) {
        const std::string& kind = requests_[r->info].kind;
        if (!r->done && r->irp && !r->raw && (kind == "interrupt-in" || kind == "bulk-in"))
            IoCancelIrp(r->irp);
    }
}

// Posts a fresh set of reads in place of those Suspend cancelled. The early return keeps a call
// without a preceding Suspend from adding reads on top of the pending ones.
void HostTransport::Resume()
{
    if (!suspended_)
        return;
    suspended_ = false;
    for (int i = 0; i < kInterruptReads; ++i)
        kmhost::Sched().Spawn("host-post-interrupt", PASSIVE_LEVEL, [this] { PostRead(true); });
    for (int i = 0; i < kBulkReads && bulkIn_; ++i)
        kmhost::Sched().Spawn("host-post-bulk", PASSIVE_LEVEL, [this] { PostRead(false); });
}

// Forgets the configuration and pipes so that the transport can be initialised again. stopping_
// becomes false here, so the raised generation_ is what still turns away jobs spawned before.
// requests_, live_ and results_ are kept, which leaves the accounting intact.
void HostTransport::Reset()
{
    ++generation_;
    stopping_ = false;
    suspended_ = false;
    configDescriptor_.clear();
    configHandle_ = nullptr;
    interruptIn_ = bulkIn_ = bulkOut_ = nullptr;
    isoIn_ = isoOut_ = nullptr;
    isoMax_ = 0;
    voiceAlternate_ = -1;
    scoStream_.clear();
    credits_ = 1;
    awaited_.clear();
    initFinished_ = initOk_ = false;
}

// ---------------------------------------------------------------------------------------------
// Initialisation

bool HostTransport::ReadDescriptors()
{
    for (int pass = 0; pass < 2; ++pass) {
        size_t want = pass == 0 ? 9 : configDescriptor_.size();
        Request* r = Submit("descriptor", sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
        r->data.assign(want, 0);
        auto& d = r->Urb()->UrbControlDescriptorRequest;
        d.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        d.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        d.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        d.Index = 0;
        d.TransferBuffer = r->data.data();
        d.TransferBufferLength = ULONG(want);
        Call(r);
        // TransferBufferLength is now the received length. Under 9 bytes the header is incomplete,
        // and its total length could not be relied on.
        if (!WaitFor(r, commandTimeout_) || !NT_SUCCESS(requests_[r->info].status) ||
            d.TransferBufferLength < 9) {
            initError_ = "configuration descriptor read failed";
            return false;
        }
        uint16_t total = GetLe16(r->data, 2);
        if (pass == 0) {
            // The first pass merely sizes the vector, which the second pass reads as its request
            // length. The second stores the data, trimmed to what arrived.
            configDescriptor_.assign(total, 0);
        } else {
            configDescriptor_ = r->data;
            configDescriptor_.resize(d.TransferBufferLength);
        }
    }
    return true;
}

// Selects the configuration with the interfaces found in the descriptor, then picks the pipe
// handles out of the URB that the stack has filled in. ReadDescriptors must have succeeded before.
bool HostTransport::SelectConfiguration()
{
    // Every interface at alternate setting 0, as the transport selects it.
    struct Iface {
        uint8_t number;
        uint8_t pipes;
    };
    std::vector<Iface> ifaces;
    // Steps from descriptor to descriptor by the length in their first byte. A length under 2 ends
    // the walk; a zero would otherwise keep it on the same spot forever.
    for (size_t at = 0; at + 2 <= configDescriptor_.size() && configDescriptor_[at] >= 2;
         at += configDescriptor_[at]) {
        const uint8_t* d = &configDescriptor_[at];
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && at + 9 <= configDescriptor_.size() &&
            d[3] == 0) {
            ifaces.push_back({d[2], d[4]});
        }
    }
    if (ifaces.empty()) {
        initError_ = "no interface in the configuration descriptor";
        return false;
    }
    // USBD_INTERFACE_INFORMATION already contains one pipe entry: 3 pipes add 2 more, while 0 and
    // 1 pipe take the same size.
    auto ifaceSize = [](uint8_t pipes) {
        return sizeof(USBD_INTERFACE_INFORMATION) +
               (pipes > 1 ? pipes - 1 : 0) * sizeof(USBD_PIPE_INFORMATION);
    };
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (const Iface& i : ifaces)
        size += ifaceSize(i.pipes);
    Request* r = Submit("select-config", size);
    // The URB points at the descriptor, so the request keeps a copy of its own that lasts as long
    // as the request does.
    r->data = configDescriptor_;
    PURB urb = r->Urb();
    urb->UrbSelectConfiguration.Hdr.Length = USHORT(size);
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(r->data.data());
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (const Iface& i : ifaces) {
        info->Length = USHORT(ifaceSize(i.pipes));
        info->InterfaceNumber = i.number;
        info->AlternateSetting = 0;
        info->NumberOfPipes = i.pipes;
        for (uint8_t p = 0; p < i.pipes; ++p)
            info->Pipes[p].MaximumTransferSize = 0x10000;
        // The interface blocks lie back to back and differ in size, so the next one is found
        // through Length and not by array indexing. The loop that reads the results steps the same
        // way.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) +
                                                             info->Length);
    }
    Call(r);
    if (!WaitFor(r, commandTimeout_) || !NT_SUCCESS(requests_[r->info].status)) {
        initError_ = "select configuration failed";
        return false;
    }
    configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    info = &urb->UrbSelectConfiguration.Interface;
    for (size_t k = 0; k < ifaces.size(); ++k) {
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            const USBD_PIPE_INFORMATION& pi = info->Pipes[p];
            // Bit 0x80 of the endpoint address means IN. Isochronous pipes are not picked up here;
            // SelectVoice does that when a voice setting is chosen.
            if (pi.PipeType == UsbdPipeTypeInterrupt && (pi.EndpointAddress & 0x80))
                interruptIn_ = pi.PipeHandle;
            if (pi.PipeType == UsbdPipeTypeBulk && (pi.EndpointAddress & 0x80))
                bulkIn_ = pi.PipeHandle;
            if (pi.PipeType == UsbdPipeTypeBulk && !(pi.EndpointAddress & 0x80))
                bulkOut_ = pi.PipeHandle;
        }
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) +
                                                             info->Length);
    }
    // Command replies arrive on the interrupt pipe, so nothing works without it. The bulk pipes
    // may be missing: their users check the handle.
    if (!interruptIn_) {
        initError_ = "no interrupt-IN pipe";
        return false;
    }
    log_.Add(Now(), name_,
             "configuration selected, " + std::to_string(ifaces.size()) + " interfaces");
    return true;
}

// Sends one command and waits for its event. True means that the controller answered, whatever the
// status; the status and the event are in results_. On failure initError_ holds the reason.
bool HostTransport::SendCommandAndWait(const Bytes& command)
{
    uint16_t opcode = hci::OpcodeOf(command);
    // Waits for a credit, which OnEvent refills from the controller's events. Stop ends the wait
    // early, and the second test of stopping_ turns that into a failure.
    if (!kmhost::Sched().WaitUntil([this] { return credits_ > 0 || stopping_; },
                                   Now() + commandTimeout_) ||
        stopping_) {
        initError_ = "no command credit for " + hci::OpcodeName(opcode);
        return false;
    }
    --credits_;
    // The result is reached by index, as results_ may grow while this thread waits. The entry in
    // awaited_ is made before the send, because the reply can arrive before the control transfer
    // has completed.
    results_.push_back({opcode, false, 0xFF, {}});
    size_t index = results_.size() - 1;
    awaited_[opcode] = index;
    Request* r = Submit("command", sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    r->data = command;
    auto& c = r->Urb()->UrbControlVendorClassRequest;
    c.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    c.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    c.TransferFlags = USBD_SHORT_TRANSFER_OK; // host to device
    c.TransferBuffer = r->data.data();
    c.TransferBufferLength = ULONG(r->data.size());
    c.Request = 0;
    c.Value = 0;
    c.Index = 0;
    capture_.Record(Now(), HciType::Command, Direction::HostToController, command);
    Call(r);
    // One deadline covers both the transfer and the reply: if the transfer takes most of
    // commandTimeout_, the reply gets what is left. The wait for a credit had its own timeout.
    int64_t deadline = Now() + commandTimeout_;
    bool sent = kmhost::Sched().WaitUntil([r] { return r->done; }, deadline) &&
                NT_SUCCESS(requests_[r->info].status);
    if (!sent) {
        // Dropping the entry keeps a late reply from being matched to this abandoned command.
        awaited_.erase(opcode);
        initError_ = hci::OpcodeName(opcode) + " was not sent";
        return false;
    }
    if (!kmhost::Sched().WaitUntil([this, index] { return results_[index].answered; }, deadline)) {
        awaited_.erase(opcode);
        initError_ = "no reply to " + hci::OpcodeName(opcode);
        return false;
    }
    return true;
}

// Runs a whole initialisation on its own thread. With configure false, the descriptor and
// configuration steps are skipped and the pipe handles already held are used. The reads go out
// before the first command because the replies come through them.
void HostTransport::InitSequence(std::vector<Bytes> commands, bool configure)
{
    log_.Add(Now(), name_, configure ? "initialisation starts" : "re-initialisation starts");
    bool ok = !configure || (ReadDescriptors() && SelectConfiguration());
    if (ok) {
        // Each read posted from its own context, as the transport's queue would.
        for (int i = 0; i < kInterruptReads; ++i) {
            kmhost::Sched().Spawn("host-post-interrupt", PASSIVE_LEVEL, [this] { PostRead(true); });
        }
        for (int i = 0; i < kBulkReads && bulkIn_; ++i) {
            kmhost::Sched().Spawn("host-post-bulk", PASSIVE_LEVEL, [this] { PostRead(false); });
        }
        for (const Bytes& c : commands) {
            // The first command that gets no answer ends the sequence; an answer with an error
            // status does not.
            if (!SendCommandAndWait(c)) {
                ok = false;
                break;
            }
        }
    }
    // initOk_ is set first, so whoever sees initFinished_ also sees the matching result.
    initOk_ = ok;
    initFinished_ = true;
    log_.Add(Now(), name_, ok ? "initialisation done" : "initialisation failed: " + initError_);
}

// The flags are cleared before the thread is spawned, so a caller that polls initFinished_
// straight away does not see the previous run's result.
void HostTransport::StartInit(std::vector<Bytes> commands)
{
    initFinished_ = false;
    initOk_ = false;
    initError_.clear();
    kmhost::Sched().Spawn("host-init", PASSIVE_LEVEL,
                          [this, commands = std::move(commands)] { InitSequence(commands, true); });
}

// Repeats the commands on the configuration already selected. suspended_ must be cleared first,
// because PostRead refuses to post while it is set.
void HostTransport::StartReinit(std::vector<Bytes> commands)
{
    initFinished_ = false;
    initOk_ = false;
    initError_.clear();
    suspended_ = false;
    // The controller starts over with one credit, as after its power-up.
    credits_ = 1;
    awaited_.clear();
    kmhost::Sched().Spawn("host-reinit", PASSIVE_LEVEL, [this, commands = std::move(commands)] {
        InitSequence(commands, false);
    });
}

// Acts as the driver behind the radio device: opening and closing succeed, and a vendor command is
// checked, sent to the controller from a thread, and completed with the reply event.
// radioRequests_ counts accepted control codes and radioCompleted_ their ends, so the two match
// when nothing is pending.
NTSTATUS HostTransport::DispatchRadio(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
    // The status is returned from the parameter, since the IRP must not be touched after
    // IoCompleteRequest.
    auto done = [irp](NTSTATUS status, ULONG_PTR information) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (loc->MajorFunction == IRP_MJ_CREATE || loc->MajorFunction == IRP_MJ_CLOSE ||
        loc->MajorFunction == IRP_MJ_CLEANUP)
        return done(STATUS_SUCCESS, 0);
    if (loc->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        loc->Parameters.DeviceIoControl.IoControlCode != IOCTL_BTH_HCI_VENDOR_COMMAND)
        return done(STATUS_INVALID_DEVICE_REQUEST, 0);
    ++radioRequests_;
    ULONG inLength = loc->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = loc->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    constexpr ULONG kHeader = FIELD_OFFSET(BTH_VENDOR_SPECIFIC_COMMAND, Data);
    if (buffer == nullptr || inLength < kHeader) {
        ++radioCompleted_;
        return done(STATUS_INVALID_PARAMETER, 0);
    }
    BTH_VENDOR_SPECIFIC_COMMAND head;
    // The fixed header is copied once its size has been checked. The parameter length it contains
    // is then compared with the input length before any parameter byte is read.
    std::memcpy(&head, buffer, kHeader);
    if (inLength < kHeader + head.HciHeader.TotalParameterLength ||
        head.ManufacturerId != radioManufacturer_) {
        log_.Add(Now(), name_, "radio: vendor command refused (manufacturer or length)");
        ++radioCompleted_;
        return done(STATUS_INVALID_PARAMETER, 0);
    }
    Bytes command{uint8_t(head.HciHeader.OpCode), uint8_t(head.HciHeader.OpCode >> 8),
                  head.HciHeader.TotalParameterLength};
    // The command is copied out of the system buffer because the reply is written back into the
    // same buffer later.
    command.insert(command.end(), buffer + kHeader,
                   buffer + kHeader + head.HciHeader.TotalParameterLength);
    log_.Add(Now(), name_, "radio: vendor command " + hci::OpcodeName(head.HciHeader.OpCode));
    // The thread completes the IRP after this routine has returned, so it must be marked pending
    // before the thread exists, and STATUS_PENDING must be returned.
    IoMarkIrpPending(irp);
    uint64_t generation = generation_;
    kmhost::Sched().Spawn(
        "radio-vendor-command", PASSIVE_LEVEL,
        [this, command, outLength, buffer, generation, done] {
            if (radioDelay_ > 0)
                kmhost::Sched().Sleep(radioDelay_);
            if (radioWake_)
                radioWake_();
            // Tested after the delay and the wake callback, so a Stop or Reset that happened
            // meanwhile fails the command instead of sending it to a different session.
            bool ok = generation == generation_ && !stopping_ && SendCommandAndWait(command);
            ULONG_PTR n = 0;
            uint16_t opcode = hci::OpcodeOf(command);
            // Searches from the newest result back for an answered one with this opcode. The reply
            // is cut to the caller's buffer: a 14-byte event with room for 8 copies 8 and reports
            // 8.
            for (size_t i = results_.size(); ok && i-- > 0;) {
                if (results_[i].opcode == opcode && results_[i].answered) {
                    const Bytes& event = results_[i].event;
                    n = std::min<size_t>(event.size(), outLength);
                    std::memcpy(buffer, event.data(), n);
                    break;
                }
            }
            log_.Add(Now(), name_,
                     std::string("radio: vendor command ") + (ok ? "answered" : "failed"));
            ++radioCompleted_;
            // Any failure is reported as STATUS_IO_TIMEOUT with no data, including a stopped
            // transport.
            done(ok ? STATUS_SUCCESS : STATUS_IO_TIMEOUT, n);
        });
    return STATUS_PENDING;
}

// Sends one command outside the initialisation. commandsStarted_ rises at once and
// commandsFinished_ at the end of the thread, so equal counts mean that none is under way.
void HostTransport::StartCommand(Bytes command)
{
    ++commandsStarted_;
    uint64_t generation = generation_;
    kmhost::Sched().Spawn("host-command", PASSIVE_LEVEL, [this, command, generation] {
        // SendCommandAndWait reports through initError_, so the text is saved and put back to keep
        // the message of the initialisation.
        std::string saved = initError_;
        bool ok = generation == generation_ && !stopping_ && SendCommandAndWait(command);
        std::string name = hci::OpcodeName(hci::OpcodeOf(command));
        if (ok) {
            // Its own result: another command may have started after it.
            uint16_t opcode = hci::OpcodeOf(command);
            uint8_t status = 0xFF;
            for (size_t i = results_.size(); i-- > 0;) {
                if (results_[i].opcode == opcode && results_[i].answered) {
                    status = uint8_t(results_[i].status);
                    break;
                }
            }
            log_.Add(Now(), name_, name + " answered with status " + HciStatusText(status));
        } else {
            log_.Add(Now(), name_,
                     name + " failed: " + (initError_.empty() ? "transport stopped" : initError_));
        }
        initError_ = saved;
        ++commandsFinished_;
    });
}

// Writes count ACL packets one after the other, waiting for each before building the next. The
// payload bytes start at the packet's number and count up modulo 256, so packet 3 begins 03 04 05
// and packets can be told apart.
void HostTransport::StartAclBurst(uint16_t count, uint16_t size, uint16_t handle)
{
    ++aclBursts_;
    uint64_t generation = generation_;
    kmhost::Sched().Spawn("host-acl-burst", PASSIVE_LEVEL, [this, count, size, handle, generation] {
        uint16_t sent = 0;
        for (; sent < count; ++sent) {
            // Checked again for each packet, since Stop, Suspend or Reset may have run during the
            // last wait.
            if (generation != generation_ || stopping_ || suspended_ || !bulkOut_)
                break;
            Bytes packet;
            PutLe16(packet, uint16_t(handle | 0x2000)); // first automatically flushable packet
            PutLe16(packet, size);
            for (uint16_t i = 0; i < size; ++i)
                packet.push_back(uint8_t(sent + i));
            Request* r = Submit("bulk-out", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
            r->data = std::move(packet);
            auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
            t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
            t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            t.PipeHandle = bulkOut_;
            t.TransferFlags = USBD_SHORT_TRANSFER_OK;
            t.TransferBuffer = r->data.data();
            t.TransferBufferLength = ULONG(r->data.size());
            capture_.Record(Now(), HciType::Acl, Direction::HostToController, r->data);
            if (!CallAndWait(r)) {
                // The break skips the loop's own increment, so the packet that failed is counted
                // here.
                ++sent;
                break;
            }
        }
        LogBurst("ACL", sent, count);
        --aclBursts_;
    });
}

// Sends an idle notification from a new thread and returns its index at once. idleInfo_ is a
// member because the stack keeps using it while the request is pending; its callback just sets
// idleCalled_.
size_t HostTransport::SendIdleNotification()
{
    idleCalled_ = false;
    idleInfo_.IdleCallback = [](PVOID context) {
        static_cast<HostTransport*>(context)->idleCalled_ = true;
    };
    idleInfo_.IdleContext = this;
    // No URB is sent, but OnCompletion reads the URB header for any request, so the storage must
    // be there.
    Request* r = Submit("idle-notification", sizeof(URB));
    r->raw = true;
    kmhost::Sched().Spawn("host-idle", PASSIVE_LEVEL, [this, r] {
        CallIoctl(r, {}, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &idleInfo_);
    });
    idleRequest_ = r->info;
    return idleRequest_;
}

void HostTransport::CancelIdle()
{
    // SIZE_MAX means that no idle request is remembered, so a second call does nothing.
    if (idleRequest_ == SIZE_MAX)
        return;
    for (auto& r : live_) {
        if (r->info == idleRequest_ && !r->done && r->irp)
            IoCancelIrp(r->irp);
    }
    idleRequest_ = SIZE_MAX;
    idleCalled_ = false;
}

// Sends r and waits for its completion however long it takes: it is accounted either way.
bool HostTransport::CallAndWait(Request* r)
{
    Call(r);
    kmhost::Sched().WaitUntil([r] { return r->done; }, kmhost::kForever);
    return NT_SUCCESS(requests_[r->info].status);
}

void HostTransport::LogBurst(const char* what, uint16_t sent, uint16_t count)
{
    log_.Add(Now(), name_,
             std::string(what) + " burst: " + std::to_string(sent) + " of " +
                 std::to_string(count) + " packets written");
}

// An isochronous transfer over r->data in `frames` frames of the voice pipes' packet size.
void HostTransport::FormatIsoch(Request* r, USBD_PIPE_HANDLE pipe, ULONG flags, ULONG frames)
{
    auto* t = reinterpret_cast<_URB_ISOCH_TRANSFER*>(r->Urb());
    t->Hdr.Length = USHORT(GET_ISO_URB_SIZE(frames));
    t->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    t->PipeHandle = pipe;
    t->TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
    t->TransferBuffer = r->data.data();
    t->TransferBufferLength = ULONG(r->data.size());
    t->NumberOfPackets = frames;
    for (ULONG i = 0; i < frames; ++i)
        t->IsoPacket[i].Offset = ULONG(i * isoMax_);
}

// The voice interface (interface 1) at an alternate setting with isochronous bandwidth.
bool HostTransport::SelectVoice(uint8_t alternate)
{
    if (isoOut_ && isoIn_ && voiceAlternate_ == alternate)
        return true;
    if (!configHandle_)
        return false;
    constexpr ULONG kPipes = 2;
    const size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(kPipes);
    Request* r = Submit("select-interface", size);
    auto& si = r->Urb()->UrbSelectInterface;
    si.Hdr.Length = USHORT(size);
    si.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    si.ConfigurationHandle = configHandle_;
    si.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(kPipes));
    si.Interface.InterfaceNumber = 1;
    si.Interface.AlternateSetting = alternate;
    si.Interface.NumberOfPipes = kPipes;
    for (ULONG p = 0; p < kPipes; ++p)
        si.Interface.Pipes[p].MaximumTransferSize = 0x10000;
    Call(r);
    if (!WaitFor(r, commandTimeout_) || !NT_SUCCESS(requests_[r->info].status))
        return false;
    isoIn_ = isoOut_ = nullptr;
    for (ULONG p = 0; p < si.Interface.NumberOfPipes && p < kPipes; ++p) {
        const USBD_PIPE_INFORMATION& pi = si.Interface.Pipes[p];
        if (pi.PipeType != UsbdPipeTypeIsochronous)
            continue;
        ((pi.EndpointAddress & 0x80) ? isoIn_ : isoOut_) = pi.PipeHandle;
        isoMax_ = pi.MaximumPacketSize;
    }
    voiceAlternate_ = alternate;
    return isoIn_ && isoOut_ && isoMax_ > 0;
}

// Reads the isochronous IN pipe, 8 frames a transfer, and cuts the stream into SCO packets.
void HostTransport::ReadSco(uint64_t generation)
{
    constexpr ULONG kFrames = 8;
    constexpr int kEmptyReads = 16; // about 130 ms of silence ends the reading
    for (int empty = 0; empty < kEmptyReads && scoReceived_ < scoExpected_;) {
        if (generation != generation_ || stopping_ || suspended_ || !isoIn_)
            break;
        Request* r = Submit("isoch-in", GET_ISO_URB_SIZE(kFrames));
        r->data.assign(kFrames * isoMax_, 0);
        FormatIsoch(r, isoIn_, USBD_TRANSFER_DIRECTION_IN, kFrames);
        if (!CallAndWait(r))
            break;
        const auto* t = reinterpret_cast<const _URB_ISOCH_TRANSFER*>(r->Urb());
        size_t got = 0;
        for (ULONG i = 0; i < kFrames; ++i) {
            const USBD_ISO_PACKET_DESCRIPTOR& d = t->IsoPacket[i];
            // Frames can be partly filled, so the bytes are gathered frame by frame by offset and
            // length, and the gaps between them are left out.
            size_t n = std::min<size_t>(d.Length, isoMax_);
            if (d.Offset + n <= r->data.size()) {
                scoStream_.insert(scoStream_.end(), r->data.begin() + long(d.Offset),
                                  r->data.begin() + long(d.Offset + n));
                got += n;
            }
        }
        empty = got ? 0 : empty + 1;
        // Handle (2 bytes), length, data.
        while (scoStream_.size() >= 3 && scoStream_.size() >= 3u + scoStream_[2]) {
            // A packet is cut once it is whole: with length byte 48 that takes 51 bytes. A
            // remainder stays in scoStream_ for the next transfer, as packets need not end where
            // transfers do.
            Bytes packet(scoStream_.begin(), scoStream_.begin() + 3 + scoStream_[2]);
            scoStream_.erase(scoStream_.begin(), scoStream_.begin() + long(packet.size()));
            capture_.Record(Now(), HciType::Sco, Direction::ControllerToHost, packet);
            ++scoReceived_;
        }
    }
    // Lets the next burst start a new reader.
    --scoReaders_;
}

// Selects the voice setting, makes sure a reader runs, then writes count SCO packets one at a
// time. The pipes must be selected first, as both directions and the frame size depend on them.
void HostTransport::StartScoBurst(uint16_t count, uint8_t size, uint16_t handle)
{
    ++scoBursts_;
    uint64_t generation = generation_;
    kmhost::Sched().Spawn("host-sco-burst", PASSIVE_LEVEL, [this, count, size, handle,
                                                             generation] {
        uint16_t sent = 0;
        if (generation != generation_ || stopping_ || suspended_ ||
            !SelectVoice(kVoiceAlternate)) {
            log_.Add(Now(), name_, "SCO burst: no isochronous pipes");
            --scoBursts_;
            return;
        }
        // Raised before the reader starts; with nothing more expected, the reader would end at
        // once.
        scoExpected_ += count;
        if (scoReaders_ == 0) {
            ++scoReaders_;
            kmhost::Sched().Spawn("host-sco-read", PASSIVE_LEVEL,
                                  [this, generation] { ReadSco(generation); });
        }
        for (; sent < count; ++sent) {
            if (generation != generation_ || stopping_ || suspended_ || !isoOut_)
                break;
            Bytes packet;
            PutLe16(packet, uint16_t(handle & 0x0FFF));
            packet.push_back(size);
            for (uint8_t i = 0; i < size; ++i)
                packet.push_back(uint8_t(sent + i));
            // Rounds up to whole frames: with isoMax_ 17, a 51-byte packet takes 3 frames and a
            // 52-byte one takes 4.
            const ULONG frames = ULONG((packet.size() + isoMax_ - 1) / isoMax_);
            Request* r = Submit("isoch-out", GET_ISO_URB_SIZE(frames));
            r->data = std::move(packet);
            FormatIsoch(r, isoOut_, 0, frames);
            capture_.Record(Now(), HciType::Sco, Direction::HostToController, r->data);
            if (!CallAndWait(r)) {
                ++sent;
                break;
            }
        }
        LogBurst("SCO", sent, count);
        --scoBursts_;
    });
}

// Writes one ACL packet and gives up waiting after commandTimeout_, unlike the bursts, which wait
// without limit. aclOk_ is set before aclFinished_, so a poller that sees the end also sees the
// result.
void HostTransport::StartAclWrite(Bytes packet)
{
    aclFinished_ = false;
    aclOk_ = false;
    kmhost::Sched().Spawn("host-acl", PASSIVE_LEVEL, [this, packet = std::move(packet)] {
        if (!bulkOut_) {
            aclFinished_ = true;
            log_.Add(Now(), name_, "no bulk-OUT pipe for ACL data");
            return;
        }
        Request* r = Submit("bulk-out", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        r->data = packet;
        auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
        t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
        t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t.PipeHandle = bulkOut_;
        t.TransferFlags = USBD_SHORT_TRANSFER_OK;
        t.TransferBuffer = r->data.data();
        t.TransferBufferLength = ULONG(r->data.size());
        capture_.Record(Now(), HciType::Acl, Direction::HostToController, packet);
        Call(r);
        aclOk_ = WaitFor(r, commandTimeout_) && NT_SUCCESS(requests_[r->info].status);
        aclFinished_ = true;
    });
}

} // namespace sim

namespace sim {

// ---------------------------------------------------------------------------------------------
// Single requests for tests

size_t HostTransport::SpawnRaw(Request* r, RawOptions options)
{
    r->raw = true;
    kmhost::Sched().Spawn("host-raw", PASSIVE_LEVEL, [this, r, options] { Call(r, options); });
    return r->info;
}

// Fills in the URB's buffer pointer or its MDL pointer, not both; empty data leaves both null.
// r->data must already have its final content, since its address is taken here. Completed frees
// the MDL.
void HostTransport::AttachMdl(Request* r, PVOID& buffer, PMDL& mdl, RawOptions options)
{
    buffer = r->data.empty() ? nullptr : r->data.data();
    mdl = nullptr;
    if (options.mdlOnly && buffer) {
        r->mdl = IoAllocateMdl(buffer, ULONG(r->data.size()), FALSE, FALSE, nullptr);
        if (r->mdl)
            MmBuildMdlForNonPagedPool(r->mdl);
        mdl = r->mdl;
        buffer = nullptr;
    }
}

// Bypasses the credit count and awaited_, so tests can send what SendCommandAndWait would hold
// back. The reply is still captured when one of the transport's reads receives it.
size_t HostTransport::SendRawCommand(Bytes command, RawOptions options)
{
    Request* r = Submit("command", sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    r->data = std::move(command);
    auto& c = r->Urb()->UrbControlVendorClassRequest;
    c.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    c.Hdr.Function = URB_FUNCTION_CLASS_DEVICE;
    c.TransferFlags = USBD_SHORT_TRANSFER_OK;
    c.TransferBufferLength = ULONG(r->data.size());
    AttachMdl(r, c.TransferBuffer, c.TransferBufferMDL, options);
    capture_.Record(Now(), HciType::Command, Direction::HostToController, r->data);
    return SpawnRaw(r, options);
}

size_t HostTransport::SendRawAcl(Bytes packet, RawOptions options)
{
    Request* r = Submit("bulk-out", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    r->data = std::move(packet);
    auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    // The handle is taken now and not checked, so before configuration a null handle goes to the
    // stack as it is.
    t.PipeHandle = bulkOut_;
    t.TransferFlags = USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = ULONG(r->data.size());
    AttachMdl(r, t.TransferBuffer, t.TransferBufferMDL, options);
    capture_.Record(Now(), HciType::Acl, Direction::HostToController, r->data);
    return SpawnRaw(r, options);
}

// The data of a raw read is not captured or parsed; it is fetched through Raw with the returned
// index.
size_t HostTransport::SendRawRead(bool interrupt, ULONG length, RawOptions options)
{
    Request* r =
        Submit(interrupt ? "interrupt-in" : "bulk-in", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    r->data.assign(length, 0);
    auto& t = r->Urb()->UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = interrupt ? interruptIn_ : bulkIn_;
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = length;
    AttachMdl(r, t.TransferBuffer, t.TransferBufferMDL, options);
    return SpawnRaw(r, options);
}

// Sends a request that concerns a pipe itself and has no data; the caller chooses the URB function
// and the handle.
size_t HostTransport::SendPipeUrb(USHORT function, USBD_PIPE_HANDLE pipe, RawOptions options)
{
    Request* r = Submit("pipe-request", sizeof(_URB_PIPE_REQUEST));
    auto& p = r->Urb()->UrbPipeRequest;
    p.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    p.Hdr.Function = function;
    p.PipeHandle = pipe;
    return SpawnRaw(r, options);
}

// argument1 is passed on by pointer from a thread that runs later, so what it points to must
// outlive this call.
size_t HostTransport::SendIoctl(ULONG ioControlCode, PVOID argument1, RawOptions options)
{
    Request* r = Submit("ioctl", sizeof(URB));
    r->raw = true;
    kmhost::Sched().Spawn("host-raw-ioctl", PASSIVE_LEVEL,
                          [this, r, ioControlCode, argument1, options] {
                              CallIoctl(r, options, ioControlCode, argument1);
                          });
    return r->info;
}

// Returns a snapshot, which may be taken before completion: the transferred length is then still
// the one requested. An unknown index gives a default outcome, and data is filled for bulk,
// interrupt and class requests.
HostTransport::RawOutcome HostTransport::Raw(size_t index) const
{
    RawOutcome o;
    if (index >= requests_.size())
        return o;
    o.status = requests_[index].status;
    o.usbd = requests_[index].usbd;
    for (const auto& r : live_) {
        if (r->info != index)
            continue;
        PURB urb = r->Urb();
        USHORT f = urb->UrbHeader.Function;
        if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            o.transferred = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        } else if (f == URB_FUNCTION_CLASS_DEVICE) {
            o.transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
        }
        o.data.assign(r->data.begin(),
                      r->data.begin() + std::min<size_t>(o.transferred, r->data.size()));
    }
    return o;
}

// Selects the configuration but posts no reads and sends no commands, so the pipes are left to the
// requests a test sends itself.
void HostTransport::StartConfigureOnly()
{
    initFinished_ = false;
    initOk_ = false;
    kmhost::Sched().Spawn("host-configure", PASSIVE_LEVEL, [this] {
        initOk_ = ReadDescriptors() && SelectConfiguration();
        initFinished_ = true;
    });
}

} // namespace sim
