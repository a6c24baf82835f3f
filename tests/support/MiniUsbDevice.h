// A minimal USB lower device for driver unit tests: answers the descriptor and
// select-configuration URBs with the usual Bluetooth layout (interface 0: interrupt-IN 0x81,
// bulk-IN 0x82, bulk-OUT 0x02; interface 1: an isochronous pair 0x83/0x03) and completes every
// other request with success. Optionally offers the platform device-reset interface and counts
// its references. The full simulated world lives in sim/.
#pragma once

#include <kmhost/Pnp.h>

#include <cstdint>
#include <vector>

namespace avqtest {

class MiniUsbDevice : public kmhost::LowerDevice {
  public:
    MiniUsbDevice();

    NTSTATUS DispatchInternalIoctl(PDEVICE_OBJECT self, PIRP irp) override;
    NTSTATUS QueryInterface(const GUID& type, USHORT size, USHORT version, PINTERFACE out) override;

    // Leave out the bulk-OUT endpoint of interface 0.
    void DropBulkOut() { dropBulkOut_ = true; }
    // Offer the platform device-reset interface through QueryInterface.
    void OfferResetInterface(bool offer) { offerReset_ = offer; }

    int ResetInterfaceReferences() const { return references_; }
    int ResetInterfaceQueries() const { return queries_; }
    int SelectConfigurations() const { return selects_; }
    int OtherUrbs() const { return otherUrbs_; }

  private:
    struct Endpoint {
        UCHAR address;
        UCHAR attributes; // transfer type in bits 0..1
        USHORT maxPacket;
        UCHAR interval;
    };
    struct Interface {
        UCHAR number;
        std::vector<Endpoint> endpoints;
    };

    std::vector<UCHAR> DeviceDescriptor() const;
    std::vector<UCHAR> ConfigurationDescriptor() const;
    std::vector<Interface> Interfaces() const;
    NTSTATUS HandleUrb(PURB urb);
    NTSTATUS GetDescriptor(struct _URB_CONTROL_DESCRIPTOR_REQUEST* request);
    NTSTATUS SelectConfiguration(struct _URB_SELECT_CONFIGURATION* request);

    static VOID ResetReference(PVOID context);
    static VOID ResetDereference(PVOID context);
    static NTSTATUS ResetDevice(PVOID context, DEVICE_RESET_TYPE type, ULONG flags, PVOID params);

    bool dropBulkOut_ = false;
    bool offerReset_ = false;
    int references_ = 0;
    int queries_ = 0;
    int selects_ = 0;
    int otherUrbs_ = 0;
    UCHAR configurationHandle_ = 0;
    UCHAR interfaceHandles_[2] = {};
    UCHAR pipeHandles_[8] = {};
};

} // namespace avqtest
