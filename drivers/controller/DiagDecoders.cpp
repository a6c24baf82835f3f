// Diagnostic decoders and dumps of controller and platform records.
#include "CtlInternal.h"
#include "DiagDecoders.h"

// not yet built
VOID TraceHexDumpDefault(PCSTR Label, const VOID* Data, ULONG Length)
{
    UNREFERENCED_PARAMETER(Label);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
}

// not yet built: the record's fields are not decoded or traced yet; the type
// byte is handed back so the caller can report the error.
NTSTATUS ParseFseqErrorInfo(const UCHAR* Event, PULONG Type)
{
    if (Event == NULL || Type == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Type = Event[6];
    return (*Type == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
