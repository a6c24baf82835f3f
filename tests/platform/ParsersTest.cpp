// The platform parsers on a guarded context: UEFI variable bytes and ACPI method outputs into
// the records, the derivation rules between the SAR views, and refusals that leave the records
// and everything around them as they were.
#include <gtest/gtest.h>

#include <acpiioct.h>

#include <cstring>
#include <vector>

#include "PlatformSources.h"
#include "support/AcpiPlatform.h"
#include "support/PlatformRecords.h"

namespace {

using avqtest::AcpiObject;
using avqtest::AcpiOutputBytes;
using Bytes = std::vector<uint8_t>;

// Appends the value low byte first, whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

// revision, Enable, then the rest.
Bytes Variable(uint8_t revision, std::vector<uint32_t> words, Bytes tail)
{
    // The revision takes one byte, so the first word starts at offset 1 and every later field is
    // unaligned. Variable(0, {0x0102}, {}) gives the five bytes 00 02 01 00 00.
    Bytes b{revision};
    for (auto w : words)
        Put32(b, w);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Googletest builds a new fixture object for each test, so every test starts on its own context.
// Within one test nothing resets that context: what one parse stored is what the next one finds,
// and several tests rely on this.
class Parsers : public ::testing::Test {
  protected:
    tFILTER_EXTENSION* C() { return ctx.Get(); }
    // Runs after each test body, also when an ASSERT ended it early, so every test here checks for
    // stray writes without asking. SIZE_MAX stands for "none found".
    void TearDown() override
    {
        EXPECT_EQ(ctx.FirstStrayWrite(), SIZE_MAX) << "written outside the platform records";
    }
    // Calls a UEFI parser on the given bytes. An empty variable goes in as a null pointer with
    // length 0, so a parser must check the size before it touches the data.
    NTSTATUS Run(NTSTATUS (*parse)(tFILTER_EXTENSION*, const UCHAR*, ULONG), const Bytes& b)
    {
        // An exact heap copy: a read past the variable is caught by the sanitizer.
        std::vector<UCHAR> copy(b.begin(), b.end());
        return parse(C(), copy.empty() ? nullptr : copy.data(), ULONG(copy.size()));
    }
    avqtest::GuardedContext ctx;
};

// ---------------------------------------------------------------------------------------------
// UEFI: the common checks

TEST_F(Parsers, UefiSizeAndRevisionChecks)
{
    using Parse = NTSTATUS (*)(tFILTER_EXTENSION*, const UCHAR*, ULONG);
    // Each short row is one byte below what the parser takes. For BRDS that is 1 + 4 + 6 = 11
    // bytes at revision 0, 1 + 8 + 7 = 16 at revision 1 and 1 + 8 + 10 = 19 at revision 2. The
    // revision 3 row is 19 bytes long, enough for any of them, so that only its revision can be
    // the cause of the refusal.
    struct Case {
        const char* name;
        Parse parse;
        Bytes data;
        NTSTATUS status;
    } cases[] = {
        {"BRDS empty", UefiParseBrds, {}, STATUS_BUFFER_TOO_SMALL},
        {"BRDS rev 3", UefiParseBrds, Variable(3, {1, 0}, Bytes(10, 1)), STATUS_INVALID_PARAMETER},
        {"BRDS rev 0, 10 bytes", UefiParseBrds, Bytes{0, 1, 0, 0, 0, 1, 2, 3, 4, 5},
         STATUS_BUFFER_TOO_SMALL},
        {"BRDS rev 1, 15 bytes", UefiParseBrds, Variable(1, {1, 0}, Bytes(6, 9)),
         STATUS_BUFFER_TOO_SMALL},
        {"BRDS rev 2, 18 bytes", UefiParseBrds, Variable(2, {1, 0}, Bytes(9, 9)),
         STATUS_BUFFER_TOO_SMALL},
        {"SADS rev 1", UefiParseSads, Variable(1, {5}, {}), STATUS_INVALID_PARAMETER},
        {"SADS 4 bytes", UefiParseSads, Bytes{0, 1, 2, 3}, STATUS_BUFFER_TOO_SMALL},
        {"DSBR rev 1", UefiParseDsbr, Variable(1, {5}, {}), STATUS_INVALID_PARAMETER},
        {"WWAN rev 1, 6 bytes", UefiParseWwanSkuSupport, Bytes{1, 1, 0, 0, 0, 0},
         STATUS_BUFFER_TOO_SMALL},
        {"WWAN rev 0", UefiParseWwanSkuSupport, Bytes{0, 1, 0, 0, 0, 0, 0},
         STATUS_INVALID_PARAMETER},
        {"PPAG rev 0", UefiParsePpagSupport, Variable(0, {3}, {}), STATUS_INVALID_PARAMETER},
        {"PPAG rev 3", UefiParsePpagSupport, Variable(3, {3}, {}), STATUS_INVALID_PARAMETER},
        {"AOLD 4 bytes", UefiParseAold, Bytes{0, 1, 0, 0}, STATUS_BUFFER_TOO_SMALL},
        {"NHLT marker 0", UefiParseNhltBtConfig, Bytes{0, 5}, STATUS_INVALID_PARAMETER},
        {"NHLT 1 byte", UefiParseNhltBtConfig, Bytes{1}, STATUS_BUFFER_TOO_SMALL},
    };
    // The rows share one context with no reset between them, so a value stored by any row would
    // still be there for the checks after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.parse, c.data), c.status);
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(C()->BrdsValid, 0);
    EXPECT_EQ(C()->Sads.Valid, 0);
    EXPECT_EQ(C()->WwanSkuSupport, 0);
    EXPECT_EQ(C()->PpagMode, 0u);
    EXPECT_EQ(C()->NhltBtConfig, 0);
    // An accepted NHLT variable sets this to 2, so 0 shows that the refused ones stopped before
    // that step.
    EXPECT_EQ(C()->AudioConfigSource, 0u);
}

TEST_F(Parsers, UefiSimpleSettings)
{
    EXPECT_EQ(Run(UefiParseSads, Variable(0, {0x0102}, {})), STATUS_SUCCESS);
    EXPECT_EQ(C()->Sads.Valid, 1);
    EXPECT_EQ(C()->Sads.Block.Domain, 7) << "SADS from UEFI carries domain 7";
    EXPECT_EQ(C()->Sads.Block.Value, 0x0102);

    EXPECT_EQ(Run(UefiParseDsbr, Variable(0, {0xF1}, {})), STATUS_SUCCESS);
    // The variable holds only a revision and a value, so the domain is supplied by the parser:
    // 0x12 here, but 7 for SADS above.
    EXPECT_EQ(C()->Dsbr.Domain, 0x12);
    EXPECT_EQ(C()->Dsbr.Value, 0xF1);

    // Byte 1 is the setting. The nines are filler that brings the variable to seven bytes, since
    // six are refused, and they must not show up in the stored value.
    EXPECT_EQ(Run(UefiParseWwanSkuSupport, Bytes{1, 1, 9, 9, 9, 9, 9}), STATUS_SUCCESS);
    EXPECT_EQ(C()->WwanSkuSupport, 1);

    for (uint8_t revision : {1, 2}) {
        // Cleared on each pass, or the second revision could pass on the value that the first one
        // stored.
        C()->PpagMode = 0;
        EXPECT_EQ(Run(UefiParsePpagSupport, Variable(revision, {0x23}, {})), STATUS_SUCCESS);
        EXPECT_EQ(C()->PpagMode, 0x23u);
    }

    // A setting of 0 looks the same as a fresh context, so it is AudioConfigSource that shows the
    // variable was taken. UEFI leaves 2 there, the ACPI AOLD path leaves 1.
    EXPECT_EQ(Run(UefiParseNhltBtConfig, Bytes{1, 0}), STATUS_SUCCESS);
    EXPECT_EQ(C()->NhltBtConfig, 0);
    EXPECT_EQ(C()->AudioConfigSource, 2u);
}

TEST_F(Parsers, UefiAoldAudioRules)
{
    // In these rows the low bit of the mode decides: 1 and 3 turn offload on and return 2, while 2
    // and 0 turn it off and return 0.
    struct Case {
        uint32_t mode;
        UCHAR enabled;
        ULONG sco;
    } cases[] = {{1, 1, 2}, {3, 1, 2}, {2, 0, 0}, {0, 0, 0}};
    // The enabling rows come first on purpose of the shared context: mode 2 follows mode 3, so the
    // rules must actively clear AudioOffloadEnabled and not just leave it alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        NTSTATUS status = Run(UefiParseAold, Variable(0, {c.mode}, {}));
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The order matters. The rules get no mode as an argument, only the context and the
        // parser's status, so they work from the AoldTable that the parse just filled.
        EXPECT_EQ(UefiAoldAudioRules(C(), status), c.sco);
        EXPECT_EQ(C()->AudioOffloadEnabled, c.enabled);
        EXPECT_EQ(C()->AoldTable.Value, LONG(c.mode));
    }
    // Any failure zeroes the record.
    EXPECT_EQ(UefiAoldAudioRules(C(), STATUS_UNSUCCESSFUL), 0u);
    EXPECT_EQ(C()->AudioOffloadEnabled, 0);
    // The OR of the three fields is zero only when each of them is zero.
    EXPECT_EQ(C()->AoldTable.Revision | C()->AoldTable.Domain | C()->AoldTable.Value, 0);
}

// ---------------------------------------------------------------------------------------------
// UEFI BRDS: the three revisions and the views derived from them

TEST_F(Parsers, UefiBrdsRevision0KeepsModeAndTheExtraLimit)
{
    // Revision 0 carries neither a mode nor an extra limit. Both are preset to nonzero values, so
    // that a parser which clears them is told apart from one that leaves them.
    C()->BrdsTable.Mode = 7;
    C()->BrdsTable.Values[0] = 0x44;
    EXPECT_EQ(Run(UefiParseBrds, Variable(0, {1}, {10, 11, 12, 13, 14, 15})), STATUS_SUCCESS);
    EXPECT_EQ(C()->BrdsValid, 1);
    EXPECT_EQ(C()->BrdsLegacy.Domain, 0x12);
    EXPECT_EQ(C()->BrdsLegacy.Enable, 1);
    EXPECT_EQ(0, std::memcmp(C()->BrdsLegacy.Values, "\x0A\x0B\x0C\x0D\x0E\x0F", 6));
    EXPECT_EQ(C()->BrdsTable.Mode, 7);
    EXPECT_EQ(C()->BrdsTable.Values[0], 0x44);
    // The same six limits sit one slot higher here than in BrdsLegacy, because Values[0] of this
    // table is the extra limit.
    EXPECT_EQ(0, std::memcmp(&C()->BrdsTable.Values[1], "\x0A\x0B\x0C\x0D\x0E\x0F", 6));
    EXPECT_EQ(C()->BrdsRev2Table.Enable, 0) << "no revision-2 view from revision 0";
}

TEST_F(Parsers, UefiBrdsRevision1DerivesTheRevision2View)
{
    // The input limits are 5, 30, 20, 40, 50, 60, 70. With mode 0 the derived value is 5, the
    // extra limit, which is also the lowest of all seven. With mode 1 the extra limit is left out
    // and the result is 20, the lowest of the other six.
    struct Case {
        uint32_t mode;
        UCHAR flag;
        UCHAR derived;
    } cases[] = {{0, 1, 5}, {1, 0, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The first tail byte is the extra limit and goes to BrdsTable.Values[0]. The legacy
        // limits start at the second, which is why BrdsLegacy.Values[0] is 30.
        EXPECT_EQ(Run(UefiParseBrds, Variable(1, {1, c.mode}, {5, 30, 20, 40, 50, 60, 70})),
                  STATUS_SUCCESS);
        EXPECT_EQ(C()->BrdsTable.Revision, 1);
        EXPECT_EQ(C()->BrdsTable.Mode, LONG(c.mode));
        EXPECT_EQ(C()->BrdsTable.Values[0], 5);
        EXPECT_EQ(C()->BrdsLegacy.Values[0], 30);
        EXPECT_EQ(C()->SarModeFlag, c.flag);
        // A derived view is enabled but keeps revision 0 and domain 0. A view read from a real
        // revision 2 variable has 2 and 0x12 instead, so the two can be told apart.
        EXPECT_EQ(C()->BrdsRev2Table.Revision, 0);
        EXPECT_EQ(C()->BrdsRev2Table.Domain, 0);
        EXPECT_EQ(C()->BrdsRev2Table.Enable, 1);
        EXPECT_EQ(C()->BrdsRev2Table.Values[0], c.derived);
        // Only slot 0 gets the derived limit; the other nine stay zero.
        for (int i = 1; i < 10; i++)
            EXPECT_EQ(C()->BrdsRev2Table.Values[i], 0);
    }
}

TEST_F(Parsers, UefiBrdsRevision2KeepsTheOlderRevisionAndDomain)
{
    EXPECT_EQ(Run(UefiParseBrds, Variable(2, {1, 0}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0})),
              STATUS_SUCCESS);
    EXPECT_EQ(C()->BrdsRev2Table.Revision, 2);
    EXPECT_EQ(C()->BrdsRev2Table.Domain, 0x12);
    EXPECT_EQ(C()->BrdsRev2Table.Values[9], 0);
    // The mode word of the variable is 0, which sets the flag just as it does for revision 1.
    EXPECT_EQ(C()->SarModeFlag, 1);
    // Only Enable and the limits of the older table are derived. Its revision and domain are not
    // touched and so still hold the zeros of the fresh context.
    EXPECT_EQ(C()->BrdsTable.Revision, 0);
    EXPECT_EQ(C()->BrdsTable.Domain, 0);
    EXPECT_EQ(C()->BrdsTable.Enable, 1);
    // One value fills every slot of both older views: 9, the first of the ten limits and also the
    // highest.
    for (auto v : C()->BrdsTable.Values)
        EXPECT_EQ(v, 9);
    for (auto v : C()->BrdsLegacy.Values)
        EXPECT_EQ(v, 9);
}

// ---------------------------------------------------------------------------------------------
// UEFI EBRD: every announced count is checked against the bytes there are

TEST_F(Parsers, UefiEbrdRefusals)
{
    // The header is 1 + 4 + 4 = 9 bytes. Revision 0 then needs 7 bytes per set, so three sets take
    // 21 and 20 are refused; revision 1 needs 28 for two sets. The SetCount 4 row brings all 28
    // bytes for four sets, so it is refused for its count and not for its size. A zero Enable or
    // SetCount is found only after the selection was set to 1; the other refusals come before that
    // and leave 7.
    struct Case {
        const char* name;
        Bytes data;
        NTSTATUS status;
        USHORT selectedAfter; // starts at 7
    } cases[] = {
        {"empty", {}, STATUS_BUFFER_TOO_SMALL, 7},
        {"revision 2", Variable(2, {1, 1}, Bytes(7, 1)), STATUS_INVALID_PARAMETER, 7},
        {"header cut after Enable", Variable(0, {1}, {1, 0, 0}), STATUS_BUFFER_TOO_SMALL, 7},
        {"one byte", {0}, STATUS_BUFFER_TOO_SMALL, 7},
        {"Enable 0", Variable(0, {0, 1}, Bytes(7, 1)), STATUS_INVALID_PARAMETER, 1},
        {"SetCount 0", Variable(1, {1, 0}, {}), STATUS_INVALID_PARAMETER, 1},
        {"SetCount 4", Variable(0, {1, 4}, Bytes(28, 1)), STATUS_INVALID_PARAMETER, 7},
        {"SetCount negative", Variable(0, {1, 0xFFFFFFFF}, Bytes(21, 1)), STATUS_INVALID_PARAMETER,
         7},
        {"rev 0, 3 sets, one byte short", Variable(0, {1, 3}, Bytes(20, 1)),
         STATUS_BUFFER_TOO_SMALL, 7},
        {"rev 0, header only", Variable(0, {1, 1}, {}), STATUS_BUFFER_TOO_SMALL, 7},
        {"rev 1, 2 sets, one byte short", Variable(1, {1, 2}, Bytes(27, 1)),
         STATUS_BUFFER_TOO_SMALL, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each row, because the two rows that move the selection to 1 would
        // otherwise spoil the rows after them.
        C()->PowerSensor.SelectedSetA = 7;
        EXPECT_EQ(Run(UefiParseEbrd, c.data), c.status);
        EXPECT_EQ(C()->PowerSensor.SelectedSetA, c.selectedAfter);
        // This holds for the rows that move the selection too: the selection is the one thing a
        // refused variable may change here.
        EXPECT_EQ(C()->EbrdValid, 0);
        EXPECT_EQ(C()->EbrdTable.Enable, 0);
        EXPECT_EQ(C()->ConfigReport.ConfigSourceBits, 0u);
    }
}

TEST_F(Parsers, UefiEbrdRevision0)
{
    // A value other than 1, so that the check below proves the parser selected set 1 itself.
    C()->PowerSensor.SelectedSetA = 3;
    Bytes sets = {10, 40, 30, 20, 50, 60, 70, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(Run(UefiParseEbrd, Variable(0, {1, 2}, sets)), STATUS_SUCCESS);
    EXPECT_EQ(C()->EbrdValid, 1);
    EXPECT_EQ(C()->PowerSensor.SelectedSetA, 1);
    // 0x1C0 is bits 6, 7 and 8, which an accepted EBRD raises together; a refused one leaves all
    // of them clear.
    EXPECT_EQ(C()->ConfigReport.ConfigSourceBits, 0x1C0u);
    EXPECT_EQ(C()->EbrdTable.Domain, 0x12);
    EXPECT_EQ(C()->EbrdTable.SetCount, 2);
    EXPECT_EQ(0, std::memcmp(C()->EbrdTable.Sets[0], sets.data(), 7));
    // Byte 0 of a set takes no part in the older view's minimum.
    EXPECT_EQ(C()->EbrdRev1Table.Values[0], 20);
    EXPECT_EQ(C()->EbrdRev1Table.Values[1], 20);
    EXPECT_EQ(C()->EbrdRev1Table.Values[2], 2);
    EXPECT_EQ(C()->EbrdRev1Table.Values[3], 2);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(C()->EbrdTable.Sets[2][i], 0) << "set 2 zero";
    // Slots 4 and 5 are the pair of set 2, which the variable does not announce.
    EXPECT_EQ(C()->EbrdRev1Table.Values[4] | C()->EbrdRev1Table.Values[5], 0);
}

TEST_F(Parsers, UefiEbrdRevision1KeepsLaterSetsOfTheNewerView)
{
    // A mark in the third set of the newer view, to show later that revision 1 leaves sets beyond
    // SetCount alone.
    std::memset(C()->EbrdTable.Sets[2], 0x77, 7);
    Bytes pairs(28, 0); // SetCount 2: the last pair read is value 4 of set 1 at 24 + 2
    for (int v = 0; v < 5; v++)
        for (int s = 0; s < 2; s++) {
            // Each value takes 6 bytes, room for three sets of two, even when only two sets are
            // announced; the two bytes in between stay zero. For value 4 of set 1 the offset is 24
            // + 2 = 26, holding 0x51, with 0x59 at 27. That makes 28 bytes the least that two sets
            // need.
            pairs[6 * v + 2 * s] = uint8_t(0x10 * (v + 1) + s);
            pairs[6 * v + 2 * s + 1] = uint8_t(0x10 * (v + 1) + s + 8);
        }
    pairs.resize(28);
    // Enable is 5 and not the usual 1, so that the last check can trace where BrdsTable.Enable
    // came from.
    EXPECT_EQ(Run(UefiParseEbrd, Variable(1, {5, 2}, pairs)), STATUS_SUCCESS);
    EXPECT_EQ(C()->EbrdRev1Table.Revision, 1);
    EXPECT_EQ(C()->EbrdRev1Table.Values[6 * 4 + 2 * 1 + 1], 0x51 + 8);
    // Offset 4 within each group of six is where set 2 would begin. The older view clears it,
    // whereas the newer view keeps its old set 2.
    for (int v = 0; v < 5; v++)
        EXPECT_EQ(C()->EbrdRev1Table.Values[6 * v + 4], 0) << "set 2 of the older view zero";
    for (int i = 0; i < 7; i++) {
        // One limit fills all seven slots of a set: 0x10 for set 0 and 0x11 for set 1, in each
        // case the first and also the lowest byte given for that set.
        EXPECT_EQ(C()->EbrdTable.Sets[0][i], 0x10);
        EXPECT_EQ(C()->EbrdTable.Sets[1][i], 0x11);
        EXPECT_EQ(C()->EbrdTable.Sets[2][i], 0x77) << "kept";
    }
    EXPECT_EQ(C()->BrdsTable.Enable, 5) << "an accepted revision-1 EBRD opens the BRDS path";
}

// ---------------------------------------------------------------------------------------------
// ACPI outputs

Bytes Out(const AcpiObject& result)
{
    return AcpiOutputBytes(result);
}

// Builds a package of integers. Nested in another package it stays a package element; passed to
// Out on its own, its items become the top-level elements, so Ints({0, 1}) is an output of two
// plain integers with no package in it.
AcpiObject Ints(std::vector<uint64_t> values, uint16_t width = 4)
{
    std::vector<AcpiObject> items;
    for (auto v : values)
        items.push_back(AcpiObject::Int(v, width));
    return AcpiObject::Pkg(items);
}

// Store functions take the status of the method evaluation next to its output, because they must
// also settle the record when the evaluation failed.
class AcpiParsers : public Parsers {
  protected:
    using Store = NTSTATUS (*)(tFILTER_EXTENSION*, NTSTATUS, const UCHAR*, ULONG);
    // As with Run, the copy has the exact size and an empty output is passed as null with length
    // 0.
    NTSTATUS Apply(Store store, const Bytes& output, NTSTATUS evaluation = STATUS_SUCCESS)
    {
        std::vector<UCHAR> copy(output.begin(), output.end());
        return store(C(), evaluation, copy.empty() ? nullptr : copy.data(), ULONG(copy.size()));
    }
    // AcpiStoreAold has an extra output parameter and does not fit the Store type, so it gets its
    // own helper with the same exact copy.
    NTSTATUS Aold(const Bytes& output, ULONG* sco, NTSTATUS evaluation = STATUS_SUCCESS)
    {
        std::vector<UCHAR> copy(output.begin(), output.end());
        return AcpiStoreAold(C(), evaluation, copy.empty() ? nullptr : copy.data(),
                             ULONG(copy.size()), sco);
    }
};

TEST_F(AcpiParsers, Glai)
{
    auto good = Out(AcpiObject::Pkg({AcpiObject::Int(0), Ints({7, 2})}));
    // A 12-byte header, 8 for the revision integer, 4 for the package header and 2 * 8 for its
    // integers make 40. The cut row below relies on this layout.
    ASSERT_EQ(good.size(), 40u);
    EXPECT_EQ(Apply(AcpiStoreGlai, good), STATUS_SUCCESS);
    EXPECT_EQ(C()->GlaiValue, 2u);
    EXPECT_EQ(C()->PowerSensor.GlaiValue, 2u);

    struct Case {
        const char* name;
        Bytes output;
    } refused[] = {
        {"no package", Out(Ints({0, 1}))},
        {"one integer in the package", Out(AcpiObject::Pkg({AcpiObject::Int(0), Ints({1})}))},
        {"package cut short", Bytes(good.begin(), good.end() - 4)},
        {"a buffer where the integer should be",
         Out(AcpiObject::Pkg(
             {AcpiObject::Int(0), AcpiObject::Pkg({AcpiObject::Int(1), AcpiObject::Buf({1})})}))},
        {"wrong signature",
         [&] {
             // Only the signature differs; the rest of the output is still valid, so nothing else
             // can cause the refusal.
             Bytes b = good;
             b[0] ^= 1;
             return b;
         }()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The accepted output left 2 here. With 9 set before each row, a refusal that stores or
        // clears the value is seen.
        C()->GlaiValue = 9;
        EXPECT_EQ(Apply(AcpiStoreGlai, c.output), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(C()->GlaiValue, 9u) << "kept";
    }
    // A failed evaluation comes back with its own status, not turned into STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Apply(AcpiStoreGlai, {}, STATUS_OBJECT_NAME_NOT_FOUND), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(AcpiParsers, Sads)
{
    EXPECT_EQ(Apply(AcpiStoreSads, Out(AcpiObject::Pkg({AcpiObject::Int(1), Ints({0x12, 3})}))),
              STATUS_SUCCESS);
    EXPECT_EQ(C()->Sads.Valid, 1);
    EXPECT_EQ(C()->Sads.Block.Revision, 1);
    // The domain is taken from the package here, unlike the UEFI path, which puts in 7.
    EXPECT_EQ(C()->Sads.Block.Domain, 0x12);
    EXPECT_EQ(C()->Sads.Block.Value, 3);

    // Three integers (DataLength 24) are not taken, and the record goes.
    EXPECT_EQ(Apply(AcpiStoreSads, Out(AcpiObject::Pkg({AcpiObject::Int(1), Ints({1, 2, 3})}))),
              STATUS_UNSUCCESSFUL);
    // A refused SADS output clears the record, including the one accepted just before, where a
    // refused GLAI output keeps the old value.
    EXPECT_EQ(C()->Sads.Valid, 0);
    EXPECT_EQ(C()->Sads.Block.Revision | C()->Sads.Block.Domain | C()->Sads.Block.Value, 0);
}

TEST_F(AcpiParsers, Aold)
{
    // Starts at a value the function never returns in this test, so the 0 below must have been
    // written by it.
    ULONG sco = 9;
    // AOLD comes as plain top-level integers, in the order revision, domain, value, and not as a
    // revision followed by a package.
    EXPECT_EQ(Aold(Out(Ints({1, 0x12, 2, 99})), &sco), STATUS_SUCCESS);
    EXPECT_EQ(C()->AoldTable.Value, 2) << "integers beyond the third are ignored";
    EXPECT_EQ(C()->AudioConfigSource, 1u);
    EXPECT_EQ(C()->AudioOffloadEnabled, 0);
    EXPECT_EQ(sco, 0u);

    EXPECT_EQ(Aold(Out(Ints({1, 0x12, 3})), &sco), STATUS_SUCCESS);
    EXPECT_EQ(C()->AudioOffloadEnabled, 1);
    EXPECT_EQ(sco, 2u);

    // The previous call left offload on and 2 in sco, so these zeros show that a failed evaluation
    // undoes the earlier settings.
    EXPECT_EQ(Aold({}, &sco, STATUS_OBJECT_NAME_NOT_FOUND), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(C()->AudioOffloadEnabled, 0);
    EXPECT_EQ(C()->AoldTable.Value, 0);
    EXPECT_EQ(sco, 0u);
}

TEST_F(AcpiParsers, BrdsRevisions)
{
    // Revision 0: Domain, Enable, six limits (low bytes of wider values).
    EXPECT_EQ(Apply(AcpiStoreBrds,
                    Out(AcpiObject::Pkg({AcpiObject::Int(0), Ints({5, 1, 0x110, 2, 3, 4, 5, 6})}))),
              STATUS_SUCCESS);
    EXPECT_EQ(C()->BrdsValid, 1);
    EXPECT_EQ(C()->BrdsLegacy.Domain, 5) << "ACPI domain as returned";
    // Only the low byte of each integer is kept: 0x110 becomes 0x10.
    EXPECT_EQ(C()->BrdsLegacy.Values[0], 0x10);
    EXPECT_EQ(C()->BrdsTable.Values[6], 6);

    // Revision 1: Domain, Enable, Mode, extra limit, six limits; no revision-2 view.
    EXPECT_EQ(Apply(AcpiStoreBrds, Out(AcpiObject::Pkg({AcpiObject::Int(1),
                                                        Ints({0x12, 1, 0, 9, 1, 2, 3, 4, 5, 6})}))),
              STATUS_SUCCESS);
    EXPECT_EQ(C()->BrdsTable.Revision, 1);
    EXPECT_EQ(C()->BrdsTable.Values[0], 9);
    EXPECT_EQ(C()->BrdsLegacy.Values[5], 6);
    EXPECT_EQ(C()->SarModeFlag, 1);
    // For the same revision UefiParseBrds does derive this view and sets its Enable to 1; the ACPI
    // path does not.
    EXPECT_EQ(C()->BrdsRev2Table.Enable, 0);
}

TEST_F(AcpiParsers, BrdsPackagesThatDoNotFitAreSkipped)
{
    // Revision 0 takes eight integers and revision 1 takes ten. The first two rows swap these
    // counts, so each package would fit the other revision but not its own.
    struct Case {
        const char* name;
        AcpiObject result;
    } cases[] = {
        {"rev 0 with ten integers", AcpiObject::Pkg({AcpiObject::Int(0), Ints({1, 2, 3, 4, 5, 6,
                                                                              7, 8, 9, 10})})},
        {"rev 1 with eight integers", AcpiObject::Pkg({AcpiObject::Int(1), Ints({1, 2, 3, 4, 5,
                                                                                6, 7, 8})})},
        {"rev 3", AcpiObject::Pkg({AcpiObject::Int(3), Ints({1, 2, 3, 4, 5, 6, 7, 8})})},
        {"64-bit integers", AcpiObject::Pkg({AcpiObject::Int(0), Ints({1, 2, 3, 4, 5, 6}, 8)})},
        {"a string inside", [] {
             auto p = Ints({1, 2, 3, 4, 5, 6, 7});
             // Seven integers and a string make eight elements, the right number for revision 0,
             // so only the type of the last one is wrong.
             p.items.push_back(AcpiObject::Str("a"));
             return AcpiObject::Pkg({AcpiObject::Int(0), p});
         }()},
        {"no package", Ints({0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(AcpiStoreBrds, Out(c.result)), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(C()->BrdsValid, 0);
        // The revision comes before the package and would decide how a later package is read, so
        // it must not outlive the refusal.
        EXPECT_EQ(C()->BrdsTable.Revision, 0) << "zeroed again";
        EXPECT_EQ(C()->BrdsLegacy.Enable, 0);
    }
}

TEST_F(AcpiParsers, BrdsPackageBeforeTheRevisionUsesTheStoredOne)
{
    // Elements are taken in order, so the 1 arrives after the package has been read. Eight
    // integers fit revision 0 only; read as revision 1 the package would be refused.
    EXPECT_EQ(Apply(AcpiStoreBrds,
                    Out(AcpiObject::Pkg({Ints({0x12, 1, 1, 2, 3, 4, 5, 6}), AcpiObject::Int(1)}))),
              STATUS_SUCCESS);
    EXPECT_EQ(C()->BrdsLegacy.Enable, 1) << "read as revision 0, the value on a fresh context";
    EXPECT_EQ(C()->BrdsTable.Values[1], 1);
}

// Outputs that lie about their own size: nothing beyond the buffer is read (the sanitizer
// watches the exact heap copy) and nothing is taken.
TEST_F(AcpiParsers, OutputsThatClaimMoreThanTheyHold)
{
    // The output is 88 bytes: the header at 0, the revision integer at 12, the package header at
    // 20 with its DataLength at 22, and eight integers of 8 bytes from 24 on. The offsets below
    // depend on this layout.
    auto good = Out(AcpiObject::Pkg({AcpiObject::Int(0), Ints({5, 1, 1, 2, 3, 4, 5, 6})}));
    std::vector<std::pair<const char*, Bytes>> cases;
    {
        // A count beyond the elements there are ends the walk at the output's end.
        Bytes b = good;
        // Bytes 8 and 9 are the low half of Count, so the output now claims 65535 elements where
        // it has two.
        b[8] = 0xFF;
        b[9] = 0xFF;
        EXPECT_EQ(Apply(AcpiStoreBrds, b), STATUS_SUCCESS);
        EXPECT_EQ(C()->BrdsLegacy.Domain, 5);
        // Cleared so that a 1 seen in the loop below can come only from one of its own calls.
        C()->BrdsValid = 0;
    }
    {
        Bytes b = good;
        b[22] = 0xFF; // the package's DataLength
        b[23] = 0xFF;
        cases.push_back({"package longer than the output", b});
    }
    // The package announces 64 bytes of data, but only 16 of them, two integers, are left.
    cases.push_back({"cut inside the package", Bytes(good.begin(), good.begin() + 40)});
    {
        // Two bytes into the first element: its type is there, its DataLength is not.
        Bytes b(good.begin(), good.begin() + 14);
        cases.push_back({"cut inside an element header", b});
    }
    {
        Bytes b = good;
        // All 88 bytes are present, but a Length of 30 ends inside the package data. The field has
        // to limit the walk as well as the real size.
        b[4] = 30; // Length field shorter than the data
        b[5] = b[6] = b[7] = 0;
        cases.push_back({"length field shorter", b});
    }
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 12)});
    // The cut falls inside the Length field, so the size must be checked before any header field
    // is read.
    cases.push_back({"less than a header", Bytes(good.begin(), good.begin() + 7)});
    for (const auto& [name, output] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Apply(AcpiStoreBrds, output), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Apply(AcpiStoreSads, output), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Apply(AcpiStoreGlai, output), STATUS_UNSUCCESSFUL);
        ULONG sco = 0;
        // Unlike the other three, AOLD reports success for these outputs: a successful evaluation
        // is not turned into a failure by what the output holds.
        EXPECT_EQ(Aold(output, &sco), STATUS_SUCCESS);
        EXPECT_EQ(C()->BrdsValid, 0);
    }
}

// The capability bit of a reset-method read: later elements win, unknown values leave it.
TEST_F(AcpiParsers, ResetMethodPayload)
{
    // The accepted integers are 0, 1 and 2, giving 0x00000001, 0x40000000 and 0x80000000. In the
    // first row 2 sets the top bit and the 0 after it replaces the result with 1, not adding to
    // it. The buffer row begins with byte 2 and would count as VGPIO if its type were not checked.
    struct Case {
        const char* name;
        AcpiObject result;
        ULONG expected; // starts as 0x1234
    } cases[] = {
        {"VGPIO then WDISABLE2", Ints({2, 0}), 0x00000001},
        {"VSEC", AcpiObject::Int(1), 0x40000000},
        {"VGPIO", AcpiObject::Int(2), 0x80000000},
        {"unknown 7", AcpiObject::Int(7), 0x1234},
        {"a buffer", AcpiObject::Buf({2, 0, 0, 0}), 0x1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A value that none of the known methods gives, set for each row, so an untouched result
        // can be told from a written one.
        ULONG bit = 0x1234;
        auto output = Out(c.result);
        DsmTakeResetMethod(C(), output.data(), ULONG(output.size()), &bit);
        EXPECT_EQ(bit, c.expected);
    }
}

} // namespace
