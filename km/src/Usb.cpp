// The framework's USB target: device creation with descriptor reads, configuration selection with
// several interfaces, interfaces and pipes, URB formatting and synchronous URB, pipe and port
// operations.
#include "Framework.h"

namespace km {
namespace {

UsbDevice* UsbDev(WDFUSBDEVICE h, const char* api)
{
    return As<UsbDevice>(h, ObjType::UsbDevice, api);
}
UsbPipe* Pipe(WDFUSBPIPE h, const char* api)
{
    return As<UsbPipe>(h, ObjType::UsbPipe, api);
}
UsbInterface* Iface(WDFUSBINTERFACE h, const char* api)
{
    return As<UsbInterface>(h, ObjType::UsbInterface, api);
}

// Sends one URB through a temporary request and returns once it has completed, which is why
// callers can pass a URB on their own stack. Results written into the URB are there to read
// afterwards.
NTSTATUS SubmitUrbSync(IoTarget* t, PURB urb, PWDF_REQUEST_SEND_OPTIONS options)
{
    NTSTATUS status;
    Request* r = NewRequest(nullptr, t, &status);
    // NewRequest reports its reason through status, and there is nothing to delete yet.
    if (!r)
        return status;
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr, nullptr);
    status = SendSynchronously(r, t, options);
    r->Delete();
    return status;
}

// The same pattern as SubmitUrbSync for port control codes. arg1 may point to a variable that
// receives the answer, as the connection check does with its port status.
NTSTATUS PortIoctlSync(IoTarget* t, ULONG code, PVOID arg1)
{
    NTSTATUS status;
    Request* r = NewRequest(nullptr, t, &status);
    if (!r)
        return status;
    FormatInternalIoctl(r, code, arg1, nullptr, nullptr);
    status = SendSynchronously(r, t, nullptr);
    r->Delete();
    return status;
}

// Reads descriptor index 0 of the given type over the control pipe. buffer must hold length bytes.
NTSTATUS GetDescriptor(UsbDevice* u, UCHAR type, PVOID buffer, ULONG length)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, (USHORT)sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type,
                                 0, 0, buffer, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrbSync(u, &urb, nullptr);
    // After completion TransferBufferLength holds the number of bytes that arrived. A truncated
    // device descriptor is an error, since its fields are used directly; a short configuration
    // descriptor is let through to the caller.
    if (NT_SUCCESS(status) && urb.UrbControlDescriptorRequest.TransferBufferLength < length &&
        type == USB_DEVICE_DESCRIPTOR_TYPE)
        return STATUS_DEVICE_DATA_ERROR;
    return status;
}

// Fills the framework's pipe description from the bus driver's. A null info is accepted, so
// callers can pass an optional output straight on.
void InitPipeInfo(UsbPipe* p, PWDF_USB_PIPE_INFORMATION info)
{
    if (!info)
        return;
    info->MaximumPacketSize = p->info.MaximumPacketSize;
    info->EndpointAddress = p->info.EndpointAddress;
    info->Interval = p->info.Interval;
    // A pipe without an interface reports setting 0.
    info->SettingIndex = p->iface ? p->iface->settingIndex : 0;
    // The framework's enum reserves 0 for an invalid type and so runs one ahead of the USBD enum:
    // bulk is 2 there and 3 here.
    info->PipeType = (WDF_USB_PIPE_TYPE)(p->info.PipeType + 1);
    info->MaximumTransferSize = p->info.MaximumTransferSize;
}

} // namespace
} // namespace km

using namespace km;

extern "C" {

// Creates the target, reads the device descriptor and the whole configuration descriptor through
// it, then builds the interface objects. The handle is handed out as the last step, so on failure
// the caller's variable is not written. Pipes do not exist until WdfUsbTargetDeviceSelectConfig
// succeeds.
NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE Device,
                                                PWDF_USB_DEVICE_CREATE_CONFIG Config,
                                                PWDF_OBJECT_ATTRIBUTES Attributes,
                                                WDFUSBDEVICE* UsbDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceCreate");
    YieldPoint();
    auto* d = Dev(Device, "WdfUsbTargetDeviceCreate");
    NTSTATUS status;
    auto* u = CreateObject<km::UsbDevice>(Attributes, d, &status);
    if (!u)
        return status;
    u->device = d;
    // The target has to point at the next lower device before the first descriptor read, because
    // those reads are sent through this same object.
    u->targetDevice = d->lower;
    status = GetDescriptor(u, USB_DEVICE_DESCRIPTOR_TYPE, &u->deviceDescriptor,
                           sizeof(USB_DEVICE_DESCRIPTOR));
    // The configuration descriptor is read twice: first its fixed header, to learn wTotalLength,
    // then the complete block of that size.
    USB_CONFIGURATION_DESCRIPTOR head{};
    if (NT_SUCCESS(status))
        status = GetDescriptor(u, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof(head));
    if (NT_SUCCESS(status)) {
        // The total includes the header itself, so a smaller value cannot be right and would leave
        // a block too short to parse.
        if (head.wTotalLength < sizeof(head))
            status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        u->configDescriptor.resize(head.wTotalLength);
        status = GetDescriptor(u, USB_CONFIGURATION_DESCRIPTOR_TYPE, u->configDescriptor.data(),
                               head.wTotalLength);
    }
    // One exit serves every failed step above, since each step runs only if the earlier ones
    // succeeded.
    if (!NT_SUCCESS(status)) {
        u->Delete();
        return status;
    }
    // Interfaces are known from the descriptor; pipes come with the selected configuration.
    auto& cd = u->configDescriptor;
    // Steps from descriptor to descriptor using the length in each one's first byte. The loop
    // needs two readable bytes, and a length below 2 ends it, so a zero length cannot make it
    // spin. Lengths 9, 9, 7 and 7 give offsets 0, 9, 18 and 25.
    for (size_t off = 0; off + 2 <= cd.size() && cd[off] >= 2; off += cd[off]) {
        if (cd[off + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
            off + sizeof(USB_INTERFACE_DESCRIPTOR) <= cd.size()) {
            USB_INTERFACE_DESCRIPTOR id;
            // Descriptors lie at arbitrary byte offsets, so they are copied into a local rather
            // than read through a cast pointer.
            memcpy(&id, &cd[off], sizeof id);
            km::UsbInterface* existing = nullptr;
            for (auto* i : u->interfaces)
                if (i->descriptor.bInterfaceNumber == id.bInterfaceNumber)
                    existing = i;
            // The same interface number seen again is an alternate setting of that interface. It
            // raises the count but makes no new object, and the first descriptor is kept.
            if (existing) {
                existing->numSettings++;
                continue;
            }
            NTSTATUS s;
            auto* i = CreateObject<km::UsbInterface>(nullptr, u, &s);
            if (!i) {
                // Deleting the half-built device is enough here, since the interfaces were created
                // with it as their parent argument and the caller has no handle yet.
                u->Delete();
                return s;
            }
            i->descriptor = id;
            // Endpoint descriptors follow their interface descriptor, so the branch below attaches
            // them to the last interface in this list.
            u->interfaces.push_back(i);
        } else if (cd[off + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && !u->interfaces.empty() &&
                   off + 7 <= cd.size()) {
            USB_ENDPOINT_DESCRIPTOR ed;
            memcpy(&ed, &cd[off], sizeof ed);
            // Endpoints are taken while just one setting has been counted. Those listed after an
            // alternate setting are skipped, so the list describes the first setting.
            if (u->interfaces.back()->numSettings == 1)
                u->interfaces.back()->endpoints.push_back(ed);
        }
    }
    km::Out(UsbDevice, (WDFUSBDEVICE)u->Handle());
    return STATUS_SUCCESS;
}

// Shorthand without a create configuration; the function it calls does not read that argument.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                  WDFUSBDEVICE* UsbDevice)
{
    return WdfUsbTargetDeviceCreateWithParameters(Device, nullptr, Attributes, UsbDevice);
}

NTSTATUS WdfUsbTargetDeviceRetrieveInformation(WDFUSBDEVICE UsbDevice,
                                               PWDF_USB_DEVICE_INFORMATION Information)
{
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceRetrieveInformation");
    Information->UsbdVersionInformation.USBDI_Version = 0x600;
    Information->UsbdVersionInformation.Supported_USB_Version = u->deviceDescriptor.bcdUSB;
    Information->Traits = 0;
    // Byte 7 of the configuration descriptor holds the attribute bits, so the size check guards
    // the index.
    if (u->configDescriptor.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        UCHAR attributes = u->configDescriptor[7];
        if (attributes & USB_CONFIG_SELF_POWERED)
            Information->Traits |= WDF_USB_DEVICE_TRAIT_SELF_POWERED;
        if (attributes & USB_CONFIG_REMOTE_WAKEUP)
            Information->Traits |= WDF_USB_DEVICE_TRAIT_REMOTE_WAKE_CAPABLE;
    }
    if (u->deviceDescriptor.bcdUSB >= 0x200)
        Information->Traits |= WDF_USB_DEVICE_TRAIT_AT_HIGH_SPEED;
    return STATUS_SUCCESS;
}

VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice,
                                           PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor)
{
    *UsbDeviceDescriptor =
        UsbDev(UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor")->deviceDescriptor;
}

// Meant to be called twice: a null or too small buffer gives STATUS_BUFFER_TOO_SMALL and the
// needed length, and a second call with that much room gets the data.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength)
{
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
    USHORT need = (USHORT)u->configDescriptor.size();
    if (ConfigDescriptor == nullptr || *ConfigDescriptorLength < need) {
        km::Out(ConfigDescriptorLength, need);
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(ConfigDescriptor, u->configDescriptor.data(), need);
    km::Out(ConfigDescriptorLength, need);
    return STATUS_SUCCESS;
}

// Builds one select-configuration URB covering every interface, sends it, and then creates pipe
// objects from what comes back. Earlier pipes are deleted on success, so pipe handles from a
// previous selection must not be used afterwards.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice,
                                        PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceSelectConfig");
    YieldPoint();
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceSelectConfig");
    if (Params->Type != WdfUsbTargetDeviceSelectConfigTypeMultiInterface &&
        Params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface &&
        Params->Type != WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs)
        return STATUS_NOT_SUPPORTED; // not yet built
    if (u->interfaces.empty())
        return STATUS_INVALID_DEVICE_STATE;
    // The single-interface form reports one interface handle, so it is refused unless the device
    // has exactly one.
    if (Params->Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface &&
        u->interfaces.size() != 1)
        return STATUS_INVALID_PARAMETER;
    // Every interface at alternate setting 0 (or the setting of its pair).
    size_t pipes = 0;
    for (auto* i : u->interfaces)
        pipes += i->endpoints.size();
    size_t n = u->interfaces.size();
    // The URB structure already contains one interface record, and each interface record contains
    // one pipe record. The sum reserves a little more than is needed. With 2 interfaces and 3
    // endpoints it adds 1 interface record and 1 + 2 = 3 pipe records, while the two interfaces
    // need just one extra pipe record between them.
    size_t size = sizeof(struct _URB_SELECT_CONFIGURATION) +
                  (n - 1) * sizeof(USBD_INTERFACE_INFORMATION) +
                  (pipes > n ? pipes - n : 0) * sizeof(USBD_PIPE_INFORMATION) +
                  n * sizeof(USBD_PIPE_INFORMATION);
    // The block is zero-filled, so fields not set below go down as 0. It must live until the
    // results have been read back in the second walk.
    std::vector<uint8_t> block(size, 0);
    auto* urb = reinterpret_cast<PURB>(block.data());
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbSelectConfiguration.ConfigurationDescriptor =
        (PUSB_CONFIGURATION_DESCRIPTOR)u->configDescriptor.data();
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (auto* i : u->interfaces) {
        // Length counts the pipe records actually used, the first being part of the structure. An
        // interface without endpoints still takes the full structure: 0 and 1 endpoints give the
        // same length, and 3 endpoints add two records.
        info->Length = (USHORT)(sizeof(USBD_INTERFACE_INFORMATION) +
                                (i->endpoints.empty() ? 0 : i->endpoints.size() - 1) *
                                    sizeof(USBD_PIPE_INFORMATION));
        info->InterfaceNumber = i->descriptor.bInterfaceNumber;
        info->AlternateSetting = 0;
        info->NumberOfPipes = (ULONG)i->endpoints.size();
        for (size_t p = 0; p < i->endpoints.size(); ++p)
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The records vary in size, so the step is made in bytes by Length; plain pointer
        // arithmetic would land in the wrong place.
        info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)info + info->Length);
    }
    // Nothing in the interface objects has changed yet, so a failure here leaves the earlier pipes
    // and handles in place.
    NTSTATUS status = SubmitUrbSync(u, urb, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    u->configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The second walk covers the same block, now carrying the interface and pipe handles. The
    // order matches the first walk, so record and interface object stay in step.
    info = &urb->UrbSelectConfiguration.Interface;
    UCHAR configured = 0;
    for (auto* i : u->interfaces) {
        // Pipes of an earlier selection carry handles from that selection, so they are removed
        // before new ones are added.
        for (auto* p : i->pipes)
            p->Delete();
        i->pipes.clear();
        i->handle = info->InterfaceHandle;
        i->settingIndex = 0;
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            NTSTATUS s;
            auto* pipe = CreateObject<km::UsbPipe>(PipeAttributes, i, &s);
            if (!pipe)
                return s;
            // The pipe gets the same device and target device as its parent USB device, so it can
            // be used as an I/O target itself, as SubmitUrbSync and SendSynchronously do.
            pipe->usb = u;
            pipe->iface = i;
            pipe->device = u->device;
            pipe->targetDevice = u->targetDevice;
            // Copies the pipe handle, endpoint address, packet size and type. The pipe functions
            // below work from this copy.
            pipe->info = info->Pipes[p];
            i->pipes.push_back(pipe);
        }
        ++configured;
        info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)info + info->Length);
    }
    if (Params->Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        // Index 0 is valid because this type was checked above to have exactly one interface.
        Params->Types.SingleInterface.ConfiguredUsbInterface =
            (WDFUSBINTERFACE)u->interfaces[0]->Handle();
        Params->Types.SingleInterface.NumberConfiguredPipes = (UCHAR)u->interfaces[0]->pipes.size();
    } else {
        Params->Types.MultiInterface.NumberOfConfiguredInterfaces = configured;
    }
    return STATUS_SUCCESS;
}

// The handle is the one stored by the last successful WdfUsbTargetDeviceSelectConfig.
USBD_CONFIGURATION_HANDLE WdfUsbTargetDeviceWdmGetConfigurationHandle(WDFUSBDEVICE UsbDevice)
{
    return UsbDev(UsbDevice, "WdfUsbTargetDeviceWdmGetConfigurationHandle")->configHandle;
}
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice)
{
    return (UCHAR)UsbDev(UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces")->interfaces.size();
}
// An index past the end gives null, so callers can loop until they run out of interfaces.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex)
{
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceGetInterface");
    return InterfaceIndex < u->interfaces.size()
               ? (WDFUSBINTERFACE)u->interfaces[InterfaceIndex]->Handle()
               : nullptr;
}

// Prepares a request to carry a URB that the caller built in a memory object. The URB is passed by
// address and not copied, so the memory has to outlive the request's trip.
NTSTATUS WdfUsbTargetDeviceFormatRequestForUrb(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                               WDFMEMORY UrbMemory,
                                               PWDFMEMORY_OFFSET UrbMemoryOffset)
{
    UsbDev(UsbDevice, "WdfUsbTargetDeviceFormatRequestForUrb");
    auto* r = Req(Request, "WdfUsbTargetDeviceFormatRequestForUrb");
    size_t size = 0;
    PCHAR buf = (PCHAR)WdfMemoryGetBuffer(UrbMemory, &size);
    size_t off = UrbMemoryOffset ? UrbMemoryOffset->BufferOffset : 0;
    // Only room for the URB header is checked, because the full size depends on the URB's
    // function.
    CheckBufferRange(size, off, sizeof(struct _URB_HEADER),
                     "WdfUsbTargetDeviceFormatRequestForUrb");
    // CurrentLocation counts down as an IRP uses its stack locations. At 1 or below none is left
    // for the next driver, so an IRP owned by the request is reinitialised before it is formatted.
    // This must come first, since reuse would wipe the formatting.
    if (r->ownsIrp && r->irp->CurrentLocation <= 1)
        IoReuseIrp(r->irp, STATUS_SUCCESS);
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, buf + off, nullptr, nullptr);
    r->params.Type = WdfRequestTypeUsb;
    r->usbParams = {};
    r->usbParams.Type = WdfUsbRequestTypeDeviceUrb;
    // Records which memory object held the URB, so that it can be found again from the request's
    // USB parameters.
    r->usbParams.Parameters.DeviceUrb.Buffer = UrbMemory;
    return STATUS_SUCCESS;
}

// Without a request, a temporary one is created and deleted inside SubmitUrbSync. With one, the
// caller's request is formatted and sent, and it stays the caller's to delete.
NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceSendUrbSynchronously");
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceSendUrbSynchronously");
    if (Request == nullptr)
        return SubmitUrbSync(u, Urb, RequestOptions);
    auto* r = Req(Request, "WdfUsbTargetDeviceSendUrbSynchronously");
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, nullptr, nullptr);
    return SendSynchronously(r, u, RequestOptions);
}

// Builds the control transfer in the request's own URB, which remains available after this
// function returns and the request is sent later. Transfer memory is optional.
NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(
    WDFUSBDEVICE UsbDevice, WDFREQUEST Request, PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
    WDFMEMORY TransferMemory, PWDFMEMORY_OFFSET TransferOffset)
{
    UsbDev(UsbDevice, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
    auto* r = Req(Request, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
    size_t size = 0;
    PCHAR buf = TransferMemory ? (PCHAR)WdfMemoryGetBuffer(TransferMemory, &size) : nullptr;
    size_t off = TransferOffset ? TransferOffset->BufferOffset : 0;
    // A BufferLength of 0 means everything from the offset to the end. With 64 bytes of memory,
    // offset 16 and length 0, len is 48.
    size_t len =
        TransferOffset && TransferOffset->BufferLength ? TransferOffset->BufferLength : size - off;
    // Without a buffer there is no range to check, and the URB gets a null pointer and length 0
    // whatever offset was given.
    if (buf)
        CheckBufferRange(size, off, len, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
    memset(&r->urb, 0, sizeof r->urb);
    r->urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    r->urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    // The direction comes from the setup packet, so the two cannot disagree. The default-pipe flag
    // is needed because no pipe handle is supplied.
    r->urb.UrbControlTransfer.TransferFlags =
        (SetupPacket->Packet.bm.Request.Dir ? USBD_TRANSFER_DIRECTION_IN : 0) |
        USBD_DEFAULT_PIPE_TRANSFER;
    r->urb.UrbControlTransfer.TransferBuffer = buf ? buf + off : nullptr;
    r->urb.UrbControlTransfer.TransferBufferLength = buf ? (ULONG)len : 0;
    // A USB setup packet is always 8 bytes.
    memcpy(r->urb.UrbControlTransfer.SetupPacket, SetupPacket->Generic.Bytes, 8);
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, &r->urb, nullptr, nullptr);
    r->params.Type = WdfRequestTypeUsb;
    r->usbParams = {};
    r->usbParams.Type = WdfUsbRequestTypeDeviceControlTransfer;
    return STATUS_SUCCESS;
}

// Here the URB can live on the stack, because both sending paths return after completion. Without
// a memory descriptor the URB keeps a null buffer and length 0, which is a transfer without a data
// stage.
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(
    WDFUSBDEVICE UsbDevice, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS RequestOptions,
    PWDF_USB_CONTROL_SETUP_PACKET SetupPacket, PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
    PULONG BytesTransferred)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceSendControlTransferSynchronously");
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceSendControlTransferSynchronously");
    URB urb{};
    urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    urb.UrbControlTransfer.TransferFlags =
        (SetupPacket->Packet.bm.Request.Dir ? USBD_TRANSFER_DIRECTION_IN : 0) |
        USBD_DEFAULT_PIPE_TRANSFER;
    if (MemoryDescriptor && MemoryDescriptor->Type == WdfMemoryDescriptorTypeBuffer) {
        urb.UrbControlTransfer.TransferBuffer = MemoryDescriptor->u.BufferType.Buffer;
        urb.UrbControlTransfer.TransferBufferLength = MemoryDescriptor->u.BufferType.Length;
    } else if (MemoryDescriptor && MemoryDescriptor->Type == WdfMemoryDescriptorTypeHandle) {
        size_t size = 0;
        PCHAR buf = (PCHAR)WdfMemoryGetBuffer(MemoryDescriptor->u.HandleType.Memory, &size);
        urb.UrbControlTransfer.TransferBuffer = buf;
        urb.UrbControlTransfer.TransferBufferLength = (ULONG)size;
    }
    memcpy(urb.UrbControlTransfer.SetupPacket, SetupPacket->Generic.Bytes, 8);
    // A supplied request goes through the public URB call, which validates it and formats it;
    // otherwise a temporary request is used.
    NTSTATUS status =
        Request ? WdfUsbTargetDeviceSendUrbSynchronously(UsbDevice, Request, RequestOptions, &urb)
                : SubmitUrbSync(u, &urb, RequestOptions);
    // The length field started as the requested size and now holds what was transferred. It is
    // reported whatever the status is.
    if (BytesTransferred)
        km::Out(BytesTransferred, urb.UrbControlTransfer.TransferBufferLength);
    return status;
}

// Resets the port the device is attached to and waits for the result. No output is expected, so
// the argument is null.
NTSTATUS WdfUsbTargetDeviceResetPortSynchronously(WDFUSBDEVICE UsbDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceResetPortSynchronously");
    return PortIoctlSync(UsbDev(UsbDevice, "WdfUsbTargetDeviceResetPortSynchronously"),
                         IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

// Like the port reset, but with the control code that makes the port act as if the device had been
// unplugged and plugged in again.
NTSTATUS WdfUsbTargetDeviceCyclePortSynchronously(WDFUSBDEVICE UsbDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceCyclePortSynchronously");
    return PortIoctlSync(UsbDev(UsbDevice, "WdfUsbTargetDeviceCyclePortSynchronously"),
                         IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
}

// Success means connected. A failed query returns its own error, which callers should tell apart
// from STATUS_DEVICE_DOES_NOT_EXIST, the answer when the query worked but the connected bit was
// clear.
NTSTATUS WdfUsbTargetDeviceIsConnectedSynchronous(WDFUSBDEVICE UsbDevice)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetDeviceIsConnectedSynchronous");
    ULONG portStatus = 0;
    NTSTATUS status = PortIoctlSync(UsbDev(UsbDevice, "WdfUsbTargetDeviceIsConnectedSynchronous"),
                                    IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    if (!NT_SUCCESS(status))
        return status;
    return (portStatus & USBD_PORT_CONNECTED) ? STATUS_SUCCESS : STATUS_DEVICE_DOES_NOT_EXIST;
}

NTSTATUS WdfUsbTargetDeviceCreateUrb(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES Attributes,
                                     WDFMEMORY* UrbMemory, PURB* Urb)
{
    auto* u = UsbDev(UsbDevice, "WdfUsbTargetDeviceCreateUrb");
    WDF_OBJECT_ATTRIBUTES a;
    // Without attributes, the USB device is made the parent of the memory, which ties the URB's
    // lifetime to the device.
    if (!Attributes) {
        WDF_OBJECT_ATTRIBUTES_INIT(&a);
        a.ParentObject = u->Handle();
        Attributes = &a;
    }
    PVOID buf;
    NTSTATUS s = WdfMemoryCreate(Attributes, NonPagedPoolNx, 'BRUm', sizeof(URB), UrbMemory, &buf);
    // The pointer is an optional extra and is written only on success; the memory handle is the
    // main result.
    if (NT_SUCCESS(s) && Urb)
        km::Out(Urb, (PURB)buf);
    return s;
}

// The size depends on the packet count, because an isochronous URB ends in an array with one
// descriptor per packet.
NTSTATUS WdfUsbTargetDeviceCreateIsochUrb(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES Attributes,
                                          ULONG NumberOfIsochPackets, WDFMEMORY* UrbMemory,
                                          PURB* Urb)
{
    PVOID buf;
    NTSTATUS s = WdfMemoryCreate(Attributes, NonPagedPoolNx, 'BRUm',
                                 GET_ISO_URB_SIZE(NumberOfIsochPackets), UrbMemory, &buf);
    if (NT_SUCCESS(s) && Urb)
        km::Out(Urb, (PURB)buf);
    return s;
}

NTSTATUS WdfUsbTargetDeviceQueryUsbCapability(WDFUSBDEVICE UsbDevice, const GUID* CapabilityType,
                                              ULONG CapabilityBufferLength, PVOID CapabilityBuffer,
                                              PULONG ResultLength)
{
    return STATUS_NOT_SUPPORTED;
}

BYTE WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE UsbInterface)
{
    return Iface(UsbInterface, "WdfUsbInterfaceGetInterfaceNumber")->descriptor.bInterfaceNumber;
}
BYTE WdfUsbInterfaceGetNumEndpoints(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex)
{
    return (BYTE)Iface(UsbInterface, "WdfUsbInterfaceGetNumEndpoints")->endpoints.size();
}
BYTE WdfUsbInterfaceGetNumSettings(WDFUSBINTERFACE UsbInterface)
{
    return Iface(UsbInterface, "WdfUsbInterfaceGetNumSettings")->numSettings;
}
BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface)
{
    return (BYTE)Iface(UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes")->pipes.size();
}
BYTE WdfUsbInterfaceGetConfiguredSettingIndex(WDFUSBINTERFACE Interface)
{
    return Iface(Interface, "WdfUsbInterfaceGetConfiguredSettingIndex")->settingIndex;
}
// Before a configuration is selected the pipe list is empty, so any index gives null. PipeInfo may
// be null when only the handle is wanted, and it is left untouched when the index is out of range.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                            PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    auto* i = Iface(UsbInterface, "WdfUsbInterfaceGetConfiguredPipe");
    if (PipeIndex >= i->pipes.size())
        return nullptr;
    InitPipeInfo(i->pipes[PipeIndex], PipeInfo);
    return (WDFUSBPIPE)i->pipes[PipeIndex]->Handle();
}
VOID WdfUsbInterfaceGetDescriptor(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor)
{
    km::Out(InterfaceDescriptor, Iface(UsbInterface, "WdfUsbInterfaceGetDescriptor")->descriptor);
}
// Describes an endpoint from its descriptor, so it works before a configuration is selected, when
// no pipes exist. An index past the end returns without touching EndpointInfo.
VOID WdfUsbInterfaceGetEndpointInformation(WDFUSBINTERFACE UsbInterface, UCHAR SettingIndex,
                                           UCHAR EndpointIndex,
                                           PWDF_USB_PIPE_INFORMATION EndpointInfo)
{
    auto* i = Iface(UsbInterface, "WdfUsbInterfaceGetEndpointInformation");
    if (EndpointIndex >= i->endpoints.size())
        return;
    auto& e = i->endpoints[EndpointIndex];
    EndpointInfo->MaximumPacketSize = e.wMaxPacketSize;
    EndpointInfo->EndpointAddress = e.bEndpointAddress;
    EndpointInfo->Interval = e.bInterval;
    EndpointInfo->SettingIndex = SettingIndex;
    // The low two attribute bits give the transfer type. Adding 1 maps them to the framework's
    // enum, so an interrupt endpoint, 3, becomes 4.
    EndpointInfo->PipeType = (WDF_USB_PIPE_TYPE)((e.bmAttributes & USB_ENDPOINT_TYPE_MASK) + 1);
}
NTSTATUS WdfUsbInterfaceSelectSetting(WDFUSBINTERFACE UsbInterface,
                                      PWDF_OBJECT_ATTRIBUTES PipesAttributes,
                                      PWDF_USB_INTERFACE_SELECT_SETTING_PARAMS Params)
{
    return STATUS_NOT_SUPPORTED; // not yet built
}
// The handle is set by WdfUsbTargetDeviceSelectConfig from the completed URB, so it has meaning
// only after that call succeeds.
USBD_INTERFACE_HANDLE WdfUsbInterfaceGetInterfaceHandleKm(WDFUSBINTERFACE UsbInterface)
{
    return Iface(UsbInterface, "WdfUsbInterfaceGetInterfaceHandle")->handle;
}

VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    InitPipeInfo(km::Pipe(Pipe, "WdfUsbTargetPipeGetInformation"), PipeInformation);
}
// Bit 7 of an endpoint address is the direction: 0x81 is an IN endpoint and 0x02 an OUT endpoint.
// Exactly one of this and WdfUsbTargetPipeIsOutEndpoint is true for a pipe.
BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe)
{
    return (km::Pipe(Pipe, "WdfUsbTargetPipeIsInEndpoint")->info.EndpointAddress & 0x80) != 0;
}
BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe)
{
    return (km::Pipe(Pipe, "WdfUsbTargetPipeIsOutEndpoint")->info.EndpointAddress & 0x80) == 0;
}
WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe)
{
    return (WDF_USB_PIPE_TYPE)(km::Pipe(Pipe, "WdfUsbTargetPipeGetType")->info.PipeType + 1);
}
// Turns off the length check that FormatTransfer applies to reads. Nothing here turns it back on
// for the same pipe, but selecting a configuration again creates new pipe objects.
VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    km::Pipe(Pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck")->noMaxPacketCheck = true;
}
USBD_PIPE_HANDLE WdfUsbTargetPipeWdmGetPipeHandle(WDFUSBPIPE UsbPipe)
{
    return km::Pipe(UsbPipe, "WdfUsbTargetPipeWdmGetPipeHandle")->info.PipeHandle;
}

// Shared by abort and reset, in both their synchronous and format-only forms. The URB is kept in
// the request so that it is still there when the request is sent later.
static NTSTATUS FormatPipeRequest(km::UsbPipe* p, km::Request* r, USHORT function)
{
    memset(&r->urb, 0, sizeof r->urb);
    r->urb.UrbHeader.Function = function;
    r->urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    r->urb.UrbPipeRequest.PipeHandle = p->info.PipeHandle;
    if (r->ownsIrp && r->irp->CurrentLocation <= 1)
        IoReuseIrp(r->irp, STATUS_SUCCESS);
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, &r->urb, nullptr, nullptr);
    r->params.Type = WdfRequestTypeUsb;
    r->usbParams = {};
    // Anything other than an abort is recorded as a reset, so a third function passed in here
    // would need its own case.
    r->usbParams.Type = function == URB_FUNCTION_ABORT_PIPE ? WdfUsbRequestTypePipeAbort
                                                            : WdfUsbRequestTypePipeReset;
    return STATUS_SUCCESS;
}

// Runs an abort or a reset to completion, on the caller's request if there is one and otherwise on
// a temporary one. api names the public function in reports.
static NTSTATUS PipeSync(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS Options,
                         USHORT function, const char* api)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, api);
    auto* p = km::Pipe(Pipe, api);
    NTSTATUS status;
    km::Request* r = Request ? Req(Request, api) : NewRequest(nullptr, p, &status);
    if (!r)
        return status;
    FormatPipeRequest(p, r, function);
    status = SendSynchronously(r, p, Options);
    // Only the temporary request is deleted; one supplied by the caller remains theirs.
    if (!Request)
        r->Delete();
    return status;
}

NTSTATUS WdfUsbTargetPipeAbortSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    return PipeSync(Pipe, Request, RequestOptions, URB_FUNCTION_ABORT_PIPE,
                    "WdfUsbTargetPipeAbortSynchronously");
}
// This function code both resets the pipe on the host side and clears the endpoint's stall on the
// device.
NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    return PipeSync(Pipe, Request, RequestOptions, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                    "WdfUsbTargetPipeResetSynchronously");
}
NTSTATUS WdfUsbTargetPipeFormatRequestForAbort(WDFUSBPIPE Pipe, WDFREQUEST Request)
{
    return FormatPipeRequest(km::Pipe(Pipe, "WdfUsbTargetPipeFormatRequestForAbort"),
                             Req(Request, "WdfUsbTargetPipeFormatRequestForAbort"),
                             URB_FUNCTION_ABORT_PIPE);
}
NTSTATUS WdfUsbTargetPipeFormatRequestForReset(WDFUSBPIPE Pipe, WDFREQUEST Request)
{
    return FormatPipeRequest(km::Pipe(Pipe, "WdfUsbTargetPipeFormatRequestForReset"),
                             Req(Request, "WdfUsbTargetPipeFormatRequestForReset"),
                             URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

// Every check comes before the request is touched, so a refused transfer leaves its earlier
// formatting intact. With a maximum packet size of 512, a read of 1000 bytes is refused and one of
// 1024 accepted; writes may have any length.
static NTSTATUS FormatTransfer(km::UsbPipe* p, km::Request* r, WDFMEMORY memory,
                               PWDFMEMORY_OFFSET offset, bool read, const char* api)
{
    size_t size = 0;
    PCHAR buf = (PCHAR)WdfMemoryGetBuffer(memory, &size);
    size_t off = offset ? offset->BufferOffset : 0;
    // As with control transfers, a length of 0 in the offset structure selects the rest of the
    // memory after the offset.
    size_t len = offset && offset->BufferLength ? offset->BufferLength : size - off;
    CheckBufferRange(size, off, len, api);
    // Data can move only in the endpoint's own direction, so a read on 0x02 and a write on 0x81
    // are both refused.
    if (read && !(p->info.EndpointAddress & 0x80))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!read && (p->info.EndpointAddress & 0x80))
        return STATUS_INVALID_DEVICE_REQUEST;
    // Reads must be a multiple of the maximum packet size unless the check is switched off.
    if (read && !p->noMaxPacketCheck && p->info.MaximumPacketSize &&
        (len % p->info.MaximumPacketSize) != 0)
        return STATUS_INVALID_BUFFER_SIZE;
    memset(&r->urb, 0, sizeof r->urb);
    // Reads accept short transfers, so a device that sends less than the buffer holds completes
    // the read successfully instead of failing it.
    UsbBuildInterruptOrBulkTransferRequest(
        &r->urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), p->info.PipeHandle,
        buf + off, nullptr, (ULONG)len,
        read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT,
        nullptr);
    // A request formatted again for another transfer may have no stack location left, so its IRP
    // is renewed before the new one is written.
    if (r->ownsIrp && r->irp->CurrentLocation <= 1)
        IoReuseIrp(r->irp, STATUS_SUCCESS);
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, &r->urb, nullptr, nullptr);
    r->params.Type = WdfRequestTypeUsb;
    r->usbParams = {};
    r->usbParams.Type = read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite;
    // The memory handle and the offset are stored under the matching direction, so the data can be
    // located from the request's parameters.
    if (read) {
        r->usbParams.Parameters.PipeRead.Buffer = memory;
        r->usbParams.Parameters.PipeRead.Offset = off;
    } else {
        r->usbParams.Parameters.PipeWrite.Buffer = memory;
        r->usbParams.Parameters.PipeWrite.Offset = off;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                              WDFMEMORY ReadMemory, PWDFMEMORY_OFFSET ReadOffset)
{
    return FormatTransfer(km::Pipe(Pipe, "WdfUsbTargetPipeFormatRequestForRead"),
                          Req(Request, "WdfUsbTargetPipeFormatRequestForRead"), ReadMemory,
                          ReadOffset, true, "WdfUsbTargetPipeFormatRequestForRead");
}
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                               WDFMEMORY WriteMemory, PWDFMEMORY_OFFSET WriteOffset)
{
    return FormatTransfer(km::Pipe(Pipe, "WdfUsbTargetPipeFormatRequestForWrite"),
                          Req(Request, "WdfUsbTargetPipeFormatRequestForWrite"), WriteMemory,
                          WriteOffset, false, "WdfUsbTargetPipeFormatRequestForWrite");
}

// The pipe counterpart of WdfUsbTargetDeviceFormatRequestForUrb. The pipe handle is validated
// here, but the URB goes down as the caller built it, so the caller must have put the right USBD
// pipe handle in it.
NTSTATUS WdfUsbTargetPipeFormatRequestForUrb(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                             WDFMEMORY UrbMemory, PWDFMEMORY_OFFSET UrbMemoryOffset)
{
    km::Pipe(Pipe, "WdfUsbTargetPipeFormatRequestForUrb");
    auto* r = Req(Request, "WdfUsbTargetPipeFormatRequestForUrb");
    size_t size = 0;
    PCHAR buf = (PCHAR)WdfMemoryGetBuffer(UrbMemory, &size);
    size_t off = UrbMemoryOffset ? UrbMemoryOffset->BufferOffset : 0;
    CheckBufferRange(size, off, sizeof(struct _URB_HEADER), "WdfUsbTargetPipeFormatRequestForUrb");
    if (r->ownsIrp && r->irp->CurrentLocation <= 1)
        IoReuseIrp(r->irp, STATUS_SUCCESS);
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, buf + off, nullptr, nullptr);
    r->params.Type = WdfRequestTypeUsb;
    r->usbParams = {};
    r->usbParams.Type = WdfUsbRequestTypePipeUrb;
    r->usbParams.Parameters.PipeUrb.Buffer = UrbMemory;
    return STATUS_SUCCESS;
}

// Sends a URB the caller has already filled in, through this pipe as the target. Urb must stay
// valid until the call returns, as it is not copied.
NTSTATUS WdfUsbTargetPipeSendUrbSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                              PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "WdfUsbTargetPipeSendUrbSynchronously");
    auto* p = km::Pipe(Pipe, "WdfUsbTargetPipeSendUrbSynchronously");
    if (!Request)
        return SubmitUrbSync(p, Urb, RequestOptions);
    auto* r = Req(Request, "WdfUsbTargetPipeSendUrbSynchronously");
    FormatInternalIoctl(r, IOCTL_INTERNAL_USB_SUBMIT_URB, Urb, nullptr, nullptr);
    return SendSynchronously(r, p, RequestOptions);
}

// Turns the memory descriptor into a buffer and a length, builds a bulk or interrupt URB on the
// stack, and sends it synchronously for both reads and writes.
static NTSTATUS TransferSync(WDFUSBPIPE Pipe, WDFREQUEST Request, PWDF_REQUEST_SEND_OPTIONS Options,
                             PWDF_MEMORY_DESCRIPTOR Desc, PULONG Bytes, bool read, const char* api)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, api);
    auto* p = km::Pipe(Pipe, api);
    URB urb{};
    PVOID buf = nullptr;
    ULONG len = 0;
    // A plain buffer is used whole. A memory handle may select a part of its memory through
    // Offsets, and that range is checked. Any other descriptor type leaves a null buffer and
    // length 0.
    if (Desc->Type == WdfMemoryDescriptorTypeBuffer) {
        buf = Desc->u.BufferType.Buffer;
        len = Desc->u.BufferType.Length;
    } else if (Desc->Type == WdfMemoryDescriptorTypeHandle) {
        size_t size = 0;
        PCHAR b = (PCHAR)WdfMemoryGetBuffer(Desc->u.HandleType.Memory, &size);
        size_t off = Desc->u.HandleType.Offsets ? Desc->u.HandleType.Offsets->BufferOffset : 0;
        // A missing Offsets structure or a length of 0 both mean up to the end: 512 bytes with an
        // offset of 128 give 384.
        size_t l = Desc->u.HandleType.Offsets && Desc->u.HandleType.Offsets->BufferLength
                       ? Desc->u.HandleType.Offsets->BufferLength
                       : size - off;
        CheckBufferRange(size, off, l, api);
        buf = b + off;
        len = (ULONG)l;
    }
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), p->info.PipeHandle, buf,
        nullptr, len, read ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
    // Both paths return after the URB has completed, so the local URB is no longer in use when
    // this function ends.
    NTSTATUS status = Request ? WdfUsbTargetPipeSendUrbSynchronously(Pipe, Request, Options, &urb)
                              : SubmitUrbSync(p, &urb, Options);
    // The length is read back from the completed URB, so a short read reports the bytes received,
    // not the size of the buffer. It is written on failure too.
    if (Bytes)
        km::Out(Bytes, urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
    return status;
}

NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                           PULONG BytesRead)
{
    return TransferSync(Pipe, Request, RequestOptions, MemoryDescriptor, BytesRead, true,
                        "WdfUsbTargetPipeReadSynchronously");
}
NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                            PULONG BytesWritten)
{
    return TransferSync(Pipe, Request, RequestOptions, MemoryDescriptor, BytesWritten, false,
                        "WdfUsbTargetPipeWriteSynchronously");
}


} // extern "C"
