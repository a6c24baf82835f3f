/*
 * Acts as the USB stack below a driver: an internal I/O control brings an URB, which is routed by
 * function code, answered and completed before the dispatch call returns. One endpoint table feeds
 * both the configuration descriptor and the pipe information written on selection, so the two
 * agree. That table is rebuilt on each use, so a change to the bulk-OUT option shows up in the
 * next answer. The reset interface is a separate path that shares only the object, whose address
 * is its callback context.
 */
#include "MiniUsbDevice.h"

#include <ntddk.h>
#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

namespace avqtest {

namespace {
// These values serve both as descriptor attribute bits and as USBD_PIPE_TYPE, which lets
// SelectConfiguration cast one to the other.
constexpr UCHAR kTypeIsoch = 1;
constexpr UCHAR kTypeBulk = 2;
constexpr UCHAR kTypeInterrupt = 3;
} // namespace

MiniUsbDevice::MiniUsbDevice() = default;

std::vector<MiniUsbDevice::Interface> MiniUsbDevice::Interfaces() const
{
    Interface first{0, {{0x81, kTypeInterrupt, 16, 1}, {0x82, kTypeBulk, 64, 0}}};
    if (!dropBulkOut_) {
        // Appended last, so leaving it out does not move the other two pipes of the interface.
        first.endpoints.push_back({0x02, kTypeBulk, 64, 0});
    }
    // A packet size of 0 fits alternate setting 0, where the isochronous pair reserves no
    // bandwidth.
    Interface second{1, {{0x83, kTypeIsoch, 0, 1}, {0x03, kTypeIsoch, 0, 1}}};
    return {first, second};
}

std::vector<UCHAR> MiniUsbDevice::DeviceDescriptor() const
{
    return {18,   1,    0x00, 0x02, 0xE0, 0x01, 0x01, 64, 0x87,
            0x80, 0xAA, 0x0A, 0x00, 0x01, 0,    0,    0,  1};
}

std::vector<UCHAR> MiniUsbDevice::ConfigurationDescriptor() const
{
    // Bytes 2 and 3 hold the total length, known only at the end. The interface count, 2, is fixed
    // here and must match Interfaces().
    std::vector<UCHAR> bytes = {9, 2, 0, 0, 2, 1, 0, 0xE0, 50};
    for (const Interface& intf : Interfaces()) {
        std::vector<UCHAR> header = {9,    4,    intf.number, 0, (UCHAR)intf.endpoints.size(),
                                     0xE0, 0x01, 0x01,        0};
        bytes.insert(bytes.end(), header.begin(), header.end());
        for (const Endpoint& ep : intf.endpoints) {
            std::vector<UCHAR> e = {7,
                                    5,
                                    ep.address,
                                    ep.attributes,
                                    (UCHAR)(ep.maxPacket & 0xFF),
                                    (UCHAR)(ep.maxPacket >> 8),
                                    ep.interval};
            bytes.insert(bytes.end(), e.begin(), e.end());
        }
    }
    // With all endpoints the total is 9 + (9 + 3*7) + (9 + 2*7) = 62, stored low byte first as
    // 0x3E, 0x00; without bulk-OUT it is 55.
    bytes[2] = (UCHAR)(bytes.size() & 0xFF);
    bytes[3] = (UCHAR)(bytes.size() >> 8);
    return bytes;
}

NTSTATUS MiniUsbDevice::DispatchInternalIoctl(PDEVICE_OBJECT self, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;

    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        status = HandleUrb((PURB)stack->Parameters.Others.Argument1);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // The IRP may be freed once completed, so the return value comes from the local status.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS MiniUsbDevice::HandleUrb(PURB urb)
{
    NTSTATUS status = STATUS_SUCCESS;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        status = GetDescriptor(&urb->UrbControlDescriptorRequest);
        break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = SelectConfiguration(&urb->UrbSelectConfiguration);
        break;
    default:
        // Transfers and other functions succeed with their buffers untouched; only the count shows
        // that they came.
        otherUrbs_++;
        break;
    }
    urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
    return status;
}

NTSTATUS MiniUsbDevice::GetDescriptor(struct _URB_CONTROL_DESCRIPTOR_REQUEST* request)
{
    std::vector<UCHAR> bytes;
    if (request->DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        bytes = DeviceDescriptor();
    } else if (request->DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        bytes = ConfigurationDescriptor();
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    // A short buffer gets a truncated copy, not an error: a 9-byte read of the configuration
    // returns just the header, whose total length tells the caller how much to ask for next.
    ULONG length = std::min<ULONG>(request->TransferBufferLength, (ULONG)bytes.size());
    std::memcpy(request->TransferBuffer, bytes.data(), length);
    request->TransferBufferLength = length;
    return STATUS_SUCCESS;
}

NTSTATUS MiniUsbDevice::SelectConfiguration(struct _URB_SELECT_CONFIGURATION* request)
{
    selects_++;
    request->ConfigurationHandle = &configurationHandle_;
    // A null descriptor asks to unconfigure the device; it still counts as a selection.
    if (request->ConfigurationDescriptor == NULL) {
        return STATUS_SUCCESS;
    }
    const std::vector<Interface> interfaces = Interfaces();
    // The interface entries vary in size and lie back to back, so each one's Length leads to the
    // next, up to the end of the URB.
    PUCHAR cursor = (PUCHAR)&request->Interface;
    PUCHAR end = (PUCHAR)request + request->Hdr.Length;
    int pipeSlot = 0;
    while (cursor < end) {
        PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)cursor;
        // A zero Length would never advance the cursor.
        if (info->Length == 0) {
            break;
        }
        auto match = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& i) {
            return i.number == info->InterfaceNumber;
        });
        if (match != interfaces.end()) {
            info->Class = 0xE0;
            info->SubClass = 0x01;
            info->Protocol = 0x01;
            info->InterfaceHandle = &interfaceHandles_[match->number & 1];
            ULONG room = (info->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) /
                         sizeof(USBD_PIPE_INFORMATION);
            // Reports no more pipes than the entry can hold: room for two with three endpoints
            // gives two.
            ULONG count = std::min<ULONG>(room, (ULONG)match->endpoints.size());
            info->NumberOfPipes = count;
            for (ULONG p = 0; p < count; p++) {
                const Endpoint& ep = match->endpoints[p];
                USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
                pipe.EndpointAddress = ep.address;
                pipe.MaximumPacketSize = ep.maxPacket;
                pipe.Interval = ep.interval;
                pipe.PipeType = (USBD_PIPE_TYPE)(ep.attributes & 3);
                // The slot runs on across interfaces, giving each pipe its own handle: 0 to 2 for
                // interface 0, then 3 and 4 for interface 1. The mask keeps the index inside the
                // array.
                pipe.PipeHandle = &pipeHandles_[pipeSlot++ & 7];
                // A limit set by the caller is kept.
                if (pipe.MaximumTransferSize == 0) {
                    pipe.MaximumTransferSize = 0x10000;
                }
            }
        }
        cursor += info->Length;
    }
    return STATUS_SUCCESS;
}

VOID MiniUsbDevice::ResetReference(PVOID context)
{
    static_cast<MiniUsbDevice*>(context)->references_++;
}

VOID MiniUsbDevice::ResetDereference(PVOID context)
{
    static_cast<MiniUsbDevice*>(context)->references_--;
}

NTSTATUS MiniUsbDevice::ResetDevice(PVOID, DEVICE_RESET_TYPE, ULONG, PVOID)
{
    return STATUS_SUCCESS;
}

NTSTATUS MiniUsbDevice::QueryInterface(const GUID& type, USHORT size, USHORT version,
                                       PINTERFACE out)
{
    // A refused query leaves the output and the query count unchanged.
    if (!offerReset_ || !IsEqualGUID(type, GUID_DEVICE_RESET_INTERFACE_STANDARD) ||
        size < sizeof(DEVICE_RESET_INTERFACE_STANDARD)) {
        return STATUS_NOT_SUPPORTED;
    }
    queries_++;
    auto* reset = reinterpret_cast<PDEVICE_RESET_INTERFACE_STANDARD>(out);
    std::memset(reset, 0, sizeof(*reset));
    reset->Size = sizeof(*reset);
    reset->Version = version;
    reset->Context = this;
    reset->InterfaceReference = ResetReference;
    reset->InterfaceDereference = ResetDereference;
    reset->DeviceReset = ResetDevice;
    // The interface is handed out already referenced, so the count returns to 0 only after the
    // caller's dereference.
    ResetReference(this);
    return STATUS_SUCCESS;
}

} // namespace avqtest
