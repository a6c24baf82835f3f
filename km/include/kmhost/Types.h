// Host-side basics shared by the kmhost headers (sim/, tests and tools only; never included by the driver).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "../wdm.h"

namespace kmhost {

// Virtual time in 100 ns units, as the kernel counts it.
using Time = int64_t;
using ThreadId = uint64_t;
using wchar_t16 = WCHAR;
using Bytes = std::vector<uint8_t>;

constexpr Time kForever = INT64_MAX;
constexpr Time Us(int64_t us) { return us * 10; }
constexpr Time Ms(int64_t ms) { return ms * 10'000; }
constexpr Time Sec(int64_t s) { return s * 10'000'000; }

// UTF-8 <-> UTF-16 (WCHAR is 16-bit in this build; std::wstring is never used).
std::string Utf8(const WCHAR* s);
std::string Utf8(const WCHAR* s, size_t count);
std::string Utf8(const UNICODE_STRING* s);
std::u16string Utf16(const std::string& s);
inline const WCHAR* AsWchar(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

std::string GuidText(const GUID& g);

}  // namespace kmhost
