/*
 * Defines the GUID and the capability string that the header declares.
 */
#include "sim/TileApp.h"

namespace sim {

const GUID kTileInterfaceGuid = {
    0x4f2a9c61, 0x8d3e, 0x4b17, {0xa5, 0x0c, 0x6e, 0x91, 0x2d, 0x7b, 0x38, 0xf4}};
const char* const kTileCapability = "Arvex.bluetoothTile_v6h3n8c2p4s7d";

} // namespace sim
