// DDC pair records from the registry value "DdcLvPairData": read and validated
// here, sent one DDC write each after a download.
#include "CtlInternal.h"

// Any IRQL. TRUE when the bytes are a whole chain of {L, id, data} records.
_Use_decl_annotations_ BOOLEAN ValidateDdcLvPairs(const UCHAR* Data, const ULONG64* Length)
{
    ULONG64 remaining;
    ULONG64 position = 0;

    if (Data == NULL || Length == NULL) {
        return FALSE;
    }
    if (*Length == 0 || *Length > DDC_LV_PAIR_MAX_LENGTH) {
        CtlTrace(TRACE_LEVEL_ERROR, "DdcLvPairData length %llu out of range",
                 (unsigned long long)*Length);
        return FALSE;
    }
    TraceHexDumpDefault("REG_LV_PAIR_BUF", Data, (ULONG)*Length);

    remaining = *Length;
    while (remaining > 0) {
        ULONG64 recordLength = Data[position];

        // A record's bytes become one command's parameters, whose length is one byte.
        if (recordLength > remaining - 1 || recordLength < 3 ||
            recordLength > DDC_LV_PAIR_MAX_RECORD) {
            CtlTrace(TRACE_LEVEL_ERROR, "bad record length %llu at offset %llu",
                     (unsigned long long)recordLength, (unsigned long long)position);
            return FALSE;
        }
        remaining -= recordLength + 1;
        position += recordLength + 1;
    }
    return TRUE;
}

// PASSIVE_LEVEL. On input *Length is the buffer's capacity.
_Use_decl_annotations_ NTSTATUS ReadDdcLvPairData(WDFDEVICE Device, PVOID Buffer, PULONG64 Length)
{
    PAGED_CODE();
    NTSTATUS status;
    ULONG64 size;

    if (Buffer == NULL || Length == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no buffer: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    size = *Length;
    status = RegAccessBinary(Device, L"DdcLvPairData", REG_ACCESS_READ, Buffer, &size);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_WARNING, "DdcLvPairData not read: %#x", status);
        return status;
    }
    *Length = size;

    if (!ValidateDdcLvPairs((const UCHAR*)Buffer, Length)) {
        status = STATUS_UNSUCCESSFUL;
        CtlTrace(TRACE_LEVEL_ERROR, "DdcLvPairData invalid: %#x", status);
    }
    return status;
}
