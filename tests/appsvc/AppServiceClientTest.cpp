// The scripted app-service client: its steps are checked before anything runs, and what each
// open and I/O control got back is in the summary.
#include <gtest/gtest.h>

#include <string>

#include "sim/AppClient.h"
#include "sim/Script.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

namespace {

using sim::InputError;
using sim::ParseScript;

// Wraps the steps in a complete script and turns the outcome into one string, so that accepted and
// refused scripts fit the same table. Only InputError is caught; another exception type would fail
// the test instead of passing for a message.
std::string ScriptError(const std::string& steps)
{
    try {
        ParseScript(R"({"steps": [)" + steps + "]}", "s.json", "");
    } catch (const InputError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(AppClientScript, StepsAreCheckedBeforeTheRun)
{
    // A message names the script, the index of the step and the field at fault. Which fields are
    // known depends on the kind of step: "service" belongs to an open but is unknown in an I/O
    // control, and "code" is unknown in a close. A code may be a number or a hex string, and an
    // output size may be at most 4096, so 4097 is the first one refused.
    struct Case {
        const char* steps;
        const char* message;
    } kCases[] = {
        {R"({"at_ms": 0, "do": "app_open", "handle": "a", "service": "btsc"})", "(accepted)"},
        {R"({"at_ms": 0, "do": "app_open", "handle": "a", "service": "oem_tools",
             "client": "app_without_capability", "instance": 1})",
         "(accepted)"},
        {R"({"at_ms": 0, "do": "app_open", "handle": "a"})", "s.json: steps[0].service: missing"},
        {R"({"at_ms": 0, "do": "app_open", "handle": "a", "service": "tile"})",
         "s.json: steps[0].service: expected \"btsc\", \"kolvar\", \"vamdo\", \"rendix\" or "
         "\"oem_tools\""},
        {R"({"at_ms": 0, "do": "app_open", "handle": "a", "service": "btsc", "client": "root"})",
         "s.json: steps[0].client: expected \"app\", \"app_without_capability\", \"desktop\" or "
         "\"desktop_admin\""},
        {R"({"at_ms": 0, "do": "app_open", "service": "btsc"})",
         "s.json: steps[0].handle: missing"},
        {R"({"at_ms": 0, "do": "app_ioctl", "handle": "a"})", "s.json: steps[0].code: missing"},
        {R"({"at_ms": 0, "do": "app_ioctl", "handle": "a", "code": "0xFFDC3A1C",
             "output_size": 4})",
         "(accepted)"},
        {R"({"at_ms": 0, "do": "app_ioctl", "handle": "a", "code": 1, "service": "btsc"})",
         "s.json: steps[0].service: unknown field"},
        {R"({"at_ms": 0, "do": "app_ioctl", "handle": "a", "code": 1, "output_size": 4097})",
         "s.json: steps[0].output_size: 4097 is too large (at most 4096)"},
        {R"({"at_ms": 0, "do": "app_close", "handle": "a", "code": 1})",
         "s.json: steps[0].code: unknown field"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ScriptError(c.steps), c.message) << c.steps;
}

TEST(AppClientScript, ClientKinds)
{
    // One client is reused for all the kinds, so the checks also show that each call overwrites
    // what the one before it left: the capability of "app" must be gone for the next kind, and the
    // packaged flag for "desktop".
    kmhost::Client c;
    ASSERT_TRUE(sim::ClientOfKind("app", "Cap.X", &c));
    EXPECT_TRUE(c.packaged);
    EXPECT_EQ(c.capabilities, std::vector<std::string>{"Cap.X"});
    ASSERT_TRUE(sim::ClientOfKind("app_without_capability", "Cap.X", &c));
    EXPECT_TRUE(c.packaged);
    EXPECT_TRUE(c.capabilities.empty());
    ASSERT_TRUE(sim::ClientOfKind("desktop", "", &c));
    EXPECT_FALSE(c.packaged);
    EXPECT_EQ(c.caller, kmhost::Caller::Unprivileged);
    ASSERT_TRUE(sim::ClientOfKind("desktop_admin", "", &c));
    EXPECT_EQ(c.caller, kmhost::Caller::Administrator);
    // A name outside the four kinds is reported by the return value.
    EXPECT_FALSE(sim::ClientOfKind("service", "", &c));
}

class AppClientWorld : public avqtest::WorldTest {};

// An interface that is not there: the open fails in the system, and requests on the handle
// fail as on an invalid handle, each recorded with its status.
TEST_F(AppClientWorld, OpenOfAMissingInterfaceIsRecorded)
{
    sim::World& w = MakeWorld();
    ASSERT_TRUE(w.LoadDriver());
    ASSERT_TRUE(w.AddDevice());
    ASSERT_TRUE(w.Start());
    sim::Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "app_open", "handle": "a", "service": "rendix", "instance": 3},
        {"at_ms": 0, "do": "app_ioctl", "handle": "a", "code": "0xFFDC3A1C", "output_size": 4},
        {"at_ms": 0, "do": "app_close", "handle": "a"}]})",
                                "s.json", "");
    // A step succeeds here even when the open or request it makes is refused: that refusal is a
    // result for the summary, not a failure of the run.
    for (const sim::ScriptStep& step : s.steps)
        ASSERT_TRUE(w.RunStep(step)) << ::testing::PrintToString(w.Failures());
    nlohmann::json a = w.Summary()["apps"]["a"];
    EXPECT_EQ(a["interface"], "rendix");
    // The script names no client, so this is the default kind.
    EXPECT_EQ(a["client"], "app");
    // STATUS_OBJECT_NAME_NOT_FOUND, from the open itself.
    EXPECT_EQ(a["open_status"], "0xC0000034");
    // The size is asserted first because the checks below index the first entry.
    ASSERT_EQ(a["ioctls"].size(), 1u);
    EXPECT_EQ(a["ioctls"][0]["code"], "0xFFDC3A1C");
    // STATUS_INVALID_HANDLE: the request was still made and recorded although the open had failed.
    EXPECT_EQ(a["ioctls"][0]["status"], "0xC0000008");
    EXPECT_EQ(a["closed"], true);
    // The summary holds the status as text while this returns the number; the cast is needed
    // because the literal is unsigned and NTSTATUS is signed.
    EXPECT_EQ(w.Apps().OpenStatus("a"), (NTSTATUS)0xC0000034);
    EXPECT_TRUE(w.Apps().OpenHandles().empty());
    EXPECT_TRUE(w.FinishRun());
}

} // namespace
