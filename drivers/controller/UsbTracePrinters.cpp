// Trace printers of the transport driver's USB requests: which internal I/O control, which URB
// function, which descriptor, and the configuration or interface selected. They only read the
// request, and every walk stays inside the URB's and the descriptors' own lengths.
#include <ntddk.h>
#include <usb.h>

#include "AvqTrace.h"
#include "UsbTrace.h"

// With 64-bit pointers this is the size of _URB_SELECT_CONFIGURATION with its one built-in pipe:
// 24 bytes of header, 16 for the descriptor pointer and the configuration handle, 48 for the
// interface entry.
#define USB_TRACE_SELECT_CONFIGURATION_MIN 88
// The same sum without the descriptor pointer: 24 + 8 + 48 = 80.
#define USB_TRACE_SELECT_INTERFACE_MIN 80
#define USB_TRACE_MAX_PIPES 31

typedef struct _USB_TRACE_NAME {
    ULONG Value;
    PCSTR Name;
} USB_TRACE_NAME;

// Full CTL_CODE values, with the transfer method in the two low bits: 0x220003 is function 0 with
// METHOD_NEITHER, 0x220020 is function 8 with METHOD_BUFFERED. A row entered without its method
// bits would not be found.
static const USB_TRACE_NAME UsbTraceIoctlNames[] = {
    {0x220003, "IOCTL_INTERNAL_USB_SUBMIT_URB"},
    {0x220007, "IOCTL_INTERNAL_USB_RESET_PORT"},
    {0x22000F, "IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO"},
    {0x220013, "IOCTL_INTERNAL_USB_GET_PORT_STATUS"},
    {0x220017, "IOCTL_INTERNAL_USB_ENABLE_PORT"},
    {0x22001B, "IOCTL_INTERNAL_USB_GET_HUB_COUNT"},
    {0x22001F, "IOCTL_INTERNAL_USB_CYCLE_PORT"},
    {0x220020, "IOCTL_INTERNAL_USB_GET_HUB_NAME"},
    {0x220027, "IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION"},
    {0x220420, "IOCTL_INTERNAL_USB_GET_BUS_INFO"},
    {0x220424, "IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME"},
};

// Codes without a row, such as 0x0016 or 0x001D, are traced as numbers by UsbTraceUrb.
static const USB_TRACE_NAME UsbTraceFunctionNames[] = {
    {0x0000, "URB_FUNCTION_SELECT_CONFIGURATION"},
    {0x0001, "URB_FUNCTION_SELECT_INTERFACE"},
    {0x0002, "URB_FUNCTION_ABORT_PIPE"},
    {0x0003, "URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL"},
    {0x0004, "URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL"},
    {0x0005, "URB_FUNCTION_GET_FRAME_LENGTH"},
    {0x0006, "URB_FUNCTION_SET_FRAME_LENGTH"},
    {0x0007, "URB_FUNCTION_GET_CURRENT_FRAME_NUMBER"},
    {0x0008, "URB_FUNCTION_CONTROL_TRANSFER"},
    {0x0009, "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER"},
    {0x000A, "URB_FUNCTION_ISOCH_TRANSFER"},
    {0x000B, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE"},
    {0x000C, "URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE"},
    {0x000D, "URB_FUNCTION_SET_FEATURE_TO_DEVICE"},
    {0x000E, "URB_FUNCTION_SET_FEATURE_TO_INTERFACE"},
    {0x000F, "URB_FUNCTION_SET_FEATURE_TO_ENDPOINT"},
    {0x0010, "URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE"},
    {0x0011, "URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE"},
    {0x0012, "URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT"},
    {0x0013, "URB_FUNCTION_GET_STATUS_FROM_DEVICE"},
    {0x0014, "URB_FUNCTION_GET_STATUS_FROM_INTERFACE"},
    {0x0015, "URB_FUNCTION_GET_STATUS_FROM_ENDPOINT"},
    {0x0017, "URB_FUNCTION_VENDOR_DEVICE"},
    {0x0018, "URB_FUNCTION_VENDOR_INTERFACE"},
    {0x0019, "URB_FUNCTION_VENDOR_ENDPOINT"},
    {0x001A, "URB_FUNCTION_CLASS_DEVICE"},
    {0x001B, "URB_FUNCTION_CLASS_INTERFACE"},
    {0x001C, "URB_FUNCTION_CLASS_ENDPOINT"},
    {0x001E, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL"},
    {0x001F, "URB_FUNCTION_CLASS_OTHER"},
    {0x0020, "URB_FUNCTION_VENDOR_OTHER"},
    {0x0021, "URB_FUNCTION_GET_STATUS_FROM_OTHER"},
    {0x0022, "URB_FUNCTION_CLEAR_FEATURE_TO_OTHER"},
    {0x0023, "URB_FUNCTION_SET_FEATURE_TO_OTHER"},
    {0x0024, "URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT"},
    {0x0025, "URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT"},
    {0x0026, "URB_FUNCTION_GET_CONFIGURATION"},
    {0x0027, "URB_FUNCTION_GET_INTERFACE"},
    {0x0030, "URB_FUNCTION_SYNC_RESET_PIPE"},
    {0x0031, "URB_FUNCTION_SYNC_CLEAR_STALL"},
    {0x0032, "URB_FUNCTION_CONTROL_TRANSFER_EX"},
};

// Scans from the front and returns a static string, which the caller must not free. A miss is
// NULL, and 0 cannot serve as an "unknown" Value because it is URB_FUNCTION_SELECT_CONFIGURATION;
// callers test for NULL before printing with %s.
static PCSTR UsbTraceLookup(const USB_TRACE_NAME* Table, ULONG Count, ULONG Value)
{
    ULONG i;

    for (i = 0; i < Count; i++) {
        if (Table[i].Value == Value) {
            return Table[i].Name;
        }
    }
    return NULL;
}

// Takes a plain number, so whatever the pipe entry holds can be passed. Unknown is the caller's
// word for a value outside the four pipe types.
static PCSTR UsbTracePipeTypeName(ULONG Type, PCSTR Unknown)
{
    switch (Type) {
    case UsbdPipeTypeControl:
        return "UsbdPipeTypeControl";
    case UsbdPipeTypeIsochronous:
        return "UsbdPipeTypeIsochronous";
    case UsbdPipeTypeBulk:
        return "UsbdPipeTypeBulk";
    case UsbdPipeTypeInterrupt:
        return "UsbdPipeTypeInterrupt";
    default:
        return Unknown;
    }
}

VOID UsbTraceInternalIoctl(ULONG IoControlCode)
{
    PCSTR name = UsbTraceLookup(UsbTraceIoctlNames, ARRAYSIZE(UsbTraceIoctlNames), IoControlCode);

    if (name != NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s", name);
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "internal IOCTL 0x%08X",
                    (unsigned)IoControlCode);
    }
}

VOID UsbTraceUrb(PURB Urb)
{
    PCSTR name;
    USHORT function;

    if (Urb == NULL) {
        return;
    }
    function = Urb->UrbHeader.Function;
    name = UsbTraceLookup(UsbTraceFunctionNames, ARRAYSIZE(UsbTraceFunctionNames), function);
    if (name == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "URB function 0x%04X", (unsigned)function);
        return;
    }
    // Length must cover the whole transfer structure before its fields are read. A shorter bulk or
    // interrupt URB falls through to the plain trace of the name.
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
        Urb->UrbHeader.Length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        // Bit 0 of TransferFlags is the IN direction and bit 1 allows a short transfer, so flags
        // of 2 print "in 0 short-ok 1".
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s in %u short-ok %u length %lu", name,
                    (unsigned)(Urb->UrbBulkOrInterruptTransfer.TransferFlags & 1),
                    (unsigned)((Urb->UrbBulkOrInterruptTransfer.TransferFlags >> 1) & 1),
                    (unsigned long)Urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
        return;
    }
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "%s", name);
}

// Function is not checked here, so the caller must pass a descriptor request; in another URB of
// sufficient length the same byte would mean something else. A NULL or short URB is dropped
// without a trace.
VOID UsbTraceDescriptorType(PURB Urb)
{
    PCSTR name;

    if (Urb == NULL || Urb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        return;
    }
    switch (Urb->UrbControlDescriptorRequest.DescriptorType) {
    case 1:
        name = "USB_DEVICE_DESCRIPTOR_TYPE";
        break;
    case 2:
        name = "USB_CONFIGURATION_DESCRIPTOR_TYPE";
        break;
    case 3:
        name = "USB_STRING_DESCRIPTOR_TYPE";
        break;
    default:
        name = "Unkown descriptor type";
        break;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "descriptor %s", name);
}

// Pipe must lie wholly inside the URB, as nothing is checked here; both callers bound their index
// with UsbTracePipesHeld first. Interface is the entry's position in the walk, which need not
// equal InterfaceNumber.
static VOID UsbTracePipe(ULONG Interface, ULONG Index, const USBD_PIPE_INFORMATION* Pipe,
                         PCSTR Unknown)
{
    ULONG type;

    // The stack's value may lie outside the enumeration: read it as a number.
    RtlCopyMemory(&type, &Pipe->PipeType, sizeof(type));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu MaximumPacketSize %u",
                (unsigned long)Interface, (unsigned long)Index, (unsigned)Pipe->MaximumPacketSize);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu EndpointAddress 0x%02X",
                (unsigned long)Interface, (unsigned long)Index, (unsigned)Pipe->EndpointAddress);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu Interval %u",
                (unsigned long)Interface, (unsigned long)Index, (unsigned)Pipe->Interval);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu PipeType %u %s",
                (unsigned long)Interface, (unsigned long)Index, (unsigned)type,
                UsbTracePipeTypeName(type, Unknown));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu MaximumTransferSize %lu",
                (unsigned long)Interface, (unsigned long)Index,
                (unsigned long)Pipe->MaximumTransferSize);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "if %lu pipe %lu PipeFlags 0x%08X",
                (unsigned long)Interface, (unsigned long)Index, (unsigned)Pipe->PipeFlags);
}

// The pipes an interface entry of Bytes bytes really holds.
static ULONG UsbTracePipesHeld(ULONG Bytes)
{
    // Without this test the unsigned subtraction below would wrap, and a short entry would seem to
    // hold a huge number of pipes.
    if (Bytes < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
        return 0;
    }
    // Rounds down, so a pipe that is cut off is not counted. With 64-bit pointers the fixed part
    // and each pipe take 24 bytes: 80 bytes give (80 - 24) / 24 = 2.
    return (Bytes - FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) /
           sizeof(USBD_PIPE_INFORMATION);
}

// The caller must have made sure that the fields before Pipes are readable. NumberOfPipes is
// printed as the entry claims it, before the callers cut it to what fits.
static VOID UsbTraceInterface(ULONG Index, const USBD_INTERFACE_INFORMATION* Info)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE,
                "if %lu Length %u InterfaceNumber %u AlternateSetting %u", (unsigned long)Index,
                (unsigned)Info->Length, (unsigned)Info->InterfaceNumber,
                (unsigned)Info->AlternateSetting);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE,
                "if %lu Class 0x%02X SubClass 0x%02X Protocol 0x%02X NumberOfPipes %lu",
                (unsigned long)Index, (unsigned)Info->Class, (unsigned)Info->SubClass,
                (unsigned)Info->Protocol, (unsigned long)Info->NumberOfPipes);
}

//
// The configuration descriptor and every interface and pipe of a select-configuration URB. The
// interface list is walked inside the URB's Length, each entry inside its own Length.
//
VOID UsbTraceSelectConfiguration(PURB Urb)
{
    struct _URB_SELECT_CONFIGURATION* select;
    PUSB_CONFIGURATION_DESCRIPTOR config;
    const UCHAR* entry;
    const UCHAR* end;
    const USBD_INTERFACE_INFORMATION* info;
    ULONG interfaces;
    ULONG pipes;
    ULONG i;
    ULONG p;

    if (Urb == NULL) {
        return;
    }
    if (Urb->UrbHeader.Length < USB_TRACE_SELECT_CONFIGURATION_MIN) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE,
                    "select configuration URB of %u bytes, below %u",
                    (unsigned)Urb->UrbHeader.Length, (unsigned)USB_TRACE_SELECT_CONFIGURATION_MIN);
        return;
    }
    select = &Urb->UrbSelectConfiguration;
    config = select->ConfigurationDescriptor;
    // A select-configuration URB without a descriptor is the regular way to put a device into the
    // unconfigured state, so it ends the trace without a warning.
    if (config == NULL) {
        return;
    }
    // Guards the field reads below: the structure has 9 bytes, so a bLength of 8 stops here.
    // wTotalLength is only printed, and the descriptors that follow this one are not read.
    if (config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "configuration descriptor of %u bytes",
                    (unsigned)config->bLength);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config bLength %u",
                (unsigned)config->bLength);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config bDescriptorType %u",
                (unsigned)config->bDescriptorType);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config wTotalLength %u",
                (unsigned)config->wTotalLength);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config bNumInterfaces %u",
                (unsigned)config->bNumInterfaces);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config bConfigurationValue %u",
                (unsigned)config->bConfigurationValue);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config iConfiguration %u",
                (unsigned)config->iConfiguration);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config bmAttributes 0x%02X",
                (unsigned)config->bmAttributes);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "config MaxPower %u",
                (unsigned)config->MaxPower);

    // Entries lie back to back and differ in size, which is why the walk uses byte pointers.
    entry = (const UCHAR*)&select->Interface;
    end = (const UCHAR*)Urb + Urb->UrbHeader.Length;
    // The count comes from the descriptor and not from the URB, so it can exceed the entries
    // present; the checks in the loop then end the walk.
    interfaces = config->bNumInterfaces;
    for (i = 0; i < interfaces; i++) {
        // Has to precede the read of info->Length. The difference cannot be negative, since entry
        // advances only by lengths checked against end; when both are equal it is 0 and the walk
        // stops.
        if ((ULONG_PTR)(end - entry) < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE,
                        "interface %lu lies past the URB's %u bytes", (unsigned long)i,
                        (unsigned)Urb->UrbHeader.Length);
            return;
        }
        info = (const USBD_INTERFACE_INFORMATION*)entry;
        // The lower bound also guarantees progress, as a Length of 0 would trace the same entry
        // again. A bad Length ends the walk, because the start of the next entry cannot be worked
        // out from it.
        if (info->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
            info->Length > (ULONG_PTR)(end - entry)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "interface %lu Length %u out of range",
                        (unsigned long)i, (unsigned)info->Length);
            return;
        }
        UsbTraceInterface(i, info);
        pipes = info->NumberOfPipes;
        // Bounds the claimed count by the entry's own bytes. With 64-bit pointers a Length of 48
        // holds (48 - 24) / 24 = 1 pipe, so a claim of 3 gives a warning and one traced pipe.
        if (pipes > UsbTracePipesHeld(info->Length)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "interface %lu holds %lu pipes, not %lu",
                        (unsigned long)i, (unsigned long)UsbTracePipesHeld(info->Length),
                        (unsigned long)pipes);
            pipes = UsbTracePipesHeld(info->Length);
        }
        for (p = 0; p < pipes; p++) {
            UsbTracePipe(i, p, &info->Pipes[p], "UNIDENTIFIED");
        }
        // Steps by the stated Length and not by the structure size: an entry with two pipes takes
        // 72 bytes on a 64-bit system.
        entry += info->Length;
    }
}

// This URB carries a single interface entry, so there is no list to walk and the traces use index
// 0.
VOID UsbTraceSelectInterface(PURB Urb)
{
    const USBD_INTERFACE_INFORMATION* info;
    ULONG available;
    ULONG pipes;
    ULONG p;

    if (Urb == NULL) {
        return;
    }
    // Besides covering the fixed fields, this minimum keeps the subtraction of the Interface
    // offset further down from wrapping.
    if (Urb->UrbHeader.Length < USB_TRACE_SELECT_INTERFACE_MIN) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "select interface URB of %u bytes, below %u",
                    (unsigned)Urb->UrbHeader.Length, (unsigned)USB_TRACE_SELECT_INTERFACE_MIN);
        return;
    }
    info = &Urb->UrbSelectInterface.Interface;
    UsbTraceInterface(0, info);
    pipes = info->NumberOfPipes;
    // A count of 31 passes and is then bounded by the bytes; 32 is cut to 1, not to 31.
    if (pipes > USB_TRACE_MAX_PIPES) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "NumberOfPipes %lu above %u: one traced",
                    (unsigned long)pipes, (unsigned)USB_TRACE_MAX_PIPES);
        pipes = 1;
    }
    // The pipes must lie inside the URB and the interface entry.
    available = UsbTracePipesHeld(
        (ULONG)(Urb->UrbHeader.Length - FIELD_OFFSET(struct _URB_SELECT_INTERFACE, Interface)));
    // The entry's Length can only lower the bound, and one too small for the fixed part is passed
    // over, leaving the URB's bound. On a 64-bit system a URB of 104 bytes has room for (104 - 32
    // - 24) / 24 = 2 pipes; an entry Length of 48 lowers that to 1.
    if (info->Length >= FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) &&
        UsbTracePipesHeld(info->Length) < available) {
        available = UsbTracePipesHeld(info->Length);
    }
    if (pipes > available) {
        pipes = available;
    }
    for (p = 0; p < pipes; p++) {
        UsbTracePipe(0, p, &info->Pipes[p], "INVALID");
    }
}
