// Device properties as the driver last assigned them (tests and the sim's summary).
#pragma once
#include <cstdint>
#include <vector>

#include "Types.h"

namespace kmhost {

// false when the device never had the property.
bool DeviceProperty(const void* device, const GUID& fmtid, ULONG pid, ULONG* type,
                    std::vector<uint8_t>* data);
// Every stored property goes (a kernel reset).
void ForgetDeviceProperties();

} // namespace kmhost
