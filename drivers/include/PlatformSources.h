// Platform sources: the firmware identifiers of the UEFI variables and _DSM functions, and the
// parsers that turn a variable's bytes or an ACPI method's output into the device context's
// records. The parsers touch nothing but the records they own and read nothing beyond the
// length they are given; the readers around them do the firmware and registry I/O.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "FilterExtension.h"

// Vendor GUIDs of the platform's UEFI variables, by role.
DEFINE_GUID(PLATFORM_COMMON_VARIABLE_GUID, 0x38f2e3ea, 0x288e, 0x450c, 0xa2, 0xe0, 0x33, 0x93, 0x57,
            0x5b, 0x0b, 0xc3);
DEFINE_GUID(PLATFORM_BLUETOOTH_VARIABLE_GUID, 0x6b682f0f, 0x3cf3, 0x4579, 0xbf, 0x27, 0x6e, 0x52,
            0x6a, 0xd7, 0x35, 0x7e);
DEFINE_GUID(PLATFORM_NHLT_VARIABLE_GUID, 0x3d502053, 0xc25c, 0x4192, 0xbd, 0xb5, 0xe7, 0x3c, 0x22,
            0xe1, 0x15, 0xa6);

// _DSM function sets of the device's ACPI node.
DEFINE_GUID(DSM_RESET_METHOD_GUID, 0x5a75195f, 0x5267, 0x4d92, 0x9e, 0xcb, 0x9e, 0x60, 0x19, 0x3c,
            0xca, 0x0f);
DEFINE_GUID(DSM_TILE_GUID, 0x0985899a, 0x20b1, 0x4c78, 0x9e, 0x69, 0x93, 0x89, 0xb7, 0x48, 0x31,
            0xbc);

#define DSM_FN_SET_PLDR_DURATION 1
#define DSM_FN_READ_PLDR_DURATION 2
#define DSM_FN_SET_RESET_METHOD 3
#define DSM_FN_GET_RESET_METHOD 4

#define RESET_METHOD_WDISABLE2 0
#define RESET_METHOD_VSEC 1
#define RESET_METHOD_VGPIO 2

#define PLDR_DURATION_MIN 150
#define PLDR_DURATION_MAX 200

#define PLATFORM_DOMAIN_BLUETOOTH 0x12
#define PLATFORM_DOMAIN_UEFI_SADS 7

// Configuration-source bits (CONFIG_REPORT.ConfigSourceBits).
#define CONFIG_SOURCE_BRDS 0x1u
#define CONFIG_SOURCE_BRDS_UEFI 0x6u
#define CONFIG_SOURCE_BRDS_ACPI 0x4u
#define CONFIG_SOURCE_EBRD_UEFI (0x40u | 0x180u)
#define CONFIG_SOURCE_PPAG_CLEAR_MASK 0xFFFF81FFu

#define PPAG_MODE_REGISTRY 0xFFFFFE00u

// The gate that lets the UEFI sources be read: GLAI 1 or 2.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN PlatGlaiGateOpen(_In_ const tFILTER_EXTENSION* Context);

// Derivation rules between the SAR table views.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SarStoreBrdsRev0(_Inout_ tFILTER_EXTENSION* Context, _In_ LONG Domain, _In_ LONG Enable,
                     _In_ const UCHAR Limits[6]);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SarStoreBrdsRev1(_Inout_ tFILTER_EXTENSION* Context, _In_ LONG Domain, _In_ LONG Enable,
                     _In_ LONG Mode, _In_ const UCHAR Limits[7], _In_ BOOLEAN DeriveRev2);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SarStoreBrdsRev2(_Inout_ tFILTER_EXTENSION* Context, _In_ LONG Enable, _In_ LONG Mode,
                     _In_ const UCHAR Values[10]);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SarStoreEbrdRev0(_Inout_ tFILTER_EXTENSION* Context, _In_ LONG Enable, _In_ ULONG SetCount,
                     _In_ const UCHAR Sets[3][7]);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SarStoreEbrdRev1(_Inout_ tFILTER_EXTENSION* Context, _In_ LONG Enable, _In_ ULONG SetCount,
                     _In_ const UCHAR Values[30]);

// UEFI variable parsers: the checks and stores after the variable was read and dumped.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseSads(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data, _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseDsbr(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data, _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseWwanSkuSupport(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data,
                            _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseAold(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data, _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParsePpagSupport(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data,
                         _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseBrds(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data, _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseEbrd(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data, _In_ ULONG Length);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    UefiParseNhltBtConfig(_Inout_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Data,
                          _In_ ULONG Length);
// The audio rules of the AOLD variable after its read and checks gave Status; returns the SCO
// support type to write.
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG
    UefiAoldAudioRules(_Inout_ tFILTER_EXTENSION* Context, _In_ NTSTATUS Status);

// ACPI method results. Status is the evaluation's; Output may be NULL after a failure. Every
// element is taken only when it lies whole inside OutputLength and the output's own length.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiStoreGlai(_Inout_ tFILTER_EXTENSION* Context, _In_ NTSTATUS Status,
                  _In_opt_ const UCHAR* Output, _In_ ULONG OutputLength);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiStoreSads(_Inout_ tFILTER_EXTENSION* Context, _In_ NTSTATUS Status,
                  _In_opt_ const UCHAR* Output, _In_ ULONG OutputLength);
// Returns the evaluation's outcome; *ScoType receives the SCO support type to write.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiStoreAold(_Inout_ tFILTER_EXTENSION* Context, _In_ NTSTATUS Status,
                  _In_opt_ const UCHAR* Output, _In_ ULONG OutputLength, _Out_ PULONG ScoType);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AcpiStoreBrds(_Inout_ tFILTER_EXTENSION* Context, _In_ NTSTATUS Status,
                  _In_opt_ const UCHAR* Output, _In_ ULONG OutputLength);
// The capability bit a reset-method read reports (function 4), or *CapabilityBit untouched.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    DsmTakeResetMethod(_In_opt_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Output,
                       _In_ ULONG OutputLength, _Inout_ PULONG CapabilityBit);

// Walking an ACPI evaluation output: one element at a byte offset of the output.
typedef struct _ACPI_OUTPUT_ELEMENT {
    USHORT Type;
    USHORT DataLength;
    ULONG DataOffset; // of the element's data in the output
    ULONG NextOffset; // of the element after it at the same level
} ACPI_OUTPUT_ELEMENT, *PACPI_OUTPUT_ELEMENT;

// The bytes of the output that may be read: the smaller of the buffer size and the output's
// length field; 0 when the header is missing or its signature is wrong.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    AcpiOutputLimit(_In_opt_ const UCHAR* Output, _In_ ULONG OutputLength);
// The element at Offset when its header and data lie whole below Limit.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    AcpiOutputElementAt(_In_ const UCHAR* Output, _In_ ULONG Limit, _In_ ULONG Offset,
                        _Out_ PACPI_OUTPUT_ELEMENT Element);
// An Integer element's low 32 bits.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    AcpiOutputInteger(_In_ const UCHAR* Output, _In_ const ACPI_OUTPUT_ELEMENT* Element,
                      _Out_ PULONG Value);
// Calls Visit for each top-level element below the output's count that lies inside the output,
// after dumping its data under Label when there is one; the walk ends at the first element that
// does not lie inside, or when Visit gives FALSE.
typedef BOOLEAN ACPI_OUTPUT_VISIT(_In_opt_ tFILTER_EXTENSION* Context, _In_ const UCHAR* Output,
                                  ULONG Index, _In_ const ACPI_OUTPUT_ELEMENT* Element,
                                  _Inout_opt_ PVOID State);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID AcpiWalkOutput(_In_opt_ tFILTER_EXTENSION* Context, _In_opt_ const UCHAR* Output,
                    ULONG OutputLength, _In_opt_ PCSTR Label, _In_ ACPI_OUTPUT_VISIT* Visit,
                    _Inout_opt_ PVOID State);
