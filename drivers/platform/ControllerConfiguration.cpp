// Controller configuration commands sent after a download and the new-generation ON and OFF
// command.
#include <ntddk.h>
#include <wdf.h>

#include "PlatformConfig.h"

// not yet built
NTSTATUS DdcRead(WDFDEVICE Device, USHORT Id, PUCHAR Buffer, PULONG64 Length)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Id);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS DdcWriteBdAddress(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS QueryControllerFeatures1(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS QueryControllerFeatures2(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS SetVendorEventMask(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS ConfigureAntennaDiversity(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS ConfigureAudioOffload(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS MsftFeatureConfigA2dpOffload(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS SendVendorParamCmd(WDFDEVICE Device, ULONG Value)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Value);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS MsftFeatureClearByte1Bit2(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS DdcWriteBiquadFilterBypass(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS DdcWriteEnableDclFeature(WDFDEVICE Device)
{
    UNREFERENCED_PARAMETER(Device);
    return STATUS_NOT_SUPPORTED;
}

// not yet built
NTSTATUS SendVendorOnOffCmdFC9F(WDFDEVICE Device, BOOLEAN On, BOOLEAN WaitForReply)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(On);
    UNREFERENCED_PARAMETER(WaitForReply);
    return STATUS_NOT_SUPPORTED;
}
