// Registry access: the device hardware key (with a device) or the Parameters key (NULL).
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Controller.h"
#include "common/RegistryKeys.h"

#define DEVICE_KEY_ACCESS 0x1F0000

// On success the caller owns the key and has to close it, as RegAccessULong does. A NULL Device is
// a valid choice here, not an error.
_Use_decl_annotations_ NTSTATUS RegOpenDeviceOrParametersKey(WDFDEVICE Device, WDFKEY* Key)
{
    PAGED_CODE();
    if (Device != NULL) {
        return WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, DEVICE_KEY_ACCESS,
                                        WDF_NO_OBJECT_ATTRIBUTES, Key);
    }
    return WdfDriverOpenParametersRegistryKey(WdfGetDriver(), GENERIC_READ | GENERIC_WRITE,
                                              WDF_NO_OBJECT_ATTRIBUTES, Key);
}

// PASSIVE_LEVEL. Mode 0 read, 1 write, 2 delete (read first, so a missing value fails).
_Use_decl_annotations_ NTSTATUS RegAccessULong(WDFDEVICE Device, PCWSTR ValueName, ULONG Mode,
                                               PULONG Value)
{
    PAGED_CODE();
    NTSTATUS status;
    WDFKEY key = NULL;
    UNICODE_STRING name;
    ULONG data = 0;

    // Only a write needs Value. A read without it merely tests that the value exists, and a delete
    // without it just skips the zeroing.
    if (Mode > REG_ACCESS_DELETE || (Mode == REG_ACCESS_WRITE && Value == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    status = RegOpenDeviceOrParametersKey(Device, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_REGISTRY, "key open failed %#x", (unsigned)status);
        return status;
    }
    RtlInitUnicodeString(&name, ValueName);

    switch (Mode) {
    case REG_ACCESS_READ:
        status = WdfRegistryQueryULong(key, &name, &data);
        // The query fills a local first, so the caller's variable keeps its old content when the
        // read fails.
        if (NT_SUCCESS(status) && Value != NULL) {
            *Value = data;
        }
        break;
    case REG_ACCESS_WRITE:
        status = WdfRegistryAssignULong(key, &name, *Value);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_REGISTRY, "write failed %#x", (unsigned)status);
        }
        break;
    // The range check above leaves delete as the one mode that can get here. The query also makes
    // the delete fail for a value that is not a REG_DWORD.
    default:
        status = WdfRegistryQueryULong(key, &name, &data);
        if (NT_SUCCESS(status)) {
            (VOID) WdfRegistryRemoveValue(key, &name);
            if (Value != NULL) {
                *Value = 0;
            }
            status = STATUS_SUCCESS;
        }
        break;
    }
    // The switch arms leave with break so that the key is closed after success and failure alike.
    WdfRegistryClose(key);
    return status;
}
