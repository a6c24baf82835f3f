// Platform sources read at device add and prepare hardware (UEFI variables, ACPI methods).
#include <ntddk.h>
#include <wdf.h>

#include "Platform.h"

// not yet built
NTSTATUS AcpiReadGlai(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadPpag(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadAudioOffload(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadBrds(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadEbrd(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadDsbr(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadSads(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS UefiReadWwanSkuSupport(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
// not yet built
NTSTATUS PlatReadTileBtlc(WDFDEVICE Device)
{
    return STATUS_NOT_SUPPORTED;
}
