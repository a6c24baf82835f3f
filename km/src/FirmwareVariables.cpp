// UEFI variables of the simulated platform, read by the driver with
// ExGetFirmwareEnvironmentVariable.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Internal.h"
#include "kmhost/Platform.h"

#ifndef STATUS_VARIABLE_NOT_FOUND
#define STATUS_VARIABLE_NOT_FOUND ((NTSTATUS)0xC0000100L)
#endif

namespace {

struct Variable {
    kmhost::Bytes value;
    ULONG attributes;
};

// Names are case-sensitive in UEFI; the vendor GUID is part of the name.
using VariableKey = std::pair<std::string, std::string>;

struct FirmwareStore {
    std::mutex lock;
    std::map<VariableKey, Variable> variables;
};

FirmwareStore& Store()
{
    // Made on first use and never deleted, so the pointer held by the reset hook stays valid.
    static FirmwareStore* s = [] {
        auto* f = new FirmwareStore;
        km::AddResetHook([f] {
            std::lock_guard<std::mutex> g(f->lock);
            f->variables.clear();
        });
        return f;
    }();
    return *s;
}

// The GUID is keyed as text because the GUID struct has no ordering for std::map to use. Setting,
// deleting and reading all build their keys here, so they agree.
VariableKey KeyOf(const std::string& name, const GUID& vendor)
{
    return {name, kmhost::GuidText(vendor)};
}

} // namespace

namespace kmhost {

void SetFirmwareVariable(const std::string& name, const GUID& vendor, const Bytes& value,
                         ULONG attributes)
{
    std::lock_guard<std::mutex> g(Store().lock);
    // Replaces the value and attributes of an existing variable together.
    Store().variables[KeyOf(name, vendor)] = {value, attributes};
}

void DeleteFirmwareVariable(const std::string& name, const GUID& vendor)
{
    std::lock_guard<std::mutex> g(Store().lock);
    Store().variables.erase(KeyOf(name, vendor));
}

} // namespace kmhost

// A buffer too small (or none) gets STATUS_BUFFER_TOO_SMALL and the size it needs.
EXTERN_C NTSTATUS ExGetFirmwareEnvironmentVariable(PUNICODE_STRING variableName, LPGUID vendorGuid,
                                                   PVOID value, PULONG valueLength,
                                                   PULONG attributes)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ExGetFirmwareEnvironmentVariable");
    if (variableName == nullptr || vendorGuid == nullptr || valueLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Variable v;
    {
        std::lock_guard<std::mutex> g(Store().lock);
        auto it = Store().variables.find(KeyOf(kmhost::Utf8(variableName), *vendorGuid));
        if (it == Store().variables.end()) {
            return STATUS_VARIABLE_NOT_FOUND;
        }
        // Copied under the lock, so the caller's buffer is filled after its release from a value
        // that no writer can change.
        v = it->second;
    }
    // For an 8-byte variable and a *valueLength of 4, 8 is written back and the caller can retry
    // with that size. The attributes are not written on this return.
    if (value == nullptr || *valueLength < v.value.size()) {
        *valueLength = static_cast<ULONG>(v.value.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    // An empty value may have a null data pointer, which memcpy must not get even for zero bytes.
    // Read into a non-null buffer, an empty variable succeeds with length 0.
    if (!v.value.empty()) {
        memcpy(value, v.value.data(), v.value.size());
    }
    *valueLength = static_cast<ULONG>(v.value.size());
    if (attributes != nullptr) {
        *attributes = v.attributes;
    }
    return STATUS_SUCCESS;
}
