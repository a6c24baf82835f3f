/*
 * Turns a JSON description of platform firmware into a PlatformConfig, loads that config into the
 * simulated kernel, and answers ACPI evaluation IRPs from it. Text goes through PlatformParser,
 * which stops at the first bad field; InstallPlatform then hands over hubs, UEFI variables and WMI
 * blocks, while AcpiNode::Dispatch looks up ACPI and _DSM results in the config it refers to.
 * Answers that must wait are parked in one process-wide set of IRPs, shared by Dispatch, its
 * delayed task and the cancel routine, so that just one of them completes an IRP. InstallPlatform
 * empties that set before anything else.
 */
#include "sim/Platform.h"

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <kmhost/Platform.h>
#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>

#include <acpiioct.h>
#include <wmistr.h>

#include "sim/WmiSensor.h"

namespace sim {

using nlohmann::json;

namespace {

// Limits the decoded data of a UEFI variable, and equally of a WMI instance or method output.
constexpr size_t kMaxUefiData = 64 * 1024;
constexpr size_t kMaxAcpiBuffer = 64 * 1024;
constexpr int kMaxPackageDepth = 16;

// Carries each value's JSON path down through the calls purely for error messages; the checks rely
// on Fail not returning, as the code after a failed check uses the value as valid.
class PlatformParser {
  public:
    explicit PlatformParser(const std::string& file) : in_(file) {}

    // Every section is optional, and one left out keeps the defaults of PlatformConfig, so "{}"
    // parses to the default platform. A "comment" field is accepted and its value never read.
    PlatformConfig Parse(const std::string& text)
    {
        json root = in_.Parse(text);
        in_.Object(root, "");
        in_.OnlyFields(root, "",
                       {"uefi", "acpi", "wmi", "device_reset", "controller_powered_in", "usb_hubs",
                        "comment"});
        PlatformConfig c;
        if (root.contains("device_reset"))
            DeviceReset(root["device_reset"], "device_reset", c);
        if (root.contains("controller_powered_in")) {
            const json& list = in_.Array(root["controller_powered_in"], "controller_powered_in");
            // The list replaces the default {3} instead of adding to it, so an empty list means
            // the controller keeps power in no sleep state.
            c.controllerPoweredIn.clear();
            for (size_t i = 0; i < list.size(); ++i) {
                std::string path = JsonInput::Index("controller_powered_in", i);
                // The integer test comes first because get<int>() on a string or an object would
                // throw the JSON library's own exception, without the path that Fail reports.
                if (!list[i].is_number_integer() || list[i].get<int>() < 3 ||
                    list[i].get<int>() > 5)
                    in_.Fail(path, "a system sleep state 3, 4 or 5");
                c.controllerPoweredIn.push_back(list[i].get<int>());
            }
        }
        if (root.contains("usb_hubs")) {
            const json& list = in_.Array(root["usb_hubs"], "usb_hubs");
            for (size_t i = 0; i < list.size(); ++i)
                c.usbHubs.push_back(HubLink(list[i], JsonInput::Index("usb_hubs", i)));
        }
        if (root.contains("uefi")) {
            const json& list = in_.Array(root["uefi"], "uefi");
            for (size_t i = 0; i < list.size(); ++i)
                c.uefi.push_back(Variable(list[i], JsonInput::Index("uefi", i)));
        }
        if (root.contains("acpi")) {
            const json& a = in_.Object(root["acpi"], "acpi");
            for (auto it = a.begin(); it != a.end(); ++it) {
                std::string path = JsonInput::Member("acpi", it.key());
                // "_DSM" would also pass ValidName, so it is taken out first: its value is a table
                // by GUID and function index, not a single result.
                if (it.key() == "_DSM") {
                    Dsm(it.value(), path, c);
                    continue;
                }
                if (!ValidName(it.key()))
                    in_.Fail(path, "a method name is four characters of A-Z, 0-9 and _");
                c.acpi[it.key()] = Result(it.value(), path);
            }
        }
        if (root.contains("wmi")) {
            const json& list = in_.Array(root["wmi"], "wmi");
            for (size_t i = 0; i < list.size(); ++i)
                c.wmi.push_back(Wmi(list[i], JsonInput::Index("wmi", i)));
        }
        return c;
    }

  private:
    void DeviceReset(const json& j, const std::string& path, PlatformConfig& c)
    {
        in_.Object(j, path);
        in_.OnlyFields(j, path, {"offered", "status", "comment"});
        if (j.contains("offered"))
            c.deviceResetOffered = in_.Bool(j["offered"], path + ".offered");
        if (j.contains("status")) {
            c.deviceResetStatus = in_.Uint32OrHex(j["status"], path + ".status");
            // The top two bits of an NTSTATUS are its severity and 3 means error: 0xC0000001 >> 30
            // is 3 and passes, while the warning 0x80000005 gives 2 and is refused.
            if (c.deviceResetStatus != 0 && (c.deviceResetStatus >> 30) != 3)
                in_.Fail(path + ".status", "expected 0 or an error status (0xC.......)");
        }
    }

    std::string HubLink(const json& j, const std::string& path)
    {
        std::string link = in_.String(j, path);
        if (link.empty() || link.size() > 512)
            in_.Fail(path, "expected a symbolic link name of 1 to 512 characters");
        return link;
    }

    // Accepts "_ADR" but not "ADR" (three characters), "1ADR" (leading digit) or "_adr" (lower
    // case). Dispatch looks names up by exact match, so a name in another form could not be found
    // by a four-character request.
    static bool ValidName(const std::string& n)
    {
        if (n.size() != 4 || (n[0] >= '0' && n[0] <= '9'))
            return false;
        for (char ch : n) {
            if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
                return false;
        }
        return true;
    }

    UefiVariable Variable(const json& j, const std::string& path)
    {
        in_.Object(j, path);
        in_.OnlyFields(j, path, {"name", "guid", "data", "attributes", "comment"});
        UefiVariable v;
        v.name = in_.String(in_.Need(j, path, "name"), path + ".name");
        if (v.name.empty() || v.name.size() > 256)
            in_.Fail(path + ".name", "expected 1 to 256 characters");
        v.guid = in_.Guid(in_.Need(j, path, "guid"), path + ".guid");
        v.data = in_.Hex(in_.Need(j, path, "data"), path + ".data", kMaxUefiData);
        if (j.contains("attributes"))
            v.attributes = in_.Uint32OrHex(j["attributes"], path + ".attributes");
        return v;
    }

    // Builds one object and recurses for the elements of a package; `depth` is the number of
    // packages already around it.
    AcpiObject Object(const json& j, const std::string& path, int depth)
    {
        in_.Object(j, path);
        // Together with OnlyFields this leaves exactly one known key, which is why the last branch
        // can take "package" for granted.
        if (j.size() != 1)
            in_.Fail(path, "an ACPI object has exactly one of \"int\", \"int64\", \"string\", "
                           "\"buffer\", \"package\"");
        in_.OnlyFields(j, path, {"int", "int64", "string", "buffer", "package"});
        AcpiObject o;
        if (j.contains("int")) {
            o.kind = AcpiObject::Kind::Integer;
            o.integer = in_.Uint(j["int"], path + ".int", UINT64_MAX);
        } else if (j.contains("int64")) {
            o.kind = AcpiObject::Kind::Integer;
            // Keeps the 8-byte form for small values: {"int": 5} is encoded with 4 data bytes and
            // {"int64": 5} with 8. A value above 32 bits takes 8 either way.
            o.wide = true;
            o.integer = in_.Uint(j["int64"], path + ".int64", UINT64_MAX);
        } else if (j.contains("string")) {
            o.kind = AcpiObject::Kind::String;
            o.text = in_.String(j["string"], path + ".string");
            // The encoder appends a NUL and stores the length in 16 bits, so 65534 characters is
            // the longest text that fits (65535 with the NUL). An embedded NUL would end the
            // string early for its reader.
            if (o.text.size() >= 0xFFFF || o.text.find('\0') != std::string::npos)
                in_.Fail(path + ".string", "too long or holds a NUL");
        } else if (j.contains("buffer")) {
            o.kind = AcpiObject::Kind::Buffer;
            o.buffer = in_.Hex(j["buffer"], path + ".buffer", kMaxAcpiBuffer);
        } else {
            o.kind = AcpiObject::Kind::Package;
            // The outermost package has depth 0, so sixteen nested packages pass and a seventeenth
            // fails. This also bounds the recursion of EncodeArgument.
            if (depth >= kMaxPackageDepth)
                in_.Fail(path, "packages nested too deep");
            const json& list = in_.Array(j["package"], path + ".package");
            for (size_t i = 0; i < list.size(); ++i)
                o.package.push_back(
                    Object(list[i], JsonInput::Index(path + ".package", i), depth + 1));
        }
        return o;
    }

    // An ACPI object, or a behaviour: {"fail": status}, {"pending_ms": N, "result": object},
    // "never", {"overflow": length}.
    AcpiResult Result(const json& j, const std::string& path)
    {
        AcpiResult r;
        if (j.is_string()) {
            if (j.get<std::string>() != "never")
                in_.Fail(path, "expected an ACPI object, a behaviour object or \"never\"");
            r.behaviour = AcpiResult::Behaviour::Never;
            return r;
        }
        in_.Object(j, path);
        // The behaviour keys are tried before the plain object, and each branch then admits its
        // own fields only, so a mix such as "fail" with "pending_ms" is refused instead of one
        // silently winning.
        if (j.contains("fail")) {
            in_.OnlyFields(j, path, {"fail"});
            r.behaviour = AcpiResult::Behaviour::Fail;
            r.status = in_.Uint32OrHex(j["fail"], path + ".fail");
            if ((r.status >> 30) != 3)
                in_.Fail(path + ".fail", "expected an error status (0xC.......)");
        } else if (j.contains("pending_ms")) {
            in_.OnlyFields(j, path, {"pending_ms", "result"});
            // The limit is one hour in milliseconds. A delay of 0 is allowed and is answered at
            // once, since Dispatch defers a value only when pendingMs is above 0.
            r.pendingMs = uint32_t(in_.Uint(j["pending_ms"], path + ".pending_ms", 3600000));
            r.value = Object(in_.Need(j, path, "result"), path + ".result", 0);
        } else if (j.contains("overflow")) {
            in_.OnlyFields(j, path, {"overflow"});
            r.behaviour = AcpiResult::Behaviour::Overflow;
            r.overflowLength = uint32_t(in_.Uint(j["overflow"], path + ".overflow", 0xFFFFFFFFu));
        } else {
            r.value = Object(j, path, 0);
            if (EncodeAcpiOutput(r.value).size() > 0xFFFFFFFFu)
                in_.Fail(path, "too large");
        }
        return r;
    }

    void Dsm(const json& j, const std::string& path, PlatformConfig& c)
    {
        in_.Object(j, path);
        // Set even when the table is empty: the method then exists and answers each well-formed
        // call with the one zero byte of an unknown function. Without it, Dispatch reports the
        // name as not found.
        c.hasDsm = true;
        for (auto g = j.begin(); g != j.end(); ++g) {
            std::string gpath = JsonInput::Member(path, g.key());
            // The key is wrapped in a JSON string so that it passes through the same GUID check as
            // ordinary values.
            Bytes guid = in_.Guid(json(g.key()), gpath);
            in_.Object(g.value(), gpath);
            for (auto f = g.value().begin(); f != g.value().end(); ++f) {
                std::string fpath = JsonInput::Member(gpath, f.key());
                const std::string& k = f.key();
                // At most ten digits keeps stoull within 64 bits, and testing `digits` first keeps
                // it from throwing on other text. 4294967295 passes and 4294967296 fails. "1" and
                // "01" name the same index, and the one visited later replaces the other.
                bool digits = !k.empty() && k.size() <= 10 &&
                              k.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoull(k) > 0xFFFFFFFFull)
                    in_.Fail(fpath, "a function index is a decimal number below 2^32");
                c.dsm[{guid, uint32_t(std::stoull(k))}] = Result(f.value(), fpath);
            }
        }
    }

    WmiBlockConfig Wmi(const json& j, const std::string& path)
    {
        in_.Object(j, path);
        in_.OnlyFields(
            j, path,
            {"guid", "instances", "methods", "state", "events", "probe", "fail", "comment"});
        WmiBlockConfig b;
        b.guid = in_.Guid(in_.Need(j, path, "guid"), path + ".guid");
        if (j.contains("state")) {
            // Recorded apart from the value because 0 is itself a valid state.
            b.hasState = true;
            b.state = uint32_t(in_.Uint(j["state"], path + ".state", 0xFFFFFFFFull));
        }
        if (j.contains("events"))
            b.events = in_.Bool(j["events"], path + ".events");
        // Left out, probeStatus stays -1, which no 32-bit status can equal, so even 0 can be given
        // here as an explicit answer.
        if (j.contains("probe"))
            b.probeStatus = in_.Uint32OrHex(j["probe"], path + ".probe");
        if (j.contains("fail")) {
            b.failStatus = in_.Uint32OrHex(j["fail"], path + ".fail");
            // Zero is refused as well: in failStatus it stands for "no failure", so the field
            // would have no effect.
            if ((b.failStatus >> 30) != 3)
                in_.Fail(path + ".fail", "expected an error status (0xC.......)");
        }
        if (j.contains("instances")) {
            const json& list = in_.Array(j["instances"], path + ".instances");
            for (size_t i = 0; i < list.size(); ++i)
                b.instances.push_back(
                    in_.Hex(list[i], JsonInput::Index(path + ".instances", i), kMaxUefiData));
        }
        if (j.contains("methods")) {
            const json& m = in_.Object(j["methods"], path + ".methods");
            for (auto it = m.begin(); it != m.end(); ++it) {
                std::string mpath = JsonInput::Member(path + ".methods", it.key());
                const std::string& k = it.key();
                bool digits = !k.empty() && k.size() <= 10 &&
                              k.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoull(k) > 0xFFFFFFFFull)
                    in_.Fail(mpath, "a method id is a decimal number below 2^32");
                b.methods[uint32_t(std::stoull(k))] = in_.Hex(it.value(), mpath, kMaxUefiData);
            }
        }
        return b;
    }

    JsonInput in_;
};

// One ACPI_METHOD_ARGUMENT: Type, DataLength, data padded to at least 4 bytes.
void EncodeArgument(const AcpiObject& o, Bytes& out)
{
    // The data is collected apart from `out` because its length must be written in front of it.
    Bytes data;
    uint16_t type = ACPI_METHOD_ARGUMENT_INTEGER;
    switch (o.kind) {
    case AcpiObject::Kind::Integer:
        PutLe32(data, uint32_t(o.integer));
        // The high half follows the low one, giving an 8-byte little-endian integer: 0x100000002
        // becomes 02 00 00 00 01 00 00 00.
        if (o.wide || o.integer > 0xFFFFFFFFull)
            PutLe32(data, uint32_t(o.integer >> 32));
        break;
    case AcpiObject::Kind::String:
        type = ACPI_METHOD_ARGUMENT_STRING;
        data.assign(o.text.begin(), o.text.end());
        // The terminator counts in DataLength, so "AB" has length 3.
        data.push_back(0);
        break;
    case AcpiObject::Kind::Buffer:
        type = ACPI_METHOD_ARGUMENT_BUFFER;
        data = o.buffer;
        break;
    case AcpiObject::Kind::Package:
        type = ACPI_METHOD_ARGUMENT_PACKAGE;
        // Elements are encoded whole, so a package's length includes their headers and padding:
        // integers 1 and 2 take 8 bytes each, giving DataLength 16 and 20 bytes in total.
        for (const AcpiObject& e : o.package)
            EncodeArgument(e, data);
        break;
    }
    PutLe16(out, type);
    PutLe16(out, uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Padding is left out of DataLength, which was written above. An empty buffer has length 0 but
    // still takes 8 bytes with its header; five data bytes get no padding and take 9.
    for (size_t n = data.size(); n < sizeof(ULONG); ++n)
        out.push_back(0);
}

// Evaluations marked pending and not yet completed. The set is outside AcpiNode because the cancel
// routine receives just a device object and an IRP. Whoever completes an IRP removes it first, so
// a member has not been completed.
std::set<PIRP>& PendingEvaluations()
{
    static std::set<PIRP> pending;
    return pending;
}

// Fills the output of a finished evaluation and sets the IRP's status and information.
void Answer(PIRP irp, const AcpiResult& r)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    irp->IoStatus.Information = 0;
    if (r.behaviour == AcpiResult::Behaviour::Fail) {
        irp->IoStatus.Status = NTSTATUS(r.status);
        return;
    }
    // Checked before encoding because even the overflow answer writes a full
    // ACPI_EVAL_OUTPUT_BUFFER; with less room there is nowhere to put the required size.
    if (outLength < sizeof(ACPI_EVAL_OUTPUT_BUFFER) || out == nullptr) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    Bytes encoded = EncodeAcpiOutput(r.value);
    bool overflow = r.behaviour == AcpiResult::Behaviour::Overflow || encoded.size() > outLength;
    if (overflow) {
        // The header tells the caller the size it needs.
        auto* h = reinterpret_cast<PACPI_EVAL_OUTPUT_BUFFER>(out);
        h->Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
        h->Length = r.behaviour == AcpiResult::Behaviour::Overflow ? r.overflowLength
                                                                   : ULONG(encoded.size());
        h->Count = 0;
        // The element count is at offset 8 of the encoding, after signature and length. For an
        // Overflow behaviour the value is the default integer, so the count is 1.
        std::memcpy(&h->Count, encoded.data() + 8, sizeof(ULONG));
        // This status is a warning, not an error, so for a buffered request the I/O manager still
        // copies Information bytes back and the caller can read the length.
        irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        irp->IoStatus.Information = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
        return;
    }
    std::memcpy(out, encoded.data(), encoded.size());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = encoded.size();
}

VOID CancelEvaluation(PDEVICE_OBJECT, PIRP irp)
{
    // A cancel routine is entered with the cancel spin lock held. It is released at the saved IRQL
    // before completion, as completion routines run inside IoCompleteRequest and may need that
    // lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // Tells a delayed answer that wakes later that this IRP is finished.
    PendingEvaluations().erase(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Returns its argument instead of reading the IRP again, because the IRP may be freed once it is
// completed.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Works byte by byte, so `p` needs no alignment; 78 56 34 12 gives 0x12345678. The caller must
// have checked that four bytes are there.
uint32_t ReadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The method name of an evaluation request: four characters, or the last segment of an _EX
// path. Empty when the request is malformed.
std::string MethodName(const uint8_t* in, ULONG inLength, bool ex, bool& complex, size_t& argsAt)
{
    // Signature and four-character name take 8 bytes, the least that both forms need here.
    if (inLength < 8)
        return "";
    uint32_t sig = ReadLe32(in);
    if (!ex) {
        complex = sig == ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE;
        if (sig != ACPI_EVAL_INPUT_BUFFER_SIGNATURE &&
            sig != ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE &&
            sig != ACPI_EVAL_INPUT_BUFFER_SIMPLE_STRING_SIGNATURE && !complex)
            return "";
        // Arguments of the plain complex form follow signature, name, size and count, four bytes
        // each. In both forms the count is therefore at argsAt - 4. Dispatch checks the input
        // length before it reads there.
        argsAt = 16;
        return std::string(reinterpret_cast<const char*>(in + 4), 4);
    }
    complex = sig == ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE_EX;
    if (sig != ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX &&
        sig != ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE_EX &&
        sig != ACPI_EVAL_INPUT_BUFFER_SIMPLE_STRING_SIGNATURE_EX && !complex)
        return "";
    // The search for the terminator stops at the end of the input or of the name field, whichever
    // comes first.
    size_t max = std::min<size_t>(ACPI_MAX_METHOD_NAME_LENGTH, inLength - 4);
    std::string path(reinterpret_cast<const char*>(in + 4),
                     strnlen(reinterpret_cast<const char*>(in + 4), max));
    if (path.size() == max)
        return ""; // no terminator
    argsAt = 4 + ACPI_MAX_METHOD_NAME_LENGTH + 8;
    // `\_SB.DEV0._DSM` gives "_DSM", and a name without separators is used whole. A path that ends
    // in a separator gives an empty name, which Dispatch rejects.
    size_t dot = path.find_last_of(".\\^");
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

} // namespace

PlatformConfig ParsePlatform(const std::string& text, const std::string& file)
{
    return PlatformParser(file).Parse(text);
}

// Reads in binary mode so that the parser gets the bytes unchanged. A file that cannot be opened
// is reported with an empty JSON path; an empty one goes on to the parser as empty text.
PlatformConfig LoadPlatform(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw InputError(path, "", "cannot open");
    std::stringstream s;
    s << f.rdbuf();
    return ParsePlatform(s.str(), path);
}

Bytes EncodeAcpiOutput(const AcpiObject& value)
{
    Bytes args;
    uint32_t count = 0;
    // A top-level package gets no header of its own; its elements become the arguments. Integers 1
    // and 2 give count 2 and length 12 + 16 = 28, a lone integer count 1 and length 20, and an
    // empty package count 0 and length 12. Packages inside it keep their headers.
    if (value.kind == AcpiObject::Kind::Package) {
        for (const AcpiObject& e : value.package) {
            EncodeArgument(e, args);
            ++count;
        }
    } else {
        EncodeArgument(value, args);
        count = 1;
    }
    Bytes out;
    PutLe32(out, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    PutLe32(out, uint32_t(12 + args.size()));
    PutLe32(out, count);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Validates the request, picks a result by name or by _DSM arguments, then either completes the
// IRP here or parks it and returns STATUS_PENDING. The config is held by reference and must
// outlive the node.
NTSTATUS AcpiNode::Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        (code != IOCTL_ACPI_EVAL_METHOD && code != IOCTL_ACPI_EVAL_METHOD_EX))
        return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
    // Counts malformed requests and unknown methods too, but not other control codes, which have
    // already been refused.
    ++evaluations_;
    const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    bool complex = false;
    size_t argsAt = 0;
    std::string name =
        in ? MethodName(in, inLength, code == IOCTL_ACPI_EVAL_METHOD_EX, complex, argsAt) : "";
    if (name.empty())
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);

    const AcpiResult* result = nullptr;
    AcpiResult unsupported; // an unknown _DSM function answers a buffer of one zero byte
    unsupported.value.kind = AcpiObject::Kind::Buffer;
    unsupported.value.buffer = {0};
    if (name == "_DSM") {
        if (!config_.hasDsm)
            return CompleteNow(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        // Arguments: the GUID buffer, the revision, the function index (each within the input).
        if (!complex || argsAt + 8 > inLength || ReadLe32(in + argsAt - 4) < 3)
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        size_t at = argsAt;
        uint16_t type = uint16_t(in[at] | in[at + 1] << 8);
        uint16_t length = uint16_t(in[at + 2] | in[at + 3] << 8);
        // The bound covers all three arguments at once: 20 bytes for the GUID, 8 for the revision
        // and 8 for the index. With argsAt 16, the input must have at least 52 bytes.
        if (type != ACPI_METHOD_ARGUMENT_BUFFER || length != 16 || at + 4 + 16 + 16 > inLength)
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        Bytes guid(in + at + 4, in + at + 20);
        // With argsAt 16 this moves to offset 44; the index value is then at 48 and a fourth
        // argument at 52.
        at += 20 + 8; // past the revision
        if (at + 8 > inLength || (in[at] | in[at + 1] << 8) != ACPI_METHOD_ARGUMENT_INTEGER)
            return CompleteNow(irp, STATUS_INVALID_PARAMETER);
        uint32_t function = ReadLe32(in + at + 4);
        DsmCall call;
        call.guid = guid;
        call.function = function;
        call.time = kmhost::Sched().Now();
        size_t arg3 = at + 8;
        // The fourth argument is optional: if it is absent or its stated length runs past the
        // input, the call is still recorded and answered, with an empty `argument`.
        if (ReadLe32(in + argsAt - 4) >= 4 && arg3 + 4 <= inLength) {
            size_t length3 = size_t(in[arg3 + 2] | in[arg3 + 3] << 8);
            if (arg3 + 4 + length3 <= inLength)
                call.argument.assign(in + arg3 + 4, in + arg3 + 4 + length3);
        }
        // Recorded before the lookup, so calls to functions the config doesn't define are listed
        // too.
        dsmCalls_.push_back(std::move(call));
        auto it = config_.dsm.find({guid, function});
        result = it != config_.dsm.end() ? &it->second : &unsupported;
    } else {
        auto it = config_.acpi.find(name);
        if (it == config_.acpi.end())
            return CompleteNow(irp, STATUS_OBJECT_NAME_NOT_FOUND);
        result = &it->second;
    }

    // `unsupported` has no delay and so takes the immediate path, which matters because `result`
    // then points to a local variable.
    bool later = result->behaviour == AcpiResult::Behaviour::Never ||
                 (result->behaviour == AcpiResult::Behaviour::Value && result->pendingMs > 0);
    if (!later) {
        Answer(irp, *result);
        // Read before completion, after which the IRP may no longer exist.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    // The IRP must be marked and in the set before its cancel routine is installed, since from
    // then on it can be completed elsewhere. A Never result gets no task, so cancellation is what
    // ends it.
    IoMarkIrpPending(irp);
    PendingEvaluations().insert(irp);
    IoSetCancelRoutine(irp, CancelEvaluation);
    if (result->behaviour == AcpiResult::Behaviour::Value) {
        AcpiResult copy = *result;
        // Time is counted in units of 100 ns, so 250 ms adds 2500000. The task captures its own
        // copy of the result, as it runs after this call has returned.
        kmhost::Sched().SpawnAt(kmhost::Sched().Now() + int64_t(result->pendingMs) * 10000,
                                "acpi-eval", DISPATCH_LEVEL, [irp, copy] {
                                    // Cancelled meanwhile: the cancel routine completed it.
                                    if (!PendingEvaluations().count(irp) ||
                                        IoSetCancelRoutine(irp, nullptr) == nullptr)
                                        return;
                                    // Taking back a non-null cancel routine gives this task the
                                    // sole right to complete the IRP.
                                    PendingEvaluations().erase(irp);
                                    Answer(irp, copy);
                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                });
    }
    return STATUS_PENDING;
}

// {f18a0e88-c30c-11d0-8815-00a0c906bed8}
const GUID kUsbHubInterfaceClass = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};

void UsbHubArrive(const std::string& symbolicLink)
{
    kmhost::InterfaceArrive(kUsbHubInterfaceClass, symbolicLink);
}

void InstallPlatform(const PlatformConfig& config)
{
    // IRPs parked under the previous kernel must not be touched again; a delayed answer that no
    // longer finds its IRP here returns without using it.
    PendingEvaluations().clear();
    for (const std::string& hub : config.usbHubs)
        UsbHubArrive(hub);
    for (const UefiVariable& v : config.uefi) {
        GUID g;
        // Copies 16 bytes whatever the vector's size, so a config built without the parser must
        // also supply full-length GUIDs.
        std::memcpy(&g, v.guid.data(), sizeof g);
        kmhost::SetFirmwareVariable(v.name, g, v.data, v.attributes);
    }
    ResetWmiSensor(config);
    for (const WmiBlockConfig& b : config.wmi) {
        GUID g;
        std::memcpy(&g, b.guid.data(), sizeof g);
        kmhost::SetWmiBlock(g, MakeWmiBlock(b));
    }
}

} // namespace sim
