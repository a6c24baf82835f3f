// Strict reading of the JSON input files of avqsim (scripts, platform): every error names the
// file, the JSON path of the offending element and what is wrong, in one line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "sim/Bytes.h"

namespace sim {

class InputError : public std::runtime_error {
  public:
    InputError(const std::string& file, const std::string& path, const std::string& what)
        : std::runtime_error(OneLine(file + ": " + (path.empty() ? "" : path + ": ") + what)),
          path_(path)
    {
    }
    // Control characters of the input (a key or a value quoted in the message) are escaped.
    static std::string OneLine(const std::string& text);
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

class JsonInput {
  public:
    explicit JsonInput(std::string file) : file_(std::move(file)) {}
    const std::string& File() const { return file_; }

    // The whole text as JSON; a syntax error names the line and column.
    nlohmann::json Parse(const std::string& text) const;
    [[noreturn]] void Fail(const std::string& path, const std::string& what) const;

    static std::string Member(const std::string& path, const std::string& key)
    {
        return path.empty() ? key : path + "." + key;
    }
    static std::string Index(const std::string& path, size_t i)
    {
        return path + "[" + std::to_string(i) + "]";
    }

    const nlohmann::json& Object(const nlohmann::json& v, const std::string& path) const;
    const nlohmann::json& Array(const nlohmann::json& v, const std::string& path) const;
    // Fields of `obj` outside `known` are errors.
    void OnlyFields(const nlohmann::json& obj, const std::string& path,
                    std::initializer_list<const char*> known) const;
    // A required member (missing: an error).
    const nlohmann::json& Need(const nlohmann::json& obj, const std::string& path,
                               const char* key) const;
    uint64_t Uint(const nlohmann::json& v, const std::string& path, uint64_t max) const;
    int64_t Int(const nlohmann::json& v, const std::string& path, int64_t min, int64_t max) const;
    std::string String(const nlohmann::json& v, const std::string& path) const;
    bool Bool(const nlohmann::json& v, const std::string& path) const;
    // Hex digits, optionally separated by spaces; odd length and other characters are errors.
    Bytes Hex(const nlohmann::json& v, const std::string& path, size_t maxBytes) const;
    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional): the 16 bytes as stored.
    Bytes Guid(const nlohmann::json& v, const std::string& path) const;
    // A 32-bit value given as a number or as "0x..." text (NTSTATUS codes read better in hex).
    uint32_t Uint32OrHex(const nlohmann::json& v, const std::string& path) const;

  private:
    std::string file_;
};

} // namespace sim
