/*
 * Plays the driver on the other side of the product-reset interface. An interface arrival leads to
 * a query, the returned record to a capability exchange, and the value agreed there to the
 * completing command; reset requests come back through a callback and are answered after a delay.
 * The work is spread over spawned logical threads that share the object's fields. A generation
 * number, raised by arriving and by leaving, lets a waiting attach or verdict see that it belongs
 * to an earlier stay.
 */
#include "sim/PeerDriver.h"

#include <cstdio>
#include <cstring>

#include <kmhost/Scheduler.h>
#include <kmhost/Types.h>

namespace sim {

namespace {

int64_t Now()
{
    return kmhost::Sched().Now();
}

std::string Entries(const std::vector<PeerCapability>& list)
{
    std::string s;
    for (const PeerCapability& c : list)
        s += (s.empty() ? "" : " ") + std::string("{") + std::to_string(c.id) + ", " +
             std::to_string(c.value) + "}";
    return s.empty() ? "none" : s;
}

DRIVER_OBJECT& PeerDriverObject()
{
    static DRIVER_OBJECT object{};
    return object;
}

} // namespace

// The log is held by reference and the threads capture `this`, so both have to outlive the spawned
// work. `resetProduct` is called without a test and must not be empty.
PeerDriver::PeerDriver(Timeline& log, std::function<void()> resetProduct)
    : log_(log), resetProduct_(std::move(resetProduct))
{
}

PeerDriver::~PeerDriver() = default;

std::vector<PeerCapability> PeerDriver::DefaultCapabilities()
{
    return {{0, 1}, {1, 1}, {PRODUCT_RESET_CAP_RESET, 2}};
}

void PeerDriver::Log(const std::string& text)
{
    log_.Add(Now(), "peer", text);
}

void PeerDriver::Arrive(std::vector<PeerCapability> offer)
{
    offer_ = std::move(offer);
    if (present_)
        return;
    present_ = true;
    // A Leave before the thread runs raises the number again, so the thread finds a mismatch and
    // registers nothing.
    uint64_t gen = ++generation_;
    kmhost::Sched().Spawn("peer-arrive", PASSIVE_LEVEL, [this, gen] {
        if (gen != generation_)
            return;
        GUID cls = GUID_DEVINTERFACE_AVQ_PRODUCT_RESET;
        NTSTATUS s = IoRegisterPlugPlayNotification(
            EventCategoryDeviceInterfaceChange,
            PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, &cls, &PeerDriverObject(),
            &PeerDriver::OnInterfaceChange, this, &notification_);
        Log("watching the product-reset interface: 0x" + [s] {
            char b[16];
            std::snprintf(b, sizeof b, "%08X", unsigned(s));
            return std::string(b);
        }());
    });
}

void PeerDriver::Leave()
{
    if (!present_)
        return;
    present_ = false;
    // Raised before the thread is spawned, so attaches and verdicts still waiting drop out even if
    // they run before it.
    ++generation_;
    kmhost::Sched().Spawn("peer-leave", PASSIVE_LEVEL, [this] {
        // Null when the registration never ran. Notifications end before the detach so that no new
        // arrival is reported behind it.
        if (notification_ != nullptr) {
            IoUnregisterPlugPlayNotificationEx(notification_);
            notification_ = nullptr;
        }
        Detach("the peer leaves");
    });
}

NTSTATUS PeerDriver::OnInterfaceChange(PVOID notification, PVOID context)
{
    auto* self = static_cast<PeerDriver*>(context);
    auto* n = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(notification);
    std::string link = kmhost::Utf8(n->SymbolicLinkName);
    uint64_t gen = self->generation_;
    if (std::memcmp(&n->Event, &GUID_DEVICE_INTERFACE_ARRIVAL, sizeof(GUID)) == 0) {
        // A real peer does its work outside the notification.
        kmhost::Sched().Spawn("peer-attach", PASSIVE_LEVEL, [self, link, gen] {
            if (gen == self->generation_ && self->present_)
                self->Attach(link);
        });
    } else if (std::memcmp(&n->Event, &GUID_DEVICE_INTERFACE_REMOVAL, sizeof(GUID)) == 0) {
        if (self->attached_ && link == self->link_)
            self->Detach("the interface went away");
    }
    return STATUS_SUCCESS;
}

// The interface query goes to the top of the device's stack as an IRP, as a peer sends it.
// The interface query a peer sends to the top of the stack: IRP_MN_QUERY_INTERFACE, waited for.
NTSTATUS QueryProductResetInterface(PDEVICE_OBJECT device, PRODUCT_RESET_INTERFACE* record)
{
    // The event and status block live on this stack, so the function must not return while the
    // request is pending. The I/O manager frees a request built this way when it completes, hence
    // no free here.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests start out as not supported, so one that no driver handles comes back as a
    // failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_AVQ_PRODUCT_RESET_INTERFACE;
    next->Parameters.QueryInterface.Size = sizeof(*record);
    next->Parameters.QueryInterface.Version = PRODUCT_RESET_INTERFACE_VERSION;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(record);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

void PeerDriver::Attach(const std::string& link)
{
    std::u16string name16 = kmhost::Utf16(link);
    // Lengths are in bytes, the second with the terminator: 10 characters give 20 and 22. The text
    // stays owned by name16.
    UNICODE_STRING name{USHORT(name16.size() * 2), USHORT(name16.size() * 2 + 2),
                        (PWCH)name16.c_str()};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ++queries_;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, 0, &file, &device);
    if (NT_SUCCESS(status)) {
        PRODUCT_RESET_INTERFACE record{};
        record.Size = sizeof(record);
        record.Version = PRODUCT_RESET_INTERFACE_VERSION;
        record.PeerCallback = &PeerDriver::OnCommand;
        record.PeerContext = this;
        status = QueryProductResetInterface(device, &record);
        // The file object's reference is what keeps `device` valid, so it is dropped only after
        // the query.
        ObDereferenceObject(file);
        if (NT_SUCCESS(status)) {
            record_ = record;
            link_ = link;
            attached_ = true;
        }
    }
    lastQuery_ = status;
    char b[16];
    std::snprintf(b, sizeof b, "%08X", unsigned(status));
    Log("interface query on " + link + ": 0x" + b);
    // After a failed query an attachment to another link may still stand; the comparison keeps
    // that from starting an exchange.
    if (attached_ && link_ == link)
        RunExchange(offer_);
}

void PeerDriver::Detach(const char* why)
{
    if (!attached_)
        return;
    // State is cleared before calling out, so a nested or repeated call finds nothing attached and
    // the reference is given back once.
    attached_ = false;
    PRODUCT_RESET_INTERFACE record = record_;
    record_ = {};
    Log(std::string("interface released: ") + why);
    if (record.InterfaceDereference)
        record.InterfaceDereference(record.Context);
}

ULONG PeerDriver::Call(ULONG type, ULONG inputLength, PVOID input, ULONG outputLength, PVOID output)
{
    // Without an interface the command gets a no-peer result instead of a call, so callers need no
    // check of their own.
    if (!attached_ || record_.CommandEntry == nullptr)
        return PRODUCT_RESET_RESULT_NO_PEER;
    ULONG t = type;
    return record_.CommandEntry(record_.Context, &t, inputLength, input, outputLength, output);
}

void PeerDriver::RunExchange(const std::vector<PeerCapability>& offerIn)
{
    // The argument may be offer_ itself, which Arrive or Exchange can replace while the driver is
    // being called.
    std::vector<PeerCapability> offer = offerIn;
    // At least one element, so that the list pointer is usable for an empty offer; the count stays
    // 0.
    std::vector<PRODUCT_RESET_CAPABILITY> in(offer.size() ? offer.size() : 1);
    for (size_t i = 0; i < offer.size(); ++i)
        in[i] = {offer[i].id, offer[i].value};
    std::vector<PRODUCT_RESET_CAPABILITY> out(in.size());
    PRODUCT_RESET_CAPABILITY_LIST inList{UCHAR(offer.size()), in.data()};
    // Starting the count at 0 means no answers are read if the call never reaches the driver.
    PRODUCT_RESET_CAPABILITY_LIST outList{0, out.data()};
    ++exchanges_;
    lastResult_ = Call(PRODUCT_RESET_CMD_EXCHANGE, PRODUCT_RESET_LIST_LENGTH(offer.size()), &inList,
                       PRODUCT_RESET_LIST_LENGTH(out.size()), &outList);
    answers_.clear();
    agreed10_ = 0;
    // The driver sets the count, so it is capped by the room given: 3 offered and 5 claimed reads
    // 3.
    for (UCHAR i = 0; i < outList.Count && i < out.size(); ++i) {
        answers_.push_back({out[i].Id, out[i].Value});
        if (out[i].Id == PRODUCT_RESET_CAP_RESET)
            agreed10_ = out[i].Value;
    }
    Log("exchange offered " + Entries(offer) + ", answered " + Entries(answers_) + ", result " +
        std::to_string(lastResult_));
    if (agreed10_ == 0) {
        Log("capability 10 not agreed: the exchange is not completed");
        return;
    }
    Control(PRODUCT_RESET_CMD_COMPLETED);
}

// Sends the agreed value as its single entry, 0 if nothing was agreed. A type other than completed
// or pause is logged as a restart.
void PeerDriver::Control(ULONG type)
{
    PRODUCT_RESET_CAPABILITY entry{PRODUCT_RESET_CAP_RESET, agreed10_};
    PRODUCT_RESET_CAPABILITY_LIST list{1, &entry};
    lastResult_ = Call(type, PRODUCT_RESET_LIST_LENGTH(1), &list, 0, nullptr);
    const char* what = type == PRODUCT_RESET_CMD_COMPLETED ? "exchange completed"
                       : type == PRODUCT_RESET_CMD_PAUSE   ? "pause"
                                                           : "restart";
    Log(std::string(what) + ": result " + std::to_string(lastResult_));
}

void PeerDriver::Exchange(std::vector<PeerCapability> offer)
{
    offer_ = std::move(offer);
    // The thread reads offer_ when it runs, so two calls made before then both send the later
    // offer.
    kmhost::Sched().Spawn("peer-exchange", PASSIVE_LEVEL, [this] { RunExchange(offer_); });
}

void PeerDriver::Pause()
{
    kmhost::Sched().Spawn("peer-pause", PASSIVE_LEVEL,
                          [this] { Control(PRODUCT_RESET_CMD_PAUSE); });
}

void PeerDriver::Restart()
{
    kmhost::Sched().Spawn("peer-restart", PASSIVE_LEVEL,
                          [this] { Control(PRODUCT_RESET_CMD_RESTART); });
}

// The driver's reset request: {ULONG 10, UCHAR version} and 8 bytes of request data.
ULONG PeerDriver::OnCommand(PVOID context, PULONG command, ULONG inputLength, PVOID input,
                            ULONG outputLength, PVOID output)
{
    auto* self = static_cast<PeerDriver*>(context);
    PRODUCT_RESET_REQUEST_HEADER header{};
    std::memcpy(&header, command, sizeof(header));
    if (header.Command != PRODUCT_RESET_CMD_REQUEST) {
        self->Log("unknown command " + std::to_string(header.Command) + " from the driver");
        return 0;
    }
    ++self->resetRequests_;
    self->Log("reset request, version " + std::to_string(header.Version) + ", " +
              std::to_string(inputLength) + " bytes of request data");
    if (self->rejection_ != 0) {
        self->Log("reset request rejected: " + std::to_string(self->rejection_));
        return self->rejection_;
    }
    uint8_t version = header.Version;
    uint64_t gen = self->generation_;
    // Milliseconds to 100 ns units: the default 100 gives 1,000,000. Widening comes first because
    // a 32-bit product would wrap above 429,496 ms.
    kmhost::Sched().SpawnAt(Now() + int64_t(self->verdictDelayMs_) * 10000, "peer-verdict",
                            PASSIVE_LEVEL, [self, version, gen] {
                                if (gen == self->generation_)
                                    self->Verdict(version);
                            });
    return 0;
}

void PeerDriver::Verdict(uint8_t version)
{
    PRODUCT_RESET_RESPONSE response{};
    ULONG length =
        version == 1 ? PRODUCT_RESET_RESPONSE_V1_LENGTH : PRODUCT_RESET_RESPONSE_V2_LENGTH;
    // refusal_ is read now, so a change made during the delay counts. For a refusal of 5, version
    // 1 sends status 5; other versions send status 1 with reason 5.
    bool reset = refusal_ == 0;
    if (version == 1) {
        response.Status = refusal_;
    } else {
        response.Status = reset ? 0 : 1;
        response.Reason = refusal_;
    }
    ++responses_;
    lastResult_ = Call(PRODUCT_RESET_CMD_RESPONSE, length, &response, 0, nullptr);
    Log(std::string("reset response ") + (reset ? "(resetting)" : "(refused)") + ": result " +
        std::to_string(lastResult_));
    // The link is gone after a response; the peer lets go of the interface it queried.
    Detach("after the reset response");
    // The product is reset only when the peer did not refuse and the driver took the response with
    // result 0.
    if (reset && lastResult_ == 0) {
        ++productResets_;
        Log("product reset");
        resetProduct_();
    }
}

} // namespace sim
