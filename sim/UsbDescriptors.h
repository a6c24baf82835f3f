// Device and configuration descriptors of the simulated controller: the usual Bluetooth USB
// layout (interface 0: interrupt-IN 0x81, bulk-IN 0x82, bulk-OUT 0x02; interface 1: an
// isochronous pair 0x83/0x03 with several alternate settings).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Bytes.h"

namespace sim {

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDesc {
    uint8_t address = 0;
    EndpointType type = EndpointType::Bulk;
    uint16_t maxPacket = 64;
    uint8_t interval = 0;
    bool In() const { return address & 0x80; }
};

struct InterfaceDesc {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0xE0, subClass = 0x01, protocol = 0x01;
    std::vector<EndpointDesc> endpoints;
};

struct UsbLayout {
    uint16_t vendorId = 0xF0F0; // synthetic ids, no real product
    uint16_t productId = 0x0A01;
    uint16_t bcdDevice = 0x0001;
    std::vector<InterfaceDesc> interfaces; // every (number, alternate) pair

    static UsbLayout Bluetooth();
    // A layout without the bulk-OUT endpoint (for configuration edge cases).
    static UsbLayout WithoutBulkOut();

    Bytes DeviceDescriptor() const;
    Bytes ConfigurationDescriptor() const;
    const InterfaceDesc* Find(uint8_t number, uint8_t alternate) const;
    uint8_t InterfaceCount() const;
};

} // namespace sim
