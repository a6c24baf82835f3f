// The registry: the machine's key tree (host API), the Zw key calls and the framework's registry
// and string objects.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Framework.h"
#include "LeafServices.h"
#include "kmhost/Registry.h"

#ifndef STATUS_KEY_DELETED
// KeyPathOf returns this code for a handle that is still open although its key has gone; the guard
// lets a definition from the headers win.
#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017CL)
#endif

using kmhost::Bytes;
using kmhost::RegValue;
using kmhost::leaf::Fold;

// ---------------------------------------------------------------- values
namespace kmhost {

// Copies at most four bytes over a zeroed result, so short data is zero-extended and longer data
// is cut: on a little-endian host the bytes 34 12 give 0x1234, and empty data gives 0. The type is
// not looked at; GetDword and WdfRegistryQueryULong check type and size before they call this.
ULONG RegValue::AsDword() const
{
    ULONG v = 0;
    memcpy(&v, data.data(), std::min<size_t>(data.size(), sizeof(v)));
    return v;
}

// Works like AsDword with eight bytes: a stored four-byte value reads back with its upper half
// zero.
ULONG64 RegValue::AsQword() const
{
    ULONG64 v = 0;
    memcpy(&v, data.data(), std::min<size_t>(data.size(), sizeof(v)));
    return v;
}

namespace {

// Reads the bytes as little-endian UTF-16 and cuts at each NUL, giving UTF-8 strings. It serves
// both single and multi-strings: "A\0B\0\0" gives {"A", "B"}. An odd last byte is ignored, because
// the loop needs a full pair.
std::vector<std::string> SplitUtf16(const Bytes& data)
{
    std::vector<std::string> out;
    std::u16string current;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) {
            if (current.empty()) {
                break; // the empty string that ends a multi-string
            }
            out.push_back(Utf8(reinterpret_cast<const WCHAR*>(current.data()), current.size()));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Data need not end in a NUL, so text still collected when the bytes run out counts as a
    // string too.
    if (!current.empty()) {
        out.push_back(Utf8(reinterpret_cast<const WCHAR*>(current.data()), current.size()));
    }
    return out;
}

// Writes the low byte first, the order SplitUtf16 reads back. "Hi" with a terminator becomes 48 00
// 69 00 00 00, six bytes; without it, four.
Bytes Utf16Bytes(const std::string& utf8, bool terminate)
{
    std::u16string w = Utf16(utf8);
    Bytes out;
    for (char16_t c : w) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

} // namespace

// Gives the text up to the first NUL. Empty data, or data that begins with a NUL, yields no parts
// and so an empty string.
std::string RegValue::AsString() const
{
    auto parts = SplitUtf16(data);
    return parts.empty() ? std::string() : parts.front();
}

std::vector<std::string> RegValue::AsMultiString() const
{
    return SplitUtf16(data);
}

// ---------------------------------------------------------------- paths
std::string CanonicalKeyPath(const std::string& key)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= key.size()) {
        size_t j = key.find('\\', i);
        if (j == std::string::npos) {
            j = key.size();
        }
        // Equal positions mean an empty component, from a leading, doubled or trailing backslash;
        // it is dropped here, and Parts relies on that.
        if (j > i) {
            parts.push_back(key.substr(i, j - i));
        }
        i = j + 1;
    }
    // Only the first component can be a root alias, so a deeper key that happens to be called HKLM
    // keeps its name. The comparison uses the folded text, which makes "hklm" work as well.
    if (!parts.empty()) {
        std::string head = leaf::Fold(parts.front());
        if (head == "HKEY_LOCAL_MACHINE" || head == "HKLM") {
            parts.erase(parts.begin());
            parts.insert(parts.begin(), {"Registry", "Machine"});
        } else if (head == "HKEY_USERS" || head == "HKU") {
            parts.erase(parts.begin());
            parts.insert(parts.begin(), {"Registry", "User"});
        }
    }
    std::string out;
    for (const auto& p : parts) {
        out += "\\" + p;
    }
    return out.empty() ? "\\" : out;
}

namespace {
const char kMachineSystem[] = "\\Registry\\Machine\\System\\CurrentControlSet";
}

std::string ServiceKeyPath(const std::string& service)
{
    return std::string(kMachineSystem) + "\\Services\\" + service;
}
std::string ParametersKeyPath(const std::string& service)
{
    return ServiceKeyPath(service) + "\\Parameters";
}
// The instance id may itself contain backslashes, which then become key levels of their own under
// Enum.
std::string DeviceHardwareKeyPath(const std::string& instanceId)
{
    return CanonicalKeyPath(std::string(kMachineSystem) + "\\Enum\\" + instanceId +
                            "\\Device Parameters");
}
std::string DeviceSoftwareKeyPath(const std::string& instanceId)
{
    return CanonicalKeyPath(std::string(kMachineSystem) + "\\Control\\Class\\" + instanceId);
}
std::string CurrentVersionKeyPath()
{
    return "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
}

// ---------------------------------------------------------------- the tree
struct RegistryTree::Impl {
    // One key of the tree. A node owns its subkeys, so erasing it from its parent's map frees the
    // whole subtree. The values vector and the byName index must change together; use Add, Remove
    // and ClearValues rather than touching either alone.
    struct Node {
        std::string name;                                  // as first written
        std::map<std::string, std::unique_ptr<Node>> keys; // by folded name
        std::vector<RegValue> values;                      // in creation order
        // Folded name -> index in values: a key with many values loads in linear time.
        std::unordered_map<std::string, size_t> byName;

        // The pointer goes into the values vector, so it holds only until the next Add, Remove or
        // ClearValues, and only while the tree's lock is held.
        RegValue* Value(const std::string& valueName)
        {
            auto it = byName.find(Fold(valueName));
            return it == byName.end() ? nullptr : &values[it->second];
        }
        // The name must not be present yet: a second Add would leave two entries in values with
        // the index knowing just the later one. SetValue therefore asks Value first.
        void Add(RegValue v)
        {
            // The index is taken before the push, when the old size is the position the new value
            // will get.
            byName[Fold(v.name)] = values.size();
            values.push_back(std::move(v));
        }
        // Costs time in proportion to the number of values, since the index is rebuilt after each
        // removal.
        bool Remove(const std::string& valueName)
        {
            auto it = byName.find(Fold(valueName));
            if (it == byName.end()) {
                return false;
            }
            values.erase(values.begin() + static_cast<std::ptrdiff_t>(it->second));
            // The erase moved every later value down by one, so their stored indexes are stale.
            // With A=0, B=1, C=2, removing B puts C at 1 while the index would still say 2.
            byName.clear();
            for (size_t i = 0; i < values.size(); ++i) {
                byName[Fold(values[i].name)] = i;
            }
            return true;
        }
        void ClearValues()
        {
            values.clear();
            byName.clear();
        }
    };

    // Guards the nodes and both failure tables. The Impl methods do not take it themselves;
    // RegistryTree's methods lock once and then call them. It is mutable so that the const readers
    // can lock too.
    mutable std::mutex lock;
    Node root;
    // An entry covers the key it names and everything below it, see Lookup. The key need not
    // exist.
    std::map<std::string, NTSTATUS> openFailures; // folded canonical path -> status
    // Same form as openFailures. The handle-based calls consult it before they create a key or
    // change or delete anything; the tree's own setters do not, so a host can still prepare data
    // under such a key.
    std::map<std::string, NTSTATUS> writeFailures;

    // Splits a path that CanonicalKeyPath has already cleaned. It starts at 1 to skip the leading
    // backslash, so "\A\B" gives {"A", "B"} and the root path "\" gives no parts at all.
    static std::vector<std::string> Parts(const std::string& canonical)
    {
        std::vector<std::string> parts;
        size_t i = 1;
        while (i < canonical.size()) {
            size_t j = canonical.find('\\', i);
            if (j == std::string::npos) {
                j = canonical.size();
            }
            parts.push_back(canonical.substr(i, j - i));
            i = j + 1;
        }
        return parts;
    }

    // Walks down by folded names, so case does not matter. Returns null when a component is
    // missing; the root path yields the root node. The pointer is owned by the tree and needs the
    // lock for as long as it is used.
    Node* Find(const std::string& canonical)
    {
        Node* n = &root;
        for (const auto& p : Parts(canonical)) {
            auto it = n->keys.find(Fold(p));
            if (it == n->keys.end()) {
                return nullptr;
            }
            n = it->second.get();
        }
        return n;
    }

    // Like Find, but makes each missing level on the way, parents included. An existing key keeps
    // the spelling it was first created with.
    Node* Create(const std::string& canonical)
    {
        Node* n = &root;
        for (const auto& p : Parts(canonical)) {
            auto& slot = n->keys[Fold(p)];
            if (!slot) {
                slot = std::make_unique<Node>();
                slot->name = p;
            }
            n = slot.get();
        }
        return n;
    }

    // Removes the key; with `recursive` false a key with subkeys stays (the kernel's rule).
    NTSTATUS Remove(const std::string& canonical, bool recursive)
    {
        auto parts = Parts(canonical);
        // No parts means the root itself, which has no parent to erase it from.
        if (parts.empty()) {
            return STATUS_CANNOT_DELETE;
        }
        std::string last = Fold(parts.back());
        // The last component is split off because the walk must stop at the parent: the map entry
        // that owns the key lives there.
        parts.pop_back();
        Node* parent = &root;
        for (const auto& p : parts) {
            auto it = parent->keys.find(Fold(p));
            if (it == parent->keys.end()) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            parent = it->second.get();
        }
        auto it = parent->keys.find(last);
        if (it == parent->keys.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (!recursive && !it->second->keys.empty()) {
            return STATUS_CANNOT_DELETE;
        }
        parent->keys.erase(it);
        return STATUS_SUCCESS;
    }

    // Finds the status registered for a key or for one of its ancestors. The map is sorted and a
    // path sorts before its own extensions, so with entries for both "\A" and "\A\B" the one for
    // "\A" decides for "\A\B\C".
    static NTSTATUS Lookup(const std::map<std::string, NTSTATUS>& table,
                           const std::string& canonical)
    {
        std::string f = Fold(canonical);
        for (const auto& [path, status] : table) {
            // The character after the prefix must be a backslash, so that an entry for "\A\B"
            // covers "\A\B\C" but not the sibling "\A\BC".
            if (f == path || (f.size() > path.size() && f.compare(0, path.size(), path) == 0 &&
                              f[path.size()] == '\\')) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    // The keys present at the start. The caller holds the lock or, as in the constructor, is the
    // only one who knows the tree. It uses Add without a check, so SystemRoot must not exist yet;
    // run it on a new or cleared tree.
    void SeedDefaults()
    {
        Create(std::string(kMachineSystem) + "\\Services");
        Create(std::string(kMachineSystem) + "\\Enum");
        Node* cv = Create(CurrentVersionKeyPath());
        cv->Add({"SystemRoot", REG_SZ, Utf16Bytes("C:\\Windows", true)});
    }
};

RegistryTree::RegistryTree() : impl_(new Impl)
{
    impl_->SeedDefaults();
}
RegistryTree::~RegistryTree()
{
    delete impl_;
}

// Creates the key and its missing parents. A value that exists under any casing is overwritten in
// place, keeping its first spelling and its position in the enumeration; otherwise it goes to the
// end.
void RegistryTree::SetValue(const std::string& key, const std::string& name, ULONG type,
                            const Bytes& data)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    Impl::Node* n = impl_->Create(CanonicalKeyPath(key));
    if (RegValue* v = n->Value(name)) {
        v->type = type;
        v->data = data;
    } else {
        n->Add({name, type, data});
    }
}

// Leaves the locking to SetValue, as the other typed setters do: the mutex is not recursive, so
// taking it here as well would block for good.
void RegistryTree::SetDword(const std::string& key, const std::string& name, ULONG value)
{
    Bytes b(sizeof(value));
    memcpy(b.data(), &value, sizeof(value));
    SetValue(key, name, REG_DWORD, b);
}

void RegistryTree::SetQword(const std::string& key, const std::string& name, ULONG64 value)
{
    Bytes b(sizeof(value));
    memcpy(b.data(), &value, sizeof(value));
    SetValue(key, name, REG_QWORD, b);
}

void RegistryTree::SetBinary(const std::string& key, const std::string& name, const Bytes& value)
{
    SetValue(key, name, REG_BINARY, value);
}

void RegistryTree::SetString(const std::string& key, const std::string& name,
                             const std::string& utf8)
{
    SetValue(key, name, REG_SZ, Utf16Bytes(utf8, true));
}

// Each string brings its own NUL and one more ends the list: {"a", "b"} is stored as a, NUL, b,
// NUL, NUL, ten bytes. An empty list is stored as a single NUL.
void RegistryTree::SetMultiString(const std::string& key, const std::string& name,
                                  const std::vector<std::string>& values)
{
    Bytes b;
    for (const auto& v : values) {
        Bytes one = Utf16Bytes(v, true);
        b.insert(b.end(), one.begin(), one.end());
    }
    b.push_back(0);
    b.push_back(0);
    SetValue(key, name, REG_MULTI_SZ, b);
}

// False means that either the key or the value was missing; the two cases are not told apart.
bool RegistryTree::DeleteValue(const std::string& key, const std::string& name)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    Impl::Node* n = impl_->Find(CanonicalKeyPath(key));
    if (n == nullptr) {
        return false;
    }
    return n->Remove(name);
}

// Takes all subkeys along. The kernel's refusal to delete a key with subkeys is applied in
// RemoveKey, not here. Handles that are open on the key stay open and report STATUS_KEY_DELETED.
bool RegistryTree::DeleteKey(const std::string& key)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return NT_SUCCESS(impl_->Remove(CanonicalKeyPath(key), true));
}

void RegistryTree::CreateKey(const std::string& key)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->Create(CanonicalKeyPath(key));
}

bool RegistryTree::KeyExists(const std::string& key) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->Find(CanonicalKeyPath(key)) != nullptr;
}

// Returns a copy made under the lock, so the caller can go on using it while other threads change
// the tree. A missing key and a missing value both give an empty result.
std::optional<RegValue> RegistryTree::GetValue(const std::string& key,
                                               const std::string& name) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    Impl::Node* n = impl_->Find(CanonicalKeyPath(key));
    if (n == nullptr) {
        return std::nullopt;
    }
    RegValue* v = n->Value(name);
    return v != nullptr ? std::optional<RegValue>(*v) : std::nullopt;
}

// Demands the exact type and size, so a REG_BINARY value of four bytes gives no result rather than
// a number.
std::optional<ULONG> RegistryTree::GetDword(const std::string& key, const std::string& name) const
{
    auto v = GetValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(ULONG)) {
        return std::nullopt;
    }
    return v->AsDword();
}

// Takes REG_EXPAND_SZ as well but returns its text as stored, with variables such as %SystemRoot%
// not expanded.
std::optional<std::string> RegistryTree::GetString(const std::string& key,
                                                   const std::string& name) const
{
    auto v = GetValue(key, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) {
        return std::nullopt;
    }
    return v->AsString();
}

std::vector<RegValue> RegistryTree::EnumValues(const std::string& key) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    Impl::Node* n = impl_->Find(CanonicalKeyPath(key));
    return n != nullptr ? n->values : std::vector<RegValue>{};
}

// Names come in the order of their folded form, because the map is sorted by it, but are spelled
// as first written. A missing key gives an empty list, just like a key without subkeys.
std::vector<std::string> RegistryTree::EnumKeys(const std::string& key) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    std::vector<std::string> out;
    if (Impl::Node* n = impl_->Find(CanonicalKeyPath(key))) {
        for (const auto& [folded, child] : n->keys) {
            out.push_back(child->name);
        }
    }
    return out;
}

// Leaves a bare root without even the default keys; whoever needs those must run SeedDefaults
// afterwards. Registered failures go too.
void RegistryTree::Clear()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->root.keys.clear();
    impl_->root.ClearValues();
    impl_->openFailures.clear();
    impl_->writeFailures.clear();
}

// The path is stored canonical and folded because Lookup compares it with text prepared the same
// way. A second call for the same key replaces the status.
void RegistryTree::FailOpen(const std::string& key, NTSTATUS status)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->openFailures[Fold(CanonicalKeyPath(key))] = status;
}

void RegistryTree::FailWrite(const std::string& key, NTSTATUS status)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->writeFailures[Fold(CanonicalKeyPath(key))] = status;
}

void RegistryTree::StopFailing()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->openFailures.clear();
    impl_->writeFailures.clear();
}

// Gives STATUS_SUCCESS when nothing is registered for the key or above it, whether or not the key
// exists.
NTSTATUS RegistryTree::OpenFailure(const std::string& key) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return Impl::Lookup(impl_->openFailures, CanonicalKeyPath(key));
}

NTSTATUS RegistryTree::WriteFailure(const std::string& key) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return Impl::Lookup(impl_->writeFailures, CanonicalKeyPath(key));
}

// Makes the one tree on first use, which also registers the reset hook exactly once. The tree is
// never deleted, so the hook's pointer to it stays valid for the whole run.
RegistryTree& Reg()
{
    static RegistryTree* tree = [] {
        auto* t = new RegistryTree;
        km::AddResetHook([t] {
            // Clear takes the lock itself, so it must finish before the guard on the next line is
            // made; the other way round the thread would wait for itself.
            t->Clear();
            std::lock_guard<std::mutex> g(t->Internal().lock);
            t->Internal().SeedDefaults();
        });
        return t;
    }();
    return *tree;
}

RegistryTree& Registry()
{
    return Reg();
}

} // namespace kmhost

// ---------------------------------------------------------------- the kernel's view: open keys
// behind handles
namespace {

using kmhost::Reg;

// What an open key handle refers to. It keeps the path and not the node, so deleting the key
// leaves no dangling pointer: each use looks the path up again, and KeyPathOf notices when the key
// is gone.
class KeyHandle : public kmhost::leaf::HandleObject {
  public:
    explicit KeyHandle(std::string p) : path(std::move(p)) {}
    const char* Kind() const override { return "key"; }
    std::string path; // canonical
};

// A null string counts as the empty name, which in value calls addresses the key's unnamed default
// value.
std::string NameOf(PCUNICODE_STRING s)
{
    return s == nullptr ? std::string() : kmhost::Utf8(s);
}

// The key a handle names; STATUS_INVALID_HANDLE / STATUS_KEY_DELETED otherwise.
NTSTATUS KeyPathOf(HANDLE h, std::string* path)
{
    auto key = kmhost::leaf::Handles().Find<KeyHandle>(h);
    if (!key) {
        return STATUS_INVALID_HANDLE;
    }
    if (!Reg().KeyExists(key->path)) {
        return STATUS_KEY_DELETED;
    }
    *path = key->path;
    return STATUS_SUCCESS;
}

// Full path of parent (a key path or "") and a name: absolute names start with '\', relative ones
// must not.
NTSTATUS ResolveName(const std::string& parent, const std::string& name, std::string* path)
{
    if (parent.empty()) {
        if (name.empty() || name[0] != '\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        std::string canonical = kmhost::CanonicalKeyPath(name);
        if (Fold(canonical).rfind("\\REGISTRY", 0) != 0) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *path = canonical;
        return STATUS_SUCCESS;
    }
    if (!name.empty() && name[0] == '\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    *path = kmhost::CanonicalKeyPath(parent + "\\" + name);
    return STATUS_SUCCESS;
}

// Opens (or creates the last component of) a key and hands out a handle.
NTSTATUS OpenKeyPath(const std::string& path, bool create, bool createParents, PULONG disposition,
                     HANDLE* out)
{
    *out = nullptr;
    // Comes before the check for existence, so a registered failure shows up in the same way for
    // present and missing keys.
    NTSTATUS status = Reg().OpenFailure(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool exists = Reg().KeyExists(path);
    if (!exists) {
        if (!create) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // For a first-level key such as "\Registry" this is the empty string. The root is always
        // there, so that case skips the parent check.
        std::string parent = path.substr(0, path.rfind('\\'));
        if (!createParents && !parent.empty() && !Reg().KeyExists(parent)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // Asked only when a key would really be made; opening an existing one with create set is
        // not a write.
        status = Reg().WriteFailure(path);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Reg().CreateKey(path);
    }
    if (disposition != nullptr) {
        *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    }
    *out = kmhost::leaf::Handles().Insert(std::make_shared<KeyHandle>(path));
    return STATUS_SUCCESS;
}

NTSTATUS OpenByAttributes(POBJECT_ATTRIBUTES attributes, bool create, PULONG disposition,
                          PHANDLE handle)
{
    if (handle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string parent;
    // A root handle makes the name relative to that key. Without one, parent stays empty, which
    // tells ResolveName to demand an absolute name.
    if (attributes->RootDirectory != nullptr) {
        NTSTATUS status = KeyPathOf(attributes->RootDirectory, &parent);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    std::string path;
    NTSTATUS status = ResolveName(parent, NameOf(attributes->ObjectName), &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenKeyPath(path, create, false, disposition, handle);
}

// The output gets a copy of the value and is left alone on failure. The callers pass the status on
// as it is, so a missing value reaches the driver as STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ReadValue(HANDLE h, const std::string& name, RegValue* value)
{
    std::string path;
    NTSTATUS status = KeyPathOf(h, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto v = Reg().GetValue(path, name);
    if (!v) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *value = *v;
    return STATUS_SUCCESS;
}

// Shared by ZwSetValueKey and the framework's Assign calls. The bytes are copied into the tree, so
// the caller's buffer is free again on return. The key must still exist: although SetValue would
// create it, KeyPathOf has already turned a deleted one away.
NTSTATUS WriteValue(HANDLE h, const std::string& name, ULONG type, const void* data, size_t size)
{
    std::string path;
    NTSTATUS status = KeyPathOf(h, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Reg().WriteFailure(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* p = static_cast<const uint8_t*>(data);
    // With a null pointer the size is taken as 0, so no arithmetic is done on null and an empty
    // value is stored.
    Reg().SetValue(path, name, type, Bytes(p, p + (p != nullptr ? size : 0)));
    return STATUS_SUCCESS;
}

NTSTATUS RemoveValue(HANDLE h, const std::string& name)
{
    std::string path;
    NTSTATUS status = KeyPathOf(h, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Reg().WriteFailure(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return Reg().DeleteValue(path, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Deletes the key but leaves the handle open; closing it is up to the caller. Later calls through
// that handle find the path missing and get STATUS_KEY_DELETED.
NTSTATUS RemoveKey(HANDLE h)
{
    std::string path;
    NTSTATUS status = KeyPathOf(h, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Reg().WriteFailure(path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // DeleteKey would remove subkeys as well, so the kernel's rule that only a key without subkeys
    // can be deleted has to be enforced here.
    if (!Reg().EnumKeys(path).empty()) {
        return STATUS_CANNOT_DELETE;
    }
    return Reg().DeleteKey(path) ? STATUS_SUCCESS : STATUS_KEY_DELETED;
}

// First step of the calls that are bound to PASSIVE_LEVEL. The api name is passed along so that
// the IRQL check knows which call it concerns.
void PassiveEntry(const char* api)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, api);
}

} // namespace

// ---------------------------------------------------------------- Zw key calls
EXTERN_C_START

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes)
{
    PassiveEntry("ZwOpenKey");
    return OpenByAttributes(objectAttributes, false, nullptr, keyHandle);
}

// An existing key is opened and not treated as an error; the disposition tells the two cases
// apart. The parent key must already exist.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                     POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition)
{
    PassiveEntry("ZwCreateKey");
    return OpenByAttributes(objectAttributes, true, disposition, keyHandle);
}

// Lets a driver ask for the size first: resultLength is set as soon as the value is found, before
// the buffer is checked. Below the fixed part the result is STATUS_BUFFER_TOO_SMALL with nothing
// written; from there up to the full size the fixed part is filled and STATUS_BUFFER_OVERFLOW
// returned, without any of the data or name.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                         PULONG resultLength)
{
    PassiveEntry("ZwQueryValueKey");
    if (resultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    RegValue v;
    NTSTATUS status = ReadValue(keyHandle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const size_t header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (infoClass == KeyValuePartialInformation || infoClass == KeyValuePartialInformationAlign64) {
        // The fixed part is 12 bytes, three ULONGs, so a REG_DWORD needs 12 + 4 = 16. A length of
        // 0 to 11 is too small, 12 to 15 overflows and 16 succeeds.
        size_t needed = header + v.data.size();
        *resultLength = static_cast<ULONG>(needed);
        if (length < header) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* p = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
        p->TitleIndex = 0;
        p->Type = v.type;
        p->DataLength = static_cast<ULONG>(v.data.size());
        if (length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        memcpy(p->Data, v.data.data(), v.data.size());
        return STATUS_SUCCESS;
    }
    if (infoClass == KeyValueBasicInformation) {
        // This is the name as stored, which can differ in case from the one asked for. NameLength
        // counts bytes and no NUL is added: "Start" gives 10, so the whole record needs 12 + 10 =
        // 22.
        std::u16string name = kmhost::Utf16(v.name);
        size_t nameBytes = name.size() * sizeof(WCHAR);
        size_t needed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + nameBytes;
        *resultLength = static_cast<ULONG>(needed);
        if (length < offsetof(KEY_VALUE_BASIC_INFORMATION, Name)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* b = static_cast<PKEY_VALUE_BASIC_INFORMATION>(info);
        b->TitleIndex = 0;
        b->Type = v.type;
        b->NameLength = static_cast<ULONG>(nameBytes);
        if (length < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        memcpy(b->Name, name.data(), nameBytes);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize)
{
    PassiveEntry("ZwSetValueKey");
    // A null pointer with size 0 passes and stores an empty value.
    if (data == nullptr && dataSize != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return WriteValue(keyHandle, NameOf(valueName), type, data, dataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName)
{
    PassiveEntry("ZwDeleteValueKey");
    return RemoveValue(keyHandle, NameOf(valueName));
}

NTSTATUS ZwDeleteKey(HANDLE keyHandle)
{
    PassiveEntry("ZwDeleteKey");
    return RemoveKey(keyHandle);
}

// The tree lives in memory, so there is nothing to write out; the call just reports whether the
// handle still names an existing key.
NTSTATUS ZwFlushKey(HANDLE keyHandle)
{
    PassiveEntry("ZwFlushKey");
    std::string path;
    return KeyPathOf(keyHandle, &path);
}

EXTERN_C_END

// ---------------------------------------------------------------- device and driver keys
namespace {

// The key of a devnode for PLUGPLAY_REGKEY_* (the system keeps these keys, so they are created on
// open).
NTSTATUS DevnodeKeyPath(const std::string& instanceId, ULONG keyType, std::string* path)
{
    // An empty id means that no devnode key can be named; going on would give a path that
    // addresses the shared Enum or Class key instead of one device's.
    if (instanceId.empty()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Exactly one of the two flags must be set: neither or both end in STATUS_INVALID_PARAMETER.
    // The hardware profile flag is a modifier and is looked at afterwards.
    ULONG kind = keyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER);
    if (kind == PLUGPLAY_REGKEY_DEVICE) {
        *path = kmhost::DeviceHardwareKeyPath(instanceId);
    } else if (kind == PLUGPLAY_REGKEY_DRIVER) {
        *path = kmhost::DeviceSoftwareKeyPath(instanceId);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // Moves the path below the current hardware profile by cutting "\Registry\Machine" off and
    // appending the rest: "\Registry\Machine\System\CurrentControlSet\Enum\X\Device Parameters"
    // ends up as "...\Hardware Profiles\Current\System\CurrentControlSet\Enum\X\Device
    // Parameters".
    if (keyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE) {
        *path = kmhost::CanonicalKeyPath(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current" +
            path->substr(std::string("\\Registry\\Machine").size()));
    }
    return STATUS_SUCCESS;
}

} // namespace

// The caller gets a plain kernel handle and has to close it itself, unlike with
// WdfDeviceOpenRegistryKey, where a key object owns the handle.
EXTERN_C NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType,
                                          ACCESS_MASK desiredAccess, PHANDLE devInstRegKey)
{
    PassiveEntry("IoOpenDeviceRegistryKey");
    if (devInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *devInstRegKey = nullptr;
    std::string path;
    NTSTATUS status = DevnodeKeyPath(km::InstanceIdOfPdo(deviceObject), devInstKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenKeyPath(path, true, true, nullptr, devInstRegKey);
}

// ---------------------------------------------------------------- framework keys and strings
namespace km {
// The framework's string object: a UTF-16 text that its WDFSTRING owns.
class StringObject : public Object {
  public:
    StringObject() : Object(ObjType::String) {}
    std::u16string text;
    WDFSTRING H() { return reinterpret_cast<WDFSTRING>(Handle()); }
};
} // namespace km

namespace {

// The framework's key object: it owns one kernel handle, and so reaches the tree through the same
// handle functions as the Zw calls.
class KeyObj : public km::Object {
  public:
    KeyObj() : km::Object(km::ObjType::Key) {}
    HANDLE handle = nullptr;
    WDFKEY H() { return reinterpret_cast<WDFKEY>(Handle()); }

  protected:
    // Closing here ties the handle to the object's life, whichever way the object is deleted. The
    // handle is null if the object goes before WrapKey has stored one, and it is reset so that it
    // cannot be closed twice.
    void OnDelete() override
    {
        if (handle != nullptr) {
            kmhost::leaf::Handles().Close(handle);
            handle = nullptr;
        }
    }
};

KeyObj* Key(WDFKEY h, const char* api)
{
    return km::As<KeyObj>(reinterpret_cast<WDFOBJECT>(h), km::ObjType::Key, api);
}
km::StringObject* Str(WDFSTRING h, const char* api)
{
    return km::As<km::StringObject>(reinterpret_cast<WDFOBJECT>(h), km::ObjType::String, api);
}

// Wraps an open handle in a WDFKEY (the handle is closed when the object goes).
NTSTATUS WrapKey(HANDLE handle, PWDF_OBJECT_ATTRIBUTES attributes, km::Object* defaultParent,
                 WDFKEY* key)
{
    NTSTATUS status;
    KeyObj* k = km::CreateObject<KeyObj>(attributes, defaultParent, &status);
    if (k == nullptr) {
        kmhost::leaf::Handles().Close(handle);
        return status;
    }
    k->handle = handle;
    *key = k->H();
    return STATUS_SUCCESS;
}

// Opens first and wraps second, so a key that cannot be opened leaves no framework object behind.
NTSTATUS OpenFrameworkKey(const std::string& path, bool create, bool createParents,
                          PULONG disposition, PWDF_OBJECT_ATTRIBUTES attributes,
                          km::Object* defaultParent, WDFKEY* key)
{
    HANDLE h;
    NTSTATUS status = OpenKeyPath(path, create, createParents, disposition, &h);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WrapKey(h, attributes, defaultParent, key);
}

// With a parent the name is relative to it; without one it has to be absolute and start with
// "\Registry". The parent is checked first, so a deleted parent key is reported even when the name
// is null.
NTSTATUS FrameworkKeyPath(WDFKEY parent, PCUNICODE_STRING name, const char* api, std::string* path)
{
    std::string parentPath;
    if (parent != nullptr) {
        NTSTATUS status = KeyPathOf(Key(parent, api)->handle, &parentPath);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return ResolveName(parentPath, NameOf(name), path);
}

// UNICODE_STRING lengths are in bytes and the buffer need not end in a NUL, so the text is
// measured by Length / 2 and never by searching for a terminator.
std::u16string TextOf(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) {
        return std::u16string();
    }
    return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

bool IsStringType(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// UTF-16 content of a string value without its terminating NUL (and without trailing NULs).
std::u16string StringContent(const RegValue& v)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        s.push_back(static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8)));
    }
    while (!s.empty() && s.back() == 0) {
        s.pop_back();
    }
    return s;
}

// The buffer is one character longer than the text and starts zeroed, so the terminator is already
// in place: "Hi" gives 6 bytes and empty text gives 2.
Bytes StringBytes(const std::u16string& s)
{
    Bytes b((s.size() + 1) * sizeof(char16_t), 0);
    memcpy(b.data(), s.data(), s.size() * sizeof(char16_t));
    return b;
}

} // namespace

EXTERN_C_START

NTSTATUS WdfRegistryOpenKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key)
{
    PassiveEntry("WdfRegistryOpenKey");
    *key = nullptr;
    std::string path;
    NTSTATUS status = FrameworkKeyPath(parentKey, keyName, "WdfRegistryOpenKey", &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenFrameworkKey(path, false, false, nullptr, keyAttributes, km::CurrentDriverObject(),
                            key);
}

// Creates at most the last component; a missing parent key is an error. The disposition can be
// null when the caller does not care whether the key is new.
NTSTATUS WdfRegistryCreateKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                              ULONG createOptions, PULONG createDisposition,
                              PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key)
{
    PassiveEntry("WdfRegistryCreateKey");
    *key = nullptr;
    std::string path;
    NTSTATUS status = FrameworkKeyPath(parentKey, keyName, "WdfRegistryCreateKey", &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenFrameworkKey(path, true, false, createDisposition, keyAttributes,
                            km::CurrentDriverObject(), key);
}

// Works by deleting the object; its OnDelete then closes the kernel handle.
VOID WdfRegistryClose(WDFKEY key)
{
    PassiveEntry("WdfRegistryClose");
    Key(key, "WdfRegistryClose")->DriverDelete();
}

// The handle is lent, not given: the key object still owns it and closes it when it goes, so the
// caller must neither close it nor use it after that.
HANDLE WdfRegistryWdmGetHandle(WDFKEY key)
{
    return Key(key, "WdfRegistryWdmGetHandle")->handle;
}

// On success the key is also closed and its object deleted, as the framework documents.
NTSTATUS WdfRegistryRemoveKey(WDFKEY key)
{
    PassiveEntry("WdfRegistryRemoveKey");
    KeyObj* k = Key(key, "WdfRegistryRemoveKey");
    NTSTATUS status = RemoveKey(k->handle);
    // When the removal fails, for instance because the key has subkeys, the object stays alive and
    // the driver must still close it.
    if (NT_SUCCESS(status)) {
        k->DriverDelete();
    }
    return status;
}

NTSTATUS WdfRegistryRemoveValue(WDFKEY key, PCUNICODE_STRING valueName)
{
    PassiveEntry("WdfRegistryRemoveValue");
    return RemoveValue(Key(key, "WdfRegistryRemoveValue")->handle, NameOf(valueName));
}

// Length and type are set before the buffer is checked, so a first call with a null buffer learns
// the size. Such a call returns STATUS_BUFFER_OVERFLOW, even for an empty value. Nothing is copied
// unless the whole value fits.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength,
                               PVOID value, PULONG valueLengthQueried, PULONG valueType)
{
    PassiveEntry("WdfRegistryQueryValue");
    RegValue v;
    NTSTATUS status = ReadValue(Key(key, "WdfRegistryQueryValue")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (valueLengthQueried != nullptr) {
        *valueLengthQueried = static_cast<ULONG>(v.data.size());
    }
    if (valueType != nullptr) {
        *valueType = v.type;
    }
    if (value == nullptr || valueLength < v.data.size()) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(value, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
}

// Spares the caller the size query: the buffer is allocated to fit the stored data exactly. The
// type is written only once everything has succeeded.
NTSTATUS WdfRegistryQueryMemory(WDFKEY key, PCUNICODE_STRING valueName, POOL_TYPE poolType,
                                PWDF_OBJECT_ATTRIBUTES memoryAttributes, WDFMEMORY* memory,
                                PULONG valueType)
{
    PassiveEntry("WdfRegistryQueryMemory");
    *memory = nullptr;
    RegValue v;
    NTSTATUS status = ReadValue(Key(key, "WdfRegistryQueryMemory")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID buffer = nullptr;
    // An empty value gives a memory object of 0 bytes.
    status = km::CreateMemory(memoryAttributes, 0, v.data.size(), memory, &buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With no data there is nothing to copy, so the buffer pointer of an empty memory object is
    // never touched.
    if (!v.data.empty()) {
        memcpy(buffer, v.data.data(), v.data.size());
    }
    if (valueType != nullptr) {
        *valueType = v.type;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value)
{
    PassiveEntry("WdfRegistryQueryULong");
    RegValue v;
    NTSTATUS status = ReadValue(Key(key, "WdfRegistryQueryULong")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // No conversion takes place: a REG_QWORD, or a REG_DWORD stored with two bytes, is refused and
    // the output left alone.
    if (v.type != REG_DWORD || v.data.size() != sizeof(ULONG)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *value = v.AsDword();
    return STATUS_SUCCESS;
}

// ValueByteLength receives the stored size (with the NUL); Value gets the text without it.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY key, PCUNICODE_STRING valueName,
                                       PUSHORT valueByteLength, PUNICODE_STRING value)
{
    PassiveEntry("WdfRegistryQueryUnicodeString");
    RegValue v;
    NTSTATUS status =
        ReadValue(Key(key, "WdfRegistryQueryUnicodeString")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsStringType(v.type)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::u16string text = StringContent(v);
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > UNICODE_STRING_MAX_BYTES) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // Set before the buffer is looked at, so a call with a null Value serves as a size query and
    // succeeds. The stored size is capped because trailing NULs can make it larger than a USHORT
    // holds.
    if (valueByteLength != nullptr) {
        *valueByteLength = static_cast<USHORT>(std::min<size_t>(v.data.size(), MAXUSHORT));
    }
    if (value == nullptr) {
        return STATUS_SUCCESS;
    }
    // Only the text has to fit, not its NUL. For "Hi", stored as 6 bytes, a buffer of 4 is enough.
    if (value->Buffer == nullptr || value->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    memcpy(value->Buffer, text.data(), bytes);
    value->Length = static_cast<USHORT>(bytes);
    // The terminator is a bonus when there is room and is not counted in Length: "Hi" in a buffer
    // of 6 gets it, in one of 4 or 5 it does not.
    if (bytes + sizeof(WCHAR) <= value->MaximumLength) {
        value->Buffer[text.size()] = 0;
    }
    return STATUS_SUCCESS;
}

// The string object is changed only at the very end, so it keeps its old text on every failure.
// Only single strings are taken; REG_MULTI_SZ belongs to WdfRegistryQueryMultiString.
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string)
{
    PassiveEntry("WdfRegistryQueryString");
    km::StringObject* s = Str(string, "WdfRegistryQueryString");
    RegValue v;
    NTSTATUS status = ReadValue(Key(key, "WdfRegistryQueryString")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsStringType(v.type)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::u16string text = StringContent(v);
    if (text.size() * sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    s->text = text;
    return STATUS_SUCCESS;
}

// Creates one string object for each part and appends them in stored order after whatever the
// collection already holds. The result is all or nothing: on failure just the strings of this call
// are taken out again.
NTSTATUS WdfRegistryQueryMultiString(WDFKEY key, PCUNICODE_STRING valueName,
                                     PWDF_OBJECT_ATTRIBUTES stringsAttributes,
                                     WDFCOLLECTION collection)
{
    PassiveEntry("WdfRegistryQueryMultiString");
    RegValue v;
    NTSTATUS status =
        ReadValue(Key(key, "WdfRegistryQueryMultiString")->handle, NameOf(valueName), &v);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (v.type != REG_MULTI_SZ) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Each string object is a child of the collection; on a failure the ones already added go
    // again.
    km::Object* parent =
        km::FromHandle(reinterpret_cast<WDFOBJECT>(collection), "WdfRegistryQueryMultiString");
    std::vector<WDFSTRING> added;
    for (const std::string& part : v.AsMultiString()) {
        auto* s = km::CreateObject<km::StringObject>(stringsAttributes, parent, &status);
        if (s != nullptr) {
            s->text = kmhost::Utf16(part);
            status = WdfCollectionAdd(collection, s->H());
            // This string never got into the collection or the added list, so the clean-up loop
            // below would miss it.
            if (!NT_SUCCESS(status)) {
                WdfObjectDelete(s->H());
            }
        }
        if (!NT_SUCCESS(status)) {
            for (WDFSTRING a : added) {
                // Taken out of the collection before it is deleted, so that the collection does
                // not keep an entry for an object that is going away.
                WdfCollectionRemove(collection, a);
                WdfObjectDelete(a);
            }
            return status;
        }
        added.push_back(s->H());
    }
    return STATUS_SUCCESS;
}

// Stores the bytes as given under any type. Nothing is checked or terminated, so a driver that
// writes REG_SZ this way must supply the NUL itself.
NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType,
                                ULONG valueLength, PVOID value)
{
    PassiveEntry("WdfRegistryAssignValue");
    if (value == nullptr && valueLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return WriteValue(Key(key, "WdfRegistryAssignValue")->handle, NameOf(valueName), valueType,
                      value, valueLength);
}

NTSTATUS WdfRegistryAssignMemory(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType,
                                 WDFMEMORY memory, PWDFMEMORY_OFFSET memoryOffsets)
{
    PassiveEntry("WdfRegistryAssignMemory");
    size_t size = 0;
    auto* buffer = static_cast<uint8_t*>(WdfMemoryGetBuffer(memory, &size));
    size_t offset = 0;
    size_t length = size;
    // Without offsets the whole memory is stored. With them, a length of 0 means the rest of the
    // buffer: for size 16 and offset 4 that is 12 bytes.
    if (memoryOffsets != nullptr) {
        offset = memoryOffsets->BufferOffset;
        // The offset is limited to the size first, since an unsigned subtraction would otherwise
        // wrap to a huge length. The offset itself is passed on unchanged to the range check.
        length = memoryOffsets->BufferLength != 0 ? memoryOffsets->BufferLength
                                                  : size - std::min(offset, size);
        km::CheckBufferRange(size, offset, length, "WdfRegistryAssignMemory");
    }
    return WriteValue(Key(key, "WdfRegistryAssignMemory")->handle, NameOf(valueName), valueType,
                      buffer + offset, length);
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING valueName, ULONG value)
{
    PassiveEntry("WdfRegistryAssignULong");
    return WriteValue(Key(key, "WdfRegistryAssignULong")->handle, NameOf(valueName), REG_DWORD,
                      &value, sizeof(value));
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY key, PCUNICODE_STRING valueName,
                                        PCUNICODE_STRING value)
{
    PassiveEntry("WdfRegistryAssignUnicodeString");
    // An empty string may have a null buffer; it is stored as a lone NUL of 2 bytes.
    if (value == nullptr || (value->Buffer == nullptr && value->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Bytes b = StringBytes(TextOf(value));
    return WriteValue(Key(key, "WdfRegistryAssignUnicodeString")->handle, NameOf(valueName), REG_SZ,
                      b.data(), b.size());
}

// Stored as REG_SZ with a NUL added, so WdfRegistryQueryString reads back the same text unless
// that text itself ends in NULs.
NTSTATUS WdfRegistryAssignString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string)
{
    PassiveEntry("WdfRegistryAssignString");
    Bytes b = StringBytes(Str(string, "WdfRegistryAssignString")->text);
    return WriteValue(Key(key, "WdfRegistryAssignString")->handle, NameOf(valueName), REG_SZ,
                      b.data(), b.size());
}

// Joins the strings in collection order into one block and writes it in a single step, so a string
// that is refused leaves the old value untouched.
NTSTATUS WdfRegistryAssignMultiString(WDFKEY key, PCUNICODE_STRING valueName,
                                      WDFCOLLECTION stringsCollection)
{
    PassiveEntry("WdfRegistryAssignMultiString");
    std::u16string all;
    ULONG count = WdfCollectionGetCount(stringsCollection);
    for (ULONG i = 0; i < count; ++i) {
        auto* s = Str(reinterpret_cast<WDFSTRING>(WdfCollectionGetItem(stringsCollection, i)),
                      "WdfRegistryAssignMultiString");
        if (s->text.empty()) {
            return STATUS_INVALID_PARAMETER; // an empty string would end the list early
        }
        all += s->text;
        all.push_back(0);
    }
    // Each string already carries its NUL; the one StringBytes adds is the second that ends the
    // list. {"a", "b"} gives 5 characters, 10 bytes.
    Bytes b = StringBytes(all);
    return WriteValue(Key(key, "WdfRegistryAssignMultiString")->handle, NameOf(valueName),
                      REG_MULTI_SZ, b.data(), b.size());
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes,
                         WDFSTRING* string)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfStringCreate");
    *string = nullptr;
    // A null string is allowed and creates an empty string object; only a length without a buffer
    // is refused.
    if (unicodeString != nullptr && unicodeString->Buffer == nullptr &&
        unicodeString->Length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* s =
        km::CreateObject<km::StringObject>(stringAttributes, km::CurrentDriverObject(), &status);
    if (s == nullptr) {
        return status;
    }
    s->text = TextOf(unicodeString);
    *string = s->H();
    return STATUS_SUCCESS;
}

// Looks through the device's interfaces for one with this class and reference string and copies
// its link into the caller's string object. The first match wins, and on failure the object keeps
// its text.
NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString, WDFSTRING String)
{
    PassiveEntry("WdfDeviceRetrieveDeviceInterfaceString");
    km::Device* d = km::Dev(Device, "WdfDeviceRetrieveDeviceInterfaceString");
    km::StringObject* s = Str(String, "WdfDeviceRetrieveDeviceInterfaceString");
    if (InterfaceClassGUID == nullptr)
        return STATUS_INVALID_PARAMETER;
    // What must follow the class GUID in the link: nothing when there is no reference string,
    // otherwise a backslash and that string, so "ref" looks for "}\ref". The comparison is exact,
    // case included.
    std::u16string suffix;
    if (ReferenceString != nullptr && ReferenceString->Length != 0)
        suffix = u"\\" + TextOf(ReferenceString);
    for (auto& [g, link] : d->interfaces) {
        if (memcmp(&g, InterfaceClassGUID, sizeof(GUID)) != 0)
            continue;
        // The class GUID ends the link when there is no reference string.
        size_t brace = link.rfind(u'}');
        std::u16string tail = brace == std::u16string::npos ? u"" : link.substr(brace + 1);
        if (tail == suffix) {
            s->text = link;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The string's buffer belongs to the object and stays valid until it changes or the object goes.
VOID WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString)
{
    km::StringObject* s = Str(string, "WdfStringGetUnicodeString");
    // No copy is made. MaximumLength takes in the NUL that the string class keeps behind its text:
    // five characters give Length 10 and MaximumLength 12.
    unicodeString->Buffer = reinterpret_cast<PWCH>(s->text.data());
    unicodeString->Length = static_cast<USHORT>(s->text.size() * sizeof(WCHAR));
    unicodeString->MaximumLength = static_cast<USHORT>(unicodeString->Length + sizeof(WCHAR));
}

// The key is made when it is missing, parents included. The device is passed as the default parent
// of the key object, where the general open calls pass the driver.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType,
                                  ACCESS_MASK desiredAccess, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                                  WDFKEY* key)
{
    PassiveEntry("WdfDeviceOpenRegistryKey");
    *key = nullptr;
    km::Device* d = km::Dev(device, "WdfDeviceOpenRegistryKey");
    std::string path;
    NTSTATUS status = DevnodeKeyPath(km::InstanceIdOf(d), deviceInstanceKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenFrameworkKey(path, true, true, nullptr, keyAttributes, d, key);
}

// For use before the device object exists: the instance id comes from the init structure, and the
// driver object stands in as default parent.
NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT deviceInit, ULONG deviceInstanceKeyType,
                                   ACCESS_MASK desiredAccess, PWDF_OBJECT_ATTRIBUTES keyAttributes,
                                   WDFKEY* key)
{
    PassiveEntry("WdfFdoInitOpenRegistryKey");
    *key = nullptr;
    std::string path;
    NTSTATUS status =
        DevnodeKeyPath(km::InstanceIdOfInit(deviceInit), deviceInstanceKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenFrameworkKey(path, true, true, nullptr, keyAttributes, km::CurrentDriverObject(),
                            key);
}

// The service's Parameters key; the framework creates it when it is missing.
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK desiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key)
{
    PassiveEntry("WdfDriverOpenParametersRegistryKey");
    *key = nullptr;
    auto* d = km::As<km::DriverObj>(reinterpret_cast<WDFOBJECT>(driver), km::ObjType::Driver,
                                    "WdfDriverOpenParametersRegistryKey");
    // The driver's own registry path is preferred. When it is empty, the path is built from the
    // service name under Services, the same place that ParametersKeyPath names.
    std::string service =
        !d->registryPath.empty()
            ? kmhost::Utf8(reinterpret_cast<const WCHAR*>(d->registryPath.c_str()))
            : kmhost::ServiceKeyPath(d->service);
    return OpenFrameworkKey(kmhost::CanonicalKeyPath(service + "\\Parameters"), true, true, nullptr,
                            keyAttributes, d, key);
}

EXTERN_C_END

