// What a newcomer gets wrong first: a misspelt option or field, a value of the wrong type, a
// variant that does not exist; and the timeline's filters over a cold boot.
#include <gtest/gtest.h>

#include "sim/ControllerConfig.h"
#include "sim/Options.h"
#include "sim/Timeline.h"
#include "sim/World.h"

namespace sim {
namespace {

// Feeds wrong command lines, wrong controller JSON and a simulated cold boot through the
// simulator's front end and compares the texts a user would read. Bad options must make
// ParseAvqsimOptions return false and fill its error string, while bad JSON must make
// ControllerConfig::FromJson throw a std::runtime_error. Both messages are matched by substring,
// so the wording around the expected part may change. The timeline test runs one World through its
// default scenario, which must succeed first, and then formats that same log under several
// TimelineView settings, so differences between the outputs come from the view alone.
TEST(AvqsimInputs, MisspeltOptionsGetTheNearestOne)
{
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--contoller", "x"}, "unknown option --contoller (did you mean \"--controller\"?)"},
        {{"--list-variant"}, "(did you mean \"--list-variants\"?)"},
        {{"--verbos"}, "(did you mean \"--verbose\"?)"},
        {{"--zzzzzzzz"}, "unknown option --zzzzzzzz"},
        {{"--show", "wires"}, "--show: unknown category \"wires\" (did you mean \"wire\"?)"},
        {{"--time", "wall"}, "--time expects absolute, relative or none, not wall"},
        {{"--quiet=1"}, "--quiet takes no value"},
    };
    for (const auto& c : cases) {
        // Fresh options and a fresh error string for each case, so nothing left by one case can
        // satisfy the next.
        AvqsimOptions o;
        std::string err;
        EXPECT_FALSE(ParseAvqsimOptions(c.args, o, err)) << c.args[0];
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        // A missing suggestion needs its own check, because the substring match above would still
        // pass if a guess followed the option name.
        if (c.args[0] == "--zzzzzzzz") {
            EXPECT_EQ(err.find("did you mean"), std::string::npos) << "no far-fetched guess";
        }
    }
    AvqsimOptions o;
    std::string err;
    // The valid line mixes both ways to give a value, as the next argument (--show wire,world) and
    // after an equals sign (--hide=trace). The comma splits one value into two list entries, and
    // the final "-" is the value of --json although it starts with a dash.
    ASSERT_TRUE(ParseAvqsimOptions({"--show", "wire,world", "--hide=trace", "--verbose", "--time",
                                    "none", "--list-variants", "--json", "-"},
                                   o, err))
        << err;
    EXPECT_EQ(o.show, (std::vector<std::string>{"wire", "world"}));
    EXPECT_EQ(o.hide, (std::vector<std::string>{"trace"}));
    EXPECT_TRUE(o.verbose && o.listVariants);
    EXPECT_EQ(o.time, "none");
    EXPECT_EQ(o.json, "-");
    EXPECT_NE(AvqsimUsage().find("timeline legend"), std::string::npos);
    EXPECT_NE(AvqsimUsage().find("3 an output file could not be written"), std::string::npos);
}

// Each error names the field's path; unknown fields inside "replies" and "firmware" too.
TEST(AvqsimInputs, ControllerFieldsAreCheckedByPath)
{
    const struct {
        const char* json;
        const char* said;
    } cases[] = {
        {R"({"mdoe": "bootloader"})", "unknown field \"mdoe\" (did you mean \"mode\"?)"},
        {R"({"firmware": {"reject_image": 1}})",
         "\"firmware\": unknown field \"reject_image\" (did you mean \"reject_images\"?)"},
        {R"({"firmware": {"silent_boot": 1}})",
         "\"firmware\".\"silent_boot\": expected true or false"},
        {R"({"replies": {"0x0c03": {"stauts": 1}}})",
         "\"replies\".0x0c03: unknown field \"stauts\" (did you mean \"status\"?)"},
        {R"({"variant": "FENWRIK_A1"})",
         "\"variant\": unknown variant \"FENWRIK_A1\" (did you mean \"FENWRIK_A0\"?)"},
        {R"({"variant": 3})", "\"variant\": expected a variant name"},
        {R"({"acl_mtu": "big"})", "\"acl_mtu\": expected an unsigned number in range"},
        {R"({"expect": {"device": "started", "attempt": 1}})",
         "\"expect\": unknown field \"attempt\" (did you mean \"attempts\"?)"},
        {R"({"expect": {"download": "maybe"}})",
         "\"expect\".\"download\": expected \"accepted\" or \"rejected\""},
    };
    for (const auto& c : cases) {
        try {
            ControllerConfig::FromJson(c.json);
            // Reached only when FromJson returns normally; without it, a description that is
            // wrongly accepted would pass unnoticed.
            ADD_FAILURE() << c.json << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos)
                << c.json << ": " << e.what();
        }
    }
    ControllerConfig v = ControllerConfig::FromJson(R"({"variant": "TERNA_A3"})");
    EXPECT_EQ(v.mode, ControllerMode::Bootloader) << "no \"mode\": the default run's bootloader";
    EXPECT_EQ(v.variant, "TERNA_A3");
}

// The default view leaves out placeholder results and hex dumps of wire lines and folds the
// secure-send fragments into one line; --verbose brings them back; categories filter.
TEST(AvqsimInputs, TimelineFiltersAColdBoot)
{
    World w({.controllerJson = R"({"mode": "bootloader"})"});
    ASSERT_TRUE(w.RunDefaultScenario());
    // For "a\nb\n" the position goes 0, 2, 4, and 4 is the size, so the result is two lines with
    // no empty one after the last newline.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    // Counts lines that contain the text, not occurrences: a line that holds it twice adds one.
    auto count = [](const std::vector<std::string>& l, const std::string& what) {
        return std::count_if(l.begin(), l.end(), [&](const std::string& s) {
            return s.find(what) != std::string::npos;
        });
    };
    TimelineView def;
    TimelineView verbose;
    verbose.verbose = true;
    auto d = lines(w.Log().Format(def));
    auto v = lines(w.Log().Format(verbose));
    // Folding 28 fragment lines into one saves only 27, so this bound is met only if the default
    // view drops other lines as well.
    EXPECT_LT(d.size() + 40, v.size());
    // Placeholders' "not supported" results only in the verbose view (a cold boot may reach
    // none once the Parts it calls are built).
    EXPECT_EQ(count(d, "0xC00000BB"), 0);
    EXPECT_GE(count(v, "0xC00000BB"), count(d, "0xC00000BB"));
    EXPECT_EQ(count(d, "trace   CMD 03 0C 00"), 0)
        << "the hex dump of HCI_Reset repeats its wire line";
    EXPECT_EQ(count(v, "trace   CMD 03 0C 00"), 1);
    // This count and the next are tied: the x28 in the folded line must agree with the 28 single
    // lines of the verbose view, so a boot that sends another number of fragments changes both.
    EXPECT_EQ(count(d, "opcode 0xFC09 (secure send) x28 fragments"), 1);
    EXPECT_EQ(count(v, "-> CMD opcode 0xFC09 plen"), 28);
    // The search is case-sensitive, so it rejects only the lower-case spelling; 0xC0000034 may
    // still appear.
    EXPECT_EQ(count(v, "0xc0000034"), 0) << "one hex style";
    EXPECT_EQ(count(d, "the driver waits 110 ms (prescribed delay)"), 1);
    EXPECT_EQ(count(d, "bootloader accepted sfi_FENWRIK_A0"), 1);

    TimelineView wire;
    wire.show = {"wire"};
    wire.time = TimelineView::Time::None;
    auto only = lines(w.Log().Format(wire));
    // Guards the loop below, which would check nothing on an empty list.
    ASSERT_FALSE(only.empty());
    // rfind with start position 0 can match only at index 0, which makes it a prefix test. Without
    // a time column the category comes first, padded here to eight characters.
    for (const std::string& l : only)
        EXPECT_EQ(l.rfind("wire    ", 0), 0u) << l;
    TimelineView hidden;
    hidden.hide = {"trace", "etw"};
    hidden.time = TimelineView::Time::Relative;
    auto h = lines(w.Log().Format(hidden));
    // The spaces on both sides keep longer words such as "traced" from matching.
    EXPECT_EQ(count(h, " trace "), 0);
    EXPECT_EQ(count(h, " etw "), 0);
    EXPECT_NE(h[0].find("+0.0000 ms  world"), std::string::npos) << h[0];
}

} // namespace
} // namespace sim
