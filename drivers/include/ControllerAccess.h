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
// The last legacy byte is at position 14, so a full reply is 15 bytes: the six-byte Command
// Complete head (event code, length, packet count, two opcode bytes, status) and nine version
// bytes at 6 to 14.
#define READ_VERSION_LEGACY_LENGTH 15
// This minimum covers positions 0 to 85. It therefore reaches the layout selector at 84 but not
// the bootloader layout's address at 87, which needs a length check of its own.
#define READ_VERSION_TLV_MIN_LENGTH 86   // shortest reply taken as TLV
// Ninety-six bytes cover positions 0 to 95, enough to hold the whole bootloader-layout address,
// which occupies 87 to 92.
#define READ_VERSION_BOOT_COPY_LENGTH 96 // bytes kept in BootVersionTlv
// Equal to the shortest TLV reply accepted, so any accepted reply has enough bytes for this copy.
// The highest operational position named below is 58.
#define READ_VERSION_OPER_COPY_LENGTH 86 // bytes kept in OperationalVersionTlv
// An HCI event can be 257 bytes long, a two-byte header and 255 parameter bytes. A length above
// 255 would wrap in a one-byte field, so 257 would be recorded as 1.
#define READ_VERSION_MAX_LENGTH 255      // RawVersionLength is one byte
// Large enough for the longest HCI command, 3 + 255 = 258 bytes, and the longest HCI event, 2 +
// 255 = 257 bytes.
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
// Compared with the byte at LEGACY_VER_FW_VARIANT. TLV replies state the same thing through the
// image type, where the bootloader value is 1, so the two constants must not be mixed.
#define LEGACY_FW_VARIANT_BOOTLOADER 6

// TLV reply: tags looked up by walking the chain.
#define TLV_FIRST_TAG 0x10
// Tags are matched by value while walking from TLV_POS_FIRST_TAG. An item is a tag byte, a length
// byte and its value, so the next tag lies 2 + length bytes further on: a four-byte item at 6 puts
// the next tag at 12.
#define TlvImageType 0x1C
#define TlvBuildId 0x32
#define TlvDriverVersion 0x34
#define TlvFipsErrorInfo 0x3B
#define TlvUnlockState 0x3C
#define TlvImageSuffix 0x50

// TLV reply: fixed positions, both layouts.
#define TLV_POS_FIRST_TAG 6
// Positions name the value, not the tag. The first tag is at 6 and its length at 7, so the value
// starts at 8.
#define TLV_POS_HWID_A 8
// The first value fills 8 to 11, the second item's tag and length take 12 and 13, and its value
// starts at 14.
#define TLV_POS_HWID_B 14
// Bootloader layout.
#define TLV_BOOT_POS_PRODUCT_ID 38
// A two-byte product id at 38 and 39, then a tag and a length at 40 and 41, lead to 42. The later
// positions follow the same way: one byte at 42 leads to 45, two bytes at 45 lead to 49, and one
// byte at 49 leads to 52.
#define TLV_BOOT_POS_IMAGE_TYPE 42
#define TLV_BOOT_POS_KEY_WORD 45
#define TLV_BOOT_POS_KEY_BYTE 49
#define TLV_BOOT_POS_KEY_LONG 52
#define TLV_BOOT_POS_LAYOUT_SELECTOR 84
// One selector byte at 84, then a tag and a length, lead to 87. The six address bytes end at 92,
// so a reply must have at least 93 bytes before they are read.
#define TLV_BOOT_POS_BD_ADDRESS 87
// Operational layout: one more 4-byte item (six bytes) ahead of the image type.
#define TLV_OPER_POS_IDENTITY_WORD 20
// The extra item shifts this by six, 38 + 6 = 44, and the positions after it by the same amount:
// 42 becomes 48, 45 becomes 51, 49 becomes 55 and 52 becomes 58. Reading with the wrong layout
// yields bytes of a neighbouring item, so settle the layout first.
#define TLV_OPER_POS_PRODUCT_ID 44
#define TLV_OPER_POS_IMAGE_TYPE 48
#define TLV_OPER_POS_KEY_WORD 51
#define TLV_OPER_POS_KEY_BYTE 55
#define TLV_OPER_POS_KEY_LONG 58

// Values of the image type item. The item sits at 42 in one layout and 48 in the other, so a
// fixed-position test must use the position belonging to the layout being tested.
#define TLV_IMAGE_TYPE_BOOTLOADER 1
#define TLV_IMAGE_TYPE_OPERATIONAL 3

// Splits a hardware-id word: the low 12 bits are the id, and bits 24 to 27 are the step. For
// 0x02000910 the mask gives id 0x910, and shifting by 24 and masking with 0x0F gives step 2. The
// remaining bits take no part.
#define HWID_ID_MASK 0x0FFFu
#define HWID_STEP_SHIFT 24
#define HWID_STEP_MASK 0x0Fu

// The address occupies bytes 11 to 16 of the 22, so five more bytes follow it. Callers of
// ReadBootParams must supply all 22 bytes, since no length is passed.
#define BOOT_PARAMS_LENGTH 22
#define BOOT_PARAMS_POS_BD_ADDRESS 11

// Read Version exchange and identity (PASSIVE_LEVEL unless said).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadControllerVersion(_In_ WDFDEVICE Device,
                          _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer,
                          _Inout_ PULONG64 Length, _In_ BOOLEAN ShortForm);
// Gives two answers: IsReply tells whether the event is a version reply at all, and the status
// reports the outcome. A caller needs both to tell an unrelated event from a bad reply.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    ValidateVersionReply(_Inout_ tFILTER_EXTENSION* Context,
                         _In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length,
                         _Out_ BOOLEAN* IsReply);
// Size carries the capacity of Value on entry and the number of bytes written on return, so set it
// again before each lookup that reuses the variable.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    FindTlvInVersionEvent(_In_reads_bytes_(Length) const UCHAR* Event, _In_ ULONG64 Length,
                          _In_ UCHAR Tag, _Out_writes_bytes_to_(*Size, *Size) PUCHAR Value,
                          _Inout_ PULONG64 Size);
// The reply is only read; what is learned from it goes into Context. Because it can run at
// DISPATCH_LEVEL, it must not block or touch paged memory.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ParseReadVersionResponse(_In_reads_bytes_(Length) const UCHAR* Reply, _In_ ULONG64 Length,
                             _Inout_ tFILTER_EXTENSION* Context);
// HCI carries a device address lowest byte first, so this turns 11 22 33 44 55 66 into 66 55 44 33
// 22 11. Both buffers must hold six bytes, as no length is passed.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ReverseBdAddress(_Out_writes_bytes_(BD_ADDRESS_LENGTH) PUCHAR Destination,
                     _In_reads_bytes_(BD_ADDRESS_LENGTH) const UCHAR* Source);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    UpdateLegacyVersionFlag(_Inout_ tFILTER_EXTENSION* Context);
// Length is the capacity of Buffer on entry and the reply's length on return, as in
// ReadControllerVersion. The exchange waits for the controller, which is why this is limited to
// PASSIVE_LEVEL while the parsing alone is not.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadAndParseVersion(_Inout_ tFILTER_EXTENSION* Context,
                        _Out_writes_bytes_to_(*Length, *Length) PUCHAR Buffer,
                        _Inout_ PULONG64 Length, _In_ BOOLEAN ShortForm);

// Boot parameters and the firmware status word.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadBootParams(_In_ WDFDEVICE Device, _Out_writes_bytes_(BOOT_PARAMS_LENGTH) PUCHAR Params);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadBootParamBytes(_In_ WDFDEVICE Device, _Out_ PUCHAR Byte0, _Out_ PUCHAR Byte1);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    QueryFirmwareStatusWord(_In_ WDFDEVICE Device, _Out_ PUCHAR Flag);

// Variant predicates (any IRQL up to DISPATCH_LEVEL, no side effects).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList10(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList10Checked(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList10Checked2(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdPairInList11x2(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN ClassifyUsbProductId(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsOldGenController(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdPairInList4x6(_In_ WDFDEVICE Device);
// Feature takes one of the FEATURE_ values defined below the predicates.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsFeatureSupported(_In_ WDFDEVICE Device, _In_ USHORT Feature);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsNewGenController(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdPairInList13x5(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdPair400With410(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsSecondHwIdBelow910(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsTlvHwIdOrMode2(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdUpTo800With410(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsSecondHwId410Or502(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsRecoveryPending(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList7(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList7b(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsLegacyHwVariant11Or12(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsLegacyHwIdInList8(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList8(_In_ tFILTER_EXTENSION* Context);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwId910(_In_ tFILTER_EXTENSION* Context);

// Feature values of IsFeatureSupported.
#define FEATURE_TILE 0xFFFE
// These are whole values, not bit flags: 0xFFEC has no bit that 0xFFEE lacks, so a bit test would
// confuse them. Compare for equality.
#define FEATURE_CFA_FID 0xFFEE
#define FEATURE_CFA_SMART_FID 0xFFEC

// Vendor command senders (PASSIVE_LEVEL).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendVendorCmdFC0A(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    DdcWriteFixedTemplate(_In_ WDFDEVICE Device, _In_ BOOLEAN First);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ReadFseqErrorInfo(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendVendorCmdFE25(_In_ WDFDEVICE Device, _In_ BOOLEAN TemplateA, _In_ BOOLEAN EventWait);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    SendVendorCmdFE0B(_In_ WDFDEVICE Device, _In_ ULONG Flags);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SendVendorTemplateCmd11(_In_ WDFDEVICE Device);
// Takes the hardware-id answer as an argument instead of a device, so the word depends on its
// three inputs alone. The caller obtains that answer from IsSecondHwId410Or502 first.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    BuildPpagFlagWord(_In_ ULONG Flags, _In_ ULONG PpagMode, _In_ BOOLEAN SecondHwId410Or502);

// Registry, UEFI and ACPI access (PASSIVE_LEVEL).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegAccessBinary(_In_ WDFDEVICE Device, _In_ PCWSTR ValueName, _In_ ULONG Mode,
                    _Inout_updates_bytes_opt_(*Length) PVOID Buffer, _Inout_ PULONG64 Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiGetVariableSize(_In_ LPCGUID VendorGuid, _In_ PUNICODE_STRING VariableName,
                        _Out_ PULONG Length);
// On success Buffer points to memory supplied by this routine, holding Length bytes, and the
// caller has to release it. UefiGetVariableSize serves callers that need just the size.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadUefiVariable(_In_ LPCGUID VendorGuid, _In_ PUNICODE_STRING VariableName,
                     _Outptr_result_buffer_(*Length) PVOID* Buffer, _Out_ PULONG Length);
struct _ACPI_EVAL_OUTPUT_BUFFER; // <acpiioct.h>
// Output can come back null, so check it before reading. MethodName is a packed ULONG made with
// ACPI_METHOD_NAME, whose first character lands in the lowest byte.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiEvaluateMethod(_In_ WDFDEVICE Device, _In_ ULONG MethodName,
                       _Outptr_result_maybenull_ struct _ACPI_EVAL_OUTPUT_BUFFER** Output,
                       _Out_ PULONG OutputLength);
// Accepts null, so a caller can pass on whatever AcpiEvaluateMethod returned.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID FreeAcpiOutputBuffer(_In_opt_ PVOID Buffer);
// An IRP completion routine may be called at DISPATCH_LEVEL in an arbitrary thread, so it must not
// wait or touch paged memory.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    AcpiEvalCompletion(_In_ PDEVICE_OBJECT DeviceObject, _In_ PIRP Irp, _In_opt_ PVOID Context);
// One IOCTL_ACPI_EVAL_METHOD round trip to Lower with any input form, bounded by 2 seconds.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiSendEvalRequest(_In_ WDFDEVICE Device, _In_ PDEVICE_OBJECT Lower,
                        _In_reads_bytes_(InputLength) PVOID Input, _In_ ULONG InputLength,
                        _Out_writes_bytes_(OutputLength) struct _ACPI_EVAL_OUTPUT_BUFFER* Output,
                        _In_ ULONG OutputLength);
_IRQL_requires_max_(DISPATCH_LEVEL) struct _ACPI_EVAL_OUTPUT_BUFFER* AcpiAllocateOutputBuffer(
    _In_ ULONG Size);

#define PLATFORM_POOL_TAG 'tlPA'
// Twenty million units of 100 ns make 2 seconds. The value is positive, and kernel waits treat a
// positive timeout as an absolute time, so a relative wait needs it negated.
#define ACPI_EVAL_WAIT_100NS (20 * 1000 * 1000)
#define ACPI_EVAL_MAX_OUTPUT (64 * 1024)
// Packs four ASCII characters as the ACPI driver expects a method name.
#define ACPI_METHOD_NAME(a, b, c, d)                                                               \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) |                    \
     ((ULONG)(UCHAR)(d) << 24))

// Device address.
#define BD_ADDRESS_LENGTH 6
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    IsValidBdAddress(_In_reads_bytes_(BD_ADDRESS_LENGTH) const UCHAR* Address);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadBdAddress(_In_ WDFDEVICE Device, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG64 Size);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS EnsureBdAddress(_In_ WDFDEVICE Device);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegDeviceWriteBinary(_In_ WDFDEVICE Device, _In_reads_bytes_(Size) const VOID* Data,
                         _In_ PCWSTR ValueName, _In_ ULONG64 Size);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    PlatUtilGetLocalTimeFields(_Out_ PTIME_FIELDS TimeFields);

// DDC pair records.
#define DDC_LV_PAIR_MAX_LENGTH 260
// With its length byte, a record of 254 bytes makes 255, the most that one HCI command's
// parameters can hold. Adding the three-byte command header gives 258, which still fits in the
// 260-byte buffer.
#define DDC_LV_PAIR_MAX_RECORD 254
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    ReadDdcLvPairData(_In_ WDFDEVICE Device, _Out_writes_bytes_to_(*Length, *Length) PVOID Buffer,
                      _Inout_ PULONG64 Length);
// Length is passed by pointer but is not changed, so the variable that ReadDdcLvPairData filled in
// can be handed straight over.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ValidateDdcLvPairs(_In_reads_bytes_(*Length) const UCHAR* Data, _In_ const ULONG64* Length);

// Hardware-id family and build tests (any IRQL).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwIdInList9(_In_ ULONG HwIdWord);
// Takes the raw word, so the caller chooses which of the controller's two hardware ids to test.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHwId900Step0(_In_ ULONG HwIdWord);
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsReleaseBuild(VOID);
_IRQL_requires_max_(DISPATCH_LEVEL) UCHAR GetBits3To7(_In_ UCHAR Value);

// Device records and their work items (PASSIVE_LEVEL).
#include "DriverContext.h"
// Compares two records already in memory, so it needs no registry access and no device.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    CompareVersionRecords(_In_ const DRIVER_VERSION_RECORD* A, _In_ const DRIVER_VERSION_RECORD* B);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    StoreVersionRecords(_In_ WDFDEVICE Device, _In_ PAVQUSB_DRIVER_EXTENSION DriverContext,
                        _In_reads_bytes_(Length) const UCHAR* Reply, _In_ ULONG64 Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    RegReadRadioState(_In_ WDFDEVICE Device, _Out_ PULONG State);
// The Queue routines may be called at DISPATCH_LEVEL, where registry access is not allowed. They
// hand the work to the callbacks below, which run later at PASSIVE_LEVEL, so a successful return
// means queued, not finished.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS QueueRadioStateWorkItem(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS QueueRecoveryRecordWorkItem(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS QueueVersionStoreWorkItem(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS QueueResetFollowUpWorkItem(_In_ WDFDEVICE Device);
// Limited to PASSIVE_LEVEL because waiting for queued callbacks blocks. Do not call it from one of
// those callbacks, which would then be waiting for itself.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID FlushDeviceWorkItems(_In_ WDFDEVICE Device);
// The framework passes a callback just the work item handle, so the device has to be reached from
// that object.
EVT_WDF_WORKITEM RadioStateWorkItemCallback;
EVT_WDF_WORKITEM RecoveryRecordWorkItemCallback;
EVT_WDF_WORKITEM VersionStoreWorkItemCallback;
EVT_WDF_WORKITEM ResetFollowUpWorkItemCallback;
