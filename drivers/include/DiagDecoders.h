// Diagnostic decoders and dumps (controller exception records, FSEQ replies,
// transmit-power tables, labelled hex dumps).
#pragma once

#include <ntddk.h>

VOID TraceHexDumpDefault(PCSTR Label, const VOID* Data, ULONG Length);
NTSTATUS ParseFseqErrorInfo(const UCHAR* Event, PULONG Type);
