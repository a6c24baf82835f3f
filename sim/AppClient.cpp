/*
 * Opens device interfaces under names a script chose, sends I/O controls without waiting for them,
 * and keeps each outcome for the timeline and the summary. Open files a handle in the map, Ioctl
 * hands the request to a spawned thread and adds a "pending" entry, and Collect later swaps that
 * entry for the result. The thread and the client share one Issued block per request, so the
 * thread does not depend on the map entry. Collect must run after the scheduler has made progress;
 * until then Pending counts the request.
 */
#include "sim/AppClient.h"

#include <cstdio>

#include <kmhost/Scheduler.h>

namespace sim {

// The order must match kAppServiceNames, since one index serves both tables.
const GUID kAppServiceInterfaceGuids[5] = {
    // {BBA6578A-B07B-4027-A7FE-3FF7918EDA1F}
    {0xbba6578a, 0xb07b, 0x4027, {0xa7, 0xfe, 0x3f, 0xf7, 0x91, 0x8e, 0xda, 0x1f}},
    // {ABA9A1DC-0772-4D54-A759-8E15AE950983}
    {0xaba9a1dc, 0x0772, 0x4d54, {0xa7, 0x59, 0x8e, 0x15, 0xae, 0x95, 0x09, 0x83}},
    // {1773D839-BC0F-43DE-9A0D-A0A8F1F66DC5}
    {0x1773d839, 0xbc0f, 0x43de, {0x9a, 0x0d, 0xa0, 0xa8, 0xf1, 0xf6, 0x6d, 0xc5}},
    // {B67848D1-6433-4AF4-B75C-B9F0BC045DF5}
    {0xb67848d1, 0x6433, 0x4af4, {0xb7, 0x5c, 0xb9, 0xf0, 0xbc, 0x04, 0x5d, 0xf5}},
    // {78ABCD58-5A9E-4F9F-A912-132C1D6E069B}
    {0x78abcd58, 0x5a9e, 0x4f9f, {0xa9, 0x12, 0x13, 0x2c, 0x1d, 0x6e, 0x06, 0x9b}},
};
const char* const kAppServiceNames[5] = {"btsc", "kolvar", "vamdo", "rendix", "oem_tools"};
const char* const kAppServiceCapability = "Arvex.avqAdvertiser_k2m7t4x9q3w5r";

// The match is exact and case-sensitive: "vamdo" gives 2, "Vamdo" gives -1, which callers must
// check before indexing.
int AppServiceIndex(const std::string& name)
{
    for (int i = 0; i < 5; ++i)
        if (name == kAppServiceNames[i])
            return i;
    return -1;
}

bool ClientOfKind(const std::string& kind, const std::string& capability, kmhost::Client* out)
{
    kmhost::Client c;
    if (kind == "app") {
        c.packaged = true;
        c.capabilities = {capability};
    } else if (kind == "app_without_capability") {
        c.packaged = true;
    } else if (kind == "desktop_admin") {
        c.caller = kmhost::Caller::Administrator;
    } else if (kind != "desktop") {
        // "desktop" passes with the default client. An unknown kind leaves `*out` untouched.
        return false;
    }
    *out = c;
    return true;
}

namespace {

std::string Status(NTSTATUS s)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (uint32_t)s);
    return buf;
}

std::string Code(uint32_t code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", code);
    return buf;
}

int64_t Now()
{
    return kmhost::Sched().Now();
}

std::string ClientText(const kmhost::Client& c)
{
    // Reverses ClientOfKind for the log: a caller other than Unprivileged reads as
    // "desktop_admin".
    if (!c.packaged)
        return c.caller == kmhost::Caller::Unprivileged ? "desktop" : "desktop_admin";
    return c.capabilities.empty() ? "app_without_capability" : "app";
}

} // namespace

// Looking up an unknown name inserts an entry, so it appears in Summary too. References stay valid
// because std::map does not move its elements.
AppClient::Handle& AppClient::Find(const std::string& as)
{
    auto it = handles_.find(as);
    if (it != handles_.end())
        return it->second;
    // A handle the script never opened: its requests fail as on an invalid handle.
    Handle& h = handles_[as];
    h.openStatus = STATUS_INVALID_HANDLE;
    h.closed = true;
    return h;
}

void AppClient::Open(const AppOpen& open)
{
    Handle& h = handles_[open.as];
    if (h.id != 0 && !h.closed)
        kmhost::CloseFile(h.id); // reopening a name drops the old handle, as the app would
    // The earlier opening's requests go with the old Handle; their threads can still finish
    // through their own Issued reference.
    h = Handle{};
    h.label = open.label;
    h.client = ClientText(open.client);
    std::vector<std::string> links = kmhost::InterfaceLinks(open.interfaceClass);
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    // With two links, instance 2 or -1 skips the open and keeps STATUS_OBJECT_NAME_NOT_FOUND.
    if (open.instance >= 0 && size_t(open.instance) < links.size())
        h.id = kmhost::OpenFile(links[open.instance], open.fileName, open.client, &status);
    h.openStatus = h.id != 0 ? STATUS_SUCCESS : status;
    h.closed = h.id == 0;
    log_.Add(Now(), source_,
             "open " + open.as + " " + open.label + " #" + std::to_string(open.instance) + " as " +
                 h.client + ": " + Status(h.openStatus));
}

void AppClient::Ioctl(const std::string& as, uint32_t code, const Bytes& input, size_t outputSize)
{
    Handle& h = Find(as);
    log_.Add(Now(), source_,
             "ioctl " + as + " " + Code(code) + " in " + ToHex(input, 32) + " out " +
                 std::to_string(outputSize));
    Op op{code, std::make_shared<Issued>()};
    // A closed handle becomes id -1, so the request still runs and its failure is recorded like
    // any other.
    int id = h.closed ? -1 : h.id;
    std::shared_ptr<Issued> issued = op.issued;
    kmhost::Sched().Spawn("app-io", PASSIVE_LEVEL, [issued, id, code, input, outputSize] {
        issued->io = kmhost::DeviceIoControl(id, code, input, outputSize);
    });
    // Taken before the push, this is the index of the entry added next; results keep submission
    // order whatever order they finish in.
    op.slot = h.ioctls.size();
    h.ioctls.push_back({{"code", Code(code)}, {"status", "pending"}});
    h.ops.push_back(std::move(op));
}

void AppClient::Close(const std::string& as)
{
    Handle& h = Find(as);
    NTSTATUS s = h.closed ? STATUS_INVALID_HANDLE : kmhost::CloseFile(h.id);
    h.closed = true;
    log_.Add(Now(), source_, "close " + as + ": " + Status(s));
}

// Requires `op.issued->io` to be set and done. The log line carries the completion time, not the
// time of collection.
void AppClient::Record(const std::string& as, Handle& h, Op& op)
{
    op.recorded = true;
    const kmhost::UserIo& io = *op.issued->io;
    h.ioctls[op.slot] = {{"code", Code(op.code)},
                         {"status", Status(io.status)},
                         {"information", io.information},
                         {"data", ToHex(io.data)},
                         {"time", io.time}};
    log_.Add(io.time, source_,
             "ioctl " + as + " " + Code(op.code) + " done " + Status(io.status) + " information " +
                 std::to_string(io.information) + (io.data.empty() ? "" : " " + ToHex(io.data, 32)));
}

// `io` is null until DeviceIoControl has returned, and `done` can come later still. The recorded
// flag makes repeated calls harmless.
void AppClient::Collect()
{
    for (auto& [as, h] : handles_)
        for (Op& op : h.ops)
            if (!op.recorded && op.issued->io && op.issued->io->done)
                Record(as, h, op);
}

size_t AppClient::Pending() const
{
    size_t n = 0;
    for (auto& [as, h] : handles_)
        for (const Op& op : h.ops)
            n += !op.recorded;
    return n;
}

std::vector<std::string> AppClient::OpenHandles() const
{
    std::vector<std::string> out;
    for (auto& [as, h] : handles_)
        if (!h.closed && h.id != 0)
            out.push_back(as);
    return out;
}

// Unlike Find, this adds no entry for an unknown name. The status outlasts a close.
NTSTATUS AppClient::OpenStatus(const std::string& as) const
{
    auto it = handles_.find(as);
    return it == handles_.end() ? STATUS_INVALID_HANDLE : it->second.openStatus;
}

nlohmann::json AppClient::Summary() const
{
    nlohmann::json j = nlohmann::json::object();
    for (auto& [as, h] : handles_)
        j[as] = {{"interface", h.label},
                 {"client", h.client},
                 {"open_status", Status(h.openStatus)},
                 {"closed", h.closed},
                 {"ioctls", h.ioctls}};
    return j;
}

} // namespace sim
