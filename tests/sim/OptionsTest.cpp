// avqsim's command line.
#include <gtest/gtest.h>

#include "sim/Options.h"

namespace sim {
namespace {

// Hands argument lists straight to ParseAvqsimOptions and checks the AvqsimOptions it fills, with
// no program name in front of the arguments. A good list, the empty one included, returns true; a
// bad one returns false and leaves a message in err.
TEST(AvqsimOptions, AcceptsEveryOptionInBothForms)
{
    AvqsimOptions o;
    std::string err;
    ASSERT_TRUE(ParseAvqsimOptions({"--controller", "c.json", "--registry=r.reg", "--fs", "/tmp/fs",
                                    "--capture-device", "d.btsnoop", "--capture-host=h.btsnoop",
                                    "--seed", "42", "--scenario", "default", "--json", "s.json",
                                    "--quiet", "--script", "t.json", "--platform=p.json"},
                                   o, err))
        << err;
    EXPECT_EQ(o.controller, "c.json");
    EXPECT_EQ(o.registry, "r.reg");
    EXPECT_EQ(o.fs, "/tmp/fs");
    EXPECT_EQ(o.captureDevice, "d.btsnoop");
    EXPECT_EQ(o.captureHost, "h.btsnoop");
    // 42 differs from the default seed of 1, so the argument must have been read.
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.scenario, "default");
    EXPECT_EQ(o.json, "s.json");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.script, "t.json");
    EXPECT_EQ(o.platform, "p.json");
}

TEST(AvqsimOptions, DefaultsWithoutArguments)
{
    AvqsimOptions o;
    std::string err;
    ASSERT_TRUE(ParseAvqsimOptions({}, o, err));
    EXPECT_EQ(o.seed, 1u);
    EXPECT_EQ(o.scenario, "default");
    EXPECT_TRUE(o.controller.empty());
}

TEST(AvqsimOptions, RejectsBadInput)
{
    // The 20-digit seed is larger than a 64-bit integer can hold. A value option at the end of the
    // list has no value, --json= has an empty one, and a bare word is not an option.
    const std::vector<std::vector<std::string>> cases = {
        {"--seed"},       {"--seed", "-3"}, {"--seed", "12x"},   {"--seed", "99999999999999999999"},
        {"--frobnicate"}, {"--json="},      {"controller.json"}, {"--controller"},
    };
    for (const auto& args : cases) {
        // Fresh objects for each case, so a message left by one case cannot satisfy the check of
        // the next.
        AvqsimOptions o;
        std::string err;
        EXPECT_FALSE(ParseAvqsimOptions(args, o, err)) << args[0];
        EXPECT_FALSE(err.empty());
    }
}

} // namespace
} // namespace sim
