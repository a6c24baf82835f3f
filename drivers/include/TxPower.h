// Transmit-power and SAR table programming. Every writer takes the filter's WDFDEVICE and an
// async flag (0: polled on the event pipe; otherwise the SAR wait block that the stack's event
// reads complete), runs at PASSIVE_LEVEL and returns STATUS_INVALID_PARAMETER, sending nothing,
// without a device context or I/O target.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "HciTypes.h"

#define TXPWR_LEGACY_STEPS 12
#define TXPWR_OLDGEN_STEPS 7
#define TXPWR_MAX_ITEMS 7

// Configuration-source bits of a dynamic SAR set, and the platform-BRDS bits the default
// limits clear.
#define TXPWR_CONFIG_SOURCE_DYNAMIC (0x8u | 0x30u)
#define TXPWR_CONFIG_SOURCE_PLATFORM_BRDS 0x6u

// One DDC item of a SAR series: id, entry length (2 + value bytes) and up to two values.
typedef struct _TXPWR_ITEM {
    USHORT Id;
    UCHAR EntryLength;
    UCHAR Values[2];
} TXPWR_ITEM, *PTXPWR_ITEM;

typedef struct _TXPWR_SERIES {
    PCSTR CommandLabel;
    PCSTR ReplyLabel;
    BOOLEAN EndOnTimerExpiry; // polled form: an expired command timer ends the series
    BOOLEAN EventWait;
    ULONG Count;
    TXPWR_ITEM Items[TXPWR_MAX_ITEMS];
} TXPWR_SERIES, *PTXPWR_SERIES;

// The DDC write of one item in a zeroed buffer; returns the command's length.
ULONG TxPwrBuildItemCommand(_In_ const TXPWR_ITEM* Item, _Out_ PHCI_PACKET_BUFFER Command);
// Sends a series and, when its last item succeeded, the apply command. STATUS_SUCCESS only
// after a successful apply.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrRunSarSeries(_In_ WDFDEVICE Device, _In_ const TXPWR_SERIES* Series, _In_ ULONG Async);

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS TxPwrApplyBiosTable(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS TxPwrSetLegacyTable(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS TxPwrSetDynSar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetOtpPwrModeSar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetIncPwrModeSar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetDynSarEbrdRev1(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetDefaultBrdsRev2Sar(_In_ WDFDEVICE Device, _In_ ULONG Async);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    TxPwrSetBrdsRev2Sar(_In_ WDFDEVICE Device, _In_ ULONG Async);
