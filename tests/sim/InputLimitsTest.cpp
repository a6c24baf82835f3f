// The world's inputs are refused with a clear error when they are not what they claim: files that
// are not regular or too large, a --fs that is no directory, values out of their field's range,
// JSON with more after it, events whose length field disagrees with their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/ControllerConfig.h"
#include "sim/ControllerModel.h"
#include "sim/InputFile.h"
#include "sim/RegFile.h"
#include "sim/World.h"

namespace sim {
namespace {

std::string ErrorOf(const std::string& json)
{
    try {
        ControllerConfig::FromJson(json);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(InputLimits, ControllerJsonOutOfRangeOrMalformedIsRefused)
{
    struct Case {
        const char* json;
        const char* says;
    } cases[] = {
        {R"({"firmware": {"reject_images": -5}})", "\"reject_images\": -5 is out of range"},
        {R"({"firmware": {"build_id": 4294967296}})", "\"build_id\": 4294967296 is out of range"},
        {R"({"firmware": {"silent_boot": 1}})", "expected true or false"},
        {R"({"mode": "operational"} {"mode": "bootloader"})", "controller JSON"},
        {R"({"mode": "operational"} x)", "controller JSON"},
        {R"({"replies": {"0x0c03": "0e 05 01 03 0c 00"}})", "not a whole event"},
        {R"({"replies": {"0x0c03": {"event": "0e"}}})", "not a whole event"},
        {R"({"replies": {"0x0c03": {"before": ["0f 04 00 01 03"], "status": 0}}})",
         "not a whole event"},
        {R"({"replies": {"0x0c01": {"silent": 0}}})", "expected true or false"},
        {R"({"replies": {"0x0c01": {"delay": 5, "status": 0}}})", "unknown field \"delay\""},
        {R"({"acl_mtu": -1})", "\"acl_mtu\""},
        {R"({"acl_mtu": 65536})", "\"acl_mtu\""},
        {R"({"faults": [{"pipe": "isoch-in", "action": "stall"}]})", "\"pipe\""},
        {R"({"faults": [{"pipe": "control", "action": "explode"}]})", "\"action\""},
        {R"({"faults": [{"pipe": "control", "action": "stall", "transfer": 0}]})", "counts from 1"},
        {R"({"faults": [{"pipe": "bulk-in", "action": "stall", "transfer": -2}]})", "out of range"},
        {R"({"faults": [{"pipe": "bulk-in", "action": "stall", "opcode": "0x0c03"}]})",
         "only a control-pipe fault"},
    };
    for (const Case& c : cases) {
        std::string error = ErrorOf(c.json);
        EXPECT_NE(error.find(c.says), std::string::npos) << c.json << " -> \"" << error << "\"";
    }
    // Well-formed ones still load.
    EXPECT_EQ(ErrorOf(R"({"firmware": {"build_id": 4294967295, "reject_images": 3}})"), "");
    EXPECT_EQ(ErrorOf(R"({"replies": {"0x0c03": "0e 04 01 03 0c 00"}})"), "");
}

// A command delay near 2^32 microseconds plus a reply's own delay does not wrap to almost
// nothing.
TEST(InputLimits, CommandDelaysAddWithoutWrapping)
{
    ControllerConfig c = ControllerConfig::FromJson(
        R"({"command_delay_us": 4294967295, "replies": {"0x0c03": {"status": 0, "delay_us": 2}}})");
    ControllerModel m(c);
    EXPECT_EQ(m.CommandDelayUs(0x0C03), 4294967297ull);
}

class TempDir {
  public:
    TempDir()
    {
        char pattern[] = "/tmp/avq-inputs-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

TEST(InputLimits, FilesThatAreNotRegularOrTooLargeAreRefused)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0644), 0);
    {
        std::ofstream(dir / "huge.reg");
        ASSERT_EQ(truncate((dir / "huge.reg").c_str(), off_t(kMaxRegInputBytes) + 1), 0);
    }
    struct Case {
        std::string path;
        const char* says;
    } cases[] = {
        {"/dev/zero", "is not a regular file"},
        {dir / "fifo.json", "is not a regular file"},
        {dir / "huge.reg", "is too large"},
        {dir / "missing.json", "cannot open"},
    };
    for (const Case& c : cases) {
        try {
            ReadInputFile(c.path, kMaxRegInputBytes, "input");
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find(c.path), std::string::npos) << "names the path: " << what;
        }
    }
    EXPECT_THROW(ControllerConfig::FromFile("/dev/zero"), std::runtime_error);
    EXPECT_THROW(ParseRegFile(dir / "fifo.json"), std::runtime_error);
}

TEST(InputLimits, FsRootMustBeADirectory)
{
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    for (const std::string& root : {dir / "file", dir / "missing"}) {
        try {
            World w({.fsRoot = root});
            ADD_FAILURE() << root << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(root), std::string::npos) << e.what();
        }
    }
}

// Many values in one key load in linear time (they used to take quadratic time: minutes).
TEST(InputLimits, ManyValuesInOneKeyLoadQuickly)
{
    // Linear, not quadratic: four times the values take about four times as long (sixteen if
    // each value searched the key). A ratio holds on a loaded machine where a wall-time bound
    // does not.
    auto load = [](int values) {
        std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\"
                           "CurrentControlSet\\Services\\avqdrv\\Parameters]\n";
        for (int i = 0; i < values; ++i)
            text += "\"Value" + std::to_string(i) + "\"=dword:00000001\n";
        auto start = std::chrono::steady_clock::now();
        World w({.registryText = text});
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double small = load(20000);
    double large = load(80000);
    EXPECT_LT(large, small * 9.0) << small << " s for 20000 values, " << large << " s for 80000";
}

} // namespace
} // namespace sim

namespace sim {
namespace {

TEST(TimelineText, HidesOnlyAddresses)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"context 0x602000000010 ready", "context <addr> ready"},
        {"handle 0x7ffd1234abcd", "handle <addr>"},
        {"interrupt-in 00006110000340C0 bulk-in", "interrupt-in <addr> bulk-in"},
        {"status 0xC0000001", "status 0xC0000001"},
        {"build 1234567890 of 20231012", "build 1234567890 of 20231012"},
        {"keyword 0x0000000000000001", "keyword 0x0000000000000001"},
        {"hash 123456789abcdef0", "hash 123456789abcdef0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Timeline::HideAddresses(c.in), c.out);
}

} // namespace
} // namespace sim
