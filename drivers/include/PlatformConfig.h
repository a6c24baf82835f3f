// Services of the platform configuration and transmit power that the bring-up calls: the
// post-download controller configuration, the reset-method sequence, the new-generation ON and
// OFF command and the power-sensor registration. PASSIVE_LEVEL.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// DDC items: one read (in: capacity, out: data bytes), the single-item writers.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DdcRead(_In_ WDFDEVICE Device, USHORT Id, _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer,
            _Inout_ PULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID DdcWriteBdAddress(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DdcWriteAntennaDiversity(_In_ WDFDEVICE Device);
// Feature query (selector 1 and 2), vendor event mask, MSFT feature mask.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryControllerFeatures1(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryControllerFeatures2(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SetVendorEventMask(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendEventMaskFollowUpCmd(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    MsftFeatureMaskUpdate(_In_ WDFDEVICE Device, ULONG ByteIndex, ULONG BitIndex, BOOLEAN Set);
// Audio offload.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendAudioInterfaceConfig(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendNhltAudioCmd(_In_ WDFDEVICE Device);
// The new-generation ON/OFF command's answer: a 6-byte Command Complete or Command Status.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsNewGenOnOffComplete(_In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS TxPwrApplyBiosTable(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS TxPwrSetDynSar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetDynSarEbrdRev1(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetIncPwrModeSar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ConfigureAntennaDiversity(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ConfigureAudioOffload(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS MsftFeatureConfigA2dpOffload(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendVendorParamCmd(_In_ WDFDEVICE Device, ULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS MsftFeatureClearByte1Bit2(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DdcWriteBiquadFilterBypass(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DdcWriteEnableDclFeature(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID SnapshotPlatformConfig(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendVendorOnOffCmdFC9F(_In_ WDFDEVICE Device, BOOLEAN On, BOOLEAN WaitForReply);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DsmResetMethodSequence(_In_ WDFDEVICE Device, _Out_ PULONG CapabilityBitsOut);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID RegisterPowerSensor(_Inout_ tFILTER_EXTENSION* Context);
