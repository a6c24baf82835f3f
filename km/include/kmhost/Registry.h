// The registry: a tree of keys with typed values, full kernel paths, case-insensitive names.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Types.h"

namespace kmhost {

struct RegValue {
    std::string name;
    ULONG type = 0; // REG_DWORD, REG_BINARY, REG_SZ, REG_MULTI_SZ, REG_QWORD...
    Bytes data;     // as stored (strings in UTF-16LE with their terminating NUL)

    // Readings of the data whatever the type says: the first 4 or 8 bytes (zero-extended when
    // shorter), the UTF-8 text up to the first NUL, or each string of a multi-string.
    ULONG AsDword() const;
    ULONG64 AsQword() const;
    std::string AsString() const;
    std::vector<std::string> AsMultiString() const;
};

// The machine's registry. Reach it with Registry() or Reg() (the same tree).
class RegistryTree {
  public:
    void SetDword(const std::string& key, const std::string& name, ULONG value);
    void SetQword(const std::string& key, const std::string& name, ULONG64 value);
    void SetBinary(const std::string& key, const std::string& name, const Bytes& value);
    void SetString(const std::string& key, const std::string& name, const std::string& utf8);
    void SetMultiString(const std::string& key, const std::string& name,
                        const std::vector<std::string>& values);
    void SetValue(const std::string& key, const std::string& name, ULONG type, const Bytes& data);
    bool DeleteValue(const std::string& key, const std::string& name);
    bool DeleteKey(const std::string& key); // with its subkeys
    void CreateKey(const std::string& key);
    bool KeyExists(const std::string& key) const;
    std::optional<RegValue> GetValue(const std::string& key, const std::string& name) const;
    std::optional<ULONG> GetDword(const std::string& key, const std::string& name) const;
    std::optional<std::string> GetString(const std::string& key, const std::string& name) const;
    std::vector<RegValue> EnumValues(const std::string& key) const;
    std::vector<std::string> EnumKeys(const std::string& key) const;
    void Clear();

    // Failure injection: opening the key (or any key below) fails; writing under it fails.
    void FailOpen(const std::string& key, NTSTATUS status = STATUS_ACCESS_DENIED);
    void FailWrite(const std::string& key, NTSTATUS status = STATUS_ACCESS_DENIED);
    void StopFailing();
    NTSTATUS OpenFailure(const std::string& key) const; // STATUS_SUCCESS when not failing
    NTSTATUS WriteFailure(const std::string& key) const;

    struct Impl;
    RegistryTree();
    ~RegistryTree();
    RegistryTree(const RegistryTree&) = delete;
    RegistryTree& operator=(const RegistryTree&) = delete;
    Impl& Internal() const { return *impl_; }

  private:
    Impl* impl_;
};

RegistryTree& Registry();
RegistryTree& Reg();

// Canonical form of a key path: "\Registry\Machine\..." ("HKEY_LOCAL_MACHINE\..." and "HKLM\..."
// accepted), single separators, no trailing separator.
std::string CanonicalKeyPath(const std::string& key);

// Well-known paths.
std::string ServiceKeyPath(const std::string& service);    // ...\Services\<service>
std::string ParametersKeyPath(const std::string& service); // ...\Services\<service>\Parameters
std::string
DeviceHardwareKeyPath(const std::string& instanceId); // ...\Enum\<instanceId>\Device Parameters
std::string DeviceSoftwareKeyPath(const std::string& instanceId); // ...\Control\Class\<instanceId>
std::string
CurrentVersionKeyPath(); // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion

} // namespace kmhost
