// Kernel file I/O over host directories that stand for drive letters: "\??\C:\...",
// "\DosDevices\C:\...",
// "\GLOBAL??\C:\..." and "\SystemRoot\..." (the registry's SystemRoot, "C:\Windows" by default).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LeafServices.h"
#include "kmhost/Platform.h"
#include "kmhost/Registry.h"

#ifndef FILE_OVERWRITTEN
#define FILE_SUPERSEDED 0x00000000
#define FILE_OVERWRITTEN 0x00000003
#endif
#ifndef STATUS_UNEXPECTED_IO_ERROR
#define STATUS_UNEXPECTED_IO_ERROR ((NTSTATUS)0xC00000E9L)
#endif

using kmhost::leaf::Fold;

namespace {

// Files read through the stand-in are at most this big (firmware images and containers are a
// few MiB).
constexpr uint64_t kMaxHostFileBytes = 256ull << 20;

// RootOf, SetDriveRoot and the reset hook each take the lock themselves. A std::mutex is not
// recursive, so none of them may be called while it is held.
struct DriveRoots {
    std::mutex lock;
    std::map<char, std::string> roots; // upper-case letter -> host directory
};

DriveRoots& Drives()
{
    // Built on first use, which also registers the reset hook just once. The object is never
    // deleted, so the pointer captured by the hook stays valid. After a reset the map is empty,
    // and a drive must be set again before paths on it resolve.
    static DriveRoots* d = [] {
        auto* s = new DriveRoots;
        km::AddResetHook([s] {
            std::lock_guard<std::mutex> g(s->lock);
            s->roots.clear();
        });
        return s;
    }();
    return *d;
}

// Folds the letter to upper case as SetDriveRoot does, so 'c' and 'C' find the same root. The
// string is returned as a copy, which stays good after the lock is released even if the root is
// changed meanwhile.
std::optional<std::string> RootOf(char letter)
{
    std::lock_guard<std::mutex> g(Drives().lock);
    auto it = Drives().roots.find(static_cast<char>(toupper(static_cast<unsigned char>(letter))));
    if (it == Drives().roots.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A kernel path taken apart: the drive and the components below its root.
struct ParsedPath {
    char drive = 0;
    std::vector<std::string> parts;
};

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('\\', i);
        if (j == std::string::npos) {
            j = s.size();
        }
        if (j > i) {
            parts.push_back(s.substr(i, j - i));
        }
        i = j + 1;
    }
    return parts;
}

// Names a file system would refuse. "." and ".." are refused as well, so no name climbs out of a
// drive root.
bool ValidComponent(const std::string& c)
{
    if (c == "." || c == "..") {
        return false;
    }
    for (unsigned char ch : c) {
        // A '/' is a separator on the host and would bring in a further component unchecked. The
        // loop variable must be unsigned: UTF-8 bytes above 0x7F would be negative in a signed
        // char and fail the test against 0x20.
        if (ch < 0x20 || ch == '<' || ch == '>' || ch == ':' || ch == '"' || ch == '/' ||
            ch == '|' || ch == '?' || ch == '*') {
            return false;
        }
    }
    return true;
}

NTSTATUS Parse(const std::string& path, ParsedPath* out)
{
    if (path.empty() || path[0] != '\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    std::vector<std::string> parts = Split(path);
    if (parts.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::string head = Fold(parts[0]);
    std::vector<std::string> rest;
    if (head == "??" || head == "DOSDEVICES" || head == "GLOBAL??") {
        if (parts.size() < 2 || parts[1].size() != 2 || parts[1][1] != ':' ||
            !isalpha(static_cast<unsigned char>(parts[1][0]))) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        out->drive = static_cast<char>(toupper(static_cast<unsigned char>(parts[1][0])));
        rest.assign(parts.begin() + 2, parts.end());
    } else if (head == "SYSTEMROOT") {
        // Read from the registry at each parse, so a changed value applies to the next path. With
        // "C:\Windows", "\SystemRoot\System32\a.sys" becomes drive C with "Windows", "System32"
        // and "a.sys".
        std::string systemRoot = kmhost::Reg()
                                     .GetString(kmhost::CurrentVersionKeyPath(), "SystemRoot")
                                     .value_or("C:\\Windows");
        if (systemRoot.size() < 2 || systemRoot[1] != ':') {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        out->drive = static_cast<char>(toupper(static_cast<unsigned char>(systemRoot[0])));
        rest = Split(systemRoot.substr(2));
        rest.insert(rest.end(), parts.begin() + 1, parts.end());
    } else {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    // Checked after the SystemRoot expansion, so components that come from the registry obey the
    // same rules as those from the caller.
    for (const auto& c : rest) {
        if (!ValidComponent(c)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    out->parts = std::move(rest);
    return STATUS_SUCCESS;
}

// stat follows symbolic links, so a link to a directory counts as one. A stat that fails for
// whatever reason gives false, not just one on a missing path.
bool IsDirectory(const std::string& hostPath)
{
    struct stat st;
    return stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& hostPath)
{
    struct stat st;
    return stat(hostPath.c_str(), &st) == 0;
}

// The entry of a host directory that matches a name as Windows would (case-insensitive).
std::optional<std::string> FindEntry(const std::string& dir, const std::string& name)
{
    // The exact spelling goes first: it saves the scan and, on a case-sensitive host that has both
    // "Foo" and "foo", picks the one asked for. Otherwise the first match in readdir order wins,
    // and that order is not defined.
    if (Exists(dir + "/" + name)) {
        return name;
    }
    std::optional<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        std::string want = Fold(name);
        while (dirent* e = readdir(d)) {
            if (Fold(e->d_name) == want) {
                // The host's spelling is returned, not the caller's, because the path built from
                // it must open on a case-sensitive host. It is copied here since d_name does not
                // outlive closedir.
                found = e->d_name;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

// A successful Resolve can leave exists false; hostPath is then the place where a new file or
// directory would be created.
struct Resolved {
    std::string hostPath;
    bool exists = false;
};

// Walks the components below a host directory; a missing or non-directory intermediate is a path
// failure.
NTSTATUS Resolve(std::string base, const std::vector<std::string>& parts, Resolved* out)
{
    // With base "/h" and parts "WINDOWS" and "new.txt", on a host that has "Windows" but no
    // "new.txt", base grows to "/h/Windows" and the result is "/h/Windows/new.txt" with exists
    // false. With no parts the loop is skipped and the result is the base itself.
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        if (!IsDirectory(base)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        auto entry = FindEntry(base, parts[i]);
        if (!entry) {
            if (!last) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            // The missing last name keeps the caller's spelling, which is the one a newly created
            // file gets.
            out->hostPath = base + "/" + parts[i];
            out->exists = false;
            return STATUS_SUCCESS;
        }
        base += "/" + *entry;
    }
    out->hostPath = base;
    // Tested again because an entry can be listed and still fail stat, as a symbolic link without
    // a target does, and because with no parts nothing has looked at the base yet.
    out->exists = Exists(base);
    return STATUS_SUCCESS;
}

// The state behind an open file or directory handle. It owns fd, so it must be shared and not
// copied: a copy would close the same descriptor a second time. fd is -1 for a directory; for a
// file, CreateOrOpen builds this object only after the open succeeded.
class FileHandle : public kmhost::leaf::HandleObject {
  public:
    FileHandle(int f, std::string p, bool dir, bool s)
        : fd(f), hostPath(std::move(p)), directory(dir), sync(s)
    {
    }
    ~FileHandle() override
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const char* Kind() const override { return "file"; }
    int fd;
    // Needed after the open as well: queries stat this path, and opens relative to the handle
    // start from it.
    std::string hostPath;
    bool directory;
    // Set by either synchronous option. Without it a read or write must bring its own offset.
    bool sync;
    // The byte just after the last successful read or write, kept here and not in the descriptor.
    uint64_t position = 0;
};

// Resolves the name in one of two ways: below a directory handle if RootDirectory is set,
// otherwise as a full kernel path through Parse and the drive map.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES attributes, Resolved* out)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string name = kmhost::Utf8(attributes->ObjectName);
    if (attributes->RootDirectory != nullptr) {
        auto root = kmhost::leaf::Handles().Find<FileHandle>(attributes->RootDirectory);
        if (!root) {
            return STATUS_INVALID_HANDLE;
        }
        if (!root->directory) {
            return STATUS_NOT_A_DIRECTORY;
        }
        // A relative name must not start with a backslash. With a handle on "/h/Temp", "sub\a.txt"
        // is looked up as "/h/Temp/sub/a.txt"; a name without components gives the directory
        // itself.
        if (!name.empty() && name[0] == '\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        std::vector<std::string> parts = Split(name);
        // This branch does not go through Parse, so the component check is repeated here. Without
        // it ".." would lead out of the handle's directory.
        for (const auto& c : parts) {
            if (!ValidComponent(c)) {
                return STATUS_OBJECT_NAME_INVALID;
            }
        }
        return Resolve(root->hostPath, parts, out);
    }
    ParsedPath parsed;
    NTSTATUS status = Parse(name, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto root = RootOf(parsed.drive);
    if (!root) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return Resolve(*root, parsed.parts, out);
}

// Common body of ZwCreateFile and ZwOpenFile. It resolves the name, checks disposition and options
// against what is on disk, opens or creates, and inserts the handle last, so a failure after the
// pointer check leaves *fileHandle null. From then on each return also stores its status in
// ioStatus through the chained assignment.
NTSTATUS CreateOrOpen(PHANDLE fileHandle, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                      ULONG disposition, ULONG options)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    if (fileHandle == nullptr || ioStatus == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *fileHandle = nullptr;
    ioStatus->Information = 0;
    if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) {
        return ioStatus->Status = STATUS_INVALID_PARAMETER;
    }
    Resolved r;
    NTSTATUS status = ResolveAttributes(attributes, &r);
    if (!NT_SUCCESS(status)) {
        return ioStatus->Status = status;
    }
    // Write access follows from the disposition: for a file, FILE_OPEN gives a read-only
    // descriptor and the others give O_RDWR.
    bool wantsWrite = disposition != FILE_OPEN;
    // FILE_OPEN and FILE_OVERWRITE need an existing target and FILE_CREATE a missing one.
    // FILE_SUPERSEDE, FILE_OPEN_IF and FILE_OVERWRITE_IF accept both.
    if (!r.exists && (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)) {
        ioStatus->Information = FILE_DOES_NOT_EXIST;
        return ioStatus->Status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (r.exists && disposition == FILE_CREATE) {
        ioStatus->Information = 4; // FILE_EXISTS
        return ioStatus->Status = STATUS_OBJECT_NAME_COLLISION;
    }
    // The disk decides for an existing target, the option for a missing one. The next two checks
    // can therefore fail only for an existing target, since both options together were refused
    // above.
    bool directory = r.exists ? IsDirectory(r.hostPath) : (options & FILE_DIRECTORY_FILE) != 0;
    if (directory && (options & FILE_NON_DIRECTORY_FILE)) {
        return ioStatus->Status = STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!directory && (options & FILE_DIRECTORY_FILE)) {
        return ioStatus->Status = STATUS_NOT_A_DIRECTORY;
    }
    int fd = -1;
    ULONG_PTR information = FILE_OPENED;
    if (directory) {
        // A directory gets no descriptor, so fd stays -1. An existing one is simply opened and
        // reports FILE_OPENED, whichever disposition got this far.
        if (!r.exists && ::mkdir(r.hostPath.c_str(), 0755) != 0) {
            return ioStatus->Status = STATUS_ACCESS_DENIED;
        }
        information = r.exists ? FILE_OPENED : FILE_CREATED;
    } else if (!wantsWrite) {
        // Only regular files of a sane size stand for files on C:\ (a FIFO or /dev/zero would be
        // read forever); O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
        fd = ::open(r.hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st {};
        // fstat looks at the open descriptor, so the checks and the later reads concern the same
        // file even if the path is replaced in between. If the open failed, these tests are
        // skipped and the common fd check further down reports it.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            return ioStatus->Status = STATUS_ACCESS_DENIED;
        }
        // A file of exactly 268435456 bytes passes; one byte more is refused.
        if (fd >= 0 && static_cast<uint64_t>(st.st_size) > kMaxHostFileBytes) {
            ::close(fd);
            return ioStatus->Status = STATUS_FILE_TOO_LARGE;
        }
        // Only the open needed O_NONBLOCK. The current flags are fetched first so that the others
        // are kept.
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    } else {
        int flags = O_RDWR | O_CLOEXEC | O_CREAT;
        // True only for an existing file, which lets the information value below tell a replaced
        // file from a new one.
        bool truncate =
            r.exists && (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF ||
                         disposition == FILE_SUPERSEDE);
        if (truncate) {
            flags |= O_TRUNC;
        }
        fd = ::open(r.hostPath.c_str(), flags, 0644);
        // The order of the tests matters: FILE_SUPERSEDE reports FILE_CREATED for a missing file
        // and FILE_SUPERSEDED for an existing one, while FILE_OPEN_IF on an existing file falls
        // through to FILE_OPENED.
        information = !r.exists                       ? FILE_CREATED
                      : disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
                      : truncate                      ? FILE_OVERWRITTEN
                                                      : FILE_OPENED;
    }
    if (!directory && fd < 0) {
        return ioStatus->Status = STATUS_ACCESS_DENIED;
    }
    bool sync = (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    *fileHandle = kmhost::leaf::Handles().Insert(
        std::make_shared<FileHandle>(fd, r.hostPath, directory, sync));
    ioStatus->Information = information;
    return ioStatus->Status = STATUS_SUCCESS;
}

// The offset of a read or write: the given one, or the file position of a synchronous handle.
NTSTATUS OffsetFor(FileHandle& f, PLARGE_INTEGER byteOffset, uint64_t* offset)
{
    constexpr LONGLONG kUseFilePointer = -2; // FILE_USE_FILE_POINTER_POSITION
    if (byteOffset == nullptr || byteOffset->QuadPart == kUseFilePointer) {
        // The position is offered only to handles opened with a synchronous option; others must
        // pass an offset.
        if (!f.sync) {
            return STATUS_INVALID_PARAMETER;
        }
        *offset = f.position;
        return STATUS_SUCCESS;
    }
    // -2 was handled above. The other negative values, -1 included, are refused.
    if (byteOffset->QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *offset = static_cast<uint64_t>(byteOffset->QuadPart);
    return STATUS_SUCCESS;
}

} // namespace

namespace kmhost {

// An empty directory removes the letter. Handles that are already open keep their resolved host
// path and descriptor, so a change affects later lookups only.
void SetDriveRoot(char letter, const std::string& hostDirectory)
{
    std::lock_guard<std::mutex> g(Drives().lock);
    char key = static_cast<char>(toupper(static_cast<unsigned char>(letter)));
    if (hostDirectory.empty()) {
        Drives().roots.erase(key);
    } else {
        Drives().roots[key] = hostDirectory;
    }
}

// Gives nullopt only for a path that does not parse or a drive without a root. A result does not
// mean that the file exists.
std::optional<std::string> HostPathOf(const std::string& kernelPath)
{
    ParsedPath parsed;
    if (!NT_SUCCESS(Parse(kernelPath, &parsed))) {
        return std::nullopt;
    }
    auto root = RootOf(parsed.drive);
    if (!root) {
        return std::nullopt;
    }
    Resolved r;
    if (NT_SUCCESS(Resolve(*root, parsed.parts, &r))) {
        return r.hostPath;
    }
    std::string lexical = *root;
    for (const auto& p : parsed.parts) {
        lexical += "/" + p;
    }
    return lexical;
}

} // namespace kmhost

EXTERN_C_START

NTSTATUS ZwCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                      POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength)
{
    // Refused before CreateOrOpen runs, so neither *fileHandle nor the status block is written on
    // this return.
    if (createDisposition > FILE_OVERWRITE_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    return CreateOrOpen(fileHandle, objectAttributes, ioStatusBlock, createDisposition,
                        createOptions);
}

NTSTATUS ZwOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                    POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatusBlock,
                    ULONG shareAccess, ULONG openOptions)
{
    // FILE_OPEN creates nothing and opens files read-only, so writing data through such a file
    // handle ends in STATUS_ACCESS_DENIED.
    return CreateOrOpen(fileHandle, objectAttributes, ioStatusBlock, FILE_OPEN, openOptions);
}

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock,
                                PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    auto f = kmhost::leaf::Handles().Find<FileHandle>(fileHandle);
    if (!f) {
        return STATUS_INVALID_HANDLE;
    }
    if (ioStatusBlock == nullptr || fileInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Asks by path and not by descriptor, because a directory handle has none. A file removed or
    // renamed on the host since the open therefore reports STATUS_FILE_DELETED.
    struct stat st {};
    if (::stat(f->hostPath.c_str(), &st) != 0) {
        return ioStatusBlock->Status = STATUS_FILE_DELETED;
    }
    ioStatusBlock->Information = 0;
    // Each class checks the length before it writes, so a buffer that is too short stays
    // untouched, and sets Information to the size of its record.
    switch (fileInformationClass) {
    case FileStandardInformation: {
        if (length < sizeof(FILE_STANDARD_INFORMATION)) {
            return ioStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        auto* info = static_cast<PFILE_STANDARD_INFORMATION>(fileInformation);
        memset(info, 0, sizeof(*info));
        LONGLONG size = f->directory ? 0 : st.st_size;
        info->EndOfFile.QuadPart = size;
        // Rounds up to whole 4096-byte units: 5000 bytes give 9095 / 4096 = 2 units, so 8192,
        // while 0 stays 0 and 4096 stays 4096.
        info->AllocationSize.QuadPart = (size + 4095) / 4096 * 4096;
        info->NumberOfLinks = 1;
        info->Directory = f->directory ? TRUE : FALSE;
        ioStatusBlock->Information = sizeof(*info);
        break;
    }
    case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            return ioStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        static_cast<PFILE_POSITION_INFORMATION>(fileInformation)->CurrentByteOffset.QuadPart =
            static_cast<LONGLONG>(f->position);
        ioStatusBlock->Information = sizeof(FILE_POSITION_INFORMATION);
        break;
    }
    case FileBasicInformation: {
        if (length < sizeof(FILE_BASIC_INFORMATION)) {
            return ioStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        auto* info = static_cast<PFILE_BASIC_INFORMATION>(fileInformation);
        memset(info, 0, sizeof(*info));
        // Host times (seconds since 1970) as system times.
        constexpr LONGLONG kEpoch1970 = 116444736000000000LL;
        // System times count 100 ns units, hence ten million per second: an st_mtime of 1 gives
        // 116444736010000000. The other three times are copies of this one.
        info->LastWriteTime.QuadPart = kEpoch1970 + static_cast<LONGLONG>(st.st_mtime) * 10'000'000;
        info->ChangeTime = info->LastWriteTime;
        info->CreationTime = info->LastWriteTime;
        info->LastAccessTime = info->LastWriteTime;
        info->FileAttributes = f->directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        ioStatusBlock->Information = sizeof(*info);
        break;
    }
    default:
        return ioStatusBlock->Status = STATUS_INVALID_INFO_CLASS;
    }
    return ioStatusBlock->Status = STATUS_SUCCESS;
}

// Synchronous: the read is over when the call returns. At or past the end of the file:
// STATUS_END_OF_FILE.
NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG key)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
    auto f = kmhost::leaf::Handles().Find<FileHandle>(fileHandle);
    if (!f) {
        return STATUS_INVALID_HANDLE;
    }
    if (ioStatusBlock == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ioStatusBlock->Information = 0;
    // A directory's fd is -1, so it has to be turned away before pread.
    if (f->directory) {
        return ioStatusBlock->Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    uint64_t offset;
    NTSTATUS status = OffsetFor(*f, byteOffset, &offset);
    if (!NT_SUCCESS(status)) {
        return ioStatusBlock->Status = status;
    }
    // pread takes the offset as an argument and leaves the descriptor's own position alone. A zero
    // length skips the call and succeeds, even at the end of the file.
    ssize_t n = length == 0 ? 0 : ::pread(f->fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0) {
        return ioStatusBlock->Status = STATUS_UNEXPECTED_IO_ERROR;
    }
    // Zero bytes for a non-zero length is how pread reports the end of the file. Returning here
    // leaves position unchanged.
    if (n == 0 && length != 0) {
        return ioStatusBlock->Status = STATUS_END_OF_FILE;
    }
    // Moves after a read with an explicit offset too: 50 bytes read at 100 leave it at 150. n can
    // be smaller than length near the end of the file.
    f->position = offset + static_cast<uint64_t>(n);
    ioStatusBlock->Information = static_cast<ULONG_PTR>(n);
    return ioStatusBlock->Status = STATUS_SUCCESS;
}

// Follows the steps of ZwReadFile but has no end-of-file case, since a write past the end extends
// the file.
NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer, ULONG length,
                     PLARGE_INTEGER byteOffset, PULONG key)
{
    km::YieldPoint();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwWriteFile");
    auto f = kmhost::leaf::Handles().Find<FileHandle>(fileHandle);
    if (!f) {
        return STATUS_INVALID_HANDLE;
    }
    if (ioStatusBlock == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ioStatusBlock->Information = 0;
    if (f->directory) {
        return ioStatusBlock->Status = STATUS_INVALID_DEVICE_REQUEST;
    }
    uint64_t offset;
    NTSTATUS status = OffsetFor(*f, byteOffset, &offset);
    if (!NT_SUCCESS(status)) {
        return ioStatusBlock->Status = status;
    }
    ssize_t n = length == 0 ? 0 : ::pwrite(f->fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0) {
        return ioStatusBlock->Status = STATUS_ACCESS_DENIED; // opened for reading only
    }
    // A short write also counts as success, so position advances by n and not by length, and the
    // caller learns the true count from Information.
    f->position = offset + static_cast<uint64_t>(n);
    ioStatusBlock->Information = static_cast<ULONG_PTR>(n);
    return ioStatusBlock->Status = STATUS_SUCCESS;
}

EXTERN_C_END
