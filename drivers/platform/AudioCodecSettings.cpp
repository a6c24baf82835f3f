// Registry audio and codec settings of the device key.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "Platform.h"

// STATUS_SUCCESS only when "HfpOffloadDisable" exists and is 1.
_Use_decl_annotations_ NTSTATUS RegReadHfpOffloadDisable(WDFDEVICE Device)
{
    PAGED_CODE();
    ULONG value = 0;
    if (GetFilterExtension(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(RegAccessULong(Device, L"HfpOffloadDisable", REG_ACCESS_READ, &value)) &&
        value == 1) {
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Writes "Sco Support Type"; the value 0 is also marked in the configuration report.
_Use_decl_annotations_ NTSTATUS RegWriteScoSupportType(WDFDEVICE Device, ULONG Value)
{
    PAGED_CODE();
    NTSTATUS status;
    WDFKEY key = NULL;
    DECLARE_CONST_UNICODE_STRING(valueName, L"Sco Support Type");
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_WRITE,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_REGISTRY, "device key open failed %#x",
                 (unsigned)status);
        return status;
    }
    // A zero asked for is marked once the key is open, whether or not the write succeeds.
    if (Value == 0) {
        context->ConfigReport.ScoTypeZeroWritten = 1;
    }
    status = WdfRegistryAssignULong(key, &valueName, Value);
    if (!NT_SUCCESS(status)) {
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_REGISTRY, "Sco Support Type write failed %#x",
                 (unsigned)status);
    }
    WdfRegistryClose(key);
    return status;
}

// "A2dpOffloadDisable" = 1 sets A2dpOffloadDisabled.
_Use_decl_annotations_ NTSTATUS RegReadA2dpOffloadDisable(WDFDEVICE Device)
{
    PAGED_CODE();
    NTSTATUS status;
    ULONG value = 0;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegAccessULong(Device, L"A2dpOffloadDisable", REG_ACCESS_READ, &value);
    if (NT_SUCCESS(status) && value == 1) {
        context->A2dpOffloadDisabled = 1;
    }
    return status;
}

// "DisableDclSupport" = 1 clears DclPending; a failed read is returned.
_Use_decl_annotations_ NTSTATUS RegReadDisableDclSupport(WDFDEVICE Device)
{
    PAGED_CODE();
    NTSTATUS status;
    ULONG value = 0;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegAccessULong(Device, L"DisableDclSupport", REG_ACCESS_READ, &value);
    if (NT_SUCCESS(status) && value == 1) {
        context->DclPending = 0;
    }
    return status;
}

// "DclLastLoadedCodec" must be 0 or 1; callers store it only on success.
_Use_decl_annotations_ NTSTATUS RegReadDclLastLoadedCodec(WDFDEVICE Device, PULONG ValueOut)
{
    PAGED_CODE();
    NTSTATUS status;

    *ValueOut = 0;
    if (GetFilterExtension(Device) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegAccessULong(Device, L"DclLastLoadedCodec", REG_ACCESS_READ, ValueOut);
    if (NT_SUCCESS(status) && *ValueOut != 0 && *ValueOut != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    return status;
}

// Records the flavour of the last controller-requested image load (0 or 1).
_Use_decl_annotations_ NTSTATUS RegWriteDclLastLoadedCodec(WDFDEVICE Device, ULONG Value)
{
    PAGED_CODE();
    if (GetFilterExtension(Device) == NULL || (Value != 0 && Value != 1)) {
        return STATUS_INVALID_PARAMETER;
    }
    return RegAccessULong(Device, L"DclLastLoadedCodec", REG_ACCESS_WRITE, &Value);
}
