// Pairs the Command Complete events in the stack's event reads with the driver's own waiting
// senders, and hides each reply the stack did not ask for (its opcode is zeroed).
//
// Every matcher runs at DISPATCH_LEVEL (under UrbInspectLock in filter mode), never blocks, and
// reads only the Length bytes that were received.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

#define HCI_OPCODE_READ_VERSION 0xFC05
#define HCI_OPCODE_DDC_WRITE 0xFC8B
#define HCI_OPCODE_TILE_REARM 0xFCB1
#define HCI_OPCODE_MSFT_EXTENSION 0xFC1E
#define MSFT_LE_MONITOR_ADVERTISEMENT 0x03

#define DBG_MIRROR_POOL_TAG 'rMdA'

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MatchReadVersionWakeComplete(_Inout_ tFILTER_EXTENSION* Ctx,
                                 _In_reads_bytes_(Length) PUCHAR Event, _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    MatchSensorSarCommandComplete(_Inout_ tFILTER_EXTENSION* Ctx,
                                  _Inout_updates_bytes_(*Length) PUCHAR Event,
                                  _Inout_ PUSHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MatchTileCommandComplete(_Inout_ tFILTER_EXTENSION* Ctx,
                             _Inout_updates_bytes_(*Length) PUCHAR Event, _Inout_ PUSHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MatchCfaCommandComplete(_Inout_ tFILTER_EXTENSION* Ctx,
                            _Inout_updates_bytes_(*Length) PUCHAR Event, _Inout_ PUSHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MatchImageLoadDdcComplete(_Inout_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Event,
                              _In_ USHORT Length);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MatchDockCommandComplete(_Inout_ tFILTER_EXTENSION* Ctx, _In_reads_bytes_(Length) PUCHAR Event,
                             _In_ USHORT Length);

// Hands a copy of the event to the debug interface; a Command Complete or Command Status then
// loses its opcode.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    MirrorEventToDebugInterface(_Inout_ tFILTER_EXTENSION* Ctx,
                                _Inout_updates_bytes_(Length) PUCHAR Event, _In_ USHORT Length);
