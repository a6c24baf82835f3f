// Registry switches of the version check.
#include <ntddk.h>
#include <wdf.h>

#include "BringUp.h"

// Reads two DWORD switches from the device's registry key through one shared helper, which zeroes
// the output first, so a missing value or failed open yields 0 plus the error status.
static NTSTATUS RegReadDeviceDword(WDFDEVICE Device, ACCESS_MASK Access, PCUNICODE_STRING Name,
                                   PULONG Value)
{
    NTSTATUS status;
    WDFKEY key = NULL;
    ULONG data = 0;

    *Value = 0;
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, Access,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfRegistryQueryULong(key, Name, &data);
    if (NT_SUCCESS(status)) {
        *Value = data;
    }
    // Reached when the query fails too, so the opened key never leaks.
    WdfRegistryClose(key);
    return status;
}

_Use_decl_annotations_ NTSTATUS RegReadDisableRecovery(WDFDEVICE Device, PULONG Value)
{
    // The framework's registry calls require PASSIVE_LEVEL.
    PAGED_CODE();
    DECLARE_CONST_UNICODE_STRING(name, L"DisableRecovery");
    return RegReadDeviceDword(Device, KEY_READ, &name, Value);
}

_Use_decl_annotations_ NTSTATUS RegReadWevSupport(WDFDEVICE Device, PULONG Value)
{
    PAGED_CODE();
    DECLARE_CONST_UNICODE_STRING(name, L"WevSupport");
    return RegReadDeviceDword(Device, 0x1F0000, &name, Value);
}
