// Device address kept in the registry value "BdAddress" of the device key: read,
// validated, and generated once when absent so the device keeps one address.
#include "CtlInternal.h"
#include "DiagRecord.h"

// Gives the device a persistent six-byte address. EnsureBdAddress asks ReadBdAddress for the
// stored one; any failure there, not only a missing value, makes it draw a new address and store
// it with RegDeviceWriteBinary. IsValidBdAddress judges both stored and drawn addresses, so one
// written here passes the same test when read back. The reader and the writer each open and close
// their own registry key and share no mutable state. The writer takes any value name and data, and
// the local-time helper at the end stands apart from the address path.
#define DEVICE_KEY_WRITE_ACCESS 0x1F0000
#define BD_ADDRESS_TRIES 3

DECLARE_CONST_UNICODE_STRING(BdAddressValueName, L"BdAddress");

// Never accepted, in this order. The first is the controllers' factory default.
static const UCHAR RejectedBdAddresses[4][BD_ADDRESS_LENGTH] = {
    {0x00, 0x00, 0x5E, 0x00, 0x53, 0x00},
    {0x00, 0x00, 0x00, 0xFF, 0x0F, 0x0F},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

_Use_decl_annotations_ BOOLEAN IsValidBdAddress(const UCHAR* Address)
{
    if (Address == NULL) {
        return FALSE;
    }
    for (const auto& rejected : RejectedBdAddresses) {
        // RtlCompareMemory returns the number of leading bytes that match, not an ordering, so
        // equality means a result of 6. For 00 00 5E 00 53 01 the first entry gives 5 and does not
        // reject the address.
        if (RtlCompareMemory(Address, rejected, BD_ADDRESS_LENGTH) == BD_ADDRESS_LENGTH) {
            return FALSE;
        }
    }
    return TRUE;
}

// PASSIVE_LEVEL. Copies the stored address only when it is 6 valid bytes.
_Use_decl_annotations_ NTSTATUS ReadBdAddress(WDFDEVICE Device, PVOID Buffer, ULONG64 Size)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    WDFMEMORY memory = NULL;
    ULONG type = 0;
    size_t valueSize = 0;
    const UCHAR* value;
    NTSTATUS status;

    if (Device == NULL || Buffer == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "bad arguments: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "device key not opened: %#x", status);
        return status;
    }

    status = WdfRegistryQueryMemory(key, &BdAddressValueName, PagedPool, WDF_NO_OBJECT_ATTRIBUTES,
                                    &memory, &type);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_WARNING, "BdAddress not read: %#x", status);
        // The key is open from here on, so later failures leave through Exit, which copes with a
        // memory object that was never created.
        goto Exit;
    }

    value = (const UCHAR*)WdfMemoryGetBuffer(memory, &valueSize);
    // Both length tests come before IsValidBdAddress, which reads six bytes without knowing the
    // size: a 4-byte value stops here. Size must be exactly 6 too; a larger buffer is refused.
    if (valueSize != BD_ADDRESS_LENGTH || Size != BD_ADDRESS_LENGTH || !IsValidBdAddress(value)) {
        status = STATUS_INVALID_ADDRESS;
        CtlTrace(TRACE_LEVEL_WARNING, "BdAddress rejected (%u bytes, asked %u): %#x",
                 (unsigned)valueSize, (unsigned)Size, status);
        goto Exit;
    }
    // value points into the memory object deleted at Exit, so the copy and the dump come first.
    // Buffer is left untouched on every failure path.
    RtlCopyMemory(Buffer, value, BD_ADDRESS_LENGTH);
    TraceHexDump(NULL, "BdAddress", value, BD_ADDRESS_LENGTH, FALSE);

Exit:
    if (memory != NULL) {
        WdfObjectDelete(memory);
    }
    WdfRegistryClose(key);
    return status;
}

// PASSIVE_LEVEL. Makes sure the device key holds a valid address.
_Use_decl_annotations_ NTSTATUS EnsureBdAddress(WDFDEVICE Device)
{
    PAGED_CODE();
    UCHAR address[BD_ADDRESS_LENGTH] = {0};
    LARGE_INTEGER now;
    ULONG seed;
    BOOLEAN valid = FALSE;
    NTSTATUS status;

    status = ReadBdAddress(Device, address, sizeof(address));
    if (NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }

    KeQuerySystemTime(&now);
    // RtlRandomEx updates seed in place, so each later call continues the sequence begun from the
    // low 32 bits of the clock.
    seed = now.LowPart;
    // Byte 0 carries one random bit only.
    address[0] = (UCHAR)(RtlRandomEx(&seed) & 1);
    // Byte 0 keeps its value across attempts; only bytes 1 to 5 are redrawn. If it is 1, no table
    // entry can match, since those begin with 00 or FF, and the first attempt succeeds.
    for (int attempt = 0; attempt < BD_ADDRESS_TRIES && !valid; ++attempt) {
        for (int i = 1; i < BD_ADDRESS_LENGTH; ++i) {
            address[i] = (UCHAR)RtlRandomEx(&seed);
        }
        valid = IsValidBdAddress(address);
    }
    if (!valid) {
        CtlTrace(TRACE_LEVEL_ERROR, "no valid address generated: %#x", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    // The name's Buffer serves as a terminated string because it was declared from a literal. The
    // size is 6, the only length ReadBdAddress accepts.
    status = RegDeviceWriteBinary(Device, address, BdAddressValueName.Buffer, sizeof(address));
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "BdAddress not stored: %#x", status);
    }
    return status;
}

// PASSIVE_LEVEL. Writes a REG_BINARY value into the device hardware key.
_Use_decl_annotations_ NTSTATUS RegDeviceWriteBinary(WDFDEVICE Device, const VOID* Data,
                                                     PCWSTR ValueName, ULONG64 Size)
{
    PAGED_CODE();
    WDFKEY key = NULL;
    WDFMEMORY memory = NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    UNICODE_STRING name;
    NTSTATUS status;

    if (Device == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "no device: %#x", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    if (Data == NULL || Size == 0 || ValueName == NULL) {
        CtlTrace(TRACE_LEVEL_ERROR, "nothing to write: %#x", STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    // WdfRegistryAssignMemory takes a memory object and here writes all of it, so the object is
    // made exactly Size bytes long.
    status = WdfMemoryCreate(&attributes, NonPagedPoolNx, PLATFORM_POOL_TAG, (size_t)Size, &memory,
                             NULL);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "memory not created: %#x", status);
        return STATUS_UNSUCCESSFUL;
    }
    status = WdfMemoryCopyFromBuffer(memory, 0, (PVOID)Data, (size_t)Size);
    if (!NT_SUCCESS(status)) {
        CtlTrace(TRACE_LEVEL_ERROR, "copy failed: %#x", status);
        WdfObjectDelete(memory);
        return STATUS_UNSUCCESSFUL;
    }

    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, DEVICE_KEY_WRITE_ACCESS,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&name, ValueName);
        status = WdfRegistryAssignMemory(key, &name, REG_BINARY, memory, NULL);
        if (!NT_SUCCESS(status)) {
            CtlTrace(TRACE_LEVEL_ERROR, "value not written: %#x", status);
        }
        WdfRegistryClose(key);
    } else {
        CtlTrace(TRACE_LEVEL_ERROR, "device key not opened: %#x", status);
    }
    // Reached whether or not the key opened. Left to its parent, the object would be released only
    // with the device.
    WdfObjectDelete(memory);
    return status;
}

// Any IRQL up to DISPATCH_LEVEL. The fields are written in every case.
_Use_decl_annotations_ NTSTATUS PlatUtilGetLocalTimeFields(PTIME_FIELDS TimeFields)
{
    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;

    if (TimeFields == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    RtlTimeToTimeFields(&localTime, TimeFields);

    // The range test follows the conversion, so a caller that gets the failure still finds the
    // fields filled. Year, milliseconds and weekday are not tested.
    if (TimeFields->Month < 1 || TimeFields->Month > 12 || TimeFields->Day < 1 ||
        TimeFields->Day > 31 || TimeFields->Hour > 23 || TimeFields->Minute > 59 ||
        TimeFields->Second > 59) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}
