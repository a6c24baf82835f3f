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
NTSTATUS FwDownloadNewGeneration(tFILTER_EXTENSION* Context, ULONG AttemptIndex, UCHAR LoaderFlags);
NTSTATUS FwLoadUnlockImage(WDFDEVICE Device);
NTSTATUS CheckFipsErrors(tFILTER_EXTENSION* Context);
NTSTATUS CreateAppServicePdos(tFILTER_EXTENSION* Context);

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

NTSTATUS FwDownloadSFIWithReply(WDFDEVICE Device, UCHAR Flags);
NTSTATUS FwDownloadSFIStreamed(WDFDEVICE Device, UCHAR Flags);
NTSTATUS FwDownloadRequestedImage(WDFDEVICE Device, UCHAR FlavourFlags);
NTSTATUS WaitSecureSendResult(WDFDEVICE Device);
NTSTATUS SendPreDownloadDdcWrite(WDFDEVICE Device);
// TRUE when the reply engine is the one to use for this controller (both callers share the rule).
BOOLEAN FwUseReplyEngine(tFILTER_EXTENSION* Context);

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

NTSTATUS BootOperationalFirmware(WDFDEVICE Device);
NTSTATUS SelectLegacyBootTemplate(const UCHAR* LegacyReply, BOOT_TEMPLATE* Template);
NTSTATUS SelectTlvBootTemplate(tFILTER_EXTENSION* Context, BOOT_TEMPLATE* Template);
NTSTATUS WaitBootUpEvent(WDFDEVICE Device, PUCHAR Booted);
BOOLEAN IsBootUpEvent(const UCHAR* Event, ULONG64 Length);

// Version bookkeeping and the download decision.
#define DRIVER_VERSION_OPCODE 0xFE24
#define DRIVER_VERSION_CMD_LENGTH 26
#define INVALID_META_DATA_EVTLOG ((NTSTATUS)0xC006073EL)
#define INVALID_META_DATA_DUMP_MAX 192

NTSTATUS CheckFirmwareVersion(tFILTER_EXTENSION* Context, const UCHAR* Reply, ULONG64 ReplyLength,
                              PULONG Update);
NTSTATUS ReadInstallOrUpgrade(WDFDEVICE Device, PULONG Value);
NTSTATUS WriteDriverVersion(WDFDEVICE Device, PAVQUSB_DRIVER_EXTENSION DriverContext);
NTSTATUS RegReadPpagFeatureEnable(WDFDEVICE Device, PULONG Value);
NTSTATUS RegReadWevSupport(WDFDEVICE Device, PULONG Value);
NTSTATUS RegReadDisableRecovery(WDFDEVICE Device, PULONG Value);
NTSTATUS EtwWriteEventD3SDB(REGHANDLE Provider, PCEVENT_DESCRIPTOR Descriptor, LPCGUID Activity,
                            ULONG V1, ULONG V2, ULONG V3, PCSTR Text, ULONG Length,
                            const VOID* Data);

// Controller power and reset commands (the recovery reset is declared in Recovery.h).
#define ON_OFF_OPCODE 0xFC0B
#define VENDOR_RESET_OPCODE_FC01 0xFC01
#define VS_FC3F_OPCODE 0xFC3F
#define HCI_RESET_WAIT_MS 200
#define HCI_RESET_LOW_POWER_TIMEOUT_MS 1700

NTSTATUS SendVendorOnOffCmdFC0B(WDFDEVICE Device, BOOLEAN On);
NTSTATUS SendHciReset(WDFDEVICE Device);
NTSTATUS ResetToBootloader(WDFDEVICE Device);
NTSTATUS SendVendorCmdFC3F(WDFDEVICE Device, BOOLEAN Wait);
NTSTATUS RemoveVsMsftOpCodeForOldController(WDFDEVICE Device, const UCHAR* LegacyReply);
BOOLEAN IsHciResetComplete(const UCHAR* Event, ULONG64 Length);
BOOLEAN IsVendorResetComplete(const UCHAR* Event);
BOOLEAN IsVendorCmdFC3FComplete(const UCHAR* Event);

// Post-download configuration.
#define OTP_DDC_BUFFER_SIZE 10
NTSTATUS ConfigureControllerAfterDownload(WDFDEVICE Device);
NTSTATUS LoadDdcConfigBlob(tFILTER_EXTENSION* Context);
VOID ReadOtpDdcParams(WDFDEVICE Device);

// Reports a bring-up failure: the ETW event when a session wants it, and the event-log entry
// when the device writes them. Either may be left out (NULL).
VOID BringUpReport(tFILTER_EXTENSION* Context, PCEVENT_DESCRIPTOR Event, PCSTR EtwText,
                   NTSTATUS Status, NTSTATUS EventLogCode, PCWSTR Insertion);

// Routines of later parts that the bring-up calls.
// Test-mode continuous readers.
NTSTATUS StopUsbReaders(WDFDEVICE Device);
NTSTATUS StartUsbReaders(WDFDEVICE Device);
// Product-reset exchange with the peer driver.
NTSTATUS RegisterProductResetCapability(WDFDEVICE Device);
// Host-state notices of the ETW control channel.
#define S5_NOTICE_ENTRY 1
#define S5_NOTICE_EXIT 0
NTSTATUS SendS5Notification(WDFDEVICE Device, ULONG Entry);
// Legacy patch download.
NTSTATUS FwDownloadPatch(WDFDEVICE Device, UCHAR LoaderFlags);
