// Every script under examples/scenarios runs to its end with its expects held, every host
// request completed exactly once and no verifier finding; a run repeats byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/Script.h"
#include "sim/World.h"

namespace sim {
namespace {

std::filesystem::path Scenarios()
{
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples" / "scenarios";
}

std::vector<std::filesystem::path> ScenarioFiles()
{
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(Scenarios())) {
        if (e.path().extension() == ".json")
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// As avqsim runs it: the default controller powering up in its bootloader.
WorldOptions AvqsimDefaults(uint64_t seed)
{
    WorldOptions o;
    o.seed = seed;
    o.controllerJson = R"({"mode": "bootloader"})";
    return o;
}

std::string ReadAll(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct RunRecord {
    std::string summary;
    std::string deviceCapture;
    std::string hostCapture;
};

RunRecord RunOnce(const Script& script, uint64_t seed, bool& ok)
{
    WorldOptions options = AvqsimDefaults(seed);
    UseScriptMachine(script, options);
    World w(options);
    ok = w.RunScript(script);
    EXPECT_TRUE(ok) << script.file << " seed " << seed << ": "
                    << ::testing::PrintToString(w.Failures());
    RequestCounts c = w.Requests();
    EXPECT_EQ(c.completed, c.sent) << script.file << " seed " << seed;
    EXPECT_EQ(c.completedTwice, 0u);
    EXPECT_EQ(c.pending, 0u);
    EXPECT_TRUE(w.VerifierFindings().empty());
    auto dir = std::filesystem::temp_directory_path();
    auto dev = dir / ("avq-script-dev-" + std::to_string(::getpid()) + ".btsnoop");
    auto host = dir / ("avq-script-host-" + std::to_string(::getpid()) + ".btsnoop");
    w.DeviceCapture().WriteBtsnoop(dev.string());
    w.HostCapture().WriteBtsnoop(host.string());
    RunRecord r{w.Summary().dump(), ReadAll(dev), ReadAll(host)};
    std::filesystem::remove(dev);
    std::filesystem::remove(host);
    return r;
}

TEST(ScenarioScripts, EveryExampleRunsCleanOverSeeds)
{
    auto files = ScenarioFiles();
    ASSERT_GE(files.size(), 5u);
    for (const auto& f : files) {
        Script script = LoadScript(f.string());
        for (uint64_t seed : {1, 2, 3, 17}) {
            bool ok = false;
            RunOnce(script, seed, ok);
            if (!ok)
                break;
        }
    }
}

TEST(ScenarioScripts, SameSeedSameBytes)
{
    for (const auto& f : ScenarioFiles()) {
        Script script = LoadScript(f.string());
        bool ok1 = false, ok2 = false;
        RunRecord a = RunOnce(script, 9, ok1);
        RunRecord b = RunOnce(script, 9, ok2);
        EXPECT_EQ(a.summary, b.summary) << f;
        EXPECT_EQ(a.deviceCapture, b.deviceCapture) << f;
        EXPECT_EQ(a.hostCapture, b.hostCapture) << f;
    }
}

// A failed expect fails the run but the later steps still run.
TEST(ScenarioScripts, FailedExpectFailsTheRun)
{
    Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "expect", "path": "controller.mode", "equals": "bootloader"},
        {"at_ms": 0, "do": "expect", "seen": "01 10"},
        {"at_ms": 1, "do": "host_command", "hex": "01 10 00"},
        {"at_ms": 50, "do": "expect", "seen": "01 10"}]})",
                           "inline.json", "");
    World w(AvqsimDefaults(1));
    EXPECT_FALSE(w.RunScript(s));
    ASSERT_EQ(w.Failures().size(), 2u) << ::testing::PrintToString(w.Failures());
    EXPECT_NE(w.Failures()[0].find("steps[0]: expect failed: controller.mode is \"operational\""),
              std::string::npos);
    EXPECT_NE(w.Failures()[1].find("steps[1]"), std::string::npos);
    EXPECT_EQ(w.Summary()["script"]["expects_failed"], 2);
}

// S5 and back is a new boot over the same registry: the driver loads again, the controller
// powered up in its bootloader gets its firmware again, and a value the script wrote stays.
TEST(ScenarioScripts, WakeFromS5IsANewBoot)
{
    Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "reg_set", "key": "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters", "name": "ScriptMark", "type": "dword", "data": "00000007"},
        {"at_ms": 10, "do": "sleep", "state": "S5", "action": "Shutdown"},
        {"at_ms": 20, "do": "wake"},
        {"at_ms": 30, "do": "expect", "path": "controller.mode", "equals": "operational"},
        {"at_ms": 30, "do": "expect", "path": "requests.lost", "equals": 0}]})",
                           "inline.json", "");
    World w(AvqsimDefaults(3));
    ASSERT_TRUE(w.RunScript(s)) << ::testing::PrintToString(w.Failures());
    int loads = 0;
    for (const TimelineEntry& e : w.Log().Entries())
        loads += e.source == "world" && e.text == "driver loaded";
    EXPECT_EQ(loads, 2);
}

// A replug with another controller: the new devnode runs over a controller of its own.
TEST(ScenarioScripts, ReplugWithAnotherController)
{
    Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "surprise_remove"},
        {"at_ms": 5, "do": "replug", "controller": {"mode": "operational", "bd_addr": "11 22 33 44 55 66"}},
        {"at_ms": 10, "do": "expect", "path": "controller.mode", "equals": "operational"}]})",
                           "inline.json", "");
    World w(AvqsimDefaults(5));
    ASSERT_TRUE(w.RunScript(s)) << ::testing::PrintToString(w.Failures());
    EXPECT_EQ(w.Controller().Config().bdAddr[0], 0x66);
}

// The remaining actions in one run: a reply override, a rebalance, a controller that leaves
// the bus, registry edits, an idle that a system sleep ends, and an unload the script asks for.
TEST(ScenarioScripts, RemainingActions)
{
    Script s = ParseScript(R"({"steps": [
        {"at_ms": 0, "do": "controller", "replies": {"0x1009": {"status": 3, "times": 1}}},
        {"at_ms": 1, "do": "host_command", "hex": "09 10 00"},
        {"at_ms": 20, "do": "expect", "path": "host.last_event", "equals": "0e 04 01 09 10 03"},
        {"at_ms": 20, "do": "pnp_stop_start"},
        {"at_ms": 30, "do": "acl", "count": 2, "size": 4},
        {"at_ms": 40, "do": "detach"},
        {"at_ms": 500, "do": "expect", "path": "controller.usb.reenumerations", "equals": 1},
        {"at_ms": 500, "do": "reg_set", "key": "HKEY_LOCAL_MACHINE\\SYSTEM\\Demo", "name": "V", "type": "string", "data": "a \"quoted\" text"},
        {"at_ms": 500, "do": "reg_delete", "key": "HKEY_LOCAL_MACHINE\\SYSTEM\\Demo", "name": "V"},
        {"at_ms": 510, "do": "idle"},
        {"at_ms": 600, "do": "sleep", "state": "S3"},
        {"at_ms": 700, "do": "wake"},
        {"at_ms": 700, "do": "host_reset"},
        {"at_ms": 800, "do": "unload"},
        {"at_ms": 800, "do": "expect", "path": "requests.lost", "equals": 0}]})",
                           "inline.json", "");
    World w(AvqsimDefaults(2));
    ASSERT_TRUE(w.RunScript(s)) << ::testing::PrintToString(w.Failures());
    EXPECT_EQ(w.Summary()["script"]["steps_run"], 15);
}

// Steps that the world's state does not allow fail the run with a reason.
TEST(ScenarioScripts, ActionsOutOfPlace)
{
    struct Case {
        const char* steps;
        const char* failure;
    };
    const Case kCases[] = {
        {R"({"at_ms": 0, "do": "wake"})", "wake without a sleep"},
        {R"({"at_ms": 0, "do": "replug"})", "replug while the device is present"},
        {R"({"at_ms": 0, "do": "sleep", "state": "S3"}, {"at_ms": 1, "do": "acl", "size": 4})",
         "ACL data while asleep"},
        {R"({"at_ms": 0, "do": "unload"}, {"at_ms": 1, "do": "host_reset"})",
         "host command without a device"},
    };
    for (const Case& c : kCases) {
        Script s = ParseScript(std::string(R"({"steps": [)") + c.steps + "]}", "inline.json", "");
        World w(AvqsimDefaults(1));
        EXPECT_FALSE(w.RunScript(s)) << c.steps;
        ASSERT_FALSE(w.Failures().empty()) << c.steps;
        EXPECT_EQ(w.Failures().back(), c.failure);
    }
}

} // namespace
} // namespace sim
