/*
 * Builds the table of interfaces and endpoints for a simulated USB Bluetooth controller and
 * serialises it into the standard device and configuration descriptors. The two factories fill the
 * interface list; the configuration descriptor, the lookup and the interface count all read that
 * list, so a change to it shows up in each of them.
 */
#include "sim/UsbDescriptors.h"

namespace sim {

UsbLayout UsbLayout::Bluetooth()
{
    UsbLayout l;
    l.interfaces.push_back({0,
                            0,
                            0xE0,
                            0x01,
                            0x01,
                            {{0x81, EndpointType::Interrupt, 16, 1},
                             {0x82, EndpointType::Bulk, 64, 0},
                             {0x02, EndpointType::Bulk, 64, 0}}});
    // Alternate settings of the voice interface: packet sizes for 0 to 3 voice channels (and mSBC).
    const uint16_t kIsoSizes[] = {0, 9, 17, 25, 33, 49};
    for (uint8_t alt = 0; alt < 6; ++alt) {
        l.interfaces.push_back({1,
                                alt,
                                0xE0,
                                0x01,
                                0x01,
                                {{0x83, EndpointType::Isochronous, kIsoSizes[alt], 1},
                                 {0x03, EndpointType::Isochronous, kIsoSizes[alt], 1}}});
    }
    return l;
}

UsbLayout UsbLayout::WithoutBulkOut()
{
    UsbLayout l = Bluetooth();
    // Relies on Bluetooth() listing bulk-OUT last for interface 0; with another order there, this
    // would drop a different endpoint.
    l.interfaces[0].endpoints.pop_back();
    return l;
}

Bytes UsbLayout::DeviceDescriptor() const
{
    Bytes d{18, 0x01, 0x00, 0x02, 0xE0, 0x01, 0x01, 64};
    PutLe16(d, vendorId);
    PutLe16(d, productId);
    PutLe16(d, bcdDevice);
    d.insert(d.end(), {0, 0, 0, 1}); // no strings, one configuration
    return d;
}

Bytes UsbLayout::ConfigurationDescriptor() const
{
    Bytes body;
    for (const InterfaceDesc& i : interfaces) {
        body.insert(body.end(), {9, 0x04, i.number, i.alternate, uint8_t(i.endpoints.size()), i.cls,
                                 i.subClass, i.protocol, 0});
        for (const EndpointDesc& e : i.endpoints) {
            body.insert(body.end(), {7, 0x05, e.address, uint8_t(e.type)});
            PutLe16(body, e.maxPacket);
            body.push_back(e.interval);
        }
    }
    Bytes c{9, 0x02};
    // The total length includes this 9-byte header, so the body has to be complete first. For
    // Bluetooth(), interface 0 takes 9 + 3 * 7 = 30 bytes and six alternates take 9 + 2 * 7 = 23
    // each, giving 177.
    PutLe16(c, uint16_t(9 + body.size()));
    c.insert(c.end(), {InterfaceCount(), 1, 0, 0xE0, 50}); // self/remote wakeup, 100 mA
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

const InterfaceDesc* UsbLayout::Find(uint8_t number, uint8_t alternate) const
{
    for (const InterfaceDesc& i : interfaces) {
        if (i.number == number && i.alternate == alternate)
            return &i;
    }
    return nullptr;
}

uint8_t UsbLayout::InterfaceCount() const
{
    uint8_t n = 0;
    // Alternate settings share one interface number, so only setting 0 is counted: the seven
    // entries of Bluetooth() give 2.
    for (const InterfaceDesc& i : interfaces)
        n = i.alternate == 0 ? n + 1 : n;
    return n;
}

} // namespace sim
