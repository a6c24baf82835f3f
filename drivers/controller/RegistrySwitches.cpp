// Registry switches read at device add and prepare hardware, and the recovery record.
#include <ntddk.h>
#include <wdf.h>

#include "DriverUtils.h"
#include "AvqTrace.h"
#include "ControllerAccess.h"
#include "Filter.h"

// Sent with the vendor event-mask command when "ArvexEventMask" is absent.
const UCHAR DefaultVendorEventMask[8] = {0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// A missing or unreadable value counts as off, and so does a number other than 1, such as 2.
// Callers cannot tell these cases apart.
static BOOLEAN RegParamIsOne(WDFDRIVER Driver, PCWSTR ValueName)
{
    ULONG value = 0;
    return NT_SUCCESS(RegParamQueryULong(Driver, ValueName, &value)) && value == 1;
}

_Use_decl_annotations_ BOOLEAN RegReadTestMode(WDFDRIVER Driver)
{
    PAGED_CODE();
    return RegParamIsOne(Driver, L"Test Mode");
}

_Use_decl_annotations_ BOOLEAN RegReadSetBootloaderMode(WDFDRIVER Driver)
{
    PAGED_CODE();
    return RegParamIsOne(Driver, L"SetBootloaderMode");
}

// Debug and test switches of the Parameters key; any value other than 1 is off.
_Use_decl_annotations_ VOID RegReadDebugParams(WDFDRIVER Driver, PFILTER_EXTENSION Context)
{
    PAGED_CODE();
    // Sized from the context field so that the query, the copy and the field stay in step if the
    // field changes.
    UCHAR mask[sizeof(Context->VendorEventMask)];
    NTSTATUS status;

    Context->TestMode = RegParamIsOne(Driver, L"Test Mode") ? 1 : 0;
    Context->HostUsbTestFwEnabled = RegParamIsOne(Driver, L"HostUsbTestFwEnabled") ? 1 : 0;

    // The value is read into a cleared local, so a failed query cannot leave a partly written mask
    // in the context.
    RtlZeroMemory(mask, sizeof(mask));
    status = RegParamQueryValue(Driver, L"ArvexEventMask", mask, sizeof(mask));
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Context->VendorEventMask, mask, sizeof(mask));
    } else {
        // Copies as many bytes as the field holds, so DefaultVendorEventMask must be at least that
        // long.
        RtlCopyMemory(Context->VendorEventMask, DefaultVendorEventMask,
                      sizeof(Context->VendorEventMask));
    }

    Context->BootloaderModeSetting = RegReadSetBootloaderMode(Driver) ? 1 : 0;
    Context->EnableDebugDeviceInterface =
        RegParamIsOne(Driver, L"EnableDebugDeviceInterface") ? 1 : 0;
    TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_REGISTRY,
             "TestMode %u HostUsbTestFwEnabled %u SetBootloaderMode %u "
             "EnableDebugDeviceInterface %u",
             (unsigned)Context->TestMode, (unsigned)Context->HostUsbTestFwEnabled,
             (unsigned)Context->BootloaderModeSetting,
             (unsigned)Context->EnableDebugDeviceInterface);
}

// Turns a failed read into 0, so a missing value and a stored 0 both mean off. The failure itself
// is not reported to the caller.
static ULONG RegReadDeviceULongOrZero(WDFDEVICE Device, PCWSTR ValueName)
{
    ULONG value = 0;
    if (!NT_SUCCESS(RegAccessULong(Device, ValueName, REG_ACCESS_READ, &value))) {
        value = 0;
    }
    return value;
}

// Firmware and DDC switches of the device key, and the registry device address.
_Use_decl_annotations_ VOID RegReadFeatureFlags(PFILTER_EXTENSION Context)
{
    PAGED_CODE();
    NTSTATUS status;
    WDFDEVICE device = Context->Device;

    Context->CustomFw = RegReadDeviceULongOrZero(device, L"CustomFw");
    if (Context->CustomFw != 0) {
        // Bit 0 of FwLoadFlags mirrors whether CustomFw is nonzero; the other bits are kept. For
        // example, 0x04 becomes 0x05 here, and the other branch turns 0x05 back into 0x04.
        Context->FwLoadFlags |= 1;
    } else {
        // Removing the value takes effect at the next start.
        Context->FwLoadFlags &= (UCHAR)~1u;
    }
    Context->EnableFwApiUnlocker = RegReadDeviceULongOrZero(device, L"EnableFwApiUnlocker");
    Context->CceEnable = RegReadDeviceULongOrZero(device, L"CceEnable");
    Context->EnableDdcLvPairConfig = RegReadDeviceULongOrZero(device, L"EnableDdcLvPairConfig");
    if (Context->EnableDdcLvPairConfig != 0) {
        // The length is passed by address, so it is set before the call and holds the data length
        // afterwards.
        Context->DdcLvPairLength = 257;
        status = ReadDdcLvPairData(device, Context->DdcLvPairBuffer, &Context->DdcLvPairLength);
        if (!NT_SUCCESS(status)) {
            // After a failure the length would still say 257, so both the length and the first
            // byte are reset to mark the list as empty.
            Context->DdcLvPairBuffer[0] = 0;
            Context->DdcLvPairLength = 0;
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "ReadDdcLvPairData %#x",
                     (unsigned)status);
        }
    }

    // This has to come before ReadBdAddress. If it fails, the address is not read and
    // RegistryBdAddressValid is not set; the failure is traced but not returned, as the method has
    // no result.
    status = EnsureBdAddress(device);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "EnsureBdAddress %#x",
                 (unsigned)status);
        return;
    }
    status = ReadBdAddress(device, Context->RegistryBdAddress, sizeof(Context->RegistryBdAddress));
    if (NT_SUCCESS(status)) {
        Context->RegistryBdAddressValid = 1;
    } else {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "ReadBdAddress %#x",
                 (unsigned)status);
    }
}

// Unlike the feature switches, this returns the status, so a caller can tell a missing value from
// a stored 0. *Duration is 0 on every failure.
_Use_decl_annotations_ NTSTATUS RegReadPrrDuration(WDFDEVICE Device, PULONG Duration)
{
    PAGED_CODE();
    NTSTATUS status;
    WDFKEY key = NULL;
    ULONG value = 0;
    DECLARE_CONST_UNICODE_STRING(valueName, L"PrrDuration");

    *Duration = 0;
    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfRegistryQueryULong(key, &valueName, &value);
    if (NT_SUCCESS(status)) {
        *Duration = value;
    }
    WdfRegistryClose(key);
    return status;
}

// Day in bits 31-24, hour 23-16, minute 15-8, second 7-0.
_Use_decl_annotations_ ULONG PackRecoveryTime(const TIME_FIELDS* Fields)
{
    // The casts to ULONG come before the shifts so that a large day cannot run into the sign bit.
    // Day 17, 09:30:05 packs to 0x11091E05. Month and year are not kept, so the same day and time
    // in two months give equal values.
    return ((ULONG)(Fields->Day & 0xFF) << 24) | ((ULONG)(Fields->Hour & 0xFF) << 16) |
           ((ULONG)(Fields->Minute & 0xFF) << 8) | (ULONG)(Fields->Second & 0xFF);
}

typedef ULONG (*REG_RECORD_INITIAL_VALUE)(VOID);

static ULONG RecoveryCounterInitialValue(VOID)
{
    return 0;
}

// Returns 0 when the local time cannot be had. A real time never packs to 0, because the day is at
// least 1.
static ULONG RecoveryTimeInitialValue(VOID)
{
    TIME_FIELDS now;
    if (!NT_SUCCESS(GetLocalTimeFields(&now))) {
        return 0;
    }
    return PackRecoveryTime(&now);
}

// Shared shape of the two recovery-record readers.
static NTSTATUS RegReadRecoveryValue(WDFDRIVER Driver, PCWSTR ValueName, PULONG Output,
                                     BOOLEAN Reset, REG_RECORD_INITIAL_VALUE InitialValue)
{
    NTSTATUS status;
    WDFKEY key = NULL;
    UNICODE_STRING name;
    ULONG value = 0;

    // Write access is requested even for a plain load, because the same handle serves the removal
    // in the reset case.
    status = RegParamOpenKey(Driver, GENERIC_READ | GENERIC_WRITE, "RegReadRecoveryValue", &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlInitUnicodeString(&name, ValueName);
    status = WdfRegistryQueryULong(key, &name, &value);

    // Three outcomes follow. A value that exists is removed when Reset is set; a missing one is
    // created with its initial value, whatever Reset says; otherwise the stored number is
    // returned, or 0 with the error status.
    if (NT_SUCCESS(status) && Reset) {
        NTSTATUS removeStatus = WdfRegistryRemoveValue(key, &name);
        // A failed removal is traced but not returned: status still holds the success of the
        // query, and the caller gets 0.
        if (!NT_SUCCESS(removeStatus)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_REGISTRY, "value removal failed %#x",
                        (unsigned)removeStatus);
        }
        *Output = 0;
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // The initial value comes through a function pointer so that the clock is read only when a
        // record is really created. *Output is set once the write has succeeded.
        ULONG initial = InitialValue();
        status = RegParamWrite(Driver, ValueName, &initial, REG_DWORD);
        if (NT_SUCCESS(status)) {
            *Output = initial;
        }
    } else {
        *Output = NT_SUCCESS(status) ? value : 0;
    }
    WdfRegistryClose(key);
    return status;
}

_Use_decl_annotations_ NTSTATUS RegReadLastRecoveryCounter(WDFDRIVER Driver, PULONG Counter,
                                                           BOOLEAN Reset)
{
    PAGED_CODE();
    return RegReadRecoveryValue(Driver, L"LastRecoveryCounter", Counter, Reset,
                                RecoveryCounterInitialValue);
}

// On the first load with no value present, this stores the current local time and returns it;
// later loads return that stored time until it is removed.
_Use_decl_annotations_ NTSTATUS RegReadLastRecoveryTime(WDFDRIVER Driver, PULONG Time,
                                                        BOOLEAN Reset)
{
    PAGED_CODE();
    return RegReadRecoveryValue(Driver, L"LastRecoveryTime", Time, Reset, RecoveryTimeInitialValue);
}

// Loads (Reset FALSE) or clears (Reset TRUE) the recovery record. PASSIVE_LEVEL.
_Use_decl_annotations_ VOID RefreshRecoveryRecord(PFILTER_EXTENSION Context, BOOLEAN Reset)
{
    PAGED_CODE();
    NTSTATUS status;
    WDFDRIVER driver = WdfDeviceGetDriver(Context->Device);

    // The counter and the time are handled independently: a failure of the first is traced and the
    // second is still tried, so the two fields may come from different outcomes.
    status = RegReadLastRecoveryCounter(driver, &Context->LastRecoveryCounter, Reset);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "LastRecoveryCounter %#x",
                 (unsigned)status);
    }
    status = RegReadLastRecoveryTime(driver, &Context->LastRecoveryTime, Reset);
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_REGISTRY, "LastRecoveryTime %#x",
                 (unsigned)status);
    }
}
