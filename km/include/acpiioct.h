// ACPI method evaluation through IOCTL_ACPI_EVAL_METHOD sent to the device's stack.
#pragma once
#include "wdm.h"

// The code packs device type 0x32, access 3 (read and write), function number and method 0: 0x32
// << 16 | 3 << 14 | 1 << 2 gives 0x32C004, the value asserted below.
#define IOCTL_ACPI_EVAL_METHOD CTL_CODE(FILE_DEVICE_ACPI, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_ACPI_EVAL_METHOD_EX CTL_CODE(FILE_DEVICE_ACPI, 6, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
static_assert(IOCTL_ACPI_EVAL_METHOD == 0x32C004, "ACPI evaluate code");

// A signature is compared as a ULONG, so in little-endian memory its letters run backwards: 'BoeA'
// lies in the buffer as A, e, o, B.
#define ACPI_EVAL_INPUT_BUFFER_SIGNATURE 'BieA'
#define ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER_SIGNATURE 'IieA'
#define ACPI_EVAL_INPUT_BUFFER_SIMPLE_STRING_SIGNATURE 'SieA'
#define ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE 'CieA'
#define ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE 'BoeA'

#define ACPI_METHOD_ARGUMENT_INTEGER 0x0
#define ACPI_METHOD_ARGUMENT_STRING 0x1
#define ACPI_METHOD_ARGUMENT_BUFFER 0x2
#define ACPI_METHOD_ARGUMENT_PACKAGE 0x3
#define ACPI_METHOD_ARGUMENT_PACKAGE_EX 0x4

typedef struct _ACPI_EVAL_INPUT_BUFFER {
  ULONG Signature;
  union {
    UCHAR MethodName[4];
    ULONG MethodNameAsUlong;
  };
} ACPI_EVAL_INPUT_BUFFER, *PACPI_EVAL_INPUT_BUFFER;

typedef struct _ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER {
  ULONG Signature;
  union {
    UCHAR MethodName[4];
    ULONG MethodNameAsUlong;
  };
  ULONG IntegerArgument;
} ACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER, *PACPI_EVAL_INPUT_BUFFER_SIMPLE_INTEGER;

#pragma pack(push, 1)
// An element can start at an odd address, since 5 data bytes make it 9 bytes long; packing to 1
// keeps the compiler from assuming alignment.
typedef struct _ACPI_METHOD_ARGUMENT {
  USHORT Type;
  USHORT DataLength;
  union {
    ULONG Argument;
    UCHAR Data[1];
  };
} ACPI_METHOD_ARGUMENT, *PACPI_METHOD_ARGUMENT;
#pragma pack(pop)
static_assert(sizeof(ACPI_METHOD_ARGUMENT) == 8, "ACPI_METHOD_ARGUMENT size");

typedef struct _ACPI_EVAL_INPUT_BUFFER_COMPLEX {
  ULONG Signature;
  union {
    UCHAR MethodName[4];
    ULONG MethodNameAsUlong;
  };
  ULONG Size;
  ULONG ArgumentCount;
  ACPI_METHOD_ARGUMENT Argument[ANYSIZE_ARRAY];
} ACPI_EVAL_INPUT_BUFFER_COMPLEX, *PACPI_EVAL_INPUT_BUFFER_COMPLEX;

// Length counts the 12 header bytes as well as the elements. An output without elements is 12
// bytes, less than the 20 of sizeof, which includes one element.
typedef struct _ACPI_EVAL_OUTPUT_BUFFER {
  ULONG Signature;
  ULONG Length;
  ULONG Count;
  ACPI_METHOD_ARGUMENT Argument[ANYSIZE_ARRAY];
} ACPI_EVAL_OUTPUT_BUFFER, *PACPI_EVAL_OUTPUT_BUFFER;
static_assert(sizeof(ACPI_EVAL_OUTPUT_BUFFER) == 20, "ACPI_EVAL_OUTPUT_BUFFER size");

// Data shorter than four bytes still takes four: DataLength 2 gives 4 + 4 = 8, DataLength 8 gives
// 12. DataLength is evaluated twice, so pass nothing with side effects.
#define ACPI_METHOD_ARGUMENT_LENGTH(DataLength) \
  (FIELD_OFFSET(ACPI_METHOD_ARGUMENT, Data) + ((DataLength) < sizeof(ULONG) ? sizeof(ULONG) : (DataLength)))
// Reads DataLength from the element and checks no bound. The caller must know that the header lies
// inside the output before stepping, and that the result does before reading it.
#define ACPI_METHOD_NEXT_ARGUMENT(Argument) \
  (PACPI_METHOD_ARGUMENT)((PUCHAR)(Argument) + ACPI_METHOD_ARGUMENT_LENGTH((Argument)->DataLength))
#define ACPI_METHOD_SET_ARGUMENT_INTEGER(MethodArgument, IntData) \
  do {                                                           \
    (MethodArgument)->Type = ACPI_METHOD_ARGUMENT_INTEGER;        \
    (MethodArgument)->DataLength = sizeof(ULONG);                \
    (MethodArgument)->Argument = (IntData);                      \
  } while (0)
