// The platform's WMI blocks as the kernel serves them, and the power sensor behind them: the
// sensor's method block answers its method 3 with the current state, which the script's
// "sensor" action changes before it notifies the sensor's event blocks.
#pragma once

#include <cstdint>
#include <kmhost/Platform.h>

#include "sim/Platform.h"

namespace sim {

// A block's WNODE_ALL_DATA (instances with their names), methods and probe behaviour.
kmhost::WmiBlock MakeWmiBlock(const WmiBlockConfig& block);

// Back to the platform file's state (at every install).
void ResetWmiSensor(const PlatformConfig& config);
// The value method 3 answers: low 16 bits the state, high 16 bits the chain-B set number.
void SetWmiSensorState(uint32_t value);
uint32_t WmiSensorState();
// Notifies every event block of the platform; returns how many there are.
int RaiseWmiSensorEvent(const PlatformConfig& config);
// The notification callbacks set on the platform's event blocks (a registered sensor client).
int WmiSensorListeners(const PlatformConfig& config);

// WNODE_ALL_DATA of the given instances, each named "<prefix><index>".
Bytes EncodeWnodeAllData(const GUID& guid, const std::vector<Bytes>& instances,
                         const std::string& namePrefix);

} // namespace sim
