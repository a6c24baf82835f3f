// Basic kernel types at their Windows x64 sizes. Everything including this is built with -fshort-wchar.
#pragma once

// The C library headers come first: the wide-string names below are remapped to km's own UTF-16 versions.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Gives kernel-style C++ source the type widths, limits, string and GUID structures and helper
// macros of Windows x64 when it is built as ordinary user-mode code. Source annotations and
// calling conventions expand to nothing, while the typedefs use fixed-width integers so structure
// layouts do not depend on the host's own long. Later definitions build on earlier ones: the
// string structures need the 16-bit WCHAR checked here, and the GUID comparisons need the
// padding-free layout asserted beside them. Nearly everything is resolved at compile time; the
// wide-string and formatting routines and the PAGED_CODE check are only declared here and must be
// linked in.
static_assert(sizeof(wchar_t) == 2, "build with -fshort-wchar");

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

// Source annotations carry no meaning here.
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
// The annotations with parameters throw their argument away, so the expression inside is never
// compiled and may name things this build does not define. The number of arguments must still
// match the macro.
#define _Outptr_result_buffer_(x)
#define _Outptr_opt_result_maybenull_
#define _In_z_
#define _In_opt_z_
#define _Out_z_
#define _Printf_format_string_
#define _Use_decl_annotations_
#define _Must_inspect_result_
#define _Check_return_
#define _Post_invalid_
#define _Post_ptr_invalid_
#define _Pre_notnull_
#define _Null_terminated_
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Success_(x)
#define _Ret_maybenull_
#define _Post_writable_byte_size_(x)
#define _Result_nullonfailure_
#define _Kernel_float_saved_
#define _Kernel_float_restored_
#define _Kernel_clear_do_init_(x)
#define _Kernel_requires_resource_held_(x)
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_requires_same_
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _IRQL_saves_global_(a, b)
#define _IRQL_restores_global_(a, b)
#define _IRQL_always_function_min_(x)
#define _IRQL_always_function_max_(x)
#define _Requires_lock_held_(x)
#define _Requires_lock_not_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Acquires_exclusive_lock_(x)
#define _Releases_exclusive_lock_(x)
#define _Guarded_by_(x)
#define _Interlocked_
#define _Interlocked_operand_
#define _Function_class_(x)
#define _Dispatch_type_(x)
#define _When_(a, b)
#define _At_(a, b)
#define _Field_size_(x)
#define _Field_size_bytes_(x)
#define _Field_size_part_(a, b)
#define _Field_size_bytes_part_(a, b)
#define _Field_range_(a, b)
#define _In_range_(a, b)
#define _Out_range_(a, b)
#define _In_reads_(x)
#define _In_reads_opt_(x)
#define _In_reads_bytes_(x)
#define _In_reads_bytes_opt_(x)
#define _Out_writes_(x)
#define _Out_writes_opt_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_bytes_to_(a, b)
#define _Out_writes_bytes_to_opt_(a, b)
#define _Out_writes_to_(a, b)
#define _Out_writes_z_(x)
#define _Out_writes_bytes_all_(x)
#define _Inout_updates_(x)
#define _Inout_updates_bytes_(x)
#define _Inout_updates_bytes_opt_(x)
#define _Inout_updates_opt_(x)
#define _Strict_type_match_
#define _Notliteral_
#define _Literal_
#define _Analysis_assume_(x)
#define _Analysis_assume_lock_held_(x)
#define _Analysis_assume_lock_not_held_(x)
#define _Enum_is_bitflag_
#define _Reserved_
#define __drv_aliasesMem
#define __drv_freesMem(x)
#define __drv_allocatesMem(x)
#define __drv_maxIRQL(x)
#define __drv_requiresIRQL(x)
#define __drv_setsIRQL(x)
#define __drv_savesIRQL
#define __drv_restoresIRQL
#define __drv_savesIRQLGlobal(a, b)
#define __drv_restoresIRQLGlobal(a, b)
#define __drv_strictTypeMatch(x)
#define __drv_dispatchType(x)
#define __drv_when(a, b)
#define __drv_valueIs(x)
#define __drv_in(x)
#define __drv_out(x)
#define __drv_arg(a, b)

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTSYSCALLAPI
#define NTHALAPI
#define WINAPI
#define STDCALL
#define CALLBACK
#define __stdcall
#define __cdecl
#define FASTCALL
// The attribute alone does not change linkage; the inline keyword is what lets a function defined
// in a header appear in several source files without a duplicate definition.
#define FORCEINLINE inline __attribute__((always_inline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define DECLSPEC_SELECTANY
#define POINTER_ALIGNMENT
// Structures that end in a variable-length array declare one element, so their sizeof already
// counts the first. Size calculations should start from the array's field offset or subtract that
// element.
#define ANYSIZE_ARRAY 1
// The expression is also turned into the message text, so a failed check shows the condition that
// did not hold.
#define C_ASSERT(e) static_assert(e, #e)
#define UNALIGNED
#define RESTRICTED_POINTER

// No paged/non-paged sections in user mode; ALLOC_PRAGMA stays undefined so alloc_text blocks are skipped.
// PAGED_CODE() is the verifier's check that a pageable routine runs at APC_LEVEL or below.
EXTERN_C void KmPagedCode(const char* Routine);
// __func__ supplies the name of the enclosing function, so the macro works only inside a function
// body and needs no argument.
#define PAGED_CODE() KmPagedCode(__func__)
#define PAGED_CODE_LOCKED() ((void)0)
#define INIT_CODE_SEG

typedef void VOID;
typedef VOID* PVOID;
typedef PVOID* PPVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef signed char SCHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int16_t CSHORT;
// Fixed at 32 bits because long is 8 bytes on LP64 hosts but 4 on Windows; plain long would shift
// the fields of every structure that uses this type.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef uint32_t DWORD32;
typedef uint64_t DWORD64;
typedef uint64_t DWORDLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
// Pointer-sized and unsigned, so subtracting a larger size from a smaller one wraps to a huge
// value instead of going negative.
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR DWORD_PTR;
typedef ULONG_PTR KAFFINITY, *PKAFFINITY;
// One byte wide, unlike the four-byte BOOL. Storing a masked flag such as 0x100 directly keeps
// only the low byte and gives 0, so compare with zero first, as BooleanFlagOn does.
typedef UCHAR BOOLEAN;
typedef int BOOL;
typedef UCHAR BYTE;
typedef USHORT WORD;
typedef ULONG DWORD;
typedef ULONG LCID;
// Two bytes under the build flag asserted above, yet still a different type from char16_t, so
// pointers to the two need an explicit cast.
typedef wchar_t WCHAR;
typedef WCHAR WCH;
typedef LONG NTSTATUS;
typedef LONG HRESULT;
typedef CHAR CCHAR;
// Repeats the earlier typedef; C++ accepts this only while both name the same type, so the two
// must change together.
typedef SHORT CSHORT;
typedef ULONG CLONG;
typedef UCHAR KIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
// An untyped pointer, so any object pointer converts to it without a diagnostic and the compiler
// cannot catch a wrong argument.
typedef PVOID HANDLE;
typedef ULONG DEVICE_TYPE;

typedef BOOLEAN* PBOOLEAN;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef CHAR* PSZ;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSZ;
typedef const CHAR* PCCH;
typedef CHAR* PCH;
typedef UCHAR* PUCHAR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef WORD* PWORD;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef LONG64* PLONG64;
typedef ULONG64* PULONG64;
typedef INT* PINT;
typedef UINT* PUINT;
typedef LONG_PTR* PLONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWCH;
typedef NTSTATUS* PNTSTATUS;
typedef KIRQL* PKIRQL;
typedef HANDLE* PHANDLE;
typedef ACCESS_MASK* PACCESS_MASK;
typedef CCHAR* PCCHAR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define MINCHAR 0x80
#define MAXCHAR 0x7f
#define MINSHORT 0x8000
#define MAXSHORT 0x7fff
// A hexadecimal literal too large for int becomes unsigned, so this is 2147483648 rather than a
// negative number. Cast it to LONG before comparing it with signed values.
#define MINLONG 0x80000000
#define MAXLONG 0x7fffffff
#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu
#define MAXLONGLONG (0x7fffffffffffffffll)
#define MAXULONGLONG (0xffffffffffffffffull)
#define MAXULONG_PTR (~((ULONG_PTR)0))
// Shifting the unsigned all-ones value right by one clears the sign bit, which leaves the largest
// signed pointer-sized value.
#define MAXLONG_PTR ((LONG_PTR)(MAXULONG_PTR >> 1))
#define MAXSIZE_T ((SIZE_T)~((SIZE_T)0))
#define MAXSSIZE_T ((SSIZE_T)(MAXSIZE_T >> 1))
#define MAXUINT8 ((UINT8)~((UINT8)0))
#define MAXUINT16 ((UINT16)~((UINT16)0))
#define MAXUINT32 ((UINT32)~((UINT32)0))
#define MAXUINT64 ((UINT64)~((UINT64)0))

// The halves and QuadPart share the same 8 bytes, low half first as on a little-endian machine.
// Setting QuadPart to -10000000 makes LowPart 0xFF676980 and HighPart -1. When filling it by
// halves, set both, or the other keeps its old bits.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  // Names the same bytes as the anonymous structure, for code that writes u.LowPart.
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Both lengths count bytes, not characters, and Length leaves out any terminator. Buffer need not
// end in a NUL, so readers must stop at Length / sizeof(WCHAR) characters.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
// Two 2-byte lengths, 4 bytes of padding and an 8-byte pointer make 16.
static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING x64 size");

typedef struct _STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCSTRING;
typedef const ANSI_STRING* PCANSI_STRING;

#define UNICODE_NULL ((WCHAR)0)
#define ANSI_NULL ((CHAR)0)
// The largest even number a USHORT can hold, since a string must contain whole 2-byte characters;
// half of it is the character limit below.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

// Sizes exclude the terminating NUL, as the kit's macro does.
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (decltype(&(s)[0]))(s) }
// Declares a named array and a string that points into it, so the string is valid only as long as
// that array. For L"abc", sizeof is 8, giving Length 6 and MaximumLength 8. The cast removes const
// only to fit the field type; the characters must not be written.
#define DECLARE_CONST_UNICODE_STRING(_var, _string)            \
  const WCHAR _var##_buffer[] = _string;                       \
  const UNICODE_STRING _var = {sizeof(_string) - sizeof(WCHAR), \
                               sizeof(_string), (PWCH)_var##_buffer}
#define DECLARE_GLOBAL_CONST_UNICODE_STRING(_var, _str) DECLARE_CONST_UNICODE_STRING(_var, _str)
// _size counts characters while MaximumLength counts bytes, so 64 gives 128. Keep _size at 32767
// or below, because the USHORT cast would wrap. The string starts empty, and a local buffer's
// contents are uninitialised.
#define DECLARE_UNICODE_STRING_SIZE(_var, _size)             \
  WCHAR _var##_buffer[_size];                                \
  UNICODE_STRING _var = {0, (USHORT)((_size) * sizeof(WCHAR)), _var##_buffer}

// Meant to be embedded in a larger structure, which CONTAINING_RECORD recovers from a link's
// address. By kernel convention the list is circular, and an empty head points to itself in both
// directions.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY, *RESTRICTED_POINTER PRLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID, *LPGUID, UUID, CLSID;
typedef const GUID* LPCGUID;
typedef const GUID* PCGUID;
typedef const GUID& REFGUID;
typedef const GUID& REFIID;
static_assert(sizeof(GUID) == 16, "GUID size");

// Comparing raw bytes is valid because the fields, 4 + 2 + 2 + 8 bytes, fill all 16 with no
// padding.
inline bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Takes the address of each argument, so pass GUID objects, not pointers; a pointer would have its
// own storage compared.
#define IsEqualGUID(a, b) (memcmp(&(a), &(b), sizeof(GUID)) == 0)
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)

// One definition per program whatever the number of including files; INITGUID is accepted and not needed.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Tests the sign bit, so informational codes and STATUS_PENDING (0x103) count as success, while
// warnings and errors do not.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity. The unsigned cast matters: 0xC0000022 shifted right by 30
// gives 3, whereas a signed shift would give -1 and match none of these tests.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define UFIELD_OFFSET(type, field) ((ULONG)offsetof(type, field))
// sizeof does not evaluate its operand, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Bytes from the start of the type to the end of the field: for MaximumLength in UNICODE_STRING, 2
// + 2 = 4.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Casts to a byte pointer before subtracting, so the offset is not scaled by an element size. The
// address must be that of this very field inside a live object; a null address is not detected.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Valid only for a real array; an array parameter has decayed to a pointer and would yield the
// wrong count.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define RTL_NUMBER_OF_V2(A) RTL_NUMBER_OF(A)
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
#define _countof(A) RTL_NUMBER_OF(A)
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_PARAMETER(P) ((void)(P))
#define DBG_UNREFERENCED_LOCAL_VARIABLE(V) ((void)(V))
#define UNREFERENCED_LOCAL_VARIABLE(V) ((void)(V))
// Alignment must be a power of two, since subtracting one has to give a mask of the low bits:
// 0x1234 by 0x100 gives 0x1200.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment) - 1))
// Adding alignment - 1 first leaves aligned values alone: 0x1200 stays and 0x1201 becomes 0x1300.
// The alignment is evaluated twice, and a length near the top of the range wraps round.
#define ALIGN_UP_BY(length, alignment) (ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment) - 1), alignment))
// Gives 0 for 0 and 0x1000 for 1 through 0x1000. The inverted mask is a negative int that
// sign-extends to 64 bits, so the high bits of large sizes survive.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
// The first argument is the low half: MAKELONG(0x5678, 0x1234) is 0x12345678. The high half is
// widened to DWORD before the shift so its top bit does not overflow an int.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
#define MAKEWORD(a, b) ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// Yields the masked bits themselves, not 0 or 1, so do not compare the result with TRUE.
#define FlagOn(_F, _SF) ((_F) & (_SF))
#define BooleanFlagOn(F, SF) ((BOOLEAN)(((F) & (SF)) != 0))
#define SetFlag(_F, _SF) ((_F) |= (_SF))
// The mask should be as wide as the flags: inverting a 32-bit unsigned mask and applying it to a
// 64-bit value also clears the upper half.
#define ClearFlag(_F, _SF) ((_F) &= ~(_SF))

// True when the blocks are equal, the opposite sense of memcmp.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// The ranges must not overlap; use RtlMoveMemory when they might.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// Length comes before the fill value, the reverse of memset.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

// Object attributes for Zw calls.
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

// The loop wrapper makes the assignments one statement, which keeps an unbraced if/else intact. p
// is evaluated six times, so it must have no side effects. Only the name's pointer is stored, so
// the string must outlive the use of the structure.
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = NULL;         \
  } while (0)

// Wide-string routines for the 16-bit WCHAR of this build. km defines the C library names (wcslen, wcscmp,
// wcscpy, wcsncpy, wcscat, wcschr, wcsrchr, wcsstr, wcsnlen, wcsncmp, mbstowcs, wcstombs) for the whole
// process, so they count 16-bit units as on Windows; the Microsoft-only names are declared here.
EXTERN_C_START
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...);
int _vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int _snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
// No overload deduces the size from an array, so callers must pass the count themselves.
int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...);
int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
int sprintf_s(char* buffer, size_t count, const char* format, ...);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
EXTERN_C_END
