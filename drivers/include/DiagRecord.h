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
VOID HciDiagStamp(tFILTER_EXTENSION* Context, UCHAR Which);
VOID HciDiagSettle(tFILTER_EXTENSION* Context);
VOID HciDiagDropStamps(tFILTER_EXTENSION* Context, BOOLEAN Command, BOOLEAN Event);

BOOLEAN SnapshotHciDiag(tFILTER_EXTENSION* Context, PHCI_DIAG_RECORD Record);
VOID FormatHciDiagTimes(tFILTER_EXTENSION* Context, PCHAR CmdText, PCHAR EvtText);

// Fills Dump with a zeroed 52-byte copy of the record (nothing of the context behind it).
VOID HciDiagBuildDump(const HCI_DIAG_RECORD* Record, UCHAR Dump[HCI_DIAG_DUMP_SIZE]);

VOID TraceHexDump(tFILTER_EXTENSION* Context, PCSTR Label, const UCHAR* Data, ULONG Length,
                  BOOLEAN ToDeviceLog);
