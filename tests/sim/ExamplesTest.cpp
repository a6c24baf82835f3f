// The sample inputs under examples/ stay valid for avqsim, and the descriptors stay walkable.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/ControllerConfig.h"
#include "sim/Platform.h"
#include "sim/RegFile.h"
#include "sim/UsbDescriptors.h"

namespace sim {
namespace {

// Loads the sample controller, registry and platform files through the project's own parsers and
// checks a few values in them, then walks the USB descriptors of two built-in layouts. Paths are
// built from __FILE__, so the source tree must still be reachable under its compile-time path when
// the tests run. A parser reports a bad file by throwing, which fails the test that loads it.
std::filesystem::path Examples()
{
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples";
}

TEST(Examples, ControllerDescriptionsParse)
{
    ControllerConfig def =
        ControllerConfig::FromFile((Examples() / "controller-operational.json").string());
    EXPECT_EQ(def.versionReplyOperational, ControllerConfig::Default().versionReplyOperational)
        << "the example is the embedded default written out";
    EXPECT_EQ(def.versionReplyBootloader, ControllerConfig::Default().versionReplyBootloader);
    ControllerConfig custom =
        ControllerConfig::FromFile((Examples() / "controller-custom.json").string());
    EXPECT_EQ(custom.replies.at(0x0C03).before.size(), 1u);
    EXPECT_EQ(custom.replies.at(0x1009).delayUs, 2000u);
    EXPECT_EQ(custom.acl, AclMode::Sink);
}

TEST(Examples, RegistryFileParses)
{
    auto ops = ParseRegFile((Examples() / "registry.reg").string());
    // Stops the test here if the list is empty, because the next check reads its first element.
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].key, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_F0F0&PID_"
                          "0A01\\5&2C3B1A00&0&1\\Device "
                          "Parameters");
}

// Every example machine parses, the malformed ones included: their faults are in the tables'
// bytes, which only the driver judges.
TEST(Examples, PlatformFilesParse)
{
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(Examples() / "platforms")) {
        if (e.path().extension() == ".json") {
            EXPECT_NO_THROW(LoadPlatform(e.path().string())) << e.path();
            ++files;
        } else if (e.path().extension() == ".reg") {
            EXPECT_NO_THROW(ParseRegFile(e.path().string())) << e.path();
        }
    }
    // Only the JSON files are counted; the minimum keeps the test from passing on an empty or
    // half-filled directory.
    EXPECT_GE(files, 6u);
    EXPECT_FALSE(LoadPlatform((Examples() / "platforms" / "no-reset-interface.json").string())
                     .deviceResetOffered);
}

TEST(UsbLayout, ConfigurationDescriptorIsConsistent)
{
    for (const UsbLayout& l : {UsbLayout::Bluetooth(), UsbLayout::WithoutBulkOut()}) {
        Bytes c = l.ConfigurationDescriptor();
        // Bytes 2 and 3 hold the total length, which covers the interface and endpoint descriptors
        // that follow as well as the configuration header.
        EXPECT_EQ(GetLe16(c, 2), c.size());
        EXPECT_EQ(c[4], 2) << "two interfaces";
        size_t at = 0, interfaces = 0, endpoints = 0;
        while (at < c.size()) {
            // A descriptor needs at least its length and type bytes. A length of 0 would also keep
            // the walk from ever moving on, so the test must stop here.
            ASSERT_GE(c[at], 2);
            // The comparison adds 0 or 1; USB uses type 0x04 for interface and 0x05 for endpoint
            // descriptors.
            interfaces += c[at + 1] == 0x04;
            endpoints += c[at + 1] == 0x05;
            at += c[at];
        }
        // Landing exactly on the end shows that the single lengths add up to the whole.
        EXPECT_EQ(at, c.size());
        EXPECT_EQ(interfaces, l.interfaces.size());
        size_t want = 0;
        for (const InterfaceDesc& i : l.interfaces)
            want += i.endpoints.size();
        EXPECT_EQ(endpoints, want);
    }
    Bytes d = UsbLayout::Bluetooth().DeviceDescriptor();
    EXPECT_EQ(d.size(), 18u);
    EXPECT_EQ(d[4], 0xE0) << "wireless controller class";
}

} // namespace
} // namespace sim
