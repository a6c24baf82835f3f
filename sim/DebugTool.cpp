/*
 * Plays a user-mode program that works on the debug interfaces through named handles and keeps a
 * record of what happened. Open and Close have their status at once, while reads, writes and I/O
 * controls are only submitted: Submit reserves a "pending" entry, and Collect later lets Record
 * fill it in once the request is done. Collect therefore has to run after the world has run and
 * before Summary, or finished requests still show as pending. Timeline and capture entries are
 * written along the way.
 */
#include "sim/DebugTool.h"

#include <cstdio>

#include <kmhost/Files.h>
#include <kmhost/Scheduler.h>

namespace sim {

// {7C9E41A3-55D2-4B0F-9A6E-3F1C2D8B5E40}
const GUID kDebugInterfaceGuid = {
    0x7c9e41a3, 0x55d2, 0x4b0f, {0x9a, 0x6e, 0x3f, 0x1c, 0x2d, 0x8b, 0x5e, 0x40}};

namespace {

std::string Status(NTSTATUS s)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", (uint32_t)s);
    return buf;
}

int64_t Now()
{
    return kmhost::Sched().Now();
}

// The link of a child device's interface with this reference string ("" for none).
std::string LinkOf(int instance, const std::string& reference)
{
    char tag[32];
    // The closing '#' keeps instance 1 from also matching the links of instance 10.
    std::snprintf(tag, sizeof tag, "avqDbgIfc_Usb_%d#", instance);
    for (const std::string& link : kmhost::InterfaceLinks(kDebugInterfaceGuid)) {
        if (link.find(tag) == std::string::npos)
            continue;
        // The reference string follows the class GUID's closing brace: a link ending in "}\CMD"
        // leaves the tail "\CMD", and one ending in "}" leaves nothing.
        size_t brace = link.rfind('}');
        std::string tail = brace == std::string::npos ? "" : link.substr(brace + 1);
        if ((reference.empty() && tail.empty()) || tail == "\\" + reference)
            return link;
    }
    return "";
}

HciType CaptureType(const std::string& reference)
{
    if (reference == "ACL")
        return HciType::Acl;
    if (reference == "SCO" || reference == "ISOC")
        return HciType::Sco;
    // Whatever is read from the command channel, or from the interface without a reference, is
    // captured as an event.
    return HciType::Event;
}

} // namespace

// Each operation gets its summary entry when it is submitted, so entries keep the order the
// tool issued them in whatever order they complete.
void DebugTool::Submit(Handle& h, Op op)
{
    nlohmann::json& list = op.kind == "read" ? h.reads : op.kind == "write" ? h.writes : h.ioctls;
    // Taken before the push, so the size is the index of the new entry. Record uses it to
    // overwrite the right placeholder.
    op.slot = list.size();
    list.push_back({{"status", "pending"}});
    h.ops.push_back(std::move(op));
}

DebugTool::Handle* DebugTool::Find(const std::string& as)
{
    auto it = handles_.find(as);
    return it == handles_.end() ? nullptr : &it->second;
}

// Opening under a name already in use starts a new record, so the earlier results under that name
// no longer appear in the summary. A failed open is kept too, marked closed, with its status for
// the summary.
void DebugTool::Open(const DebugOpen& open)
{
    Handle& h = handles_[open.as];
    h = Handle{};
    h.reference = open.reference;
    // An explicit file name is opened through the link without a reference string, so that the
    // name alone selects the channel.
    std::string link = LinkOf(open.instance, open.fileName.empty() ? open.reference : "");
    std::string name = !open.fileName.empty()   ? open.fileName
                       : open.reference.empty() ? ""
                                                : "\\" + open.reference;
    // Stays the result when no link matches, because OpenFile is then not called.
    NTSTATUS status = (NTSTATUS)0xC0000034; // STATUS_OBJECT_NAME_NOT_FOUND
    if (!link.empty())
        h.id = kmhost::OpenFile(link, name,
                                open.privileged ? kmhost::Caller::Administrator
                                                : kmhost::Caller::Unprivileged,
                                &status);
    h.openStatus = h.id != 0 ? 0 : status;
    h.closed = h.id == 0;
    log_.Add(Now(), "dbg",
             "open " + open.as + " " + (name.empty() ? "(no name)" : name) + " of avqDbgIfc_" +
                 std::to_string(open.instance) + (open.privileged ? "" : " unprivileged") + ": " +
                 Status(h.openStatus));
}

// The data is captured when it is submitted, whatever the outcome of the write. Only command and
// ACL data go to the capture; writes on other channels show up in the timeline and the summary.
void DebugTool::Write(const std::string& as, const Bytes& bytes)
{
    Handle* h = Find(as);
    int id = h ? h->id : -1;
    Op op{"write", 0, kmhost::WriteFile(id, bytes)};
    if (h == nullptr) {
        // A write to a name that was never opened still needs a place for its result. The record
        // made here is marked closed, so OpenHandles does not list it.
        handles_[as].closed = true;
        h = Find(as);
    }
    log_.Add(Now(), "dbg", "write " + as + " " + ToHex(bytes, 32));
    if (h->reference == "CMD" || h->reference.empty())
        capture_.Record(Now(), HciType::Command, Direction::HostToController, bytes);
    else if (h->reference == "ACL")
        capture_.Record(Now(), HciType::Acl, Direction::HostToController, bytes);
    Submit(*h, std::move(op));
}

void DebugTool::Read(const std::string& as, int count, size_t size)
{
    Handle* h = Find(as);
    if (h == nullptr) {
        handles_[as].closed = true;
        h = Find(as);
    }
    // Each read is a request of its own with its own slot, so several can wait at once and
    // complete in any order.
    for (int i = 0; i < count; ++i)
        Submit(*h, Op{"read", 0, kmhost::ReadFile(h->id, size)});
    log_.Add(Now(), "dbg",
             "read " + as + " " + std::to_string(count) + " x " + std::to_string(size) + " bytes");
}

void DebugTool::Ioctl(const std::string& as, uint32_t code, const Bytes& input, size_t outputSize)
{
    Handle* h = Find(as);
    if (h == nullptr) {
        handles_[as].closed = true;
        h = Find(as);
    }
    char text[64];
    // A long handle name is cut to fit the buffer, which shortens only the timeline text.
    std::snprintf(text, sizeof text, "ioctl %s 0x%06X in %zu out %zu", as.c_str(), code,
                  input.size(), outputSize);
    log_.Add(Now(), "dbg", text);
    Submit(*h, Op{"ioctl", code, kmhost::DeviceIoControl(h->id, code, input, outputSize)});
}

// The record stays in the map after closing, so requests that complete because of or after the
// close can still be collected.
void DebugTool::Close(const std::string& as)
{
    Handle* h = Find(as);
    NTSTATUS s = kmhost::CloseFile(h ? h->id : -1);
    if (h != nullptr)
        h->closed = true;
    log_.Add(Now(), "dbg", "close " + as + ": " + Status(s));
}

// Called once per request: the flag set first makes later Collect calls pass over it. The timeline
// line is stamped with io.time and not with the time of collection.
void DebugTool::Record(const std::string& as, Handle& h, Op& op)
{
    using nlohmann::json;
    op.recorded = true;
    const kmhost::UserIo& io = *op.io;
    std::string line = op.kind + " " + as + " done " + Status(io.status);
    if (op.kind == "read") {
        h.reads[op.slot] = {{"status", Status(io.status)}, {"data", ToHex(io.data)}};
        // A read that returned no bytes, such as a failed one, gets its status recorded but adds
        // no packet to the capture.
        if (!io.data.empty()) {
            line += " " + ToHex(io.data, 32);
            capture_.Record(Now(), CaptureType(h.reference), Direction::ControllerToHost, io.data);
        }
    } else if (op.kind == "write") {
        h.writes[op.slot] = {{"status", Status(io.status)}, {"information", io.information}};
        line += " information " + std::to_string(io.information);
    } else {
        char code[16];
        std::snprintf(code, sizeof code, "0x%06X", op.code);
        h.ioctls[op.slot] = {{"code", code},
                             {"status", Status(io.status)},
                             {"information", io.information},
                             {"data", ToHex(io.data)}};
        line += std::string(" ") + code + " information " + std::to_string(io.information);
    }
    log_.Add(io.time, "dbg", line);
}

// Requests that are not done are left for a later call, so this may be called repeatedly. An
// operation without an io object is never recorded and stays pending.
void DebugTool::Collect()
{
    for (auto& [as, h] : handles_)
        for (Op& op : h.ops)
            if (!op.recorded && op.io && op.io->done)
                Record(as, h, op);
}

// Counts unfinished requests of every kind, unlike "pending_reads" in the summary, which leaves
// out writes and I/O controls.
size_t DebugTool::Pending() const
{
    size_t n = 0;
    for (auto& [as, h] : handles_)
        for (const Op& op : h.ops)
            n += !op.recorded;
    return n;
}

std::vector<std::string> DebugTool::OpenHandles() const
{
    std::vector<std::string> out;
    for (auto& [as, h] : handles_)
        if (!h.closed && h.id != 0)
            out.push_back(as);
    return out;
}

// The arrays are copied as they stand, so a request that has not been collected appears as
// "pending" at its submission position.
nlohmann::json DebugTool::Summary() const
{
    using nlohmann::json;
    json j = json::object();
    for (auto& [as, h] : handles_) {
        size_t pending = 0;
        for (const Op& op : h.ops)
            pending += op.kind == "read" && !op.recorded;
        j[as] = {{"channel", h.reference}, {"open_status", Status(h.openStatus)},
                 {"reads", h.reads},       {"writes", h.writes},
                 {"ioctls", h.ioctls},     {"pending_reads", pending},
                 {"closed", h.closed}};
    }
    return j;
}

} // namespace sim
