// Trace printers of the transport driver's USB requests.
#include <ntddk.h>
#include <usb.h>

#include "UsbTrace.h"

// not yet built
VOID UsbTraceInternalIoctl(ULONG IoControlCode) {}
// not yet built
VOID UsbTraceUrb(PURB Urb) {}
// not yet built
VOID UsbTraceDescriptorType(PURB Urb) {}
// not yet built
VOID UsbTraceSelectConfiguration(PURB Urb) {}
// not yet built
VOID UsbTraceSelectInterface(PURB Urb) {}
