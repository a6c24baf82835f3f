// Teardown and recorder-log edge cases of the filter: a control provider that never registered,
// a recorder log that could not be created, and the log's time stamps by OS build.
#include <gtest/gtest.h>

#include <kmhost/Kernel.h>
#include <kmhost/Pnp.h>
#include <kmhost/Sinks.h>

#include "support/WorldFixture.h"

#include "Filter.h"

#include <string>
#include <vector>

namespace {

class TeardownEdgeTest : public avqtest::WorldTest {
  protected:
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }

    PAVQUSB_DRIVER_EXTENSION DriverCtx() { return GetDriverExtension(W().Driver()->Handle()); }

    // Trace messages whose text contains `part`.
    static std::vector<kmhost::TraceMessage> TracesWith(const std::string& part)
    {
        std::vector<kmhost::TraceMessage> out;
        for (const kmhost::TraceMessage& m : kmhost::Sink().Traces()) {
            if (m.text.find(part) != std::string::npos) {
                out.push_back(m);
            }
        }
        return out;
    }

    void ExpectNoFindings()
    {
        for (const auto& finding : W().VerifierFindings()) {
            ADD_FAILURE() << finding;
        }
    }
};

// The injected failure is moved along DriverEntry until it lands on the control provider's
// registration: the only failure that leaves the load successful and the handle at 0. The driver
// then runs a whole device life without the control channel and unloads without leaving anything.
TEST_F(TeardownEdgeTest, UnloadWithoutControlProviderSkipsItsUnregistration)
{
    bool found = false;
    for (int n = 1; n < 40 && !found; n++) {
        sim::World& w = MakeWorld({.seed = 5});
        kmhost::Kernel().FailAllocationsAfter(n);
        const bool loaded = w.LoadDriver();
        kmhost::Kernel().StopFailingAllocations();
        found = loaded && DriverCtx() != nullptr && DriverCtx()->EtwRegHandle == 0;
    }
    ASSERT_TRUE(found) << "no injected failure reached the control provider's registration";
    sim::World& w = W();
    EXPECT_EQ(TracesWith("ETW Registration Unsuccessful").size(), 1u);
    EXPECT_EQ(DriverCtx()->EtwLevel, 0xFF);
    EXPECT_EQ(DriverCtx()->EtwPreset, 0xFF);

    // A session for the control provider finds nothing registered: the channel stays off.
    kmhost::EnableProvider(BtFdEtwProviderGuid, 0xA2, 0);
    EXPECT_EQ(DriverCtx()->EtwLevel, 0xFF);

    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.HostInit());
    ASSERT_TRUE(w.PowerDown());
    ASSERT_TRUE(w.Remove());
    EXPECT_EQ(DriverCtx()->EtwRegHandle, 0u);
    EXPECT_TRUE(w.Unload()); // a provider or object left behind is a finding
    EXPECT_TRUE(w.ChecksHeld());
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
    EXPECT_TRUE(TracesWith("EtwUnregister failed").empty()) << "an unregistration was attempted";
    EXPECT_EQ(TracesWith("driver unload").size(), 1u);
    ExpectNoFindings();
}

// The injected failure is moved along device add until it lands on the recorder log's creation:
// the only failure that leaves the add successful and IfrLog NULL.
TEST_F(TeardownEdgeTest, DeviceWithoutRecorderLogTracesToTheDefaultLogOnly)
{
    bool found = false;
    for (int n = 2; n < 60 && !found; n++) { // the bus's own PDO is the first allocation
        sim::World& w = MakeWorld({.seed = 5});
        ASSERT_TRUE(w.LoadDriver());
        kmhost::Kernel().FailAllocationsAfter(n);
        const bool added = w.AddDevice();
        kmhost::Kernel().StopFailingAllocations();
        found = added && Ctx() != nullptr && Ctx()->IfrLog == nullptr;
    }
    ASSERT_TRUE(found) << "no injected failure reached the recorder log's creation";
    sim::World& w = W();
    EXPECT_TRUE(kmhost::RecorderLogs().empty());
    EXPECT_EQ(TracesWith("WppRecorderLogCreate failed").size(), 1u);

    // The bug-check dump does not depend on the log.
    auto dumps = kmhost::SimulateBugCheck();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].bytes.size(), 3600u);

    // The device runs; each of its traces is written once, to the default log.
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.HostInit());
    EXPECT_EQ(Ctx()->IfrLog, nullptr);
    EXPECT_EQ(TracesWith("filter device added").size(), 1u);
    for (const kmhost::TraceMessage& m : kmhost::Sink().Traces()) {
        EXPECT_EQ(m.log, "default") << m.function << ": " << m.text;
    }

    // Cleanup deletes no log (deleting one that does not exist is a bug check).
    ASSERT_TRUE(w.PowerDown());
    ASSERT_TRUE(w.Remove());
    EXPECT_TRUE(kmhost::SimulateBugCheck().empty()) << "the dump callback outlived the device";
    EXPECT_TRUE(w.Unload());
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
    ExpectNoFindings();
}

// Time stamps in the recorder, configuration and log alike, only from build 22621 on.
TEST_F(TeardownEdgeTest, RecorderLogTimeStampsFollowTheOsBuild)
{
    struct Case {
        ULONG build;
        bool timeStamps;
    };
    const Case cases[] = {{19045, false}, {22620, false}, {22621, true}, {26100, true}};
    for (const Case& c : cases) {
        sim::World& w = MakeWorld();
        kmhost::Kernel().SetOsVersion(10, 0, c.build);
        ASSERT_TRUE(w.LoadDriver());
        ASSERT_TRUE(w.AddDevice());
        ASSERT_NE(Ctx()->IfrLog, nullptr) << c.build;
        EXPECT_EQ(Ctx()->OsVersion.dwBuildNumber, c.build);

        const kmhost::RecorderSettings config = kmhost::RecorderConfiguration();
        EXPECT_TRUE(config.configured) << c.build;
        EXPECT_FALSE(config.createDefaultLog) << c.build;
        EXPECT_EQ(config.useTimeStamp, c.timeStamps) << c.build;
        EXPECT_EQ(config.preciseTimeStamp, c.timeStamps) << c.build;

        const std::vector<kmhost::RecorderLogInfo> logs = kmhost::RecorderLogs();
        ASSERT_EQ(logs.size(), 1u) << c.build;
        EXPECT_EQ(logs[0].name, "avqdrvIFR");
        EXPECT_EQ(logs[0].useTimeStamp, c.timeStamps) << c.build;
        EXPECT_EQ(logs[0].preciseTimeStamp, c.timeStamps) << c.build;

        ASSERT_TRUE(w.Remove());
        EXPECT_TRUE(kmhost::RecorderLogs().empty()) << c.build;
        EXPECT_TRUE(w.Unload());
        ExpectNoFindings();
    }
}

} // namespace
