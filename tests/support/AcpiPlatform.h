// A small ACPI driver below the filter for tests: answers IOCTL_ACPI_EVAL_METHOD(_EX) for named
// methods and _DSM functions in the ACPI driver's own output layout (ACPI_EVAL_OUTPUT_BUFFER,
// Count elements of {Type, DataLength, data}), including STATUS_BUFFER_OVERFLOW with the size
// needed when the caller's buffer is too small, and records every request it saw.
//
//   avqtest::AcpiPlatform acpi;
//   acpi.SetMethod("GLAI", AcpiObject::Pkg({AcpiObject::Int(0), AcpiObject::Pkg({..., ...})}));
//   acpi.Install(world.Usb());
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/UsbDevice.h"

namespace avqtest {

struct AcpiObject {
    enum class Kind { Integer, String, Buffer, Package };
    Kind kind = Kind::Integer;
    uint64_t value = 0;
    uint16_t width = 4; // bytes of an Integer's data
    std::vector<uint8_t> bytes;
    std::vector<AcpiObject> items;

    static AcpiObject Int(uint64_t value, uint16_t width = 4);
    static AcpiObject Buf(std::vector<uint8_t> bytes);
    static AcpiObject Str(const std::string& text);
    static AcpiObject Pkg(std::vector<AcpiObject> items);
};

// The output buffer of a method returning `result`: a Package's elements become the output's
// elements, any other object is the single element.
std::vector<uint8_t> AcpiOutputBytes(const AcpiObject& result);
// One element in the output layout (header and data, the data at least 4 bytes).
std::vector<uint8_t> AcpiElementBytes(const AcpiObject& object);

class AcpiPlatform {
  public:
    struct Call {
        ULONG ioctl = 0;
        ULONG method = 0; // method name as its four characters, lowest byte first
        std::vector<uint8_t> input;
        ULONG outputLength = 0;
    };

    // Answers for a named method ("GLAI") or a _DSM function of a GUID.
    void SetMethod(const std::string& name, const AcpiObject& result);
    void SetMethodRaw(const std::string& name, std::vector<uint8_t> output); // answered as is
    void SetMethodStatus(const std::string& name, NTSTATUS status);
    void RemoveMethod(const std::string& name);
    void SetDsm(const GUID& guid, ULONG function, const AcpiObject& result);
    void SetDsmStatus(const GUID& guid, ULONG function, NTSTATUS status);
    // Complete later (virtual time) instead of inside the call.
    void SetPending(bool pending, int64_t delay100ns = 10 * 10000)
    {
        pending_ = pending;
        delay_ = delay100ns;
    }

    void Install(sim::UsbDevice& usb);
    const std::vector<Call>& Calls() const { return calls_; }
    std::vector<Call> CallsOf(const std::string& name) const;
    std::vector<Call> DsmCalls(ULONG function) const; // _DSM calls of one function index
    void ClearCalls() { calls_.clear(); }

  private:
    struct Answer {
        NTSTATUS status = STATUS_SUCCESS;
        std::vector<uint8_t> output;
    };
    NTSTATUS Dispatch(PIRP irp);
    const Answer* Find(const std::vector<uint8_t>& input, ULONG method) const;
    void Fill(PIRP irp, const Answer* answer);

    std::map<ULONG, Answer> methods_;
    std::map<std::pair<std::string, ULONG>, Answer> dsm_;
    std::vector<Call> calls_;
    bool pending_ = false;
    int64_t delay_ = 0;
};

ULONG AcpiMethodName(const std::string& name);

} // namespace avqtest
