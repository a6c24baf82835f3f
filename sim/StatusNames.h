// Status values by name, so a failure reads as what it is.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

const char* NtStatusName(uint32_t status); // nullptr when unknown
const char* HciStatusName(uint8_t status); // nullptr when unknown
// "STATUS_UNSUCCESSFUL (0xC0000001)", or the hex alone.
std::string NtStatusText(uint32_t status);
// "0x0C Command Disallowed", or the hex alone.
std::string HciStatusText(uint8_t status);

} // namespace sim
