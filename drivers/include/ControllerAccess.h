// Controller access: the Read Version exchange and the controller's identity,
// the variant predicates, the small vendor command senders, platform access
// (registry, UEFI variables, ACPI methods), the device address, the DDC pair
// records and the hardware-id family tests.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"
#include "Controller.h"
#include "DiagDecoders.h"

// ---------------------------------------------------------------------------
// Read Version reply: every fixed position any part of the driver reads.
// ---------------------------------------------------------------------------
#define READ_VERSION_OPCODE 0xFC05
#define READ_VERSION_LEGACY_LENGTH 15
#define READ_VERSION_TLV_MIN_LENGTH 86   // shortest reply taken as TLV
#define READ_VERSION_BOOT_COPY_LENGTH 96 // bytes kept in BootVersionTlv
#define READ_VERSION_OPER_COPY_LENGTH 86 // bytes kept in OperationalVersionTlv
#define READ_VERSION_MAX_LENGTH 255      // RawVersionLength is one byte
#define HCI_PACKET_BUFFER_SIZE_CTL 260

// Legacy reply bytes.
#define LEGACY_VER_HW_PLATFORM 6
#define LEGACY_VER_HW_VARIANT 7
#define LEGACY_VER_HW_REVISION 8
#define LEGACY_VER_FW_VARIANT 9
#define LEGACY_VER_FW_REVISION 10
#define LEGACY_VER_FW_BUILD_NUM 11
#define LEGACY_VER_FW_BUILD_WEEK 12
#define LEGACY_VER_FW_BUILD_YEAR 13
#define LEGACY_VER_FW_PATCH_NUM 14
#define LEGACY_HW_PLATFORM_VALUE 0x37
#define LEGACY_FW_VARIANT_BOOTLOADER 6

// TLV reply: tags looked up by walking the chain.
#define TLV_FIRST_TAG 0x10
#define TlvImageType 0x1C
#define TlvBuildId 0x32
#define TlvDriverVersion 0x34
#define TlvFipsErrorInfo 0x3B
#define TlvUnlockState 0x3C
#define TlvImageSuffix 0x50

// TLV reply: fixed positions, both layouts.
#define TLV_POS_FIRST_TAG 6
#define TLV_POS_HWID_A 8
#define TLV_POS_HWID_B 14
// Bootloader layout.
#define TLV_BOOT_POS_PRODUCT_ID 38
#define TLV_BOOT_POS_IMAGE_TYPE 42
#define TLV_BOOT_POS_KEY_WORD 45
#define TLV_BOOT_POS_KEY_BYTE 49
#define TLV_BOOT_POS_KEY_LONG 52
#define TLV_BOOT_POS_LAYOUT_SELECTOR 84
#define TLV_BOOT_POS_BD_ADDRESS 87
// Operational layout: one more 4-byte item (six bytes) ahead of the image type.
#define TLV_OPER_POS_IDENTITY_WORD 20
#define TLV_OPER_POS_PRODUCT_ID 44
#define TLV_OPER_POS_IMAGE_TYPE 48
#define TLV_OPER_POS_KEY_WORD 51
#define TLV_OPER_POS_KEY_BYTE 55
#define TLV_OPER_POS_KEY_LONG 58

#define TLV_IMAGE_TYPE_BOOTLOADER 1
#define TLV_IMAGE_TYPE_OPERATIONAL 3

#define HWID_ID_MASK 0x0FFFu
#define HWID_STEP_SHIFT 24
#define HWID_STEP_MASK 0x0Fu

#define BOOT_PARAMS_LENGTH 22
#define BOOT_PARAMS_POS_BD_ADDRESS 11

// Read Version exchange and identity (PASSIVE_LEVEL unless said).
NTSTATUS ReadControllerVersion(WDFDEVICE Device, PUCHAR Buffer, PULONG64 Length, BOOLEAN ShortForm);
NTSTATUS ValidateVersionReply(tFILTER_EXTENSION* Context, const UCHAR* Event, ULONG64 Length,
                              BOOLEAN* IsReply);
NTSTATUS FindTlvInVersionEvent(const UCHAR* Event, ULONG64 Length, UCHAR Tag, PUCHAR Value,
                               PULONG64 Size);
BOOLEAN ParseReadVersionResponse(const UCHAR* Reply, ULONG64 Length, tFILTER_EXTENSION* Context);
VOID ReverseBdAddress(PUCHAR Destination, const UCHAR* Source);
VOID UpdateLegacyVersionFlag(tFILTER_EXTENSION* Context);
NTSTATUS ReadAndParseVersion(tFILTER_EXTENSION* Context, PUCHAR Buffer, PULONG64 Length,
                             BOOLEAN ShortForm);

// Boot parameters and the firmware status word.
NTSTATUS ReadBootParams(WDFDEVICE Device, PUCHAR Params);
NTSTATUS ReadBootParamBytes(WDFDEVICE Device, PUCHAR Byte0, PUCHAR Byte1);
NTSTATUS QueryFirmwareStatusWord(WDFDEVICE Device, PUCHAR Flag);

// Variant predicates (any IRQL up to DISPATCH_LEVEL, no side effects).
BOOLEAN IsHwIdInList10(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdInList10Checked(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdInList10Checked2(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdPairInList11x2(WDFDEVICE Device);
BOOLEAN ClassifyUsbProductId(tFILTER_EXTENSION* Context);
BOOLEAN IsOldGenController(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdPairInList4x6(WDFDEVICE Device);
BOOLEAN IsFeatureSupported(WDFDEVICE Device, USHORT Feature);
BOOLEAN IsNewGenController(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdPairInList13x5(WDFDEVICE Device);
BOOLEAN IsHwIdPair400With410(tFILTER_EXTENSION* Context);
BOOLEAN IsSecondHwIdBelow910(tFILTER_EXTENSION* Context);
BOOLEAN IsTlvHwIdOrMode2(WDFDEVICE Device);
BOOLEAN IsHwIdUpTo800With410(tFILTER_EXTENSION* Context);
BOOLEAN IsSecondHwId410Or502(WDFDEVICE Device);
BOOLEAN IsRecoveryPending(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdInList7(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdInList7b(tFILTER_EXTENSION* Context);
BOOLEAN IsLegacyHwVariant11Or12(tFILTER_EXTENSION* Context);
BOOLEAN IsLegacyHwIdInList8(tFILTER_EXTENSION* Context);
BOOLEAN IsHwIdInList8(tFILTER_EXTENSION* Context);
BOOLEAN IsHwId910(tFILTER_EXTENSION* Context);

// Feature values of IsFeatureSupported.
#define FEATURE_TILE 0xFFFE
#define FEATURE_CFA_FID 0xFFEE
#define FEATURE_CFA_SMART_FID 0xFFEC

// Vendor command senders (PASSIVE_LEVEL).
NTSTATUS SendVendorCmdFC0A(WDFDEVICE Device);
NTSTATUS DdcWriteFixedTemplate(WDFDEVICE Device, BOOLEAN First);
NTSTATUS ReadFseqErrorInfo(WDFDEVICE Device);
NTSTATUS SendVendorCmdFE25(WDFDEVICE Device, BOOLEAN TemplateA, BOOLEAN EventWait);
NTSTATUS SendVendorCmdFE0B(WDFDEVICE Device, ULONG Flags);
NTSTATUS SendVendorTemplateCmd11(WDFDEVICE Device);
ULONG BuildPpagFlagWord(ULONG Flags, ULONG PpagMode, BOOLEAN SecondHwId410Or502);

// Registry, UEFI and ACPI access (PASSIVE_LEVEL).
NTSTATUS RegAccessBinary(WDFDEVICE Device, PCWSTR ValueName, ULONG Mode, PVOID Buffer,
                         PULONG64 Length);
NTSTATUS UefiGetVariableSize(LPCGUID VendorGuid, PUNICODE_STRING VariableName, PULONG Length);
NTSTATUS ReadUefiVariable(LPCGUID VendorGuid, PUNICODE_STRING VariableName, PVOID* Buffer,
                          PULONG Length);
struct _ACPI_EVAL_OUTPUT_BUFFER; // <acpiioct.h>
NTSTATUS AcpiEvaluateMethod(WDFDEVICE Device, ULONG MethodName,
                            struct _ACPI_EVAL_OUTPUT_BUFFER** Output, PULONG OutputLength);
VOID FreeAcpiOutputBuffer(PVOID Buffer);
NTSTATUS AcpiEvalCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// One IOCTL_ACPI_EVAL_METHOD round trip to Lower with any input form, bounded by 2 seconds.
NTSTATUS AcpiSendEvalRequest(WDFDEVICE Device, PDEVICE_OBJECT Lower, PVOID Input, ULONG InputLength,
                             struct _ACPI_EVAL_OUTPUT_BUFFER* Output, ULONG OutputLength);
struct _ACPI_EVAL_OUTPUT_BUFFER* AcpiAllocateOutputBuffer(ULONG Size);

#define PLATFORM_POOL_TAG 'tlPA'
#define ACPI_EVAL_WAIT_100NS (20 * 1000 * 1000)
#define ACPI_EVAL_MAX_OUTPUT (64 * 1024)
// Packs four ASCII characters as the ACPI driver expects a method name.
#define ACPI_METHOD_NAME(a, b, c, d)                                                               \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) |                    \
     ((ULONG)(UCHAR)(d) << 24))

// Device address.
#define BD_ADDRESS_LENGTH 6
BOOLEAN IsValidBdAddress(const UCHAR* Address);
NTSTATUS ReadBdAddress(WDFDEVICE Device, PVOID Buffer, ULONG64 Size);
NTSTATUS EnsureBdAddress(WDFDEVICE Device);
NTSTATUS RegDeviceWriteBinary(WDFDEVICE Device, const VOID* Data, PCWSTR ValueName, ULONG64 Size);
NTSTATUS PlatUtilGetLocalTimeFields(PTIME_FIELDS TimeFields);

// DDC pair records.
#define DDC_LV_PAIR_MAX_LENGTH 260
#define DDC_LV_PAIR_MAX_RECORD 254
NTSTATUS ReadDdcLvPairData(WDFDEVICE Device, PVOID Buffer, PULONG64 Length);
BOOLEAN ValidateDdcLvPairs(const UCHAR* Data, const ULONG64* Length);

// Hardware-id family and build tests (any IRQL).
BOOLEAN IsHwIdInList9(ULONG HwIdWord);
BOOLEAN IsHwId900Step0(ULONG HwIdWord);
BOOLEAN IsReleaseBuild(VOID);
UCHAR GetBits3To7(UCHAR Value);

// Device records and their work items (PASSIVE_LEVEL).
#include "DriverContext.h"
BOOLEAN CompareVersionRecords(const DRIVER_VERSION_RECORD* A, const DRIVER_VERSION_RECORD* B);
NTSTATUS StoreVersionRecords(WDFDEVICE Device, PAVQUSB_DRIVER_EXTENSION DriverContext,
                             const UCHAR* Reply, ULONG64 Length);
NTSTATUS RegReadRadioState(WDFDEVICE Device, PULONG State);
NTSTATUS QueueRadioStateWorkItem(WDFDEVICE Device);
NTSTATUS QueueRecoveryRecordWorkItem(WDFDEVICE Device);
NTSTATUS QueueVersionStoreWorkItem(WDFDEVICE Device);
NTSTATUS QueueResetFollowUpWorkItem(WDFDEVICE Device);
EVT_WDF_WORKITEM RadioStateWorkItemCallback;
EVT_WDF_WORKITEM RecoveryRecordWorkItemCallback;
EVT_WDF_WORKITEM VersionStoreWorkItemCallback;
EVT_WDF_WORKITEM ResetFollowUpWorkItemCallback;
