// Software tracing: default and device recorder logs, the trace extensions, level and flag
// filtering.
#include <string>

#include "support/ServicesFixture.h"
#include "wpp.h"

using services::ServicesTest;

namespace {

class KmWppTest : public ServicesTest {
  protected:
    // Creates a log with no separate error partition. It uses EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    RECORDER_LOG CreateLog(const char* id)
    {
        RECORDER_LOG_CREATE_PARAMS p;
        RECORDER_LOG_CREATE_PARAMS_INIT(&p, id);
        p.TotalBufferSize = 0x10000;
        p.ErrorPartitionSize = 0;
        RECORDER_LOG log = nullptr;
        EXPECT_EQ(WppRecorderLogCreate(&p, &log), STATUS_SUCCESS);
        return log;
    }
};

TEST_F(KmWppTest, MessagesLandWithTheirLogAndFormatting)
{
    WPP_INIT_TRACING(nullptr, nullptr);
    RECORDER_LOG log = CreateLog("avqdrvIFR");
    ASSERT_NE(log, nullptr);
    GUID g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    // %!FUNC! is filled from the function name argument and uses up none of the variable
    // arguments, so the status goes to %!STATUS!.
    WppTraceMessage(WppRecorderLogGetDefault(), TRACE_LEVEL_ERROR, 0x4, "FwDownload",
                    "%!FUNC! failed %!STATUS!", static_cast<NTSTATUS>(0xC006000B));
    WppTraceMessage(log, TRACE_LEVEL_INFORMATION, 0x1, "Init", "%!bool! %!GUID! %ws", TRUE, &g,
                    L"w");
    const auto& t = kmhost::Sink().Traces();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].log, "default");
    EXPECT_EQ(t[0].text, "FwDownload failed 0xC006000B");
    EXPECT_EQ(t[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(t[0].flags, 0x4u);
    EXPECT_EQ(t[1].log, "avqdrvIFR");
    EXPECT_EQ(t[1].text, "TRUE {01020304-0506-0708-090A-0B0C0D0E0F10} w");
    EXPECT_EQ(t[1].function, "Init");
    // The log must be deleted before WPP_CLEANUP, or cleanup would record a leak and the check for
    // no findings would fail.
    WppRecorderLogDelete(log);
    WPP_CLEANUP(nullptr);
    EXPECT_TRUE(kmhost::Kernel().Findings().empty());
}

TEST_F(KmWppTest, LevelAndFlagsDecideWhatIsCollected)
{
    kmhost::SetTraceLevel(TRACE_LEVEL_WARNING, 0x3);
    struct Case {
        UCHAR level;
        ULONG flags;
        bool collected;
    };
    // A message must pass both tests: its level may be no more detailed than warning, and its
    // flags must share a bit with 0x3. An error with flag 0x100 fails because 0x100 & 0x3 is 0.
    for (Case c : {Case{TRACE_LEVEL_ERROR, 0x1, true}, Case{TRACE_LEVEL_WARNING, 0x2, true},
                   Case{TRACE_LEVEL_VERBOSE, 0x1, false}, Case{TRACE_LEVEL_ERROR, 0x100, false}}) {
        EXPECT_EQ(WPP_LEVEL_FLAGS_ENABLED(c.level, c.flags) != FALSE, c.collected)
            << int(c.level) << "/" << c.flags;
        // Traces pile up over the cases, so the growth is compared and not the total. The macro
        // and the message call must agree on each case.
        size_t before = kmhost::Sink().Traces().size();
        WppTraceMessage(WppRecorderLogGetDefault(), c.level, c.flags, "f", "m");
        EXPECT_EQ(kmhost::Sink().Traces().size() - before, c.collected ? 1u : 0u);
    }
    // The reset drops the filter, and the default lets verbose messages and flag 0x100 through.
    kmhost::ResetKernel(1);
    EXPECT_TRUE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, 0x100));
}

TEST_F(KmWppTest, LogsLeftAtCleanupAreReportedAndDeletedLogsMustNotBeUsed)
{
    WPP_INIT_TRACING(nullptr, nullptr);
    // The returned handle is dropped on purpose, so the log is still open when cleanup looks for
    // leftovers.
    CreateLog("leaked");
    WPP_CLEANUP(nullptr);
    ASSERT_EQ(kmhost::Kernel().Findings().size(), 1u);
    EXPECT_EQ(kmhost::Kernel().Findings()[0].rule, "RECORDER_LOG_LEAK");

    // Tracing to a deleted log is expected to bug check, so it runs on a separate thread and the
    // test can go on to read the rule.
    EXPECT_FALSE(RunOnThread([&] {
        RECORDER_LOG log = CreateLog("gone");
        WppRecorderLogDelete(log);
        WppTraceMessage(log, TRACE_LEVEL_ERROR, 1, "f", "after delete");
    }));
    EXPECT_EQ(kmhost::Kernel().BugCheck().rule, "RECORDER_LOG_INVALID");
}

} // namespace
