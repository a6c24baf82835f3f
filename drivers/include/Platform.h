// Routines of the platform configuration and transmit-power subsystem that the filter calls.
// Every routine runs at PASSIVE_LEVEL and takes the filter's WDFDEVICE.
#pragma once

#include <ntddk.h>
#include <wdf.h>

// Device add: the ACPI gate value, PPAG and the audio-offload source.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS AcpiReadGlai(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadPpag(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadAudioOffload(_In_ WDFDEVICE Device);

// Registry audio and codec settings of the device key.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RegReadHfpOffloadDisable(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegWriteScoSupportType(_In_ WDFDEVICE Device, _In_ ULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RegReadA2dpOffloadDisable(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RegReadDisableDclSupport(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadDclLastLoadedCodec(_In_ WDFDEVICE Device, _Out_ PULONG ValueOut);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegWriteDclLastLoadedCodec(_In_ WDFDEVICE Device, _In_ ULONG Value);

// Prepare hardware: the transmit-power tables and platform settings.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadBrds(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadEbrd(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadDsbr(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadSads(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadWwanSkuSupport(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PlatReadTileBtlc(_In_ WDFDEVICE Device);

// UEFI variable readers (the gated ones only while GLAI opens the gate).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadSads(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadDsbr(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadAold(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadPpagSupport(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadBrds(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadEbrd(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS UefiReadNhltBtConfig(_In_ WDFDEVICE Device);

// ACPI method readers.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS AcpiReadSads(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS AcpiReadAold(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS AcpiReadBrds(_In_ WDFDEVICE Device);

// Platform device reset and the reset-method _DSM.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS QueryPlatformBusInterface(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DsmReadPldrDuration(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DsmSetPldrDuration(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS DsmSetDefaultResetMethod(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DsmSetResetMethod(_In_ WDFDEVICE Device, _In_ ULONG Method);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DsmGetResetMethod(_In_ WDFDEVICE Device, _Inout_ PULONG CapabilityBit);

struct _ACPI_EVAL_OUTPUT_BUFFER; // <acpiioct.h>

// The round trip named methods and _DSM share: Input goes to the device below, and once more
// with the output size an overflowing answer asks for when that size is sane. On success the
// caller frees *Output with FreeAcpiOutputBuffer; on failure *Output is NULL and *OutputLength 0.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiEvaluateInput(_In_ WDFDEVICE Device, _In_ PVOID Input, _In_ ULONG InputLength,
                      _Outptr_result_maybenull_ struct _ACPI_EVAL_OUTPUT_BUFFER** Output,
                      _Out_ PULONG OutputLength);

// Evaluates _DSM of the device's ACPI node. On success the caller frees *Output with
// FreeAcpiOutputBuffer; on failure *Output is NULL and *OutputSize 0. Argument bytes are passed
// as an Integer (its first byte) or a Buffer of at most 8 bytes, as the GUID and function ask.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiEvaluateDsm(_In_ WDFDEVICE Device, _In_ LPCGUID Guid, _In_ ULONG Revision,
                    _In_ ULONG FunctionIndex, _In_opt_ const UCHAR* Argument,
                    _In_ UCHAR ArgumentLength,
                    _Outptr_result_maybenull_ struct _ACPI_EVAL_OUTPUT_BUFFER** Output,
                    _Out_ PULONG OutputSize);

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PowerSensorUnregister(VOID);
