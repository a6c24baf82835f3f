// Kernel file I/O over a host directory standing for C: (and one for D:).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"
#include "kmhost/Platform.h"

using services::ServicesTest;
using services::Text;

namespace {

// Runs the Zw file calls against a temporary host directory that stands for drive C:. SetUp builds
// a small tree there and maps it with kmhost::SetDriveRoot, Open wraps ZwOpenFile for the tests,
// and TearDown removes the tree. The tests cover how NT paths map to host files and to status
// codes, what a query and a read return, which kinds of host file are refused, and how the
// registry and a kernel reset change the mapping.
class KmFileIoTest : public ServicesTest {
  protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/km_services_fsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // mkdir makes one level at a time, so parents come before their children.
        Make("Windows");
        Make("Windows/System32");
        Make("Windows/System32/Firmware");
        Write("Windows/System32/Firmware/avqfw.dat", "0123456789");
        Make("fw");
        Write("fw/Image.SFI", "abc");
        kmhost::SetDriveRoot('C', root_);
    }
    // rm removes a symbolic link and not its target, so the link to /dev/zero made by one test
    // does no harm here.
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    void Make(const std::string& rel) { mkdir((root_ + "/" + rel).c_str(), 0755); }
    void Write(const std::string& rel, const std::string& content)
    {
        std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
    }

    // Clears *h before the call, so a caller can take a non-null handle as the sign of success.
    // SYNCHRONIZE is asked for because the synchronous options need it. Without an iosb from the
    // caller, a local one takes the result.
    NTSTATUS Open(const std::string& path, ULONG options, HANDLE* h,
                  IO_STATUS_BLOCK* iosb = nullptr)
    {
        Text name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr,
                                   nullptr);
        IO_STATUS_BLOCK local;
        *h = nullptr;
        return ZwOpenFile(h, GENERIC_READ | SYNCHRONIZE, &oa, iosb != nullptr ? iosb : &local,
                          FILE_SHARE_READ, options);
    }

    std::string root_;
};

// The two directory options exclude each other. With neither, as in one case below, a folder opens
// as well.
constexpr ULONG kFile = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
constexpr ULONG kFolder = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;

TEST_F(KmFileIoTest, PathsAnswerAsWindowsDoes)
{
    struct Case {
        const char* path;
        ULONG options;
        NTSTATUS status;
    };
    // A missing last component gives NAME_NOT_FOUND. A missing folder, an unknown drive or a file
    // used as a folder gives PATH_NOT_FOUND. The host would accept ".." and "/" as path syntax, so
    // those names have to be refused before they reach it.
    const Case cases[] = {
        {"\\??\\C:\\fw\\Image.SFI", kFile, STATUS_SUCCESS},
        {"\\DosDevices\\c:\\FW\\image.sfi", kFile, STATUS_SUCCESS}, // names are case-insensitive
        {"\\GLOBAL??\\C:\\fw\\Image.SFI", kFile, STATUS_SUCCESS},
        {"\\SystemRoot\\System32\\Firmware\\avqfw.dat", kFile, STATUS_SUCCESS},
        {"\\??\\C:\\fw\\Missing.SFI", kFile, STATUS_OBJECT_NAME_NOT_FOUND},
        {"\\??\\C:\\nodir\\Image.SFI", kFile, STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\??\\C:\\fw\\Image.SFI\\more", kFile, STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\??\\C:\\fw", kFile, STATUS_FILE_IS_A_DIRECTORY},
        {"\\??\\C:\\fw", kFolder, STATUS_SUCCESS},
        {"\\??\\C:\\fw\\Image.SFI", kFolder, STATUS_NOT_A_DIRECTORY},
        {"\\??\\C:\\fw", FILE_SYNCHRONOUS_IO_NONALERT, STATUS_SUCCESS},
        {"\\??\\C:\\fw\\..\\Windows\\System32\\Firmware\\avqfw.dat", kFile,
         STATUS_OBJECT_NAME_INVALID},
        {"\\??\\C:\\fw\\a/b", kFile, STATUS_OBJECT_NAME_INVALID},
        {"\\??\\Q:\\fw\\Image.SFI", kFile, STATUS_OBJECT_PATH_NOT_FOUND}, // no such drive
        {"\\Device\\HarddiskVolume3\\fw\\Image.SFI", kFile, STATUS_OBJECT_PATH_NOT_FOUND},
        {"fw\\Image.SFI", kFile, STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const Case& c : cases) {
        HANDLE h;
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(Open(c.path, c.options, &h, &iosb), c.status) << c.path;
        // Guards against a handle handed out with a failure, and against a success without one.
        EXPECT_EQ(h != nullptr, c.status == STATUS_SUCCESS) << c.path;
        if (h != nullptr) {
            EXPECT_EQ(iosb.Information, ULONG_PTR(FILE_OPENED));
            ZwClose(h);
        }
    }
}

TEST_F(KmFileIoTest, StandardInformationTellsFoldersFromFiles)
{
    HANDLE file, folder;
    ASSERT_EQ(Open("\\??\\C:\\Windows\\System32\\Firmware\\avqfw.dat", kFile, &file),
              STATUS_SUCCESS);
    ASSERT_EQ(Open("\\SystemRoot\\System32", kFolder, &folder), STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION info;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwQueryInformationFile(file, &iosb, &info, sizeof(info), FileStandardInformation),
              STATUS_SUCCESS);
    // The length of "0123456789", as written by SetUp.
    EXPECT_EQ(info.EndOfFile.QuadPart, 10);
    EXPECT_FALSE(info.Directory);
    EXPECT_EQ(iosb.Information, sizeof(info));
    ASSERT_EQ(ZwQueryInformationFile(folder, &iosb, &info, sizeof(info), FileStandardInformation),
              STATUS_SUCCESS);
    EXPECT_TRUE(info.Directory);
    // One byte less than the structure is refused as a whole, not filled in part.
    EXPECT_EQ(ZwQueryInformationFile(file, &iosb, &info, sizeof(info) - 1, FileStandardInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    ZwClose(file);
    ZwClose(folder);
}

TEST_F(KmFileIoTest, ReadsHonourTheOffsetAndTheEnd)
{
    HANDLE h;
    ASSERT_EQ(Open("\\??\\C:\\Windows\\System32\\Firmware\\avqfw.dat", kFile, &h), STATUS_SUCCESS);
    struct Case {
        LONGLONG offset;
        ULONG length;
        NTSTATUS status;
        std::string bytes;
    };
    // A read that starts inside the file is cut at its end and still succeeds: from offset 8, a
    // request for 5 gets 10 - 8 = 2 bytes, "89". Starting at 10, the end itself, or beyond it
    // gives STATUS_END_OF_FILE and no bytes.
    for (const Case& c :
         {Case{0, 10, STATUS_SUCCESS, "0123456789"}, Case{4, 3, STATUS_SUCCESS, "456"},
          Case{8, 5, STATUS_SUCCESS, "89"}, Case{10, 1, STATUS_END_OF_FILE, ""},
          Case{64, 4, STATUS_END_OF_FILE, ""}}) {
        char buffer[16] = {};
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER offset;
        offset.QuadPart = c.offset;
        EXPECT_EQ(
            ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, c.length, &offset, nullptr),
            c.status)
            << c.offset;
        EXPECT_EQ(iosb.Information, c.bytes.size());
        // Built from the reported count, since the data has no NUL of its own.
        EXPECT_EQ(std::string(buffer, iosb.Information), c.bytes);
    }
    ZwClose(h);
}

// A FIFO or a device node is no file of C:\ (reading it would never end), nor is a file past
// the stand-in's size limit; the open fails at once instead of hanging.
TEST_F(KmFileIoTest, OnlyRegularFilesOfBoundedSizeOpen)
{
    ASSERT_EQ(mkfifo((root_ + "/fw/Image.fifo").c_str(), 0644), 0);
    // The link itself is no device, so the open has to judge what the link leads to.
    ASSERT_EQ(symlink("/dev/zero", (root_ + "/fw/Image.zero").c_str()), 0);
    {
        std::ofstream(root_ + "/fw/Image.huge", std::ios::binary);
        // Extends the empty file to 1 GiB without writing data, so the test takes hardly any disk
        // space.
        ASSERT_EQ(truncate((root_ + "/fw/Image.huge").c_str(), off_t(1) << 30), 0); // sparse
    }
    struct Case {
        const char* path;
        NTSTATUS status;
    } cases[] = {
        {"\\??\\C:\\fw\\Image.fifo", STATUS_ACCESS_DENIED},
        {"\\??\\C:\\fw\\Image.zero", STATUS_ACCESS_DENIED},
        {"\\??\\C:\\fw\\Image.huge", STATUS_FILE_TOO_LARGE},
        {"\\??\\C:\\fw\\Image.SFI", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(c.path, kFile, &h), c.status) << c.path;
        if (h != nullptr)
            ZwClose(h);
    }
}

TEST_F(KmFileIoTest, SystemRootFollowsTheRegistryAndDriveRootsReset)
{
    // Placed under root_, so TearDown removes this drive too.
    std::string d = root_ + "/d-drive";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/Win").c_str(), 0755);
    std::ofstream(d + "/Win/x.bin") << "x";
    kmhost::SetDriveRoot('d', d);
    // \SystemRoot is looked up in the registry and not fixed to C:\Windows, so this change moves
    // the next open to D:.
    kmhost::Reg().SetString(kmhost::CurrentVersionKeyPath(), "SystemRoot", "D:\\Win");
    HANDLE h;
    ASSERT_EQ(Open("\\SystemRoot\\x.bin", kFile, &h), STATUS_SUCCESS);
    ZwClose(h);
    // The host path comes back in the case the file has on disk, although X.BIN was asked for.
    EXPECT_EQ(kmhost::HostPathOf("\\SystemRoot\\X.BIN"), d + "/Win/x.bin");

    kmhost::ResetKernel(5);
    // The file is still on disk, but the reset has dropped the drive mapping, so C: answers as an
    // unknown drive does.
    EXPECT_EQ(Open("\\??\\C:\\fw\\Image.SFI", kFile, &h), STATUS_OBJECT_PATH_NOT_FOUND);
}

} // namespace
