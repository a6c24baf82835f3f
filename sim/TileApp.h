// The Tile finder app's view of the driver: the Tile interface class and the custom
// capability its interface carries, as the Tile raw device gives them.
#pragma once

#include <ntddk.h>

namespace sim {

extern const GUID kTileInterfaceGuid;
extern const char* const kTileCapability;

} // namespace sim
