// CFA dock advertising: timers and the OEM configuration.
#include <ntddk.h>
#include <wdf.h>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "AppSvcTile.h"
#include "AvqTrace.h"
#include "FilterExtension.h"

#include "ControllerAccess.h"
#include "DiagRecord.h"
#include "EventReport.h"
#include "Filter.h"
#include "HciTransport.h"
#include "UrbRouter.h"
#include "VendorCmdHelpers.h"

static VOID CfaDockS0Step(WDFDEVICE Device, tFILTER_EXTENSION* Context);

//
// The S0 re-configuration after D0 entry. The CFA step runs under the advertising lock; the
// Tile and dock steps follow it, each under the same lock.
//
static VOID CfaDockS0TimerCallback(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    tFILTER_EXTENSION* context = (device != NULL) ? GetFilterExtension(device) : NULL;
    NTSTATUS status;

    if (context == NULL) {
        return;
    }
    if (CfaIsFeatureActive(device) && CfaHasConfig(device, CFA_FID_S0)) {
        status = CfaConfigureAllS0(device);
        if (!NT_SUCCESS(status)) {
            TraceDev(context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "CFA S0 re-configuration %#x",
                     (unsigned)status);
        }
    }
    TileS0Reconfigure(device);
    CfaDockS0Step(device, context);
    (VOID) InterlockedCompareExchange16((volatile SHORT*)&context->DockS0TimerPending, 0, 1);
}

// The S0 re-configuration timer: passive level, parent the device. A failure fails the add.
NTSTATUS CfaDockCreateS0Timer(WDFDEVICE Device)
{
    NTSTATUS status;
    WDF_TIMER_CONFIG timerConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    WDF_TIMER_CONFIG_INIT(&timerConfig, CfaDockS0TimerCallback);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfTimerCreate(&timerConfig, &attributes, &context->DockS0Timer);
    if (!NT_SUCCESS(status)) {
        context->DockS0Timer = NULL;
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "DockS0Timer create failed %#x",
                 (unsigned)status);
    }
    return status;
}

#define DOCK_FID 0xFBF0
#define DOCK_OP_CONFIG 0xFE39
#define DOCK_OP_SET_ADV_PARAMS 0x2036
#define DOCK_OP_SET_ADV_DATA 0x2037
#define DOCK_OP_SET_ADV_ENABLE 0x2039
#define DOCK_CONFIG_CMD_LENGTH 115
#define DOCK_HANDLE_SET0 0xEE
#define DOCK_HANDLE_SET1 0xEF

#define DOCK_MODE_SX 0
#define DOCK_MODE_S0 1

// Power-state bits of AdvPowerStates and CmdPowerStates.
#define DOCK_STATE_S0 0x01
#define DOCK_STATE_S3 0x08
#define DOCK_STATE_S4 0x10
#define DOCK_STATE_S5 0x20

#define DOCK_TIMER_IDLE 1
#define DOCK_TIMER_ARMED 2
#define DOCK_S0_TIMER_SECONDS 5

#define DOCK_WAIT_ATTEMPTS 2
#define DOCK_WAIT_100NS (-2LL * 1000 * 1000 * 10)
#define DOCK_POLLED_SEND_MS 4000
#define DOCK_STATUS_DISALLOWED 0x0C

// Non-connectable, non-scannable undirected extended advertising.
#define DOCK_ADV_EVENT_PROPERTIES 0x0000

#define DOCK_DEVICE_D0 1
#define DOCK_DEVICE_D2 3
#define DOCK_DEVICE_D3 4

#define EVTLOG_DOCK_CONFIG_OK ((NTSTATUS)0x4006076EL)
#define EVTLOG_DOCK_CONFIG_FAILED ((NTSTATUS)0x80060755L)
#define EVTLOG_DOCK_ADV_DISABLED ((NTSTATUS)0x4006076FL)

// The OEM's namespace of the dock variable, and the OEM's USB vendor id as hub links carry it.
static const GUID CfaDockOemVendorGuid = {
    0x4a8e2c71, 0x5b3d, 0x4f06, {0x9c, 0x1e, 0x7d, 0x20, 0xb6, 0xa3, 0xf5, 0xe8}};
static const WCHAR CfaDockVariableName[] = L"ZqBtControlerConfig";
static const WCHAR CfaOemVendorIdText[] = L"VID_F0D0";
#define CFA_OEM_VENDOR_ID_CHARS 8

// Complete list of 16-bit service UUIDs (0xFDF7), then its service data, zero-filled to 31.
static const UCHAR CfaDockAdvData[31] = {0x03, 0x03, 0xF7, 0xFD, 0x1A, 0x16, 0xF7, 0xFD};

//
// The OEM dock variable into DockConfig: read afresh before every configuration, each set
// interval doubled on the fresh copy. A refused variable leaves what an earlier read put there.
// PASSIVE_LEVEL.
//
NTSTATUS CfaDockReadUefiConfig(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    UNICODE_STRING name;
    PVOID buffer = NULL;
    ULONG length = 0;
    const UCHAR* blob;
    NTSTATUS status;

    PAGED_CODE();
    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlInitUnicodeString(&name, CfaDockVariableName);
    status = ReadUefiVariable(&CfaDockOemVendorGuid, &name, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_PLATFORM, "dock variable not read %#x",
                 (unsigned)status);
        return status;
    }
    blob = (const UCHAR*)buffer;
    TraceHexDump(ctx, "BERTHWAVE", blob, length, FALSE);
    if (length == 0) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (blob[0] != 1) {
        status = STATUS_INVALID_PARAMETER;
    } else if (length < CFA_DOCK_BLOB_SIZE) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        RtlCopyMemory((PUCHAR)&ctx->DockConfig + CFA_DOCK_BLOB_OFFSET, blob, CFA_DOCK_BLOB_SIZE);
        for (ULONG i = 0; i < ARRAYSIZE(ctx->DockConfig.Set); i++) {
            // The doubled interval would wrap from 0x8000 up: the field's largest value instead.
            USHORT interval = ctx->DockConfig.Set[i].Interval;
            ctx->DockConfig.Set[i].Interval =
                (interval >= 0x8000) ? (USHORT)0xFFFF : (USHORT)(interval << 1);
        }
        ctx->DockConfig.AdvHandle[0] = DOCK_HANDLE_SET0;
        ctx->DockConfig.AdvHandle[1] = DOCK_HANDLE_SET1;
        ctx->DockEnabled = 1;
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_PLATFORM, "dock variable of %u bytes refused %#x",
                 length, (unsigned)status);
    }
    ExFreePoolWithTag(buffer, PLATFORM_POOL_TAG);
    return status;
}

// Exact, case-sensitive search of the OEM's vendor-id text over every position it fits.
BOOLEAN HardwareIdHasOemVendorId(PCUNICODE_STRING SymbolicLinkName)
{
    ULONG chars;

    if (SymbolicLinkName == NULL || SymbolicLinkName->Buffer == NULL) {
        return FALSE;
    }
    chars = SymbolicLinkName->Length / sizeof(WCHAR);
    if (chars < CFA_OEM_VENDOR_ID_CHARS) {
        return FALSE;
    }
    for (ULONG at = 0; at + CFA_OEM_VENDOR_ID_CHARS <= chars; at++) {
        if (RtlCompareMemory(SymbolicLinkName->Buffer + at, CfaOemVendorIdText,
                             CFA_OEM_VENDOR_ID_CHARS * sizeof(WCHAR)) ==
            CFA_OEM_VENDOR_ID_CHARS * sizeof(WCHAR)) {
            return TRUE;
        }
    }
    return FALSE;
}

static VOID CfaDockPutHeader(PHCI_PACKET_BUFFER Command, USHORT Opcode, UCHAR ParameterLength)
{
    Command->Bytes[0] = (UCHAR)Opcode;
    Command->Bytes[1] = (UCHAR)(Opcode >> 8);
    Command->Bytes[2] = ParameterLength;
}

static ULONG CfaDockBuildConfig(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command)
{
    const CFA_DOCK_CONFIG* config = &Context->DockConfig;
    PUCHAR b = Command->Bytes;

    CfaDockPutHeader(Command, DOCK_OP_CONFIG, DOCK_CONFIG_CMD_LENGTH - 3);
    b[3] = 0x4C;
    b[4] = 0x02;
    b[5] = 0x3C;
    b[6] = 0x00;
    b[7] = config->ControllerFlags;
    b[8] = Context->DockSxEnable;
    b[9] = DOCK_HANDLE_SET0;
    RtlCopyMemory(b + 10, &config->Set[0], sizeof(CFA_DOCK_SET_ENTRY));
    b[62] = DOCK_HANDLE_SET1;
    RtlCopyMemory(b + 63, &config->Set[1], sizeof(CFA_DOCK_SET_ENTRY));
    return DOCK_CONFIG_CMD_LENGTH;
}

static ULONG CfaDockBuildParams(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command,
                                UCHAR Handle)
{
    ULONG set = (Handle == DOCK_HANDLE_SET0) ? 0 : 1;
    USHORT interval = Context->DockConfig.Set[set].Interval;
    PUCHAR b = Command->Bytes;

    CfaDockPutHeader(Command, DOCK_OP_SET_ADV_PARAMS, 25);
    b[3] = Handle;
    b[4] = (UCHAR)DOCK_ADV_EVENT_PROPERTIES;
    b[5] = (UCHAR)(DOCK_ADV_EVENT_PROPERTIES >> 8);
    b[6] = (UCHAR)interval;
    b[7] = (UCHAR)(interval >> 8);
    b[8] = 0;
    b[9] = (UCHAR)interval;
    b[10] = (UCHAR)(interval >> 8);
    b[11] = 0;
    b[12] = 0x07; // all three primary channels
    b[13] = 0x03; // resolvable private address, else random
    b[14] = 0x00;
    RtlZeroMemory(b + 15, 6);
    b[21] = 0x00;
    b[22] = 0x7F; // no Tx power preference
    b[23] = 0x01;
    b[24] = 0x00;
    b[25] = 0x01;
    b[26] = (UCHAR)set; // SID
    b[27] = 0x00;
    return 28;
}

static ULONG CfaDockBuildData(PHCI_PACKET_BUFFER Command, UCHAR Handle)
{
    CfaDockPutHeader(Command, DOCK_OP_SET_ADV_DATA, 35);
    Command->Bytes[3] = Handle;
    Command->Bytes[4] = 0x03; // complete data
    Command->Bytes[5] = 0x01; // no fragmentation preferred
    Command->Bytes[6] = sizeof(CfaDockAdvData);
    RtlCopyMemory(Command->Bytes + 7, CfaDockAdvData, sizeof(CfaDockAdvData));
    return 38;
}

static ULONG CfaDockBuildEnable(PHCI_PACKET_BUFFER Command, UCHAR Enable, UCHAR Handle)
{
    CfaDockPutHeader(Command, DOCK_OP_SET_ADV_ENABLE, 6);
    Command->Bytes[3] = Enable;
    Command->Bytes[4] = 1;
    Command->Bytes[5] = Handle;
    Command->Bytes[6] = 0;
    Command->Bytes[7] = 0;
    Command->Bytes[8] = 0;
    return 9;
}

static BOOLEAN CfaDockIsSetHandle(UCHAR Handle)
{
    return (Handle == DOCK_HANDLE_SET0 || Handle == DOCK_HANDLE_SET1) ? TRUE : FALSE;
}

//
// Event-wait form with the dock wait block: two sends at most, each followed by a 2-second
// wait for the matcher; only Command Disallowed is sent again. D0 only. PASSIVE_LEVEL, under
// the advertising lock with DockConfigBusy set.
//
static NTSTATUS CfaDockSendAndWait(tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                                   PHCI_PACKET_BUFFER Command, ULONG Length)
{
    USHORT opcode = (USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8));
    PHCI_CMD_WAIT_DOCK wait = &Context->DockWait;
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    if (Context->DevicePowerState > DOCK_DEVICE_D0) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "dock %#06x: not in D0",
                 (unsigned)opcode);
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG attempt = 0; attempt < DOCK_WAIT_ATTEMPTS; attempt++) {
        LARGE_INTEGER timeout;

        wait->ExpectedOpcode = opcode;
        KeClearEvent(&wait->Event);
        status = HciSendCommandWithRetry(Target, Command, Length, FALSE);
        if (!NT_SUCCESS(status)) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock %#06x send failed %#x",
                     (unsigned)opcode, (unsigned)status);
            wait->ExpectedOpcode = 0;
            return status;
        }
        timeout.QuadPart = DOCK_WAIT_100NS;
        if (KeWaitForSingleObject(&wait->Event, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock %#06x: no reply",
                     (unsigned)opcode);
            wait->ExpectedOpcode = 0;
            return STATUS_UNSUCCESSFUL;
        }
        if (wait->Status == DOCK_STATUS_DISALLOWED) {
            TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_QUEUE, "dock %#06x disallowed (%u)",
                     (unsigned)opcode, (unsigned)attempt + 1);
            status = STATUS_UNSUCCESSFUL;
            continue;
        }
        if (wait->Status != 0) {
            TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock %#06x status %#x",
                     (unsigned)opcode, (unsigned)wait->Status);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    return status;
}

typedef struct _DOCK_POLL {
    USHORT Opcode;
    BOOLEAN KeepOthers; // other events are the stack's: kept for it
} DOCK_POLL;

//
// The reply of a polled dock command: the Command Complete of its opcode, and for
// DOCK_CONFIG_CMD also its Command Status; a non-zero status fails.
//
static HCI_REPLY_ACTION CfaDockJudgePolled(WDFDEVICE Device, tFILTER_EXTENSION* Context,
                                           const UCHAR* Event, ULONG64 Length, NTSTATUS ReadStatus,
                                           PVOID JudgeContext, NTSTATUS* Result)
{
    DOCK_POLL* poll = (DOCK_POLL*)JudgeContext;
    UCHAR code = 0;

    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(ReadStatus);
    if (IsCmdResponseForOpcode(Event, Length, poll->Opcode, &code) &&
        (code == HCI_EVENT_COMMAND_COMPLETE || poll->KeepOthers)) {
        UCHAR status = (code == HCI_EVENT_COMMAND_COMPLETE) ? Event[5] : Event[2];
        *Result = (status == 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        return HciReplyDone;
    }
    return poll->KeepOthers ? HciReplyQueue : HciReplyDrop;
}

//
// Polled form, for the way out of D0: one exchange with the 4000 ms command timer, reading the
// interrupt-IN pipe itself. PASSIVE_LEVEL.
//
static NTSTATUS CfaDockSendPolled(WDFDEVICE Device, tFILTER_EXTENSION* Context, WDFIOTARGET Target,
                                  PHCI_PACKET_BUFFER Command, ULONG Length, PCSTR ReplyLabel)
{
    DOCK_POLL poll = {(USHORT)(Command->Bytes[0] | (Command->Bytes[1] << 8)), FALSE};
    HCI_PACKET_BUFFER event;
    ULONG64 eventLength = sizeof(event);
    NTSTATUS status;

    if (poll.Opcode == DOCK_OP_CONFIG) {
        poll.KeepOthers = TRUE;
        status = HciSendCommandOnce(Target, Command, Length, DOCK_POLLED_SEND_MS, TRUE);
    } else {
        status = HciSendCommandWithRetry(Target, Command, Length, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock %#06x send failed %#x",
                 (unsigned)poll.Opcode, (unsigned)status);
        return status;
    }
    status = HciPollForReply(Device, Context, Target, CfaDockJudgePolled, &poll, 0, &event,
                             &eventLength);
    if (ReplyLabel != NULL && eventLength != 0) {
        TraceHexDump(Context, ReplyLabel, event.Bytes, (ULONG)eventLength, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        TraceDev(Context, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock %#06x polled %#x",
                 (unsigned)poll.Opcode, (unsigned)status);
    }
    return status;
}

static NTSTATUS CfaDockStart(WDFDEVICE Device, tFILTER_EXTENSION** Context, WDFIOTARGET* Target)
{
    *Context = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    *Target = (Device != NULL) ? WdfDeviceGetIoTarget(Device) : NULL;
    return (*Context == NULL || *Target == NULL) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

typedef ULONG CFA_DOCK_BUILD(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command, UCHAR Handle,
                             UCHAR Enable);

// One dock command in either form; the advertising commands take only the dock's handles.
static NTSTATUS CfaDockSend(WDFDEVICE Device, CFA_DOCK_BUILD* Build, BOOLEAN SetCommand,
                            UCHAR Handle, UCHAR Enable, BOOLEAN Polled, PCSTR ReplyLabel)
{
    tFILTER_EXTENSION* ctx;
    WDFIOTARGET target;
    HCI_PACKET_BUFFER command = {};
    ULONG length;

    if (!NT_SUCCESS(CfaDockStart(Device, &ctx, &target))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (SetCommand && !CfaDockIsSetHandle(Handle)) {
        TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "dock handle %#x refused", (unsigned)Handle);
        return STATUS_INVALID_PARAMETER;
    }
    length = Build(ctx, &command, Handle, Enable);
    return Polled ? CfaDockSendPolled(Device, ctx, target, &command, length, ReplyLabel)
                  : CfaDockSendAndWait(ctx, target, &command, length);
}

static ULONG CfaDockBuildConfigStep(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command,
                                    UCHAR Handle, UCHAR Enable)
{
    UNREFERENCED_PARAMETER(Handle);
    UNREFERENCED_PARAMETER(Enable);
    return CfaDockBuildConfig(Context, Command);
}

static ULONG CfaDockBuildParamsStep(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command,
                                    UCHAR Handle, UCHAR Enable)
{
    UNREFERENCED_PARAMETER(Enable);
    return CfaDockBuildParams(Context, Command, Handle);
}

static ULONG CfaDockBuildDataStep(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command,
                                  UCHAR Handle, UCHAR Enable)
{
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Enable);
    return CfaDockBuildData(Command, Handle);
}

static ULONG CfaDockBuildEnableStep(tFILTER_EXTENSION* Context, PHCI_PACKET_BUFFER Command,
                                    UCHAR Handle, UCHAR Enable)
{
    UNREFERENCED_PARAMETER(Context);
    return CfaDockBuildEnable(Command, Enable, Handle);
}

NTSTATUS CfaDockSendConfig(WDFDEVICE Device)
{
    return CfaDockSend(Device, CfaDockBuildConfigStep, FALSE, 0, 0, FALSE, NULL);
}

NTSTATUS CfaDockSendConfigPolled(WDFDEVICE Device)
{
    return CfaDockSend(Device, CfaDockBuildConfigStep, FALSE, 0, 0, TRUE, NULL);
}

NTSTATUS CfaDockSetAdvParams(WDFDEVICE Device, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildParamsStep, TRUE, Handle, 0, FALSE, NULL);
}

NTSTATUS CfaDockSetAdvParamsPolled(WDFDEVICE Device, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildParamsStep, TRUE, Handle, 0, TRUE,
                       "HCI_OPCODE_LE_SET_EXT_ADV_PARAMS_RSP");
}

NTSTATUS CfaDockSetAdvData(WDFDEVICE Device, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildDataStep, TRUE, Handle, 0, FALSE, NULL);
}

NTSTATUS CfaDockSetAdvDataPolled(WDFDEVICE Device, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildDataStep, TRUE, Handle, 0, TRUE,
                       "HCI_SET_LE_EXT_ADV_DATA_RSP");
}

NTSTATUS CfaDockSetAdvEnable(WDFDEVICE Device, UCHAR Enable, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildEnableStep, TRUE, Handle, Enable, FALSE, NULL);
}

NTSTATUS CfaDockSetAdvEnablePolled(WDFDEVICE Device, UCHAR Enable, UCHAR Handle)
{
    return CfaDockSend(Device, CfaDockBuildEnableStep, TRUE, Handle, Enable, TRUE,
                       "HCI_SET_LE_EXT_ADV_ENABLE_RSP");
}

static VOID CfaDockWriteEvent(const EVENT_DESCRIPTOR* Descriptor, tFILTER_EXTENSION* Context,
                              ULONG PowerValue, ULONG Flag, PCSTR Text, NTSTATUS Status)
{
    if (BtFdEventEnabled(Descriptor)) {
        (VOID) EtwWriteEventHD3SD(Descriptor, NULL, DOCK_FID, PowerValue, Context->RadioState, Flag,
                                  Text, (ULONG)Status);
    }
}

// Both sets disabled; the results are not used.
VOID CfaDockDisableAdv(WDFDEVICE Device, UCHAR Mode)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN polled = (Mode == DOCK_MODE_S0) ? FALSE : TRUE;

    if (ctx == NULL) {
        return;
    }
    (VOID) CfaDockSend(Device, CfaDockBuildEnableStep, TRUE, DOCK_HANDLE_SET0, 0, polled,
                       polled ? "HCI_SET_LE_EXT_ADV_ENABLE_RSP" : NULL);
    (VOID) CfaDockSend(Device, CfaDockBuildEnableStep, TRUE, DOCK_HANDLE_SET1, 0, polled,
                       polled ? "HCI_SET_LE_EXT_ADV_ENABLE_RSP" : NULL);
    CfaDockWriteEvent(&CfaStoppedEvent, ctx, 0, 0, "CFA Dock Adv disabled", STATUS_SUCCESS);
    if (ctx->EventLogEnabled) {
        WriteErrorLogEntry(Device, EVTLOG_DOCK_ADV_DISABLED, NULL, 0, L"CFA Dock Adv disabled");
    }
}

// Each enabled set: parameters, data, enable; the first failure ends the walk.
NTSTATUS CfaDockEnableAdvSets(WDFDEVICE Device, UCHAR Mode)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN s0 = (Mode == DOCK_MODE_S0) ? TRUE : FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < ARRAYSIZE(ctx->DockConfig.Set) && NT_SUCCESS(status); i++) {
        UCHAR handle = ctx->DockConfig.AdvHandle[i];

        if (ctx->DockConfig.Set[i].Enabled != 1) {
            continue;
        }
        status =
            s0 ? CfaDockSetAdvParams(Device, handle) : CfaDockSetAdvParamsPolled(Device, handle);
        if (NT_SUCCESS(status)) {
            status =
                s0 ? CfaDockSetAdvData(Device, handle) : CfaDockSetAdvDataPolled(Device, handle);
        }
        if (NT_SUCCESS(status)) {
            status = s0 ? CfaDockSetAdvEnable(Device, 1, handle)
                        : CfaDockSetAdvEnablePolled(Device, 1, handle);
        }
    }
    return status;
}

// Whether this transition programs the sets after DOCK_CONFIG_CMD.
static BOOLEAN CfaDockProgramsSets(tFILTER_EXTENSION* Context, UCHAR Mode)
{
    UCHAR states = Context->DockConfig.AdvPowerStates;
    ULONG action = Context->SystemPowerState;

    if (Mode == DOCK_MODE_S0) {
        return (states & DOCK_STATE_S0) ? TRUE : FALSE;
    }
    if ((action == PowerActionHibernate && (states & DOCK_STATE_S4)) ||
        ((action == PowerActionShutdownOff || action == PowerActionShutdown) &&
         (states & DOCK_STATE_S5)) ||
        (action == PowerActionSleep && (states & DOCK_STATE_S3))) {
        return TRUE;
    }
    // Radio off in D3 without a system transition: whatever AdvPowerStates says.
    return (Context->DevicePowerState == DOCK_DEVICE_D3 && action == PowerActionNone &&
            Context->RadioState != RADIO_STATE_OFF)
               ? TRUE
               : FALSE;
}

//
// One dock configuration: both sets disabled, DOCK_CONFIG_CMD, then the sets when the blob
// asks for them. Mode 1 (S0) waits for the matcher and holds the stack's commands meanwhile;
// mode 0 polls. PASSIVE_LEVEL; the caller holds the advertising lock.
//
NTSTATUS CfaDockConfigure(WDFDEVICE Device, UCHAR Mode)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    BOOLEAN s0 = (Mode == DOCK_MODE_S0) ? TRUE : FALSE;
    BOOLEAN running = FALSE;
    NTSTATUS status;
    NTSTATUS release;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->DockFlagD49 == 1) {
        // Another S0 configuration runs: its flag, wait block and held requests are its own.
        running = TRUE;
        status = STATUS_PENDING;
    } else if ((s0 && ctx->DevicePowerState > DOCK_DEVICE_D3) || ctx->CyclePortDone) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        if (s0) {
            ctx->DockFlagD49 = 1;
        }
        CfaDockDisableAdv(Device, Mode);
        status = s0 ? CfaDockSendConfig(Device) : CfaDockSendConfigPolled(Device);
        if (NT_SUCCESS(status) && ctx->DockConfig.AdvEnable == 1 &&
            CfaDockProgramsSets(ctx, Mode)) {
            status = CfaDockEnableAdvSets(Device, Mode);
        }
    }

    if (ctx->EventLogEnabled) {
        WriteErrorLogEntry(
            Device, (status == STATUS_SUCCESS) ? EVTLOG_DOCK_CONFIG_OK : EVTLOG_DOCK_CONFIG_FAILED,
            NULL, 0,
            (status == STATUS_SUCCESS) ? L"CFA Dock configured successfully"
                                       : L"CFA Dock configuration failed");
    }
    if (s0 && !running) {
        ctx->DockFlagD49 = 0;
        ctx->DockWait.ExpectedOpcode = 0;
        ctx->DockWait.Opcode2 = 0;
        ctx->DockWait.Status = 0;
        release = ReleaseHeldRequests(Device);
        if (!NT_SUCCESS(release)) {
            TraceDev(ctx, TRACE_LEVEL_ERROR, TRACE_QUEUE, "ReleaseHeldRequests %#x",
                     (unsigned)release);
        }
    }
    if (status != STATUS_SUCCESS) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "dock configuration (mode %u) %#x",
                 (unsigned)Mode, (unsigned)status);
    }
    return status;
}

// The S0 configuration of the dock timer and of the S0 re-configuration timer: the variable
// afresh, the S0 bit, the event-wait sequence under the advertising lock.
static NTSTATUS CfaDockConfigureS0(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    NTSTATUS status;

    AdvLockAcquire(Context);
    (VOID) CfaDockReadUefiConfig(Device);
    Context->DockSxEnable = Context->DockConfig.CmdPowerStates & DOCK_STATE_S0;
    status = CfaDockConfigure(Device, DOCK_MODE_S0);
    AdvLockRelease(Context);
    return status;
}

//
// The dock timer. The callback claims the armed state before it configures: a scheduling meanwhile
// re-arms the timer, which then finds the state armed again. PASSIVE_LEVEL.
//
VOID CfaDockTimerFunc(WDFTIMER Timer)
{
    WDFDEVICE device = (WDFDEVICE)WdfTimerGetParentObject(Timer);
    tFILTER_EXTENSION* ctx = (device != NULL) ? GetFilterExtension(device) : NULL;
    NTSTATUS status;

    if (ctx == NULL) {
        return;
    }
    if (InterlockedCompareExchange16((volatile SHORT*)&ctx->DockTimerState, DOCK_TIMER_IDLE,
                                     DOCK_TIMER_ARMED) != DOCK_TIMER_ARMED) {
        return;
    }
    if (ctx->DockFlagD49 == 1) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "dock timer: configuration running %#x",
                 (unsigned)STATUS_PENDING);
        return;
    }
    if (ctx->DevicePowerState > DOCK_DEVICE_D2 || ctx->CyclePortDone) {
        return;
    }
    if (ctx->DevicePowerState == DOCK_DEVICE_D2) {
        status = WakeControllerViaStack(device);
        if (!NT_SUCCESS(status)) {
            TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_QUEUE, "dock timer: not woken %#x",
                     (unsigned)status);
            return;
        }
    }
    status = CfaDockConfigureS0(device, ctx);
    CfaDockWriteEvent(&CfaConfiguredEvent, ctx, 0, 0, "CFA Dock (connected) configuration for s0",
                      status);
}

NTSTATUS CfaDockCreateTimer(WDFDEVICE Device)
{
    NTSTATUS status;
    WDF_TIMER_CONFIG timerConfig;
    WDF_OBJECT_ATTRIBUTES attributes;
    PFILTER_EXTENSION context = GetFilterExtension(Device);

    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (context->DockCmdTimer != NULL) {
        // A restart keeps the timer of the first start: an armed one must not be orphaned.
        return STATUS_SUCCESS;
    }
    WDF_TIMER_CONFIG_INIT(&timerConfig, CfaDockTimerFunc);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfTimerCreate(&timerConfig, &attributes, &context->DockCmdTimer);
    if (!NT_SUCCESS(status)) {
        context->DockCmdTimer = NULL;
        TraceDev(context, TRACE_LEVEL_ERROR, TRACE_DEVICE, "dock timer create failed %#x",
                 (unsigned)status);
    }
    return status;
}

//
// Schedules the dock's S0 configuration Seconds from now; an armed timer starts over with the
// full delay. Up to DISPATCH_LEVEL (the URB classifier calls it under a spin lock): the timer
// is never stopped with wait here. A controller outside the dock set is left alone.
//
NTSTATUS CfaDockScheduleConfig(WDFDEVICE Device, ULONG Seconds)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ctx->TestMode || ctx->DevicePowerState > DOCK_DEVICE_D2 || ctx->CyclePortDone) {
        return STATUS_SUCCESS;
    }
    if (!IsHwIdPairInList13x5(Device)) {
        TraceDev(ctx, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "dock: controller without dock");
        return STATUS_SUCCESS;
    }
    if (ctx->DockCmdTimer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    (VOID) InterlockedExchange16((volatile SHORT*)&ctx->DockTimerState, DOCK_TIMER_ARMED);
    (VOID) WdfTimerStart(ctx->DockCmdTimer, WDF_REL_TIMEOUT_IN_SEC(Seconds));
    return STATUS_SUCCESS;
}

// The dock step of the S0 re-configuration, unless the dock timer will configure it itself.
static VOID CfaDockS0Step(WDFDEVICE Device, tFILTER_EXTENSION* Context)
{
    NTSTATUS status;

    if (Context->DockEnabled != 1 || Context->DockS0TimerPending != 1 ||
        !IsHwIdPairInList13x5(Device)) {
        return;
    }
    if (Context->DockTimerState == DOCK_TIMER_ARMED) {
        TraceDev(Context, TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "dock left to the dock timer");
        return;
    }
    status = CfaDockConfigureS0(Device, Context);
    if (status != STATUS_SUCCESS) {
        TraceDev(Context, TRACE_LEVEL_WARNING, TRACE_DEVICE, "dock S0 re-configuration %#x",
                 (unsigned)status);
    }
    CfaDockWriteEvent(&CfaConfiguredEvent, Context, 0, 1, "CFA Dock configuration for S0", status);
}

//
// End of D0 entry: arms the S0 re-configuration for the dock, 5 s, unless something armed it
// already or the device only comes back from selective suspend. PASSIVE_LEVEL.
//
VOID CfaDockArmS0Timer(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;

    if (ctx == NULL || ctx->TestMode) {
        return;
    }
    if (!IsHwIdPairInList13x5(Device) || ctx->DockEnabled != 1) {
        return;
    }
    if (ctx->TargetPowerState == DOCK_DEVICE_D2 && ctx->SystemPowerState != PowerActionHibernate &&
        ctx->SystemPowerState != PowerActionSleep) {
        return;
    }
    // A dock timer may be configuring meanwhile: the copy changes under the lock only.
    AdvLockAcquire(ctx);
    (VOID) CfaDockReadUefiConfig(Device);
    AdvLockRelease(ctx);
    if (ctx->DockS0TimerPending != 0 || ctx->DockS0Timer == NULL) {
        return;
    }
    WdfTimerStart(ctx->DockS0Timer, WDF_REL_TIMEOUT_IN_SEC(DOCK_S0_TIMER_SECONDS));
    (VOID) InterlockedCompareExchange16((volatile SHORT*)&ctx->DockS0TimerPending, 1, 0);
}

//
// End of D0 exit: the dock configured, polled, for the sleep state the system enters.
// PASSIVE_LEVEL; D0 exit holds the advertising lock around it.
//
VOID CfaDockConfigForSx(WDFDEVICE Device)
{
    tFILTER_EXTENSION* ctx = (Device != NULL) ? GetFilterExtension(Device) : NULL;
    ULONG action;
    UCHAR bit;
    ULONG powerValue;
    PCSTR text;
    NTSTATUS status;

    if (ctx == NULL || ctx->TestMode) {
        return;
    }
    if (!IsHwIdPairInList13x5(Device) || ctx->DockEnabled != 1) {
        return;
    }
    (VOID) CfaDockReadUefiConfig(Device);
    action = ctx->SystemPowerState;
    if (action == PowerActionHibernate) {
        bit = DOCK_STATE_S4;
        powerValue = action;
        text = "CFA Dock configuration for s4";
    } else if (action == PowerActionShutdownOff || action == PowerActionShutdown) {
        bit = DOCK_STATE_S5;
        powerValue = action;
        text = "CFA Dock configuration for s5";
    } else if (action == PowerActionSleep) {
        bit = DOCK_STATE_S3;
        powerValue = action;
        text = "CFA Dock configuration for s3";
    } else if (ctx->DevicePowerState == DOCK_DEVICE_D3 && action == PowerActionNone &&
               ctx->RadioState != RADIO_STATE_OFF) {
        bit = DOCK_STATE_S3;
        powerValue = (ULONG)ctx->DevicePowerState;
        text = "CFA Dock configuration for RS Mode";
    } else {
        return;
    }
    ctx->DockSxEnable = ctx->DockConfig.CmdPowerStates & bit;
    status = CfaDockConfigure(Device, DOCK_MODE_SX);
    if (status != STATUS_SUCCESS) {
        TraceDev(ctx, TRACE_LEVEL_WARNING, TRACE_DEVICE, "dock Sx configuration %#x",
                 (unsigned)status);
    }
    CfaDockWriteEvent(&CfaConfiguredEvent, ctx, powerValue, 0, text, status);
}
