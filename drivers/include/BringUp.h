// Power-up and power-down of the controller: D0 entry and exit, the secure download engines,
// the boot into operational firmware, the version bookkeeping, the controller's power and reset
// commands and the post-download configuration. Everything here runs at PASSIVE_LEVEL unless
// said otherwise.
#pragma once

#include <ntddk.h>
#include <wdf.h>
#include <evntprov.h>

#include "DriverContext.h"
#include "FilterExtension.h"
#include "HciTypes.h"

EVT_WDF_DEVICE_D0_ENTRY FilterEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT FilterEvtDeviceD0Exit;

// D0 entry's helpers.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwDownloadNewGeneration(_Inout_ tFILTER_EXTENSION* Context, _In_ ULONG AttemptIndex,
                            _In_ UCHAR LoaderFlags);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS FwLoadUnlockImage(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS CheckFipsErrors(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CreateAppServicePdos(_Inout_ tFILTER_EXTENSION* Context);

// Trace lines that mark the span of a D0 entry (the simulated world measures it from them).
#define D0_ENTRY_BEGIN_TEXT "D0 entry begins"
#define D0_ENTRY_END_TEXT "D0 entry ends"

// Secure download engines.
#define SECURE_SEND_OPCODE 0xFC09
#define SECURE_SEND_REPLY_MIN 6 // Command Complete up to its status byte
#define SECURE_RESULT_EVENT_MIN 7
#define SECURE_RESULT_SUBCODE 0x06
#define DDC_WRITE_OPCODE_FC8B 0xFC8B
#define DDC_WRITE_PRE_LOAD_LENGTH 7
#define DSBR_FAILED_EVTLOG ((NTSTATUS)0xC0060741L)
#define FW_VALIDATION_FAILED_EVTLOG ((NTSTATUS)0xC006073BL)

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwDownloadSFIWithReply(_In_ WDFDEVICE Device, _In_ UCHAR Flags);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwDownloadSFIStreamed(_In_ WDFDEVICE Device, _In_ UCHAR Flags);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwDownloadRequestedImage(_In_ WDFDEVICE Device, _In_ UCHAR FlavourFlags);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WaitSecureSendResult(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendPreDownloadDdcWrite(_In_ WDFDEVICE Device);
// TRUE when the reply engine is the one to use for this controller (both callers share the rule).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN FwUseReplyEngine(_In_ tFILTER_EXTENSION* Context);

// Boot into operational firmware.
#define BOOT_FIRMWARE_CMD_LENGTH 11
#define BOOT_UP_EVENT_MIN 9
typedef enum _BOOT_TEMPLATE {
    BootTemplateLegacyA = 0,
    BootTemplateLegacyB,
    BootTemplateLegacyC,
    BootTemplateTlvA,
    BootTemplateTlvB,
    BootTemplateTlvC,
    BootTemplateCount
} BOOT_TEMPLATE;
extern const UCHAR BootFirmwareTemplates[BootTemplateCount][BOOT_FIRMWARE_CMD_LENGTH];
extern const UCHAR BootLegacyReferenceBuild[4];

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS BootOperationalFirmware(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    SelectLegacyBootTemplate(_In_reads_bytes_(READ_VERSION_LEGACY_LENGTH) const UCHAR* LegacyReply,
                             _Out_ BOOT_TEMPLATE* Template);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    SelectTlvBootTemplate(_In_ tFILTER_EXTENSION* Context, _Out_ BOOT_TEMPLATE* Template);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    WaitBootUpEvent(_In_ WDFDEVICE Device, _Out_ PUCHAR Booted);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsBootUpEvent(_In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length);

// Version bookkeeping and the download decision.
#define DRIVER_VERSION_OPCODE 0xFE24
#define DRIVER_VERSION_CMD_LENGTH 26
#define INVALID_META_DATA_EVTLOG ((NTSTATUS)0xC006073EL)
#define INVALID_META_DATA_DUMP_MAX 192

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CheckFirmwareVersion(_Inout_ tFILTER_EXTENSION* Context,
                         _In_reads_bytes_(ReplyLength) const UCHAR* Reply, _In_ ULONG64 ReplyLength,
                         _Out_ PULONG Update);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadInstallOrUpgrade(_In_ WDFDEVICE Device, _Out_ PULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    WriteDriverVersion(_In_ WDFDEVICE Device, _In_ PAVQUSB_DRIVER_EXTENSION DriverContext);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadPpagFeatureEnable(_In_ WDFDEVICE Device, _Out_ PULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadWevSupport(_In_ WDFDEVICE Device, _Out_ PULONG Value);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadDisableRecovery(_In_ WDFDEVICE Device, _Out_ PULONG Value);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    EtwWriteEventD3SDB(_In_ REGHANDLE Provider, _In_ PCEVENT_DESCRIPTOR Descriptor,
                       _In_opt_ LPCGUID Activity, _In_ ULONG V1, _In_ ULONG V2, _In_ ULONG V3,
                       _In_opt_ PCSTR Text, _In_ ULONG Length,
                       _In_reads_bytes_(Length) const VOID* Data);

// Controller power and reset commands (the recovery reset is declared in Recovery.h).
#define ON_OFF_OPCODE 0xFC0B
#define VENDOR_RESET_OPCODE_FC01 0xFC01
#define VS_FC3F_OPCODE 0xFC3F
#define HCI_RESET_WAIT_MS 200
#define HCI_RESET_LOW_POWER_TIMEOUT_MS 1700

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendVendorOnOffCmdFC0B(_In_ WDFDEVICE Device, _In_ BOOLEAN On);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendHciReset(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ResetToBootloader(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendVendorCmdFC3F(_In_ WDFDEVICE Device, _In_ BOOLEAN Wait);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RemoveVsMsftOpCodeForOldController(_In_ WDFDEVICE Device, _In_ const UCHAR* LegacyReply);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsHciResetComplete(_In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsVendorResetComplete(_In_ const UCHAR* Event);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsVendorCmdFC3FComplete(_In_ const UCHAR* Event);

// Post-download configuration.
#define OTP_DDC_BUFFER_SIZE 10
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ConfigureControllerAfterDownload(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS LoadDdcConfigBlob(_Inout_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID ReadOtpDdcParams(_In_ WDFDEVICE Device);

// Reports a bring-up failure: the ETW event when a session wants it, and the event-log entry
// when the device writes them. Either may be left out (NULL).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    BringUpReport(_Inout_ tFILTER_EXTENSION* Context, _In_opt_ PCEVENT_DESCRIPTOR Event,
                  _In_opt_ PCSTR EtwText, _In_ NTSTATUS Status, _In_ NTSTATUS EventLogCode,
                  _In_opt_ PCWSTR Insertion);

// Routines of later parts that the bring-up calls.
// Test-mode continuous readers.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StopUsbReaders(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS StartUsbReaders(_In_ WDFDEVICE Device);
// Product-reset exchange with the peer driver.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS RegisterProductResetCapability(_In_ WDFDEVICE Device);
// Host-state notices of the ETW control channel.
#define S5_NOTICE_ENTRY 1
#define S5_NOTICE_EXIT 0
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendS5Notification(_In_ WDFDEVICE Device, _In_ ULONG Entry);
// Legacy patch download.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    FwDownloadPatch(_In_ WDFDEVICE Device, _In_ UCHAR LoaderFlags);
