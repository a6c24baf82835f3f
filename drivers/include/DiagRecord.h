// The diagnostic record of the last command and event, its formatting, and labelled hex dumps.
#pragma once

#include <ntddk.h>

#include "FilterExtension.h"
#include "HciTypes.h"

// Dump data of the transfer-failure event-log entries: the record and four zero bytes.
#define HCI_DIAG_DUMP_SIZE 52
#define HCI_DIAG_TIME_TEXT_SIZE 32

// The traffic inspection keeps the raw system time of the last command and event; the record's
// local time fields are filled from it when the record is read (snapshot, texts, dump). A
// writer of the fields themselves drops the older pending stamp.
#define HCI_DIAG_STAMP_CMD 0x01
#define HCI_DIAG_STAMP_EVT 0x02
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HciDiagStamp(_Inout_ tFILTER_EXTENSION* Context, _In_ UCHAR Which);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID HciDiagSettle(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HciDiagDropStamps(_Inout_ tFILTER_EXTENSION* Context, _In_ BOOLEAN Command, _In_ BOOLEAN Event);

_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    SnapshotHciDiag(_Inout_ tFILTER_EXTENSION* Context, _Out_ PHCI_DIAG_RECORD Record);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    FormatHciDiagTimes(_Inout_ tFILTER_EXTENSION* Context,
                       _Out_writes_bytes_opt_(HCI_DIAG_TIME_TEXT_SIZE) PCHAR CmdText,
                       _Out_writes_bytes_opt_(HCI_DIAG_TIME_TEXT_SIZE) PCHAR EvtText);

// Fills Dump with a zeroed 52-byte copy of the record (nothing of the context behind it).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    HciDiagBuildDump(_In_ const HCI_DIAG_RECORD* Record,
                     _Out_writes_bytes_(HCI_DIAG_DUMP_SIZE) UCHAR Dump[HCI_DIAG_DUMP_SIZE]);

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    TraceHexDump(_Inout_ tFILTER_EXTENSION* Context, _In_opt_ PCSTR Label,
                 _In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length,
                 _In_ BOOLEAN ToDeviceLog);
