// The registry: the host tree, the Zw key calls and the framework's key objects.
#include <cstring>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"
#include "wdf.h"

using services::ServicesTest;
using services::Text;

namespace {

// Checks one registry tree from three sides: the host's own access through reg, the Zw key calls,
// and the framework's WDFKEY calls. A test usually plants values on one side and reads them on
// another, so names, types and sizes must agree among them. OpenZw and OpenWdf open a key by path
// and hand back the status separately. Other tests inject failures, reset the kernel, call at a
// raised IRQL and follow the device and parameters keys of a loaded driver.
const std::string kSoftware = "\\Registry\\Machine\\Software\\Avq";

class KmRegistryTest : public ServicesTest {
  protected:
    // The same tree serves before and after ResetKernel, so the reference stays usable across a
    // reset.
    kmhost::RegistryTree& reg = kmhost::Registry();

    // Returns null when the open fails, with the reason in *status. With a root handle the path is
    // relative to that key, and without one it must be absolute.
    HANDLE OpenZw(const std::string& path, NTSTATUS* status, HANDLE root = nullptr)
    {
        Text name(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root,
                                   nullptr);
        HANDLE h = nullptr;
        *status = ZwOpenKey(&h, KEY_READ, &oa);
        return h;
    }

    // The framework's counterpart of OpenZw, with no parent key, so the path must be absolute. The
    // caller closes the key with WdfRegistryClose.
    WDFKEY OpenWdf(const std::string& path, NTSTATUS* status)
    {
        Text name(path);
        WDFKEY key = nullptr;
        *status = WdfRegistryOpenKey(nullptr, &name, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
        return key;
    }
};

TEST_F(KmRegistryTest, TreeIsCaseInsensitiveAndTyped)
{
    // HKEY_LOCAL_MACHINE and \Registry\Machine name the same key, so this value lands beside the
    // ones set through kSoftware.
    reg.SetDword("HKEY_LOCAL_MACHINE\\Software\\Avq", "Count", 7);
    reg.SetQword(kSoftware, "Big", 0x1122334455667788ull);
    reg.SetString(kSoftware, "Name", "Zoë");
    reg.SetMultiString(kSoftware, "List", {"a", "bc"});
    reg.SetBinary(kSoftware, "Blob", {1, 2, 3});

    // A trailing backslash is ignored, as is the case of both the path and the value name.
    auto count = reg.GetValue("\\registry\\machine\\SOFTWARE\\avq\\", "COUNT");
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->type, ULONG(REG_DWORD));
    EXPECT_EQ(count->AsDword(), 7u);
    EXPECT_EQ(count->name, "Count"); // the name keeps the case it was written with
    EXPECT_EQ(reg.GetValue(kSoftware, "big")->AsQword(), 0x1122334455667788ull);
    EXPECT_EQ(reg.GetString(kSoftware, "name"), "Zoë");
    auto name = reg.GetValue(kSoftware, "Name");
    // (3 + 1) * 2 = 8 bytes. The ë takes two bytes in UTF-8 but one UTF-16 unit, so the size shows
    // that the text was converted.
    EXPECT_EQ(name->data.size(), 8u); // three UTF-16 units and the NUL
    EXPECT_EQ(reg.GetValue(kSoftware, "List")->AsMultiString(),
              (std::vector<std::string>{"a", "bc"}));
    EXPECT_EQ(reg.GetValue(kSoftware, "Blob")->data, (kmhost::Bytes{1, 2, 3}));
    // A value of another type gives an empty result and is not converted.
    EXPECT_FALSE(reg.GetDword(kSoftware, "Name").has_value()); // not a DWORD

    // Creates both missing keys on the way, unlike ZwCreateKey further down.
    reg.SetDword(kSoftware + "\\Sub\\Deeper", "X", 1);
    // Lists direct children by their own names, so Deeper does not appear.
    EXPECT_EQ(reg.EnumKeys(kSoftware), std::vector<std::string>{"Sub"});
    // The host's delete takes the whole subtree along, where ZwDeleteKey refuses a key that has
    // subkeys.
    EXPECT_TRUE(reg.DeleteKey(kSoftware + "\\SUB"));
    EXPECT_FALSE(reg.KeyExists(kSoftware + "\\Sub\\Deeper"));
    EXPECT_TRUE(reg.DeleteValue(kSoftware, "count"));
    EXPECT_FALSE(reg.DeleteValue(kSoftware, "count"));
}

TEST_F(KmRegistryTest, ResetRestoresTheSystemDefaults)
{
    EXPECT_EQ(reg.GetString(kmhost::CurrentVersionKeyPath(), "SystemRoot"), "C:\\Windows");
    reg.SetDword(kSoftware, "Left", 1);
    // Removing a default as well as adding a key shows that the reset both clears and refills the
    // tree.
    reg.DeleteValue(kmhost::CurrentVersionKeyPath(), "SystemRoot");
    kmhost::ResetKernel(3);
    EXPECT_FALSE(reg.KeyExists(kSoftware));
    EXPECT_EQ(reg.GetString("\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            "SystemRoot"),
              "C:\\Windows");
}

TEST_F(KmRegistryTest, ZwOpenAndCreateFollowTheKernelsRules)
{
    reg.CreateKey(kSoftware);
    NTSTATUS status;
    EXPECT_EQ(OpenZw(kSoftware + "\\Missing", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    OpenZw("Registry\\Machine\\Software", &status); // not absolute, no root
    EXPECT_EQ(status, STATUS_OBJECT_PATH_SYNTAX_BAD);

    HANDLE root = OpenZw(kSoftware, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);

    // Create: only the last component is created; a missing parent fails.
    Text deep("A\\B");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &deep, OBJ_KERNEL_HANDLE, root, nullptr);
    HANDLE child = nullptr;
    ULONG disposition = 0;
    // A does not exist, so B has no parent to be created in.
    EXPECT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    Text one("A");
    InitializeObjectAttributes(&oa, &one, OBJ_KERNEL_HANDLE, root, nullptr);
    ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // A second handle to the same key. It stays open through the delete below to show what a stale
    // handle answers.
    HANDLE again = nullptr;
    ASSERT_EQ(ZwCreateKey(&again, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    // A key with subkeys is not deleted; a deleted key's handles answer STATUS_KEY_DELETED until
    // closed.
    EXPECT_EQ(ZwDeleteKey(root), STATUS_CANNOT_DELETE);
    // Has to follow the refused delete of root, which depends on A still being there.
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    Text v("V");
    ULONG data = 5;
    EXPECT_EQ(ZwSetValueKey(again, &v, 0, REG_DWORD, &data, sizeof(data)), NTSTATUS(0xC000017C));
    // Closing still works after the delete, and both handles to the deleted key have to be closed.
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(again), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
}

TEST_F(KmRegistryTest, ZwQueryValueKeyReportsTheSizeItNeeds)
{
    reg.SetBinary(kSoftware, "Blob", {9, 8, 7, 6, 5});
    NTSTATUS status;
    HANDLE h = OpenZw(kSoftware, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    Text name("blob");
    // The offset of Data is used and not sizeof, which also counts the Data member and padding and
    // would overstate the room needed.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    // The header is 12 bytes and the value 5. Room for 4 cannot hold the header, so it is too
    // small. Room for 16 holds the header but not all the data, so it overflows. Room for 17 is
    // just enough.
    for (Case c : {Case{4, STATUS_BUFFER_TOO_SMALL}, Case{header + 4, STATUS_BUFFER_OVERFLOW},
                   Case{header + 5, STATUS_SUCCESS}}) {
        std::vector<uint8_t> buffer(64, 0xEE);
        ULONG result = 0;
        EXPECT_EQ(
            ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer.data(), c.length, &result),
            c.status)
            << c.length;
        // The full 17 bytes are reported in every case, so a caller can allocate from the first
        // failure and retry.
        EXPECT_EQ(result, header + 5);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
        // An overflow still fills the header, with the value's full length and not the part that
        // fitted.
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(info->Type, ULONG(REG_BINARY));
            EXPECT_EQ(info->DataLength, 5u);
        }
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(std::vector<uint8_t>(info->Data, info->Data + 5),
                      (std::vector<uint8_t>{9, 8, 7, 6, 5}));
        }
    }
    Text missing("Nope");
    ULONG result;
    uint8_t buffer[32];
    EXPECT_EQ(
        ZwQueryValueKey(h, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
        STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(h, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(h, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(h);
}

TEST_F(KmRegistryTest, FailureInjectionCoversKeysBelowAndSparesReads)
{
    reg.SetDword(kSoftware + "\\Child", "Value", 3);
    // Set on the parent, but the open below fails on the child, and with a different case in its
    // name.
    reg.FailOpen(kSoftware, STATUS_ACCESS_DENIED);
    NTSTATUS status;
    OpenZw(kSoftware + "\\child", &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    // Has to come before OpenWdf, which would otherwise fail with the injected open status.
    reg.StopFailing();

    // Affects changes and not opens or reads, so a test can bring a driver to its write and fail
    // it there.
    reg.FailWrite(kSoftware, STATUS_INSUFFICIENT_RESOURCES);
    WDFKEY key = OpenWdf(kSoftware + "\\Child", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    Text value("Value");
    ULONG read = 0;
    EXPECT_EQ(WdfRegistryQueryULong(key, &value, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(WdfRegistryAssignULong(key, &value, 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WdfRegistryRemoveValue(key, &value), STATUS_INSUFFICIENT_RESOURCES);
    // Neither the failed assign nor the failed remove has touched the value.
    EXPECT_EQ(reg.GetDword(kSoftware + "\\Child", "Value"), 3u);
    WdfRegistryClose(key);
}

TEST_F(KmRegistryTest, FrameworkQueriesCheckTypesAndSizes)
{
    reg.SetDword(kSoftware, "Dword", 0x12345678);
    reg.SetBinary(kSoftware, "Short", {1, 2});
    reg.SetString(kSoftware, "Path", "C:\\fw");
    NTSTATUS status;
    WDFKEY key = OpenWdf(kSoftware, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);

    Text dword("Dword"), shortValue("Short"), path("Path"), missing("Missing");
    ULONG u = 0;
    // The type is checked: a binary value is not taken for a number.
    EXPECT_EQ(WdfRegistryQueryULong(key, &shortValue, &u), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(WdfRegistryQueryULong(key, &missing, &u), STATUS_OBJECT_NAME_NOT_FOUND);

    uint8_t small[2];
    ULONG queried = 0, type = 0;
    // Two bytes cannot hold a DWORD, but the needed size and the type are still reported.
    EXPECT_EQ(WdfRegistryQueryValue(key, &dword, sizeof(small), small, &queried, &type),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(queried, 4u);
    EXPECT_EQ(type, ULONG(REG_DWORD));

    // The text comes without its NUL; the byte length is the stored one.
    USHORT bytes = 0;
    // Without a string to fill, the call is a pure size query and succeeds.
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &path, &bytes, nullptr), STATUS_SUCCESS);
    // Five characters and the NUL: 6 * 2 = 12 bytes.
    EXPECT_EQ(bytes, 12);
    WCHAR tiny[2];
    // Length 0 and a maximum of 4 bytes, too little for the 10 bytes of text.
    UNICODE_STRING tooSmall{0, sizeof(tiny), tiny};
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &path, &bytes, &tooSmall), STATUS_BUFFER_OVERFLOW);
    WCHAR room[16];
    UNICODE_STRING us{0, sizeof(room), room};
    ASSERT_EQ(WdfRegistryQueryUnicodeString(key, &path, &bytes, &us), STATUS_SUCCESS);
    EXPECT_EQ(kmhost::Utf8(&us), "C:\\fw");
    EXPECT_EQ(WdfRegistryQueryUnicodeString(key, &dword, &bytes, &us), STATUS_OBJECT_TYPE_MISMATCH);

    // An empty binary value is an empty memory object.
    reg.SetBinary(kSoftware, "Empty", {});
    Text empty("Empty");
    WDFMEMORY memory;
    ULONG memoryType = 0;
    ASSERT_EQ(WdfRegistryQueryMemory(key, &empty, NonPagedPoolNx, WDF_NO_OBJECT_ATTRIBUTES, &memory,
                                     &memoryType),
              STATUS_SUCCESS);
    // Starts at a value other than 0, so the check shows that the call has written the size.
    size_t memorySize = 99;
    WdfMemoryGetBuffer(memory, &memorySize);
    EXPECT_EQ(memorySize, 0u);
    EXPECT_EQ(memoryType, ULONG(REG_BINARY));
    WdfObjectDelete(memory);

    WDFSTRING str;
    ASSERT_EQ(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &str), STATUS_SUCCESS);
    ASSERT_EQ(WdfRegistryQueryString(key, &path, str), STATUS_SUCCESS);
    UNICODE_STRING got;
    // got points into the string object's own buffer, so it must be used before str is deleted.
    WdfStringGetUnicodeString(str, &got);
    EXPECT_EQ(kmhost::Utf8(&got), "C:\\fw");
    WdfObjectDelete(str);
    WdfRegistryClose(key);
}

TEST_F(KmRegistryTest, FrameworkWritesLandInTheTree)
{
    reg.CreateKey(kSoftware);
    Text keyName(kSoftware);
    WDFKEY key;
    // The key already exists, and the create call opens it.
    ASSERT_EQ(WdfRegistryCreateKey(nullptr, &keyName, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                                   nullptr, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    Text n("N"), s("S"), m("M"), b("B");
    EXPECT_EQ(WdfRegistryAssignULong(key, &n, 42), STATUS_SUCCESS);
    Text text("hello");
    EXPECT_EQ(WdfRegistryAssignUnicodeString(key, &s, &text), STATUS_SUCCESS);
    uint8_t raw[] = {0xDE, 0xAD};
    EXPECT_EQ(WdfRegistryAssignValue(key, &b, REG_BINARY, sizeof(raw), raw), STATUS_SUCCESS);
    EXPECT_EQ(reg.GetDword(kSoftware, "n"), 42u);
    EXPECT_EQ(reg.GetString(kSoftware, "S"), "hello");
    // "hello" and its NUL: 6 * 2 = 12 bytes, although the UNICODE_STRING's length leaves the NUL
    // out.
    EXPECT_EQ(reg.GetValue(kSoftware, "S")->data.size(), 12u); // stored with its NUL
    EXPECT_EQ(reg.GetValue(kSoftware, "B")->data, (kmhost::Bytes{0xDE, 0xAD}));

    // Written by the host while the driver's key is open. The query below sees it, so an open key
    // reads the live tree and not a snapshot.
    reg.SetMultiString(kSoftware, "M", {"one", "two"});
    WDFCOLLECTION list;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &list), STATUS_SUCCESS);
    // Adds one string object to the collection for each string in the value, in order, so item 1
    // is "two".
    ASSERT_EQ(WdfRegistryQueryMultiString(key, &m, WDF_NO_OBJECT_ATTRIBUTES, list), STATUS_SUCCESS);
    ASSERT_EQ(WdfCollectionGetCount(list), 2u);
    UNICODE_STRING second;
    WdfStringGetUnicodeString(static_cast<WDFSTRING>(WdfCollectionGetItem(list, 1)), &second);
    EXPECT_EQ(kmhost::Utf8(&second), "two");
    Text copy("Copy");
    // The way back: the collection's strings are stored as one multi-string value.
    EXPECT_EQ(WdfRegistryAssignMultiString(key, &copy, list), STATUS_SUCCESS);
    EXPECT_EQ(reg.GetValue(kSoftware, "Copy")->AsMultiString(),
              (std::vector<std::string>{"one", "two"}));
    WdfObjectDelete(list);
    WdfRegistryClose(key);
}

TEST_F(KmRegistryTest, RegistryCallsArePassiveOnly)
{
    reg.CreateKey(kSoftware);
    // At DISPATCH_LEVEL the open ends in a bug check, which stops the thread and makes RunOnThread
    // answer false.
    EXPECT_FALSE(RunOnThread(
        [&] {
            NTSTATUS status;
            OpenWdf(kSoftware, &status);
        },
        DISPATCH_LEVEL));
    EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "PASSIVE_CALL_AT_DISPATCH");
}

TEST_F(KmRegistryTest, DeviceAndParametersKeysAreTheDevnodesAndTheServices)
{
    kmhost::DevNode* node = AddFilterDevice("USB\\VID_8087&PID_0AAA\\5&1");
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->Device(), nullptr);
    // The paths are worked out on the host side, so the checks show that the framework calls open
    // exactly these keys.
    const std::string deviceKey = kmhost::DeviceHardwareKeyPath("USB\\VID_8087&PID_0AAA\\5&1");
    const std::string paramsKey = kmhost::ParametersKeyPath("svctest");
    reg.SetDword(deviceKey, "FromHost", 9);

    bool ran = RunOnThread([&] {
        WDFKEY key;
        ASSERT_EQ(WdfDeviceOpenRegistryKey(node->Device(), PLUGPLAY_REGKEY_DEVICE, KEY_READ,
                                           WDF_NO_OBJECT_ATTRIBUTES, &key),
                  STATUS_SUCCESS);
        // fromDriver is written under both keys with different values, 1 and 2, so a mix-up of the
        // two keys would show.
        Text fromHost("FromHost"), fromDriver("FromDriver");
        ULONG v = 0;
        EXPECT_EQ(WdfRegistryQueryULong(key, &fromHost, &v), STATUS_SUCCESS);
        EXPECT_EQ(v, 9u);
        EXPECT_EQ(WdfRegistryAssignULong(key, &fromDriver, 1), STATUS_SUCCESS);
        WdfRegistryClose(key);

        ASSERT_EQ(WdfDriverOpenParametersRegistryKey(WdfGetDriver(), KEY_ALL_ACCESS,
                                                     WDF_NO_OBJECT_ATTRIBUTES, &key),
                  STATUS_SUCCESS);
        EXPECT_EQ(WdfRegistryAssignULong(key, &fromDriver, 2), STATUS_SUCCESS);
        WdfRegistryClose(key);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(reg.GetDword(deviceKey, "FromDriver"), 1u);
    EXPECT_EQ(reg.GetDword(paramsKey, "FromDriver"), 2u);
    // Both keys were closed on the thread, and the whole run must leave no finding.
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

} // namespace
