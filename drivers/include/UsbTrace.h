// Trace printers of the transport driver's USB requests (default recorder only).
#pragma once

#include <ntddk.h>
#include <usb.h>

VOID UsbTraceInternalIoctl(ULONG IoControlCode);
VOID UsbTraceUrb(PURB Urb);
VOID UsbTraceDescriptorType(PURB Urb);
VOID UsbTraceSelectConfiguration(PURB Urb);
VOID UsbTraceSelectInterface(PURB Urb);
