/*
 * Simulates the USB device beneath a Windows driver: it takes IOCTLs and URBs as IRPs and
 * completes them against a controller model and a bus timing model. SubmitUrb records the URB and
 * routes it by function code to a handler, which completes it at once, later, or parks it in
 * pending_. IN reads wait there until ServeReads pairs them with controller data, while OUT data
 * is handed to the controller. Configured faults can replace the normal course of control, bulk
 * and interrupt transfers. Whoever clears a parked IRP's cancel routine first completes it.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "sim/UsbDevice.h"

#include <kmhost/Scheduler.h>

namespace sim {

// The enumerator's value is the index, so the name table must keep the order of PipeKind.
const char* ToString(PipeKind kind)
{
    static const char* kNames[] = {"control",  "interrupt-in", "bulk-in",
                                   "bulk-out", "isoch-in",     "isoch-out"};
    return kNames[int(kind)];
}

namespace {

int64_t Now()
{
    return kmhost::Sched().Now();
}

// The direction bit decides only for bulk and isochronous endpoints; an interrupt endpoint is
// taken as IN whatever its address says.
PipeKind KindOf(const EndpointDesc& e)
{
    switch (e.type) {
    case EndpointType::Interrupt:
        return PipeKind::InterruptIn;
    case EndpointType::Bulk:
        return e.In() ? PipeKind::BulkIn : PipeKind::BulkOut;
    case EndpointType::Isochronous:
        return e.In() ? PipeKind::IsochIn : PipeKind::IsochOut;
    default:
        return PipeKind::Control;
    }
}

USBD_PIPE_TYPE PipeTypeOf(EndpointType t)
{
    switch (t) {
    case EndpointType::Isochronous:
        return UsbdPipeTypeIsochronous;
    case EndpointType::Bulk:
        return UsbdPipeTypeBulk;
    case EndpointType::Interrupt:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

// Offset of the pipe array inside USBD_INTERFACE_INFORMATION.
constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);

} // namespace

// Creates the pipes of all alternate settings up front, so PipeHandleOf can find a handle before
// any configuration has been selected. Interrupt endpoints are also registered with the bus model,
// which needs their polling interval.
UsbDevice::UsbDevice(ControllerModel& controller, Capture& capture, Timeline& log,
                     std::string instanceId, UsbLayout layout, BusModel bus)
    : controller_(controller), capture_(capture), log_(log), instanceId_(std::move(instanceId)),
      layout_(std::move(layout)), bus_(controller.Config().speed, bus, kmhost::Sched().Seed())
{
    for (const InterfaceDesc& i : layout_.interfaces) {
        for (const EndpointDesc& e : i.endpoints) {
            PipeFor(i.number, i.alternate, e);
            if (e.type == EndpointType::Interrupt)
                bus_.AddInterruptEndpoint(e.address, e.interval, e.maxPacket);
        }
    }
    // The host controller polls an interrupt endpoint while a read waits on it.
    bus_.SetPollCheck([this](uint8_t address) {
        // Entries without a pipe, such as idle notifications, do not count as reads. Once ServeOne
        // takes a read off pending_, that read no longer keeps the endpoint polled.
        for (const PendingIrp& p : pending_) {
            if (p.pipe && p.pipe->endpoint.address == address)
                return true;
        }
        return false;
    });
    // The listener captures this object, so the destructor has to remove it; otherwise the
    // controller could call into a destroyed device.
    controller_.SetOutputListener([this] { OnControllerOutput(); });
}

// Gives the more specific id first. With the default ids that is USB\VID_F0F0&PID_0A01&REV_0001,
// followed by the same text cut off before &REV_.
std::vector<std::string> UsbDevice::HardwareIds() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "USB\\VID_%04X&PID_%04X&REV_%04X", layout_.vendorId,
                  layout_.productId, layout_.bcdDevice);
    std::string full = buf;
    return {full, full.substr(0, full.find("&REV_"))};
}

// Connecting discards the remainders of packets that were partly read before, so a new session
// does not begin in the middle of an old packet. Disconnecting only sets the flag here and leaves
// the parked IRPs to a spawned task at DISPATCH_LEVEL, because handlers call this while they are
// still working on a request of their own.
void UsbDevice::SetConnected(bool connected)
{
    connected_ = connected;
    if (connected) {
        partial_.clear();
        partialType_.clear();
        return;
    }
    log_.Add(Now(), "usb", "device left the bus");
    kmhost::Sched().Spawn("usb-detach", DISPATCH_LEVEL, [this] {
        CompletePending([](const PendingIrp&) { return true; }, STATUS_NO_SUCH_DEVICE,
                        USBD_STATUS_DEVICE_GONE);
    });
}

// A packet on the wire below the filter: captured and put on the timeline.
void UsbDevice::Wire(HciType type, Direction direction, ByteSpan data)
{
    capture_.Record(Now(), type, direction, data);
    log_.Add(Now(), "wire",
             std::string(direction == Direction::HostToController ? "-> " : "<- ") +
                 hci::Describe(type, data));
}

UsbDevice::~UsbDevice()
{
    controller_.SetOutputListener({});
}

// Returns the one Pipe for this interface, alternate setting and endpoint, creating it on first
// use. The key packs the three numbers into separate bytes: interface 1, alternate 2, endpoint
// 0x83 gives 0x010283. The address of the heap object serves as the pipe handle, so it must not
// change while a driver may hold it.
UsbDevice::Pipe& UsbDevice::PipeFor(uint8_t interfaceNumber, uint8_t alternate,
                                    const EndpointDesc& ep)
{
    uint32_t key = uint32_t(interfaceNumber) << 16 | uint32_t(alternate) << 8 | ep.address;
    auto& slot = pipes_[key];
    if (!slot) {
        slot = std::make_unique<Pipe>();
        slot->interfaceNumber = interfaceNumber;
        slot->alternate = alternate;
        slot->endpoint = ep;
        slot->kind = KindOf(ep);
    }
    return *slot;
}

// The same endpoint address occurs once per alternate setting, so the setting is needed to pick
// the pipe. Returns null when the layout has no such pair.
USBD_PIPE_HANDLE UsbDevice::PipeHandleOf(uint8_t endpoint, uint8_t alternate) const
{
    for (auto& [key, pipe] : pipes_) {
        if (pipe->endpoint.address == endpoint && pipe->alternate == alternate)
            return USBD_PIPE_HANDLE(pipe.get());
    }
    return nullptr;
}

// The handle is simply the address of layout_; the const_cast only serves to fit the handle type.
USBD_CONFIGURATION_HANDLE UsbDevice::ConfigurationHandle() const
{
    return USBD_CONFIGURATION_HANDLE(const_cast<UsbLayout*>(&layout_));
}

// Compares the handle with the pipes that exist instead of casting it back, so an unknown value
// from the driver yields null and is not dereferenced.
UsbDevice::Pipe* UsbDevice::FindPipe(USBD_PIPE_HANDLE handle)
{
    for (auto& [key, pipe] : pipes_) {
        if (USBD_PIPE_HANDLE(pipe.get()) == handle)
            return pipe.get();
    }
    return nullptr;
}

// Requests parked without a pipe, such as idle notifications and transfers held back by a fault,
// are left out of the count.
size_t UsbDevice::PendingReads(PipeKind kind) const
{
    size_t n = 0;
    for (const PendingIrp& p : pending_)
        n += p.pipe && p.pipe->kind == kind;
    return n;
}

// A direct pointer wins over the MDL. The result is null when neither is given, and mapping an MDL
// can fail as well, so callers must check it before they copy.
uint8_t* UsbDevice::Buffer(PVOID buffer, PMDL mdl)
{
    if (buffer)
        return static_cast<uint8_t*>(buffer);
    if (mdl)
        return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

// Appends an entry and returns its index. A reference would not do, because a later push_back can
// move the vector's contents while the transfer is still open. The IRQL and time are those of the
// submission; FinishRecord adds the outcome.
size_t UsbDevice::Record(PIRP irp, USHORT function, PipeKind pipe, uint8_t endpoint, size_t length)
{
    UrbRecord r;
    r.time = Now();
    r.function = function;
    r.pipe = pipe;
    r.endpoint = endpoint;
    r.length = length;
    r.irpSerial = ++serial_;
    r.irql = kmhost::Sched().Irql();
    urbs_.push_back(r);
    return urbs_.size() - 1;
}

// An index beyond the list is ignored, so a completion that finds no entry for itself does no harm
// to the list.
void UsbDevice::FinishRecord(size_t rec, NTSTATUS status, USBD_STATUS usbd, size_t transferred)
{
    if (rec >= urbs_.size())
        return;
    urbs_[rec].done = Now();
    urbs_[rec].status = status;
    urbs_[rec].usbd = usbd;
    urbs_[rec].transferred = transferred;
}

// Finds the first armed fault for this transfer and uses up one of its counts. Each skip lets one
// matching transfer through: with skip 2 and count 1, the first two matches pass, the third is hit
// and later ones pass again. The result points into faults_, so it holds only as long as that list
// is not changed.
const TransferFault* UsbDevice::MatchFault(PipeKind kind, int opcode)
{
    // Counts each transfer that reaches a possible fault, whether or not a fault is armed for it.
    ++faultPoints_[kind];
    for (TransferFault& f : faults_) {
        if (f.count <= 0 || f.pipe != kind || Now() < f.notBefore)
            continue;
        // A negative opcode in the fault matches anything. Bulk and interrupt transfers pass -1,
        // so a fault tied to a specific opcode does not hit them.
        if (f.opcode >= 0 && f.opcode != opcode)
            continue;
        if (f.skip > 0) {
            // The search goes on after a skip, so one transfer can use up a skip of several faults
            // and still be hit by a later one.
            --f.skip;
            continue;
        }
        --f.count;
        return &f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

NTSTATUS UsbDevice::DispatchInternalIoctl(PDEVICE_OBJECT self, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        // From here the URB path completes the IRP itself; the shared completion at the end of
        // this function is for the port requests and unknown codes.
        return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    }
    NTSTATUS status = connected_ ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    // The query succeeds even when the device is gone. The caller learns of the absence from the
    // zero port word, not from the status.
    if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        ++counters_.portStatus;
        if (auto* word = static_cast<PULONG>(stack->Parameters.Others.Argument1)) {
            *word = connected_ ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        }
        status = STATUS_SUCCESS;
    } else if (code == IOCTL_INTERNAL_USB_RESET_PORT) {
        ++counters_.portResets;
        if (connected_)
            status = portResetStatus_;
        // Only a successful reset clears the halt on the pipes; after a failed one, halted pipes
        // go on refusing transfers.
        if (NT_SUCCESS(status)) {
            for (auto& [key, pipe] : pipes_)
                pipe->halted = false;
        }
        log_.Add(Now(), "usb", "port reset");
    } else if (code == IOCTL_INTERNAL_USB_CYCLE_PORT) {
        ++counters_.portCycles;
        if (connected_)
            status = portCycleStatus_;
        log_.Add(Now(), "usb", NT_SUCCESS(status) ? "port cycle" : "port cycle failed");
        // The device leaves the bus and comes back once the cycle request has completed.
        if (NT_SUCCESS(status)) {
            kmhost::Sched().Spawn("usb-port-cycle", PASSIVE_LEVEL,
                                  [this] { controller_.RequestDetach(); });
        }
    } else if (code == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION) {
        // This request normally stays pending, so it must bypass the completion below.
        return IdleNotification(irp);
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS UsbDevice::SubmitUrb(PIRP irp, PURB urb)
{
    // Without a URB there is no function code to record and nowhere to put a USB status, so the
    // request fails before it reaches the log of URBs.
    if (!urb) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    using Handler = NTSTATUS (UsbDevice::*)(PIRP, PURB, size_t);
    static const std::map<USHORT, Handler> kRoutes = {
        {URB_FUNCTION_SELECT_CONFIGURATION, &UsbDevice::SelectConfiguration},
        {URB_FUNCTION_SELECT_INTERFACE, &UsbDevice::SelectInterface},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, &UsbDevice::GetDescriptor},
        {URB_FUNCTION_CLASS_DEVICE, &UsbDevice::ClassControl},
        {URB_FUNCTION_CLASS_INTERFACE, &UsbDevice::ClassControl},
        {URB_FUNCTION_VENDOR_DEVICE, &UsbDevice::ClassControl},
        {URB_FUNCTION_CONTROL_TRANSFER, &UsbDevice::ClassControl},
        {URB_FUNCTION_CONTROL_TRANSFER_EX, &UsbDevice::ClassControl},
        {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, &UsbDevice::BulkOrInterrupt},
        {URB_FUNCTION_ISOCH_TRANSFER, &UsbDevice::Isoch},
        {URB_FUNCTION_ABORT_PIPE, &UsbDevice::PipeRequest},
        {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &UsbDevice::PipeRequest},
        {URB_FUNCTION_SYNC_RESET_PIPE, &UsbDevice::PipeRequest},
        {URB_FUNCTION_SYNC_CLEAR_STALL, &UsbDevice::PipeRequest},
    };
    USHORT function = urb->UrbHeader.Function;
    // Recorded before the checks, so unsupported functions and requests to an absent device appear
    // in the log too. The pipe is entered as control with length 0 until the handler knows better.
    size_t rec = Record(irp, function, PipeKind::Control, 0, 0);
    auto it = kRoutes.find(function);
    if (it == kRoutes.end()) {
        return CompleteNow(irp, urb, rec, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION,
                           0);
    }
    // This stops every routed function while the device is off the bus, abort and reset requests
    // included. Reads parked earlier are failed by the task that SetConnected spawned.
    if (!connected_)
        return CompleteNow(irp, urb, rec, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE, 0);
    return (this->*(it->second))(irp, urb, rec);
}

// The single place where a recorded request ends. The record, the URB status and the IRP status
// are all written before IoCompleteRequest, because after that call the driver may free or reuse
// both the IRP and the URB. Information stays 0; the transferred count goes into the record, and a
// handler that reports it to the driver does so through the URB's length field.
NTSTATUS UsbDevice::CompleteNow(PIRP irp, PURB urb, size_t rec, NTSTATUS status, USBD_STATUS usbd,
                                size_t transferred)
{
    FinishRecord(rec, status, usbd, transferred);
    urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes the IRP from a task after the given delay in scheduler ticks. The IRP is in no list
// and has no cancel routine meanwhile, so neither a cancel nor an abort ends it early. The
// optional callback runs just before completion, while the URB still belongs to this side.
NTSTATUS UsbDevice::CompleteLater(PIRP irp, PURB urb, size_t rec, int64_t delay, NTSTATUS status,
                                  USBD_STATUS usbd, size_t transferred,
                                  std::function<void()> before)
{
    // Marked pending before the task is spawned: the dispatch routine returns STATUS_PENDING, and
    // the IRP must carry the mark before anything can complete it.
    IoMarkIrpPending(irp);
    kmhost::Sched().SpawnAt(
        Now() + delay, "usb-completion", DISPATCH_LEVEL,
        [this, irp, urb, rec, status, usbd, transferred, before = std::move(before)] {
            if (before)
                before();
            CompleteNow(irp, urb, rec, status, usbd, transferred);
        });
    return STATUS_PENDING;
}

// Describes a transfer for the bus timing model. A null pipe means the default control pipe, whose
// packet size is byte 7 of the device descriptor, here 64. The bytes are what really moves and
// requested is what the driver asked for, so a read of 64 that yields 10 is described with both
// numbers.
TransferShape UsbDevice::ShapeOf(const Pipe* pipe, bool in, size_t bytes, size_t requested) const
{
    TransferShape s;
    s.in = in;
    s.bytes = bytes;
    s.requested = requested;
    if (!pipe) {
        // The default control pipe: bMaxPacketSize0 of the device descriptor.
        Bytes d = layout_.DeviceDescriptor();
        s.cls = EndpointClass::Control;
        s.maxPacket = d.size() > 7 ? d[7] : 64;
        s.controlData = true;
        return s;
    }
    s.cls = pipe->endpoint.type == EndpointType::Interrupt ? EndpointClass::Interrupt
                                                           : EndpointClass::Bulk;
    s.maxPacket = pipe->endpoint.maxPacket;
    return s;
}

// The counterpart of CompleteLater for transfers that go through: the bus model decides when the
// transfer ends, and the completion then reports success with the given count. Side effects that
// belong to the end of the transfer, such as capturing the packet, go into the callback. Control
// transfers use address 0 and interval 0.
NTSTATUS UsbDevice::CompleteOnBus(PIRP irp, PURB urb, size_t rec, const Pipe* pipe,
                                  const TransferShape& shape, size_t transferred,
                                  std::function<void()> before)
{
    IoMarkIrpPending(irp);
    uint8_t address = pipe ? pipe->endpoint.address : 0;
    uint8_t interval = pipe ? pipe->endpoint.interval : 0;
    int tag = int(pipe ? pipe->kind : PipeKind::Control);
    bus_.Submit(address, interval, tag, shape,
                [this, irp, urb, rec, transferred, before = std::move(before)] {
                    if (before)
                        before();
                    CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, transferred);
                });
    return STATUS_PENDING;
}

// Parks an IRP without completing it. A cancellable one goes to pending_, where data, an abort, a
// cancel or a disconnect can end it. Any other goes to lost_ with no cancel routine, and none of
// those paths looks there, so it models a request that hangs even when cancelled.
NTSTATUS UsbDevice::Pend(PIRP irp, PURB urb, Pipe* pipe, size_t rec, bool cancellable)
{
    IoMarkIrpPending(irp);
    PendingIrp p{irp, urb, pipe, rec};
    if (!cancellable) {
        lost_.push_back(p);
        return STATUS_PENDING;
    }
    // The context and the list entry must both be in place before the cancel routine is set, since
    // CancelPending finds the device through the first and Cancelled finds the request through the
    // second.
    irp->Tail.Overlay.DriverContext[0] = this;
    pending_.push_back(p);
    IoSetCancelRoutine(irp, &UsbDevice::CancelPending);
    // Cancel may have been requested before the routine was set, and then no one would call it.
    // Getting a non-null routine back means this side owns the IRP; null means CancelPending has
    // already been picked to finish it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: finish it here.
        Cancelled(irp);
    }
    return STATUS_PENDING;
}

VOID UsbDevice::CancelPending(PDEVICE_OBJECT, PIRP irp)
{
    // The I/O manager calls a cancel routine with the cancel spin lock held. It has to be released
    // before the IRP is completed, because completion can run driver code that needs the lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<UsbDevice*>(irp->Tail.Overlay.DriverContext[0])->Cancelled(irp);
}

// Looks the IRP up in pending_ and completes it as cancelled. The entry is copied and erased
// first, because completion can lead to new requests that change the list. An IRP that is not in
// the list is left alone.
void UsbDevice::Cancelled(PIRP irp)
{
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->irp != irp)
            continue;
        PendingIrp p = *it;
        pending_.erase(it);
        log_.Add(Now(), "usb",
                 std::string("cancelled pending ") + (p.pipe ? ToString(p.pipe->kind) : "request"));
        CompleteNow(p.irp, p.urb, p.record, STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Configuration

NTSTATUS UsbDevice::GetDescriptor(PIRP irp, PURB urb, size_t rec)
{
    auto& r = urb->UrbControlDescriptorRequest;
    Bytes d;
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        d = layout_.DeviceDescriptor();
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        d = layout_.ConfigurationDescriptor();
    } else {
        // Only the device descriptor and configuration 0 exist; anything else is answered with a
        // stall, the way a device refuses a control request.
        return CompleteNow(irp, urb, rec, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
    }
    uint8_t* out = Buffer(r.TransferBuffer, r.TransferBufferMDL);
    // A short buffer receives the start of the descriptor and still succeeds. Drivers use this to
    // read the 9-byte configuration header first: of the 177 bytes of the Bluetooth layout, a
    // request for 9 gets 9.
    size_t n = std::min<size_t>(d.size(), r.TransferBufferLength);
    if (!out && n)
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    if (n)
        std::memcpy(out, d.data(), n);
    r.TransferBufferLength = ULONG(n);
    urbs_[rec].length = n;
    return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, n);
}

// Fills in one interface entry of a select URB from the layout. The driver supplies the interface
// number, the alternate setting and the entry's length; the rest is written here. Returns false,
// with nothing written, if the entry crosses the end of the URB, names an unknown setting or has
// too little room for its pipes.
bool UsbDevice::FillInterface(PUSBD_INTERFACE_INFORMATION info, const uint8_t* end)
{
    // The fixed header must lie inside the URB before the interface number and alternate setting
    // can be read from it.
    if (reinterpret_cast<const uint8_t*>(info) + kInterfaceHeader > end)
        return false;
    const InterfaceDesc* desc = layout_.Find(info->InterfaceNumber, info->AlternateSetting);
    if (!desc)
        return false;
    // Room is needed for one pipe record per endpoint, so interface 0 of the full layout needs the
    // header plus three. Both the entry's own length and the end of the URB must allow for that.
    size_t need = kInterfaceHeader + desc->endpoints.size() * sizeof(USBD_PIPE_INFORMATION);
    if (info->Length < need || reinterpret_cast<const uint8_t*>(info) + need > end)
        return false;
    info->Class = desc->cls;
    info->SubClass = desc->subClass;
    info->Protocol = desc->protocol;
    info->InterfaceHandle = USBD_INTERFACE_HANDLE(desc);
    info->NumberOfPipes = ULONG(desc->endpoints.size());
    for (size_t i = 0; i < desc->endpoints.size(); ++i) {
        const EndpointDesc& e = desc->endpoints[i];
        USBD_PIPE_INFORMATION& p = info->Pipes[i];
        p.MaximumPacketSize = e.maxPacket;
        p.EndpointAddress = e.address;
        p.Interval = e.interval;
        p.PipeType = PipeTypeOf(e.type);
        // PipeFor returns the pipe made in the constructor, so selecting the same setting again
        // yields the same handle and keeps a halt that was set on it.
        p.PipeHandle = USBD_PIPE_HANDLE(&PipeFor(desc->number, desc->alternate, e));
        // A limit chosen by the driver is kept; only a zero is replaced, by 64 KiB.
        if (p.MaximumTransferSize == 0)
            p.MaximumTransferSize = 0x10000;
    }
    return true;
}

NTSTATUS UsbDevice::SelectConfiguration(PIRP irp, PURB urb, size_t rec)
{
    ++counters_.selectConfiguration;
    auto& sc = urb->UrbSelectConfiguration;
    // A null descriptor is the request to deconfigure. Parked reads are aborted, and bulk and
    // interrupt transfers are refused until a configuration is selected again.
    if (!sc.ConfigurationDescriptor) {
        configured_ = false;
        for (auto& [key, pipe] : pipes_)
            AbortPipe(pipe.get());
        log_.Add(Now(), "usb", "deconfigured");
        return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
    }
    const uint8_t* end = reinterpret_cast<const uint8_t*>(urb) + urb->UrbHeader.Length;
    auto* info = &sc.Interface;
    int count = 0;
    std::string text = "select configuration:";
    // Walks the interface entries, which lie back to back with each one's length leading to the
    // next. It stops at the end of the URB or at a zero length. FillInterface demands a length
    // that covers the entry, so each step moves forward.
    while (reinterpret_cast<const uint8_t*>(info) + kInterfaceHeader <= end && info->Length != 0) {
        if (!FillInterface(info, end)) {
            // Entries before the bad one have already been filled in, but configured_ keeps its
            // earlier value.
            return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER,
                               USBD_STATUS_INVALID_PARAMETER, 0);
        }
        char buf[48];
        std::snprintf(buf, sizeof buf, " if%u/alt%u (%lu pipes)", info->InterfaceNumber,
                      info->AlternateSetting, (unsigned long)info->NumberOfPipes);
        text += buf;
        ++count;
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) +
                                                             info->Length);
    }
    if (count == 0)
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    sc.ConfigurationHandle = ConfigurationHandle();
    configured_ = true;
    log_.Add(Now(), "usb", text);
    return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
}

// Fills in the handles for one alternate setting and stores no current setting. Each setting has
// pipes of its own, so the handle in a later transfer tells which setting, and so which packet
// size, applies.
NTSTATUS UsbDevice::SelectInterface(PIRP irp, PURB urb, size_t rec)
{
    ++counters_.selectInterface;
    auto& si = urb->UrbSelectInterface;
    const uint8_t* end = reinterpret_cast<const uint8_t*>(urb) + urb->UrbHeader.Length;
    if (!FillInterface(&si.Interface, end)) {
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    }
    log_.Add(Now(), "usb",
             "select interface " + std::to_string(si.Interface.InterfaceNumber) + " alt " +
                 std::to_string(si.Interface.AlternateSetting));
    return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
}

// ---------------------------------------------------------------------------------------------
// Transfers

NTSTATUS UsbDevice::ClassControl(PIRP irp, PURB urb, size_t rec)
{
    USHORT function = urb->UrbHeader.Function;
    uint8_t* buffer = nullptr;
    ULONG length = 0;
    bool in = false;
    bool hciCommand = false;
    if (function == URB_FUNCTION_CONTROL_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER_EX) {
        auto& ct = urb->UrbControlTransfer;
        buffer = Buffer(ct.TransferBuffer, ct.TransferBufferMDL);
        length = ct.TransferBufferLength;
        uint8_t bmRequestType = ct.SetupPacket[0];
        in = bmRequestType & 0x80;
        // Bit 7 of the request type is the direction and bits 5 and 6 are the kind of request. An
        // HCI command is a class request to the device side: 0x20 qualifies, while 0xA0 is IN and
        // 0x40 is a vendor request.
        hciCommand = !in && (bmRequestType & 0x60) == 0x20;
        if (in && bmRequestType == 0x80 && ct.SetupPacket[1] == 0x06) {
            // Standard GET_DESCRIPTOR through a raw control transfer.
            uint8_t type = ct.SetupPacket[3];
            // Byte 3 of the setup packet is the high byte of wValue, which holds the descriptor
            // type. An unknown type leaves the bytes empty and ends in a stall.
            Bytes d = type == USB_DEVICE_DESCRIPTOR_TYPE ? layout_.DeviceDescriptor()
                      : type == USB_CONFIGURATION_DESCRIPTOR_TYPE
                          ? layout_.ConfigurationDescriptor()
                          : Bytes{};
            if (d.empty())
                return CompleteNow(irp, urb, rec, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0);
            size_t n = std::min<size_t>(d.size(), length);
            if (buffer && n)
                std::memcpy(buffer, d.data(), n);
            ct.TransferBufferLength = ULONG(n);
            return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, n);
        }
    } else {
        auto& cr = urb->UrbControlVendorClassRequest;
        buffer = Buffer(cr.TransferBuffer, cr.TransferBufferMDL);
        length = cr.TransferBufferLength;
        in = cr.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
        hciCommand = !in && function != URB_FUNCTION_VENDOR_DEVICE;
    }
    urbs_[rec].length = length;
    if (!hciCommand) {
        // Nothing else is modelled on the control pipe: accept it with no data.
        return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
    }
    // The shortest HCI command has a two-byte opcode and one byte for the parameter length.
    if (!buffer || length < 3) {
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    }
    // A copy is needed because the command is used when the transfer ends and again when the
    // controller handles it, by which time the driver may have its buffer back.
    Bytes command(buffer, buffer + length);
    uint16_t opcode = hci::OpcodeOf(command);
    if (const TransferFault* f = MatchFault(PipeKind::Control, opcode)) {
        log_.Add(Now(), "usb", "fault on control transfer of " + hci::OpcodeName(opcode));
        if (f->action == TransferFault::Action::Fail) {
            if (f->leaveBus)
                SetConnected(false);
            // Nothing went over.
            if (function == URB_FUNCTION_CONTROL_TRANSFER ||
                function == URB_FUNCTION_CONTROL_TRANSFER_EX)
                urb->UrbControlTransfer.TransferBufferLength = 0;
            else
                urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
            // The failure is reported only after the time the full command would have taken on an
            // idle bus, so the driver sees it asynchronously.
            return CompleteLater(irp, urb, rec,
                                 bus_.IdleTransferTicks(ShapeOf(nullptr, false, length, length)),
                                 f->status, f->usbd, 0);
        }
        if (f->action == TransferFault::Action::Short) {
            // Part of the command went over; the controller never sees a whole one.
            ULONG half = ULONG(length / 2);
            if (function == URB_FUNCTION_CONTROL_TRANSFER ||
                function == URB_FUNCTION_CONTROL_TRANSFER_EX)
                urb->UrbControlTransfer.TransferBufferLength = half;
            else
                urb->UrbControlVendorClassRequest.TransferBufferLength = half;
            return CompleteLater(irp, urb, rec,
                                 bus_.IdleTransferTicks(ShapeOf(nullptr, false, half, half)),
                                 STATUS_SUCCESS, USBD_STATUS_SUCCESS, half);
        }
        // For the remaining actions the request just hangs. With NoCompletion it can still be
        // cancelled, otherwise not even that. It is parked without a pipe, so AbortPipe passes it
        // over.
        return Pend(irp, urb, nullptr, rec, f->action == TransferFault::Action::NoCompletion);
    }
    uint64_t processing = controller_.CommandDelayUs(opcode);
    // When the bus transfer ends, the command is captured and queued for the controller with its
    // processing delay, and the IRP is completed afterwards. The delay was looked up at
    // submission.
    return CompleteOnBus(irp, urb, rec, nullptr, ShapeOf(nullptr, false, length, length), length,
                         [this, command, processing] {
                             Wire(HciType::Command, Direction::HostToController, command);
                             controller_.Process(processing, "controller", [this, command] {
                                 controller_.OnCommand(command);
                             });
                         });
}

NTSTATUS UsbDevice::BulkOrInterrupt(PIRP irp, PURB urb, size_t rec)
{
    auto& t = urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = FindPipe(t.PipeHandle);
    if (!pipe || !configured_) {
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE,
                           0);
    }
    urbs_[rec].pipe = pipe->kind;
    urbs_[rec].endpoint = pipe->endpoint.address;
    urbs_[rec].length = t.TransferBufferLength;
    // Checked before the fault lookup, so a transfer refused by a halted pipe uses up no fault.
    // The halt lasts until a pipe reset or port reset succeeds.
    if (pipe->halted)
        return CompleteNow(irp, urb, rec, STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED, 0);
    if (const TransferFault* f = MatchFault(pipe->kind, -1)) {
        log_.Add(Now(), "usb", std::string("fault on ") + ToString(pipe->kind) + " transfer");
        if (f->action == TransferFault::Action::Fail) {
            // A stall halts the endpoint as well as failing this transfer, so later transfers are
            // refused until the driver resets the pipe. Other error codes affect this transfer
            // alone.
            if (f->usbd == USBD_STATUS_STALL_PID)
                pipe->halted = true;
            if (f->leaveBus)
                SetConnected(false);
            t.TransferBufferLength = 0; // nothing went over (a success is a short transfer)
            return CompleteLater(irp, urb, rec,
                                 bus_.IdleTransferTicks(ShapeOf(pipe, pipe->endpoint.In(), 0, 0)),
                                 f->status, f->usbd, 0);
        }
        if (f->action == TransferFault::Action::Short) {
            // A read cannot be shortened until there is a packet for it. Its record index is
            // remembered, and ServeOne cuts the packet that meets this read in half.
            if (pipe->endpoint.In()) {
                cutShort_.push_back(rec);
                NTSTATUS s = Pend(irp, urb, pipe, rec, true);
                ServeReads();
                return s;
            }
            // Integer division, so 27 bytes become 13. The driver sees success with the smaller
            // length.
            ULONG half = t.TransferBufferLength / 2; // the rest never reaches the controller
            t.TransferBufferLength = half;
            return CompleteLater(irp, urb, rec,
                                 bus_.IdleTransferTicks(ShapeOf(pipe, false, half, half)),
                                 STATUS_SUCCESS, USBD_STATUS_SUCCESS, half);
        }
        return Pend(irp, urb, nullptr, rec, f->action == TransferFault::Action::NoCompletion);
    }
    // A read is parked even if data is already waiting, and then served from the list. That keeps
    // reads in order, since an older one gets the packet first. The result is STATUS_PENDING in
    // either case.
    if (pipe->endpoint.In()) {
        NTSTATUS s = Pend(irp, urb, pipe, rec, true);
        ServeReads();
        return s;
    }
    uint8_t* buffer = Buffer(t.TransferBuffer, t.TransferBufferMDL);
    if (!buffer && t.TransferBufferLength) {
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    }
    Bytes data(buffer, buffer + t.TransferBufferLength);
    // The controller looks at the data first, because its answer tells whether the bytes were a
    // command or ACL data, and Wire needs that type for the capture.
    return CompleteOnBus(irp, urb, rec, pipe, ShapeOf(pipe, false, data.size(), data.size()),
                         data.size(), [this, data] {
                             bool command = controller_.OnAclOut(data);
                             Wire(command ? HciType::Command : HciType::Acl,
                                  Direction::HostToController, data);
                         });
}

// Moves SCO data in frames. The data is exchanged with the controller during submission, but the
// IRP completes only after the time the frames take: 8 packets give 80000 ticks, or 8 ms. Such a
// transfer skips the fault lookup and cannot be cancelled while it waits.
NTSTATUS UsbDevice::Isoch(PIRP irp, PURB urb, size_t rec)
{
    auto& t = *reinterpret_cast<_URB_ISOCH_TRANSFER*>(urb); // not a member of the union
    Pipe* pipe = FindPipe(t.PipeHandle);
    if (!pipe)
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE,
                           0);
    urbs_[rec].pipe = pipe->kind;
    urbs_[rec].endpoint = pipe->endpoint.address;
    urbs_[rec].length = t.TransferBufferLength;
    // The descriptors must lie inside the URB, and each packet inside the buffer.
    const size_t room = urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket)
                            ? 0
                            : (urb->UrbHeader.Length - offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) /
                                  sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    if (t.NumberOfPackets == 0 || t.NumberOfPackets > room)
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
                           0);
    uint8_t* buffer = Buffer(t.TransferBuffer, t.TransferBufferMDL);
    const size_t max = pipe->endpoint.maxPacket;
    // The usable size of frame i runs from its offset to the next one, or to the end of the buffer
    // for the last, capped at the endpoint's packet size. Offsets 0, 17 and 34 in a 51-byte buffer
    // with packet size 17 give 17 each. Offsets that run backwards or past the buffer give 0.
    auto slot = [&](ULONG i) -> size_t {
        size_t begin = t.IsoPacket[i].Offset;
        size_t end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        return (begin > end || end > t.TransferBufferLength) ? 0 : std::min(end - begin, max);
    };
    size_t moved = 0;
    if (pipe->endpoint.In()) {
        // The controller's SCO packets, whole, each over as many frames as it needs; frames
        // without data come back empty.
        ULONG i = 0;
        while (buffer && controller_.HasScoIn()) {
            // The packet is only looked at here and is taken off the queue once the remaining
            // frames can hold all of it. A 51-byte packet with 17-byte frames needs three; if two
            // are left, it waits for the next transfer.
            const Bytes& next = controller_.NextScoIn();
            size_t fit = 0;
            for (ULONG k = i; k < t.NumberOfPackets && fit < next.size(); ++k)
                fit += slot(k);
            if (max == 0 || fit < next.size())
                break;
            Bytes packet = controller_.PopScoIn();
            Wire(HciType::Sco, Direction::ControllerToHost, packet);
            // Ends inside the descriptor array, because the check above proved that the remaining
            // frames hold the whole packet. A frame of size 0 is marked empty and passed over.
            for (size_t at = 0; at < packet.size(); ++i) {
                size_t n = std::min(slot(i), packet.size() - at);
                std::memcpy(buffer + t.IsoPacket[i].Offset, packet.data() + at, n);
                t.IsoPacket[i].Length = ULONG(n);
                t.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
                at += n;
                moved += n;
            }
        }
        for (; i < t.NumberOfPackets; ++i) {
            t.IsoPacket[i].Length = 0;
            t.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        }
    } else {
        // One SCO packet per transfer, cut into the frames.
        for (ULONG i = 0; i < t.NumberOfPackets; ++i) {
            t.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            moved += slot(i);
        }
        // The controller gets the data right away, not at the end of the frames. The frames are
        // joined into one packet, and with nothing to move neither the capture nor the controller
        // hears of it.
        if (buffer && moved) {
            Wire(HciType::Sco, Direction::HostToController, ByteSpan(buffer, moved));
            controller_.OnScoOut(ByteSpan(buffer, moved));
        }
    }
    t.ErrorCount = 0;
    // One packet per 1 ms frame.
    return CompleteLater(irp, urb, rec, int64_t(std::max<ULONG>(t.NumberOfPackets, 1)) * 10000,
                         STATUS_SUCCESS, USBD_STATUS_SUCCESS, moved);
}

// Handles aborts and the three kinds of reset. An abort completes the parked reads as cancelled
// before its own URB completes, and leaves a halt in place. The resets are treated alike: they
// clear the halt and drop the rest of a partly read packet, but leave parked reads waiting.
NTSTATUS UsbDevice::PipeRequest(PIRP irp, PURB urb, size_t rec)
{
    Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe)
        return CompleteNow(irp, urb, rec, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE,
                           0);
    urbs_[rec].pipe = pipe->kind;
    urbs_[rec].endpoint = pipe->endpoint.address;
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        ++counters_.pipeAborts;
        log_.Add(Now(), "usb", std::string("abort pipe ") + ToString(pipe->kind));
        AbortPipe(pipe);
    } else {
        // A synchronous reset has to wait, which is allowed only at PASSIVE_LEVEL. The violation
        // is noted as a finding and the request then goes on as usual.
        if (kmhost::Sched().Irql() > PASSIVE_LEVEL) {
            findings_.push_back("synchronous pipe reset URB above PASSIVE_LEVEL");
            log_.Add(Now(), "usb", "FINDING: synchronous pipe reset above PASSIVE_LEVEL");
        }
        ++counters_.pipeResets;
        log_.Add(Now(), "usb", std::string("reset pipe ") + ToString(pipe->kind));
        // A configured failure leaves both the halt and the unread remainder as they were.
        if (!NT_SUCCESS(pipeResetStatus_))
            return CompleteNow(irp, urb, rec, pipeResetStatus_, pipeResetUsbd_, 0);
        pipe->halted = false;
        partial_.erase(pipe->kind);
    }
    return CompleteNow(irp, urb, rec, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0);
}

// Completes the pending IRPs `which` selects, unless their cancel routine already runs: those
// are completed by it.
void UsbDevice::CompletePending(const std::function<bool(const PendingIrp&)>& which,
                                NTSTATUS status, USBD_STATUS usbd)
{
    // The IRPs are first collected and only then completed. A completion routine may submit a new
    // read, which would change pending_ during the walk and could get the new read completed along
    // with the old ones.
    std::vector<PendingIrp> taken;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (which(*it) && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            taken.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (PendingIrp& p : taken)
        CompleteNow(p.irp, p.urb, p.record, status, usbd, 0);
}

// Reaches only reads that are still parked. One that already has its data has left pending_ and
// completes normally through the bus model.
void UsbDevice::AbortPipe(Pipe* pipe)
{
    CompletePending([pipe](const PendingIrp& p) { return p.pipe == pipe; }, STATUS_CANCELLED,
                    USBD_STATUS_CANCELED);
}

// Parks the request and schedules the driver's idle callback at PASSIVE_LEVEL. The task keeps only
// a pointer to the callback structure, so the driver must keep that structure valid until the
// callback has been called.
NTSTATUS UsbDevice::IdleNotification(PIRP irp)
{
    ++counters_.idleRequests;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* info =
        static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (!info || !info->IdleCallback) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    // The hub calls back when it is ready to suspend; the request stays pending until cancelled.
    kmhost::Sched().Spawn("usb-idle-callback", PASSIVE_LEVEL,
                          [info] { info->IdleCallback(info->IdleContext); });
    // CompleteNow writes a USB status into the URB, and this request has none, so a shared dummy
    // takes the write. In the record, 0xFFFF stands in place of a URB function.
    static URB dummy;
    return Pend(irp, &dummy, nullptr, Record(irp, 0xFFFF, PipeKind::Control, 0, 0), true);
}

// ---------------------------------------------------------------------------------------------
// Platform device reset

NTSTATUS UsbDevice::QueryInterface(const GUID& type, USHORT size, USHORT version, PINTERFACE out)
{
    ++counters_.interfaceQueries;
    // Any interface other than the device reset one is refused, and so is that one when it is not
    // offered, which lets a test run the driver without platform reset support.
    if (!resetOffered_ ||
        std::memcmp(&type, &GUID_DEVICE_RESET_INTERFACE_STANDARD, sizeof(GUID)) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // The size is checked before anything is written, because the caller's structure may be an
    // older or smaller one.
    if (!out || size < sizeof(DEVICE_RESET_INTERFACE_STANDARD) ||
        version < DEVICE_RESET_INTERFACE_VERSION_1) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* ifc = reinterpret_cast<PDEVICE_RESET_INTERFACE_STANDARD>(out);
    std::memset(ifc, 0, sizeof(*ifc));
    ifc->Size = sizeof(*ifc);
    ifc->Version = DEVICE_RESET_INTERFACE_VERSION_1;
    ifc->Context = this;
    ifc->InterfaceReference = &UsbDevice::InterfaceReference;
    ifc->InterfaceDereference = &UsbDevice::InterfaceDereference;
    ifc->DeviceReset = &UsbDevice::DeviceReset;
    // One bit per reset type, at the position given by its enum value.
    ifc->SupportedResetTypes = (1u << FunctionLevelDeviceReset) | (1u << PlatformLevelDeviceReset);
    // The provider takes the first reference for the caller.
    InterfaceReference(this);
    return STATUS_SUCCESS;
}

// References are only counted, for comparing them with the dereferences; the device's lifetime
// does not depend on the balance.
VOID UsbDevice::InterfaceReference(PVOID context)
{
    ++static_cast<UsbDevice*>(context)->counters_.interfaceReferences;
}

VOID UsbDevice::InterfaceDereference(PVOID context)
{
    ++static_cast<UsbDevice*>(context)->counters_.interfaceDereferences;
}

// Logs the call with its type, flags, IRQL and time before the outcome is decided, so failed
// resets are recorded too. With a failure configured, the device stays on the bus and the status
// goes back to the driver.
NTSTATUS UsbDevice::DeviceReset(PVOID context, DEVICE_RESET_TYPE type, ULONG flags, PVOID)
{
    auto* self = static_cast<UsbDevice*>(context);
    self->resetCalls_.push_back({type, flags, kmhost::Sched().Irql(), Now()});
    if (type == PlatformLevelDeviceReset) {
        ++self->counters_.platformResets;
    } else {
        ++self->counters_.functionResets;
    }
    self->log_.Add(Now(), "usb",
                   type == PlatformLevelDeviceReset ? "platform-level device reset"
                                                    : "function-level device reset");
    // A successful reset takes the device off the bus; it comes back once the call has returned.
    if (NT_SUCCESS(self->resetStatus_)) {
        kmhost::Sched().Spawn("usb-device-reset", PASSIVE_LEVEL,
                              [self] { self->controller_.RequestDetach(); });
    }
    return self->resetStatus_;
}

// A handler that is installed takes over the IRP completely, including its completion. Without
// one, the request is completed here as invalid.
NTSTATUS UsbDevice::DispatchDeviceIoctl(PDEVICE_OBJECT self, PIRP irp)
{
    if (deviceIoctl_)
        return deviceIoctl_(self, irp);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------------------------
// IN data

void UsbDevice::OnControllerOutput()
{
    ServeReads();
}

// Delivers data until neither kind can be served. The order of the test gives events priority:
// after each delivery the interrupt pipe is asked first again. With two events, one ACL packet and
// enough reads waiting, both events go out before the packet. It runs on new controller output and
// on each new read, as either can make a match.
void UsbDevice::ServeReads()
{
    while (ServeOne(PipeKind::InterruptIn) || ServeOne(PipeKind::BulkIn)) {
    }
}

// Hands the next IN packet of a pipe kind to its oldest pending read.
bool UsbDevice::ServeOne(PipeKind kind)
{
    if (!connected_)
        return false; // off the bus: the reads still pending fail instead
    // Holds what an earlier read was too small to take. It goes out before any new packet of this
    // kind, otherwise the bytes would arrive out of order.
    Bytes& part = partial_[kind];
    bool have = !part.empty() ||
                (kind == PipeKind::InterruptIn ? controller_.HasEvent() : controller_.HasAclIn());
    if (!have)
        return false;
    // New reads are added at the end, so the first match is the oldest.
    auto it = pending_.begin();
    for (; it != pending_.end(); ++it) {
        if (it->pipe && it->pipe->kind == kind)
            break;
    }
    if (it == pending_.end())
        return false;
    PendingIrp p = *it;
    pending_.erase(it);
    // Clearing the cancel routine claims the read. If it is already gone, the entry has to go back
    // into the list, because Cancelled looks the IRP up there and would otherwise leave it
    // uncompleted.
    if (IoSetCancelRoutine(p.irp, nullptr) == nullptr) {
        // Its cancel routine is running; it completes the read.
        pending_.push_back(p);
        return false;
    }
    bool fresh = part.empty();
    // The type has to be asked for before the packet is popped below. A remainder keeps the type
    // stored with its first part.
    HciType type = kind == PipeKind::InterruptIn ? HciType::Event
                   : fresh                       ? controller_.NextAclInType()
                                                 : partialType_[kind];
    Bytes packet =
        fresh ? (kind == PipeKind::InterruptIn ? controller_.PopEvent() : controller_.PopAclIn())
              : part;
    part.clear();
    auto& t = p.urb->UrbBulkOrInterruptTransfer;
    uint8_t* out = Buffer(t.TransferBuffer, t.TransferBufferMDL);
    // A read without a usable buffer takes no bytes; the packet is then kept as a remainder for
    // the next read.
    size_t n = std::min<size_t>(packet.size(), out ? t.TransferBufferLength : 0);
    auto cut = std::find(cutShort_.begin(), cutShort_.end(), p.record);
    bool cutShort = cut != cutShort_.end();
    if (cutShort) {
        // A reply cut short: half of it arrives and the rest is gone.
        cutShort_.erase(cut);
        n = std::min(n, packet.size() / 2);
    }
    if (n)
        std::memcpy(out, packet.data(), n);
    partialType_[kind] = type;
    // A 100-byte packet that meets a 64-byte read delivers 64 and keeps 36 for the next one. A
    // read cut short by a fault keeps nothing, so those bytes are lost.
    if (n < packet.size() && !cutShort)
        part.assign(packet.begin() + n, packet.end()); // the rest goes to the next read
    // Saved before the URB's length is overwritten with the delivered count, as the timing model
    // needs both.
    size_t requested = t.TransferBufferLength;
    t.TransferBufferLength = ULONG(n);
    // The data is already in the driver's buffer, but the IRP completes only when the bus transfer
    // ends. The whole packet is captured with its first part; later parts are not captured again,
    // so it appears once.
    CompleteOnBus(p.irp, p.urb, p.record, p.pipe, ShapeOf(p.pipe, true, n, requested), n,
                  [=, this] {
                      if (fresh)
                          Wire(type, Direction::ControllerToHost, packet);
                  });
    return true;
}

} // namespace sim
