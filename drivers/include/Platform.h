// Routines of the platform configuration and transmit-power subsystem that the filter calls.
#pragma once

#include <ntddk.h>
#include <wdf.h>

NTSTATUS AcpiReadGlai(WDFDEVICE Device);
NTSTATUS PlatReadPpag(WDFDEVICE Device);
NTSTATUS PlatReadAudioOffload(WDFDEVICE Device);
NTSTATUS RegReadHfpOffloadDisable(WDFDEVICE Device);
NTSTATUS RegWriteScoSupportType(WDFDEVICE Device, ULONG Value);
NTSTATUS RegReadA2dpOffloadDisable(WDFDEVICE Device);
NTSTATUS RegReadDisableDclSupport(WDFDEVICE Device);
NTSTATUS RegReadDclLastLoadedCodec(WDFDEVICE Device, PULONG ValueOut);
NTSTATUS PlatReadBrds(WDFDEVICE Device);
NTSTATUS PlatReadEbrd(WDFDEVICE Device);
NTSTATUS PlatReadDsbr(WDFDEVICE Device);
NTSTATUS PlatReadSads(WDFDEVICE Device);
NTSTATUS UefiReadWwanSkuSupport(WDFDEVICE Device);
NTSTATUS PlatReadTileBtlc(WDFDEVICE Device);

NTSTATUS QueryPlatformBusInterface(WDFDEVICE Device);
NTSTATUS DsmReadPldrDuration(WDFDEVICE Device);
NTSTATUS DsmSetPldrDuration(WDFDEVICE Device);
NTSTATUS DsmSetResetMethod(WDFDEVICE Device, ULONG Method);

NTSTATUS PowerSensorUnregister(VOID);
