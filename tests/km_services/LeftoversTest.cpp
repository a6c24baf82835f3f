// What a driver leaves registered or open is named at unload.
#include <algorithm>
#include <string>
#include <vector>

#include "support/ServicesFixture.h"

using services::ServicesTest;
using services::Text;

namespace {

// Loads a small driver that registers an ETW provider and a bug-check callback and opens a key,
// then unloads it with or without cleaning up. SloppyEntry stores what it acquires in g_driver,
// and Unload releases it from there if the test has set cleanUp. The test compares the rules of
// the kernel's findings with the expected ones: one for each leftover, none after a clean unload.
constexpr GUID kProvider = {0x5e5e5e5e, 0x0001, 0x0002, {3, 3, 3, 3, 3, 3, 3, 3}};

struct Sloppy {
    bool cleanUp = false;
    REGHANDLE etw = 0;
    KBUGCHECK_REASON_CALLBACK_RECORD record{};
    HANDLE key = nullptr;
};
Sloppy g_driver;
UCHAR g_component[] = "svctest";

VOID Unload(WDFDRIVER)
{
    if (g_driver.cleanUp) {
        EtwUnregister(g_driver.etw);
        KeDeregisterBugCheckReasonCallback(&g_driver.record);
        ZwClose(g_driver.key);
    }
}

// Registered only to be found at unload. No bug check is simulated here, so it never runs.
VOID NoDump(KBUGCHECK_CALLBACK_REASON, PKBUGCHECK_REASON_CALLBACK_RECORD, PVOID, ULONG) {}

NTSTATUS SloppyEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    // A framework driver without a device-add callback has to declare itself non-PnP, or
    // WdfDriverCreate fails.
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = Unload;
    NTSTATUS status = WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                                      WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EtwRegister(&kProvider, nullptr, nullptr, &g_driver.etw);
    KeInitializeCallbackRecord(&g_driver.record);
    // Neither this result nor EtwRegister's is checked here. A failed registration would show in
    // the test as a missing finding.
    KeRegisterBugCheckReasonCallback(&g_driver.record, NoDump, KbCallbackSecondaryDumpData,
                                     g_component);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, registryPath, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // The key's status becomes the entry's status, so a failure here shows as a failed load and
    // not as a missing handle finding.
    return ZwCreateKey(&g_driver.key, KEY_READ, &oa, 0, nullptr, 0, nullptr);
}

class KmLeftoversTest : public ServicesTest {};

TEST_F(KmLeftoversTest, UnloadNamesWhatTheDriverLeftBehind)
{
    struct Case {
        bool cleanUp;
        std::vector<std::string> rules;
    };
    for (const Case& c :
         {Case{false,
               {"BUGCHECK_CALLBACK_AT_UNLOAD", "ETW_PROVIDER_AT_UNLOAD", "HANDLE_LEAK_AT_UNLOAD"}},
          Case{true, {}}}) {
        kmhost::ResetKernel(11);
        // A fresh state for each case. cleanUp must be set before the load and kept until Unload
        // reads it.
        g_driver = Sloppy{};
        g_driver.cleanUp = c.cleanUp;
        kmhost::Driver* d = kmhost::LoadDriver(SloppyEntry, "svctest");
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->EntryStatus(), STATUS_SUCCESS);
        kmhost::UnloadDriver(d);
        std::vector<std::string> rules;
        for (const auto& f : kmhost::Kernel().Findings()) {
            rules.push_back(f.rule);
        }
        // Sorted so that the test does not depend on the order in which the leftovers are found.
        // The expected lists are in alphabetical order for the same reason.
        std::sort(rules.begin(), rules.end());
        EXPECT_EQ(rules, c.rules) << "clean up " << c.cleanUp;
    }
}

} // namespace
