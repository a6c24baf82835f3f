// Product-reset capability interface offered to the peer driver: the query callback, the command
// entry with the capability exchange, the reset request to the peer and the link state.
#include <ntddk.h>
#include <wdf.h>

#include "AvqTrace.h"
#include "Filter.h"
#include "ProductReset.h"
#include "Recovery.h"

// {4B9A2E61-7C3D-4F18-A2B5-9D0E6C1F7A30}
const GUID GUID_AVQ_PRODUCT_RESET_INTERFACE = {
    0x4b9a2e61, 0x7c3d, 0x4f18, {0xa2, 0xb5, 0x9d, 0x0e, 0x6c, 0x1f, 0x7a, 0x30}};
// {8E1F5C27-3A6B-4D90-B7C4-15E2A9D3F068}
const GUID GUID_DEVINTERFACE_AVQ_PRODUCT_RESET = {
    0x8e1f5c27, 0x3a6b, 0x4d90, {0xb7, 0xc4, 0x15, 0xe2, 0xa9, 0xd3, 0xf0, 0x68}};

static PRODUCT_RESET_STATE ProductResetState;
// Agreed in the last exchange; kept outside the state, which the device cleanup clears.
static UCHAR CapabilityValue10;
static UCHAR CapabilityValue11;

// Traces to the default log and to the registering device's recorder log.
#define TracePr(level, ...)                                                                        \
    do {                                                                                           \
        WppTraceMessage(WppRecorderLogGetDefault(), (level), TRACE_DEVICE, __func__, __VA_ARGS__); \
        if (ProductResetState.IfrLog != NULL) {                                                    \
            WppTraceMessage(ProductResetState.IfrLog, (level), TRACE_DEVICE, __func__,             \
                            __VA_ARGS__);                                                          \
        }                                                                                          \
    } while (0)

VOID ProductResetClearState(VOID)
{
    RtlZeroMemory(&ProductResetState, sizeof(ProductResetState));
}

VOID ProductResetDriverInit(VOID)
{
    ProductResetClearState();
    CapabilityValue10 = 0;
    CapabilityValue11 = 0;
}

UCHAR ProductResetAgreedValue(ULONG CapabilityId)
{
    return (CapabilityId == PRODUCT_RESET_CAP_RESET) ? CapabilityValue10 : CapabilityValue11;
}

VOID ProductResetDropPeer(VOID)
{
    ProductResetState.PeerCallback = NULL;
    ProductResetState.PeerContext = NULL;
    RtlZeroMemory(&ProductResetState.Capability, sizeof(ProductResetState.Capability));
}

// Any IRQL: two plain reads.
BOOLEAN ProductResetIsInterfaceActive(VOID)
{
    return (ProductResetState.InterfaceRegistered != 0 && ProductResetState.Capability.Active == 1)
               ? TRUE
               : FALSE;
}

VOID ProductResetInterfaceReference(PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
}

// The peer lets go of the interface. PASSIVE_LEVEL.
VOID ProductResetInterfaceDereference(PVOID Context)
{
    WDFDRIVER driver = WdfGetDriver();

    if (driver == NULL) {
        return;
    }
    // After the device cleanup the ops are gone: only the link is dropped.
    if (ProductResetState.Ops.PeerCleanup != NULL) {
        ProductResetState.Ops.PeerCleanup(driver, (WDFDEVICE)Context);
    }
    ProductResetDropPeer();
    TracePr(TRACE_LEVEL_INFORMATION, "peer released the interface");
}

//
// Offers the interface (query with the peer's record as input) and the device interface that
// lets the peer find the device. PASSIVE_LEVEL.
//
NTSTATUS ProductResetRegisterInterface(WDFDEVICE Device, const PRODUCT_RESET_OPS* Ops,
                                       RECORDER_LOG IfrLog)
{
    PRODUCT_RESET_INTERFACE record;
    WDF_QUERY_INTERFACE_CONFIG config;
    NTSTATUS status;

    if (Device == NULL || Ops == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ProductResetClearState();

    RtlZeroMemory(&record, sizeof(record));
    record.Size = PRODUCT_RESET_INTERFACE_SIZE;
    record.Version = PRODUCT_RESET_INTERFACE_VERSION;
    record.Context = Device;
    record.Device = Device;
    record.InterfaceReference = ProductResetInterfaceReference;
    record.InterfaceDereference = ProductResetInterfaceDereference;
    record.CommandEntry = ProductResetCommand;

    ProductResetState.OwnerDevice = Device;
    ProductResetState.IfrLog = IfrLog;
    ProductResetState.Ops = *Ops;

    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, (PINTERFACE)&record, &GUID_AVQ_PRODUCT_RESET_INTERFACE,
                                    ProductResetEvtProcessQueryInterface);
    config.ImportInterface = TRUE;
    config.SendQueryToParentStack = FALSE;
    status = WdfDeviceAddQueryInterface(Device, &config);
    if (!NT_SUCCESS(status)) {
        TracePr(TRACE_LEVEL_ERROR, "WdfDeviceAddQueryInterface 0x%08X", (unsigned)status);
        return status;
    }
    status = WdfDeviceCreateDeviceInterface(Device, &GUID_DEVINTERFACE_AVQ_PRODUCT_RESET, NULL);
    if (!NT_SUCCESS(status)) {
        TracePr(TRACE_LEVEL_ERROR, "WdfDeviceCreateDeviceInterface 0x%08X", (unsigned)status);
        return status;
    }
    ProductResetState.InterfaceRegistered = 1;
    TracePr(TRACE_LEVEL_INFORMATION, "product-reset interface registered");
    return STATUS_SUCCESS;
}

//
// The peer's interface query: its record carries its command routine and context in, and gets
// the driver's routines out. PASSIVE_LEVEL.
//
NTSTATUS ProductResetEvtProcessQueryInterface(WDFDEVICE Device, LPGUID InterfaceType,
                                              PINTERFACE ExposedInterface,
                                              PVOID ExposedInterfaceSpecificData)
{
    PPRODUCT_RESET_INTERFACE record = (PPRODUCT_RESET_INTERFACE)ExposedInterface;
    WDFDRIVER driver = (Device != NULL) ? WdfDeviceGetDriver(Device) : NULL;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(InterfaceType);
    UNREFERENCED_PARAMETER(ExposedInterfaceSpecificData);

    if (driver == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (ProductResetState.Ops.QueryInterfaceCheck == NULL) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    status = ProductResetState.Ops.QueryInterfaceCheck(driver, Device);
    if (status != STATUS_SUCCESS) {
        goto Exit;
    }
    // The record is the peer's: its own Size says how much of it there is to read and write.
    if (record == NULL || record->Size < PRODUCT_RESET_INTERFACE_SIZE) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    if (record->Version != PRODUCT_RESET_INTERFACE_VERSION) {
        status = STATUS_NOT_SUPPORTED;
        goto Exit;
    }
    if (record->PeerContext == NULL || record->PeerCallback == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    ProductResetState.PeerCallback = record->PeerCallback;
    ProductResetState.PeerContext = record->PeerContext;
    record->Device = Device;
    record->Context = Device;
    record->Version = PRODUCT_RESET_INTERFACE_VERSION;
    record->InterfaceReference = ProductResetInterfaceReference;
    record->InterfaceDereference = ProductResetInterfaceDereference;
    record->CommandEntry = ProductResetCommand;

Exit:
    if (!NT_SUCCESS(status) && Device != NULL) {
        ProductResetDropPeer();
    }
    TracePr(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
            "interface query 0x%08X", (unsigned)status);
    return status;
}

// Reads the Count of a list whose length vouches for its entries; NULL entries with a non-zero
// count are refused.
static ULONG ProductResetReadList(ULONG Length, PVOID Buffer, PUCHAR Count,
                                  PPRODUCT_RESET_CAPABILITY* Entries)
{
    PPRODUCT_RESET_CAPABILITY_LIST list = (PPRODUCT_RESET_CAPABILITY_LIST)Buffer;

    *Count = list->Count;
    *Entries = NULL;
    if (Length < PRODUCT_RESET_LIST_LENGTH(*Count)) {
        return PRODUCT_RESET_RESULT_SHORT_LIST;
    }
    // The pointer follows the count in the list header, which the length does not cover.
    if (*Count != 0) {
        RtlCopyMemory(Entries,
                      (PUCHAR)Buffer + FIELD_OFFSET(PRODUCT_RESET_CAPABILITY_LIST, Entries),
                      sizeof(*Entries));
    }
    if (*Count != 0 && *Entries == NULL) {
        return PRODUCT_RESET_RESULT_BAD_BUFFER;
    }
    return PRODUCT_RESET_RESULT_OK;
}

// Type 0: each known capability is answered; answers fill the output from its first entry.
static ULONG ProductResetExchange(ULONG InputLength, PVOID Input, ULONG OutputLength, PVOID Output)
{
    PPRODUCT_RESET_CAPABILITY_LIST out = (PPRODUCT_RESET_CAPABILITY_LIST)Output;
    PPRODUCT_RESET_CAPABILITY in;
    PPRODUCT_RESET_CAPABILITY answers;
    PRODUCT_RESET_CAPABILITY answer;
    UCHAR count;
    UCHAR written = 0;
    ULONG result;
    ULONG i;

    if (OutputLength == 0 || Output == NULL) {
        return PRODUCT_RESET_RESULT_BAD_BUFFER;
    }
    result = ProductResetReadList(InputLength, Input, &count, &in);
    if (result != PRODUCT_RESET_RESULT_OK) {
        return result;
    }
    answers = NULL;
    if (OutputLength > PRODUCT_RESET_LIST_LENGTH(0)) {
        RtlCopyMemory(&answers,
                      (PUCHAR)Output + FIELD_OFFSET(PRODUCT_RESET_CAPABILITY_LIST, Entries),
                      sizeof(answers));
        if (answers == NULL) {
            return PRODUCT_RESET_RESULT_BAD_BUFFER;
        }
    }
    out->Count = 0;

    for (i = 0; i < count; i++) {
        PRODUCT_RESET_CAPABILITY entry;

        RtlCopyMemory(&entry, &in[i], sizeof(entry));
        answer.Id = entry.Id;
        switch (entry.Id) {
        case 0:
        case 1:
        case 2:
        case 3:
            answer.Value = 1;
            break;
        case PRODUCT_RESET_CAP_RESET:
            if (entry.Value == 1 || entry.Value == 2) {
                CapabilityValue10 = entry.Value;
            } else {
                CapabilityValue10 = 0;
                result = PRODUCT_RESET_RESULT_NOT_AGREED;
            }
            answer.Value = CapabilityValue10;
            break;
        case PRODUCT_RESET_CAP_VERSION:
            if (entry.Value == 1 || entry.Value == 2) {
                CapabilityValue10 = entry.Value;
                CapabilityValue11 = entry.Value;
            } else {
                CapabilityValue11 = 0;
                result = PRODUCT_RESET_RESULT_NOT_AGREED;
            }
            answer.Value = CapabilityValue11;
            break;
        default:
            continue; // not answered
        }
        // Answers go one after the other, each only within the room the output declares.
        if (OutputLength < PRODUCT_RESET_LIST_LENGTH(written + 1)) {
            return PRODUCT_RESET_RESULT_SHORT_LIST;
        }
        RtlCopyMemory(&answers[written], &answer, sizeof(answer));
        written++;
        out->Count = written;
    }
    return result;
}

// Types 1, 2 and 3: the peer completes, pauses or restarts the agreed product-reset capability.
static ULONG ProductResetControl(WDFDRIVER Driver, ULONG Type, ULONG InputLength, PVOID Input)
{
    PPRODUCT_RESET_CAPABILITY in;
    UCHAR count;
    ULONG result;
    ULONG i;

    result = ProductResetReadList(InputLength, Input, &count, &in);
    if (result != PRODUCT_RESET_RESULT_OK) {
        return result;
    }
    for (i = 0; i < count; i++) {
        PRODUCT_RESET_CAPABILITY entry;

        RtlCopyMemory(&entry, &in[i], sizeof(entry));
        if (entry.Id != PRODUCT_RESET_CAP_RESET) {
            continue;
        }
        // A refused capability (0) was never agreed and cannot be switched on.
        if (entry.Value != CapabilityValue10 || CapabilityValue10 == 0) {
            return PRODUCT_RESET_RESULT_NOT_AGREED;
        }
        if (Type == PRODUCT_RESET_CMD_COMPLETED) {
            ProductResetState.Capability.Id = PRODUCT_RESET_CAP_RESET;
            ProductResetState.Capability.Value = entry.Value;
            ProductResetState.Capability.Active = 1;
        } else if (ProductResetState.Capability.Id == PRODUCT_RESET_CAP_RESET &&
                   ProductResetState.Capability.Value == CapabilityValue10 &&
                   ProductResetState.Capability.Active ==
                       ((Type == PRODUCT_RESET_CMD_PAUSE) ? 1u : 0u)) {
            ProductResetState.Capability.Active = (Type == PRODUCT_RESET_CMD_PAUSE) ? 0 : 1;
        } else {
            result = PRODUCT_RESET_RESULT_WRONG_STATE;
            continue;
        }
        (VOID) ProductResetState.Ops.CapabilityChanged(Driver, ProductResetState.OwnerDevice, Type,
                                                       result);
    }
    return result;
}

// Type 11: the peer's verdict on the reset request, in the layout capability 10 agreed.
static ULONG ProductResetResponse(ULONG InputLength, PVOID Input)
{
    PRODUCT_RESET_RESPONSE response;
    WDFDEVICE owner = ProductResetState.OwnerDevice;
    PRODUCT_RESET_INDICATION* indication = ProductResetState.Ops.ResetIndication;

    RtlZeroMemory(&response, sizeof(response));
    switch (CapabilityValue10) {
    case 1:
        if (InputLength < PRODUCT_RESET_RESPONSE_V1_LENGTH) {
            return PRODUCT_RESET_RESULT_BAD_BUFFER;
        }
        RtlCopyMemory(&response, Input, PRODUCT_RESET_RESPONSE_V1_LENGTH);
        TracePr(TRACE_LEVEL_INFORMATION, "reset response v1 status %lu detail %lu",
                (unsigned long)response.Status, (unsigned long)response.Detail);
        if (response.Status == 0) {
            ProductResetDropPeer();
            indication(owner, 0);
        } else if (response.Status == 1) {
            ProductResetDropPeer();
        } else {
            return PRODUCT_RESET_RESULT_UNKNOWN_STATUS;
        }
        return PRODUCT_RESET_RESULT_OK;
    case 2:
        if (InputLength < PRODUCT_RESET_RESPONSE_V2_LENGTH) {
            return PRODUCT_RESET_RESULT_BAD_BUFFER;
        }
        RtlCopyMemory(&response, Input, PRODUCT_RESET_RESPONSE_V2_LENGTH);
        TracePr(TRACE_LEVEL_INFORMATION, "reset response v2 status %lu detail %lu reason %lu",
                (unsigned long)response.Status, (unsigned long)response.Detail,
                (unsigned long)response.Reason);
        ProductResetDropPeer();
        indication(owner, response.Reason);
        return PRODUCT_RESET_RESULT_OK;
    default:
        return PRODUCT_RESET_RESULT_NOT_AGREED;
    }
}

//
// The command entry the peer calls. Everything it hands over is outside input. PASSIVE_LEVEL
// (the ops take the driver wait lock).
//
ULONG ProductResetCommand(PVOID Context, PULONG Command, ULONG InputLength, PVOID Input,
                          ULONG OutputLength, PVOID Output)
{
    WDFDRIVER driver = WdfGetDriver();
    ULONG type = 0xFFFFFFFFu;
    ULONG result;

    UNREFERENCED_PARAMETER(Context);

    // Without the ops (no registration, or the device is gone) nothing may reach the device.
    if (driver == NULL || Command == NULL || ProductResetState.Ops.CapabilityChanged == NULL) {
        result = PRODUCT_RESET_RESULT_BAD_BUFFER;
        goto Exit;
    }
    RtlCopyMemory(&type, Command, sizeof(type));
    if (InputLength == 0 || Input == NULL) {
        result = PRODUCT_RESET_RESULT_BAD_BUFFER;
        goto Exit;
    }
    switch (type) {
    case PRODUCT_RESET_CMD_EXCHANGE:
        result = ProductResetExchange(InputLength, Input, OutputLength, Output);
        break;
    case PRODUCT_RESET_CMD_COMPLETED:
    case PRODUCT_RESET_CMD_PAUSE:
    case PRODUCT_RESET_CMD_RESTART:
        result = ProductResetControl(driver, type, InputLength, Input);
        break;
    case PRODUCT_RESET_CMD_RESPONSE:
        result = ProductResetResponse(InputLength, Input);
        break;
    default:
        result = PRODUCT_RESET_RESULT_OK;
        break;
    }

Exit:
    TracePr(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING,
            "peer command %lu: result %lu", (unsigned long)type, (unsigned long)result);
    return result;
}

//
// Asks the peer for a product reset; its verdict comes later as a reset response. 0 means the
// peer took the request. PASSIVE_LEVEL, no lock.
//
ULONG ProductResetNotifyPeer(VOID)
{
    PRODUCT_RESET_REQUEST_HEADER header;
    ULONG data[2];
    // One read of each: the peer may detach while the call is made.
    PPRODUCT_RESET_COMMAND_ROUTINE callback = ProductResetState.PeerCallback;
    PVOID context = ProductResetState.PeerContext;
    ULONG result;

    if (callback == NULL || ProductResetState.Capability.Active != 1) {
        TracePr(TRACE_LEVEL_WARNING, "no active peer for the reset request");
        return PRODUCT_RESET_RESULT_NO_PEER;
    }
    header.Command = PRODUCT_RESET_CMD_REQUEST;
    header.Version = CapabilityValue10;
    data[0] = 0;
    data[1] = 3;
    result = callback(context, (PULONG)&header, sizeof(data), data, 0, NULL);
    TracePr(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
            "reset request to the peer: %lu", (unsigned long)result);
    return result;
}
