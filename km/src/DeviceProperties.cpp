// Device properties (WdfDeviceAssignProperty and WdfDeviceQueryPropertyEx), kept per device
// object and property key; a device's properties go with it.
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "Framework.h"
#include "Internal.h"
#include "kmhost/DeviceProperties.h"

namespace {
// One property's value: the type tag given at assignment and a private copy of the bytes. An entry
// with no bytes still counts as a present property; absence is shown only by a missing key in the
// map.
struct Stored {
    DEVPROPTYPE type = 0;
    std::vector<uint8_t> data;
};
using Key = std::tuple<const void*, std::vector<uint8_t>, ULONG>;

// The single map behind both the WDF calls and the kmhost functions below, built on first use.
std::map<Key, Stored>& Store()
{
    static std::map<Key, Stored> store;
    return store;
}

// The GUID is flattened to its bytes because std::tuple needs an ordering for the map and GUID has
// none of its own. The device takes part in the key, so two devices can hold the same property
// with different values.
Key KeyOf(WDFDEVICE device, const DEVPROPKEY* key)
{
    const auto* f = reinterpret_cast<const uint8_t*>(&key->fmtid);
    return {device, std::vector<uint8_t>(f, f + sizeof(GUID)), key->pid};
}
} // namespace

// The real call fails at DISPATCH_LEVEL and for a key it cannot store; a property is replaced
// whole.
extern "C" NTSTATUS WdfDeviceAssignProperty(WDFDEVICE Device,
                                            PWDF_DEVICE_PROPERTY_DATA DeviceProperty,
                                            DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceAssignProperty");
    km::Dev(Device, "WdfDeviceAssignProperty");
    if (DeviceProperty == nullptr || DeviceProperty->PropertyKey == nullptr ||
        (Size != 0 && Data == nullptr))
        return STATUS_INVALID_PARAMETER;
    Stored s;
    s.type = Type;
    const auto* p = static_cast<const uint8_t*>(Data);
    // With Size 0 the range is empty, so Data may be null and a later query succeeds with a
    // required size of 0.
    s.data.assign(p, p + Size);
    Store()[KeyOf(Device, DeviceProperty->PropertyKey)] = std::move(s);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceQueryPropertyEx(WDFDEVICE Device,
                                             PWDF_DEVICE_PROPERTY_DATA DeviceProperty,
                                             ULONG BufferLength, PVOID PropertyBuffer,
                                             PULONG RequiredSize, PDEVPROPTYPE Type)
{
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfDeviceQueryPropertyEx");
    km::Dev(Device, "WdfDeviceQueryPropertyEx");
    if (DeviceProperty == nullptr || DeviceProperty->PropertyKey == nullptr ||
        RequiredSize == nullptr || Type == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto it = Store().find(KeyOf(Device, DeviceProperty->PropertyKey));
    if (it == Store().end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *RequiredSize = ULONG(it->second.data.size());
    *Type = it->second.type;
    // Size and type are already filled in here, so a caller can probe first: for a 12-byte value,
    // BufferLength 0 returns STATUS_BUFFER_TOO_SMALL with RequiredSize 12, and a second call with
    // 12 bytes gets the data.
    if (BufferLength < it->second.data.size())
        return STATUS_BUFFER_TOO_SMALL;
    if (!it->second.data.empty())
        std::memcpy(PropertyBuffer, it->second.data.data(), it->second.data.size());
    return STATUS_SUCCESS;
}

namespace kmhost {

// Host-side lookup under the same key as the driver's calls. Either output may be null when it is
// not wanted, and both stay untouched when the result is false.
bool DeviceProperty(const void* device, const GUID& fmtid, ULONG pid, ULONG* type,
                    std::vector<uint8_t>* data)
{
    DEVPROPKEY key{fmtid, pid};
    auto it = Store().find(KeyOf((WDFDEVICE)device, &key));
    if (it == Store().end())
        return false;
    if (type)
        *type = it->second.type;
    if (data)
        *data = it->second.data;
    return true;
}

// Drops the properties of all devices at once, not of a single one.
void ForgetDeviceProperties()
{
    Store().clear();
}

} // namespace kmhost
