/*
 * Plays back canned ACPI replies to a driver under test. The Set functions encode their objects
 * into output-buffer bytes at once and store them in one map for named methods and another for
 * _DSM functions. Once Install has hooked the simulated USB device, each device ioctl goes to
 * Dispatch, which logs evaluation requests, lets Find pick the stored answer and lets Fill copy it
 * into the IRP. Completion happens inside the call or, in pending mode, from a scheduled callback.
 */
#include "AcpiPlatform.h"

#include <acpiioct.h>

#include <algorithm>
#include <cstring>

#include "kmhost/Scheduler.h"

namespace avqtest {

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

// The raw bytes serve as the map key because GUID has no ordering of its own; Find cuts the same
// 16 bytes out of a request, so both sides compare equal.
std::string GuidKey(const GUID& g)
{
    return std::string(reinterpret_cast<const char*>(&g), sizeof(g));
}

// Little-endian read that yields 0 when fewer than four bytes remain, so short requests need no
// separate check before a field is read.
ULONG Read32(const std::vector<uint8_t>& b, size_t at)
{
    if (at + 4 > b.size())
        return 0;
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

} // namespace

AcpiObject AcpiObject::Int(uint64_t value, uint16_t width)
{
    AcpiObject o;
    o.kind = Kind::Integer;
    o.value = value;
    o.width = width;
    return o;
}

AcpiObject AcpiObject::Buf(std::vector<uint8_t> bytes)
{
    AcpiObject o;
    o.kind = Kind::Buffer;
    o.bytes = std::move(bytes);
    return o;
}

AcpiObject AcpiObject::Str(const std::string& text)
{
    AcpiObject o;
    o.kind = Kind::String;
    o.bytes.assign(text.begin(), text.end());
    // The terminator counts towards the element's data length: "AB" gives 3.
    o.bytes.push_back(0);
    return o;
}

AcpiObject AcpiObject::Pkg(std::vector<AcpiObject> items)
{
    AcpiObject o;
    o.kind = Kind::Package;
    o.items = std::move(items);
    return o;
}

std::vector<uint8_t> AcpiElementBytes(const AcpiObject& object)
{
    std::vector<uint8_t> data;
    uint16_t type = ACPI_METHOD_ARGUMENT_INTEGER;
    switch (object.kind) {
    case AcpiObject::Kind::Integer:
        for (int i = 0; i < object.width; i++)
            data.push_back(i < 8 ? uint8_t(object.value >> (8 * i)) : 0);
        break;
    case AcpiObject::Kind::String:
        type = ACPI_METHOD_ARGUMENT_STRING;
        data = object.bytes;
        break;
    case AcpiObject::Kind::Buffer:
        type = ACPI_METHOD_ARGUMENT_BUFFER;
        data = object.bytes;
        break;
    case AcpiObject::Kind::Package:
        type = ACPI_METHOD_ARGUMENT_PACKAGE;
        // Children are encoded recursively, each with its own header and padding, so a package of
        // two 4-byte integers has 16 data bytes.
        for (const auto& item : object.items) {
            auto e = AcpiElementBytes(item);
            data.insert(data.end(), e.begin(), e.end());
        }
        break;
    }
    std::vector<uint8_t> out;
    Put16(out, type);
    Put16(out, uint16_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // Padding comes after the length is written and is not counted in it: a 2-byte integer 5 has
    // length 2 but still takes 8 bytes, its last two zero.
    while (out.size() < 8)
        out.push_back(0);
    return out;
}

std::vector<uint8_t> AcpiOutputBytes(const AcpiObject& result)
{
    std::vector<uint8_t> elements;
    uint32_t count = 0;
    if (result.kind == AcpiObject::Kind::Package) {
        for (const auto& item : result.items) {
            auto e = AcpiElementBytes(item);
            elements.insert(elements.end(), e.begin(), e.end());
            count++;
        }
    } else {
        elements = AcpiElementBytes(result);
        count = 1;
    }
    std::vector<uint8_t> out;
    Put32(out, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    // The total includes the 12-byte header: a package of two 4-byte integers gives 12 + 16 = 28
    // with count 2, an empty package 12 with count 0.
    Put32(out, uint32_t(12 + elements.size()));
    Put32(out, count);
    out.insert(out.end(), elements.begin(), elements.end());
    return out;
}

// Packs up to four characters, first one lowest, so "_DSM" becomes 0x4D53445F. Further characters
// are ignored and a shorter name leaves the high bytes zero.
ULONG AcpiMethodName(const std::string& name)
{
    ULONG v = 0;
    for (size_t i = 0; i < 4 && i < name.size(); i++)
        v |= ULONG(uint8_t(name[i])) << (8 * i);
    return v;
}

void AcpiPlatform::SetMethod(const std::string& name, const AcpiObject& result)
{
    methods_[AcpiMethodName(name)] = {STATUS_SUCCESS, AcpiOutputBytes(result)};
}

void AcpiPlatform::SetMethodRaw(const std::string& name, std::vector<uint8_t> output)
{
    methods_[AcpiMethodName(name)] = {STATUS_SUCCESS, std::move(output)};
}

void AcpiPlatform::SetMethodStatus(const std::string& name, NTSTATUS status)
{
    methods_[AcpiMethodName(name)] = {status, {}};
}

void AcpiPlatform::RemoveMethod(const std::string& name)
{
    methods_.erase(AcpiMethodName(name));
}

void AcpiPlatform::SetDsm(const GUID& guid, ULONG function, const AcpiObject& result)
{
    dsm_[{GuidKey(guid), function}] = {STATUS_SUCCESS, AcpiOutputBytes(result)};
}

void AcpiPlatform::SetDsmStatus(const GUID& guid, ULONG function, NTSTATUS status)
{
    dsm_[{GuidKey(guid), function}] = {status, {}};
}

void AcpiPlatform::Install(sim::UsbDevice& usb)
{
    // The handler captures this object by pointer, so it must outlive the device's use of the
    // handler.
    usb.SetDeviceIoctlHandler([this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); });
}

std::vector<AcpiPlatform::Call> AcpiPlatform::CallsOf(const std::string& name) const
{
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.method == AcpiMethodName(name))
            out.push_back(c);
    return out;
}

std::vector<AcpiPlatform::Call> AcpiPlatform::DsmCalls(ULONG function) const
{
    std::vector<Call> out;
    // Matches the function index under whatever GUID was asked for. A request too short to hold
    // the index reads as 0 and so counts as function 0.
    for (const auto& c : CallsOf("_DSM"))
        if (Read32(c.input, 48) == function)
            out.push_back(c);
    return out;
}

const AcpiPlatform::Answer* AcpiPlatform::Find(const std::vector<uint8_t>& input,
                                               ULONG method) const
{
    if (method == AcpiMethodName("_DSM")) {
        // The size check covers both fixed offsets used below: the GUID at 20 to 35 and the
        // function index at 48 to 51. _DSM is answered from its own map only, so an entry set
        // under that name with SetMethod is not consulted.
        if (Read32(input, 0) != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE || input.size() < 52)
            return nullptr;
        std::string guid(reinterpret_cast<const char*>(&input[20]), sizeof(GUID));
        auto it = dsm_.find({guid, Read32(input, 48)});
        return it == dsm_.end() ? nullptr : &it->second;
    }
    auto it = methods_.find(method);
    return it == methods_.end() ? nullptr : &it->second;
}

void AcpiPlatform::Fill(PIRP irp, const Answer* answer)
{
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    irp->IoStatus.Information = 0;
    if (answer == nullptr) {
        irp->IoStatus.Status = STATUS_OBJECT_NAME_NOT_FOUND;
        return;
    }
    if (!NT_SUCCESS(answer->status)) {
        irp->IoStatus.Status = answer->status;
        return;
    }
    const auto& bytes = answer->output;
    // With a 28-byte answer, a 20-byte buffer gets just the header, with Length 28 telling the
    // caller what to allocate, while a 16-byte buffer cannot hold the structure and gets
    // STATUS_BUFFER_TOO_SMALL.
    if (outLength < bytes.size()) {
        if (outLength < sizeof(ACPI_EVAL_OUTPUT_BUFFER)) {
            irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            return;
        }
        auto* header = reinterpret_cast<PACPI_EVAL_OUTPUT_BUFFER>(out);
        header->Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
        header->Length = ULONG(bytes.size());
        header->Count = 0;
        irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        irp->IoStatus.Information = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
        return;
    }
    std::memset(out, 0, outLength);
    std::memcpy(out, bytes.data(), bytes.size());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = bytes.size();
}

NTSTATUS AcpiPlatform::Dispatch(PIRP irp)
{
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Other control codes are completed here, before logging, so they do not show up in Calls().
    if (code != IOCTL_ACPI_EVAL_METHOD && code != IOCTL_ACPI_EVAL_METHOD_EX) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Call call;
    call.ioctl = code;
    call.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    // The input is copied first because a buffered ioctl uses the same system buffer for its
    // output, which Fill overwrites.
    call.input.assign(in, in + stack->Parameters.DeviceIoControl.InputBufferLength);
    call.method = Read32(call.input, 4);
    calls_.push_back(call);

    const Answer* answer = Find(call.input, call.method);
    if (pending_) {
        // Marked before the callback is scheduled, as the IRP belongs to that callback once it can
        // run. The callback holds a pointer to the map entry, which must stay in place until then;
        // setting the same method again during the delay changes the reply.
        IoMarkIrpPending(irp);
        kmhost::Sched().SpawnAt(kmhost::Sched().Now() + delay_, "acpi", DISPATCH_LEVEL,
                                [this, irp, answer] {
                                    Fill(irp, answer);
                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                });
        return STATUS_PENDING;
    }
    Fill(irp, answer);
    // Read before completion, after which the IRP may no longer exist.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace avqtest
