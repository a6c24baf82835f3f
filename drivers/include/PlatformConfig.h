// Services of the platform configuration and transmit power that the bring-up calls: the
// post-download controller configuration, the reset-method sequence, the new-generation ON and
// OFF command and the power-sensor registration. PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

NTSTATUS DdcRead(WDFDEVICE Device, USHORT Id, PUCHAR Buffer, PULONG64 Length);
NTSTATUS DdcWriteBdAddress(WDFDEVICE Device);
NTSTATUS QueryControllerFeatures1(WDFDEVICE Device);
NTSTATUS QueryControllerFeatures2(WDFDEVICE Device);
NTSTATUS SetVendorEventMask(WDFDEVICE Device);
NTSTATUS TxPwrApplyBiosTable(WDFDEVICE Device);
NTSTATUS TxPwrSetDynSar(WDFDEVICE Device, ULONG Async);
NTSTATUS TxPwrSetDynSarEbrdRev1(WDFDEVICE Device, ULONG Async);
NTSTATUS TxPwrSetIncPwrModeSar(WDFDEVICE Device, ULONG Async);
NTSTATUS ConfigureAntennaDiversity(WDFDEVICE Device);
NTSTATUS ConfigureAudioOffload(WDFDEVICE Device);
NTSTATUS MsftFeatureConfigA2dpOffload(WDFDEVICE Device);
NTSTATUS SendVendorParamCmd(WDFDEVICE Device, ULONG Value);
NTSTATUS MsftFeatureClearByte1Bit2(WDFDEVICE Device);
NTSTATUS DdcWriteBiquadFilterBypass(WDFDEVICE Device);
NTSTATUS DdcWriteEnableDclFeature(WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID SnapshotPlatformConfig(_In_ WDFDEVICE Device);
NTSTATUS SendVendorOnOffCmdFC9F(WDFDEVICE Device, BOOLEAN On, BOOLEAN WaitForReply);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DsmResetMethodSequence(_In_ WDFDEVICE Device, _Out_ PULONG CapabilityBitsOut);
VOID RegisterPowerSensor(tFILTER_EXTENSION* Context);
