// printf-style formatting with the Windows conventions the kit's routines follow: 'l' is 32-bit
// (LLP64), %ws/%S/%ls are UTF-16 strings in narrow formats, %wZ/%Z take counted strings,
// %I64/%I32/%I size prefixes, and (for traces) the %!NAME! extensions. %n is never honoured: it
// would let a format string write memory.
#pragma once
#include <cstdarg>
#include <string>

#include "ntdef.h"

namespace kmleaf {

struct FormatOptions {
    bool traceExtensions = false;   // %!STATUS!, %!FUNC!, %!bool!, %!GUID!, ...
    const char* function = nullptr; // what %!FUNC! prints
};

// va_list wrapped so that the formatter's helpers can consume arguments through a reference.
struct VaArgs {
    va_list ap;
};

// Narrow output: bytes (UTF-16 arguments are converted to UTF-8).
std::string FormatNarrow(const char* format, VaArgs& args, const FormatOptions& options = {});
// UTF-16 output from a UTF-16 format (narrow arguments are read as UTF-8).
std::u16string FormatWide(const WCHAR* format, VaArgs& args, const FormatOptions& options = {});

// UTF-16 helpers that never touch the C library's 32-bit wchar_t routines.
size_t Wcslen(const WCHAR* s);
size_t Wcsnlen(const WCHAR* s, size_t max);
std::u16string ToU16(const WCHAR* s, size_t count);
WCHAR UpcaseW(WCHAR c);

} // namespace kmleaf
