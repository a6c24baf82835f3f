// Registry values in the Windows regedit text format (.reg), turned into operations on the
// simulated registry. "HKEY_LOCAL_MACHINE\..." becomes "\Registry\Machine\...".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Bytes.h"

namespace sim {

// Registry value types, with their Windows numbers.
enum class RegType : uint32_t {
    None = 0,
    String = 1,
    ExpandString = 2,
    Binary = 3,
    Dword = 4,
    MultiString = 7,
    Qword = 11
};

struct RegOp {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    std::string key;  // kernel path, e.g. \Registry\Machine\System\CurrentControlSet\...
    std::string name; // value name; empty for the default value (@)
    RegType type = RegType::None;
    uint32_t dword = 0;
    uint64_t qword = 0;
    std::string text;               // String, ExpandString (UTF-8)
    std::vector<std::string> multi; // MultiString (UTF-8)
    Bytes data; // the value's bytes as stored (strings as UTF-16LE with terminator)
    int line = 0;
};

class RegParseError : public std::runtime_error {
  public:
    RegParseError(int line, const std::string& what)
        : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line)
    {
    }
    int Line() const { return line_; }

  private:
    int line_;
};

// Accepts UTF-8 or UTF-16LE text (with BOM), "Windows Registry Editor Version 5.00" or
// "REGEDIT4" headers, comments, continued hex lines. Throws RegParseError.
std::vector<RegOp> ParseRegText(std::string_view text);
std::vector<RegOp> ParseRegFile(const std::string& path);

// "HKEY_LOCAL_MACHINE\SYSTEM\..." -> "\Registry\Machine\SYSTEM\..."; empty when the hive is
// unknown.
std::string RegKernelPath(std::string_view regeditPath);

} // namespace sim
