// Variant predicates over the catalogue, and the hardware-id family tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "ControllerAccess.h"
#include "FilterExtension.h"
#include "HwIdTables.h"
#include "support/VersionCatalogue.h"

using namespace ctltest;

namespace {

// Builds a context by running made-up version replies through ParseReadVersionResponse, so the
// predicates see fields laid out as the parser stores them. With operational false only the first
// reply is parsed; with true a second one goes into the same context, which then holds both the
// bootloader and the operational copy. The parse checks are EXPECT rather than ASSERT because
// gtest's fatal assertions need a function returning void.
std::unique_ptr<tFILTER_EXTENSION> ContextFor(const Variant& v, bool operational)
{
    auto ctx = std::make_unique<tFILTER_EXTENSION>();
    // The parser starts from an all-zero context, so whatever a predicate reads later was either
    // put there by a reply or is zero.
    std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
    TlvFields fields;
    fields.hwIdA = v.hwIdA;
    fields.hwIdB = v.hwIdB;
    Bytes boot = TlvReply(fields);
    EXPECT_TRUE(ParseReadVersionResponse(boot.data(), boot.size(), ctx.get()));
    if (operational) {
        // Only the image type differs from the first reply; both hardware ids stay the same. The
        // bootloader reply has to be parsed first, as this one is meant to be the latest state.
        fields.imageType = 3;
        Bytes oper = TlvReply(fields);
        EXPECT_TRUE(ParseReadVersionResponse(oper.data(), oper.size(), ctx.get()));
    }
    return ctx;
}

using Predicate = std::function<BOOLEAN(tFILTER_EXTENSION*)>;

// Pairs each predicate with the name that the expected sets and failure messages use, so the
// spelling must match in both places. The table is a function-local static, built on the first
// call and returned by reference. A predicate added here is also run by the catalogue, legacy and
// null tests, and so must answer FALSE for a null context.
const std::vector<std::pair<std::string, Predicate>>& ContextPredicates()
{
    static const std::vector<std::pair<std::string, Predicate>> p = {
        {"IsHwIdInList10", IsHwIdInList10},
        {"IsHwIdInList10Checked", IsHwIdInList10Checked},
        {"IsHwIdInList10Checked2", IsHwIdInList10Checked2},
        {"IsOldGenController", IsOldGenController},
        {"IsNewGenController", [](tFILTER_EXTENSION* c) { return IsNewGenController(c); }},
        {"IsHwIdPair400With410", IsHwIdPair400With410},
        {"IsSecondHwIdBelow910", IsSecondHwIdBelow910},
        {"IsHwIdUpTo800With410", IsHwIdUpTo800With410},
        {"IsHwIdInList7", IsHwIdInList7},
        {"IsHwIdInList7b", IsHwIdInList7b},
        {"IsLegacyHwIdInList8", IsLegacyHwIdInList8},
        {"IsHwIdInList8", IsHwIdInList8},
        {"IsHwId910", IsHwId910},
        {"IsLegacyHwVariant11Or12", IsLegacyHwVariant11Or12},
    };
    return p;
}

// For each controller running its operational firmware: the predicates that hold.
TEST(VariantPredicates, OperationalCatalogue)
{
    // Keyed by catalogue name. Each set is complete: a predicate in the table but missing from the
    // set must answer FALSE. For KESTA_400_410 three of the fourteen predicates must hold and the
    // other eleven must not. IsLegacyHwVariant11Or12 appears in no set, so no controller with a
    // TLV reply may satisfy it.
    const std::map<std::string, std::set<std::string>> expected = {
        {"FENWRIK_A0",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2",
          "IsSecondHwIdBelow910", "IsHwId910"}},
        {"FENWRIK_A0_KRD_C0",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2", "IsNewGenController",
          "IsHwId910"}},
        {"FENWRIK_A0_PLX_A0",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2",
          "IsSecondHwIdBelow910", "IsHwId910"}},
        {"TERNA_A0", {"IsSecondHwIdBelow910"}},
        {"TERNA_A3", {"IsSecondHwIdBelow910"}},
        {"ORVANE_900",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2", "IsOldGenController",
          "IsHwIdInList7", "IsHwIdInList7b", "IsHwIdInList8"}},
        {"ORVANE_A20",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2", "IsNewGenController",
          "IsHwIdInList7", "IsHwIdInList7b", "IsHwIdInList8"}},
        {"KESTA_300", {"IsSecondHwIdBelow910", "IsHwIdUpTo800With410", "IsLegacyHwIdInList8"}},
        {"KESTA_400_410", {"IsSecondHwIdBelow910", "IsHwIdPair400With410", "IsHwIdUpTo800With410"}},
        {"KESTA_800",
         {"IsHwIdInList10", "IsHwIdInList10Checked", "IsHwIdInList10Checked2",
          "IsSecondHwIdBelow910", "IsHwIdUpTo800With410"}},
        {"KESTA_530_502", {"IsSecondHwIdBelow910", "IsLegacyHwIdInList8"}},
    };
    for (const auto& v : TlvVariants()) {
        auto ctx = ContextFor(v, true);
        // A variant added to the catalogue needs an entry above, because at() throws for an
        // unknown name and the test then fails.
        const auto& holds = expected.at(v.name);
        for (const auto& [name, predicate] : ContextPredicates()) {
            // Comparing with FALSE turns the BOOLEAN into a bool, so any non-zero answer counts as
            // holding. The check fails both for a predicate that holds unexpectedly and for one
            // that should hold but does not.
            EXPECT_EQ(predicate(ctx.get()) != FALSE, holds.count(name) == 1)
                << v.name << " " << name;
        }
    }
}

// While the bootloader runs the operational predicates answer FALSE; the two
// bootloader-copy lists and the current-copy ones still answer.
TEST(VariantPredicates, WhileTheBootloaderRuns)
{
    for (const auto& v : TlvVariants()) {
        auto boot = ContextFor(v, false);
        auto oper = ContextFor(v, true);
        // These five must stay FALSE even for a controller that satisfies them later. ORVANE_900,
        // for example, is IsOldGenController once the operational reply is parsed, but not before.
        EXPECT_FALSE(IsOldGenController(boot.get())) << v.name;
        EXPECT_FALSE(IsNewGenController(boot.get())) << v.name;
        EXPECT_FALSE(IsSecondHwIdBelow910(boot.get())) << v.name;
        EXPECT_FALSE(IsHwIdUpTo800With410(boot.get())) << v.name;
        EXPECT_FALSE(IsLegacyHwIdInList8(boot.get())) << v.name;
        // Here the two states are compared with each other instead of with a fixed answer:
        // IsHwIdInList7 is TRUE in both for ORVANE_900 and FALSE in both for TERNA_A0. The raw
        // BOOLEAN values must match, not just their truth.
        EXPECT_EQ(IsHwIdInList7(boot.get()), IsHwIdInList7(oper.get())) << v.name;
        EXPECT_EQ(IsHwIdInList7b(boot.get()), IsHwIdInList7b(oper.get())) << v.name;
        EXPECT_EQ(IsHwIdInList10(boot.get()), IsHwIdInList10(oper.get())) << v.name;
        EXPECT_EQ(IsHwId910(boot.get()), IsHwId910(oper.get())) << v.name;
    }
}

TEST(VariantPredicates, LegacyControllersAnswerOnlyTheLegacyTest)
{
    // 11 and 12 are the accepted variants, 10 and 13 their direct neighbours, and 18 lies further
    // off.
    for (uint8_t hwVariant : {10, 11, 12, 13, 18}) {
        auto ctx = std::make_unique<tFILTER_EXTENSION>();
        std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
        Bytes r = LegacyReply(hwVariant, false);
        ASSERT_TRUE(ParseReadVersionResponse(r.data(), r.size(), ctx.get()));
        for (const auto& [name, predicate] : ContextPredicates()) {
            // At most one predicate in the table may hold per round. For variant 12 that is
            // IsLegacyHwVariant11Or12; for 18 all fourteen must answer FALSE.
            bool expected =
                name == "IsLegacyHwVariant11Or12" && (hwVariant == 11 || hwVariant == 12);
            EXPECT_EQ(predicate(ctx.get()) != FALSE, expected) << int(hwVariant) << " " << name;
        }
        EXPECT_FALSE(ClassifyUsbProductId(ctx.get()));
    }
}

TEST(VariantPredicates, NullContextAnswersFalse)
{
    // A null context must give FALSE rather than a crash, so each predicate has to test the
    // pointer before reading a field. IsRecoveryPending is not in the table and is therefore
    // checked on its own below.
    for (const auto& [name, predicate] : ContextPredicates()) {
        EXPECT_FALSE(predicate(nullptr)) << name;
    }
    EXPECT_FALSE(IsRecoveryPending(nullptr));
}

TEST(VariantPredicates, ClassifyUsbProductId)
{
    // The rows pin the edges: 0x00FF is refused and 0x0100 accepted, while 0x0AAA is refused and
    // its neighbour 0x0AAB accepted. The ids from 0x07DA to 0x0AAA listed here are refused
    // although they lie above 0x0100, so a plain lower bound would not pass.
    struct Case {
        uint16_t productId;
        bool expected;
    } cases[] = {{0x00FF, false}, {0x0100, true},  {0x07DA, false}, {0x07DC, false},
                 {0x0A2A, false}, {0x0A2B, false}, {0x0AA7, false}, {0x0AAA, false},
                 {0x0AAB, true},  {0x0032, false}};
    for (bool operational : {false, true}) {
        for (const auto& c : cases) {
            auto ctx = std::make_unique<tFILTER_EXTENSION>();
            std::memset(ctx.get(), 0, sizeof(tFILTER_EXTENSION));
            TlvFields fields;
            fields.productId = c.productId;
            fields.imageType = operational ? 3 : 1;
            if (operational) {
                // The bootloader copy says otherwise: the operational one must be read.
                TlvFields boot;
                // Picks an id with the opposite answer. For 0x0AAB, expected true, the bootloader
                // copy holds 0x0001, so reading the wrong copy fails the check.
                boot.productId = c.expected ? 0x0001 : 0x0200;
                Bytes b = TlvReply(boot);
                ASSERT_TRUE(ParseReadVersionResponse(b.data(), b.size(), ctx.get()));
            }
            Bytes r = TlvReply(fields);
            ASSERT_TRUE(ParseReadVersionResponse(r.data(), r.size(), ctx.get()));
            EXPECT_EQ(ClassifyUsbProductId(ctx.get()) != FALSE, c.expected)
                << std::hex << c.productId << (operational ? " operational" : " bootloader");
        }
    }
}

TEST(HwIdTables, GenerationsAreDisjointFromTheTwelveStepPath)
{
    // IsSecondHwIdBelow910 is asked first: no generation may own a radio below 0x910.
    for (const auto& v : TlvVariants()) {
        auto ctx = ContextFor(v, true);
        // Counts how many of the three tests claim the variant. Two claims would make the result
        // depend on the order of asking; zero is allowed by the check.
        int answers = (IsSecondHwIdBelow910(ctx.get()) ? 1 : 0) +
                      (IsNewGenController(ctx.get()) ? 1 : 0) +
                      (IsOldGenController(ctx.get()) ? 1 : 0);
        EXPECT_LE(answers, 1) << v.name;
    }
    // The catalogue holds only some id pairs, so the lists themselves are checked too: an entry of
    // 0x910 passes, 0x90F would fail.
    for (uint16_t b : HwIdTables::OldGenListB.Ids)
        EXPECT_GE(b, 0x910);
    for (uint16_t b : HwIdTables::NewGenListB.Ids)
        EXPECT_GE(b, 0x910);
}

TEST(HwIdFamily, ListNineAndStepZero)
{
    // The rows show which bits count. 0xF0FFF900 answers like 0x00000900, so bits 12 to 23 and 28
    // to 31 are ignored, while 0x01000900 differs through bits 24 to 27. Id 0x900 is in list nine
    // only when those four bits are not zero, and no row satisfies both tests.
    struct Case {
        ULONG word;
        bool inList9;
        bool is900Step0;
    } cases[] = {
        {0x00000900, false, true},  {0x01000900, true, false}, {0x00000A30, true, false},
        {0x00000A50, false, false}, {0xF0FFFA10, true, false}, {0x00000901, true, false},
        {0x00000910, true, false},  {0x0F000900, true, false}, {0xF0FFF900, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHwIdInList9(c.word) != FALSE, c.inList9) << std::hex << c.word;
        EXPECT_EQ(IsHwId900Step0(c.word) != FALSE, c.is900Step0) << std::hex << c.word;
    }
}

TEST(HwIdFamily, GetBits3To7)
{
    // The result is the byte shifted right by three: 0x07 loses all its bits, 0x08 becomes 1, and
    // 0xFF keeps five set bits, which is 31.
    EXPECT_EQ(GetBits3To7(0x00), 0);
    EXPECT_EQ(GetBits3To7(0x07), 0);
    EXPECT_EQ(GetBits3To7(0x08), 1);
    EXPECT_EQ(GetBits3To7(0xFF), 31);
}

} // namespace
