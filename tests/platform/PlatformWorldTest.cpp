// Platform settings in the simulated world: UEFI variables behind the GLAI gate, ACPI methods as
// the fallback, the registry, malformed tables, and what the device context records and the
// configuration report hold after the device has started.
#include <gtest/gtest.h>

#include <acpiioct.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterExtension.h"
#include "Platform.h"
#include "PlatformConfig.h"
#include "PlatformSources.h"
#include "Recovery.h"
#include "kmhost/Platform.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "kmhost/Sinks.h"
#include "sim/World.h"
#include "support/AcpiPlatform.h"
#include "support/WorldFixture.h"

namespace {

using avqtest::AcpiObject;
using Bytes = std::vector<uint8_t>;

// Splits a value into four bytes, lowest first, whatever the host's byte order: Le32(0x31) gives
// 31 00 00 00. The UEFI images below use it for their 32-bit fields.
Bytes Le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Joins byte runs in the order given. A braced part such as {1} becomes a vector holding that one
// byte, not a vector of that length, whereas Bytes(28, 9) in parentheses means 28 bytes of 9.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a package whose integers all share one width in bytes. The default of 4 is what the
// accepted tables use; the malformed cases pass 8 to change the width and nothing else.
AcpiObject Ints(std::vector<uint64_t> values, uint16_t width = 4)
{
    std::vector<AcpiObject> items;
    for (auto v : values)
        items.push_back(AcpiObject::Int(v, width));
    return AcpiObject::Pkg(items);
}

// The gate value is the second integer of the inner package, so Glai(3) builds {0, {0, 3}} and the
// context then holds GlaiValue 3. In these tests 1 and 2 open the gate, while 0 and 3 leave it
// closed.
AcpiObject Glai(uint32_t value)
{
    return AcpiObject::Pkg({AcpiObject::Int(0), Ints({0, value})});
}

struct UefiVariable {
    std::string name;
    GUID vendor;
    Bytes value;
};

// Typical platform tables.
const Bytes kUefiBrdsRev1 = Cat({{1}, Le32(1), Le32(0), {5, 30, 20, 40, 50, 60, 70}});
// Sixteen bytes: the revision, two 32-bit fields and seven values. The second field is the set
// count, so its low byte sits at offset 5, where a malformed case below changes it.
const Bytes kUefiEbrdRev0 = Cat({{0}, Le32(1), Le32(1), {10, 40, 30, 20, 50, 60, 70}});
// The inner package has eight integers: the domain 0x12, the enable flag 1, then six values, so
// Values[0] is 11 and Values[5] is 16. None of them equals the UEFI table's first value 5, which
// lets a test tell the two sources apart.
const AcpiObject kAcpiBrdsRev0 =
    AcpiObject::Pkg({AcpiObject::Int(0), Ints({0x12, 1, 11, 12, 13, 14, 15, 16})});

// Variables and methods are first collected in uefi and acpi, then Boot turns them into a running
// device. A test may boot several times, but the two collections keep their contents between
// boots, so a loop over cases has to clear what it changes.
class PlatformScenario : public ::testing::Test {
  public:
    // Queues the variable. Nothing reaches the simulated firmware until the next Boot.
    void AddUefi(const std::string& name, const GUID& vendor, Bytes value)
    {
        uefi.push_back({name, vendor, std::move(value)});
    }
    void AddAll(const std::vector<UefiVariable>& list)
    {
        uefi.insert(uefi.end(), list.begin(), list.end());
    }

    // Builds the world with the platform as set up so far and starts the device.
    void Boot(const std::string& deviceValues = "", std::function<void()> beforeAdd = nullptr)
    {
        // Without device values the registry text stays at the options' default. Otherwise the
        // given lines are placed under the device's key, so each must be a complete line of
        // registry text ending in a newline.
        sim::WorldOptions options;
        if (!deviceValues.empty())
            options.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + deviceValues);
        // The old world has to go first. The assignment alone would construct the new world while
        // the old one still existed, and the two would overlap on the kmhost state reached through
        // free functions.
        world.reset();
        world = std::make_unique<sim::World>(options);
        // Platform data goes in after the world exists and before the driver loads, because the
        // driver reads it while starting.
        for (const auto& v : uefi)
            kmhost::SetFirmwareVariable(v.name, v.vendor, v.value);
        acpi.Install(world->Usb());
        // This hook runs when the world can already be queried but no driver code has run, so it
        // can arrange failures that the very first start will meet.
        if (beforeAdd)
            beforeAdd();
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start()) << ::testing::PrintToString(world->Failures());
        ASSERT_NE(Ctx(), nullptr);
    }

    // Looked up afresh on each call, since every Boot creates a new device. A pointer kept from
    // before a Boot must not be used after it.
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }
    // A live view of the report inside the device context, not a copy: a pointer taken once shows
    // what later snapshots write.
    const uint8_t* Report() { return reinterpret_cast<const uint8_t*>(&Ctx()->ConfigReport); }
    uint32_t ReportWord(size_t offset)
    {
        // Copied rather than read through a cast pointer, because offsets such as 225 and 233 are
        // not aligned for a 32-bit access.
        uint32_t v;
        std::memcpy(&v, Report() + offset, 4);
        return v;
    }
    std::string DeviceKey() const { return kmhost::DeviceHardwareKeyPath(world->InstanceId()); }
    // Gives no value when the entry is missing or is not four bytes long. Comparing the result
    // with 0u therefore proves that a zero was written, as a missing entry does not compare equal.
    std::optional<uint32_t> DeviceDword(const std::string& name)
    {
        auto v = kmhost::Reg().GetValue(DeviceKey(), name);
        if (!v.has_value() || v->data.size() != 4)
            return std::nullopt;
        uint32_t out;
        std::memcpy(&out, v->data.data(), 4);
        return out;
    }
    bool Traced(const std::string& text)
    {
        for (const auto& t : kmhost::Sink().Traces())
            if (t.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Runs the function on a simulated thread at PASSIVE_LEVEL and drives the world until it is
    // idle. The work is meant to be finished on return, which is why callers capture locals by
    // reference and check them straight afterwards.
    void OnDriverThread(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("platform-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world->RunUntilIdle()) << ::testing::PrintToString(world->Failures());
    }

    std::vector<UefiVariable> uefi;
    avqtest::AcpiPlatform acpi;
    // Declared after acpi, so it is destroyed first, while the ACPI platform installed on it still
    // exists.
    std::unique_ptr<sim::World> world;
};

// PPAG is left out on purpose of this list's users: a test that wants it from UEFI adds that
// variable itself, and otherwise the registry decides.
std::vector<UefiVariable> FullUefiPlatform()
{
    return {
        {"UefiOzkBtBRDS", PLATFORM_BLUETOOTH_VARIABLE_GUID, kUefiBrdsRev1},
        {"UefiOzkBtEBRD", PLATFORM_BLUETOOTH_VARIABLE_GUID, kUefiEbrdRev0},
        {"UefiOzkCommonDSBR", PLATFORM_COMMON_VARIABLE_GUID, Cat({{0}, Le32(0x31)})},
        {"UefiOzkCommonSADS", PLATFORM_COMMON_VARIABLE_GUID, Cat({{0}, Le32(2)})},
        {"ArvexUefiOzkWwanSkuSupport", PLATFORM_COMMON_VARIABLE_GUID, {1, 1, 0, 0, 0, 0, 0}},
        {"NhltBtConfigurationVariable", PLATFORM_NHLT_VARIABLE_GUID, {1, 1}},
    };
}

// Sets no GLAI, so each test chooses the gate on its own. AOLD is one flat package here, while
// BRDS and SADS nest their data in an inner package.
void FullAcpiPlatform(avqtest::AcpiPlatform& acpi)
{
    acpi.SetMethod("BRDS", kAcpiBrdsRev0);
    acpi.SetMethod("SADS", AcpiObject::Pkg({AcpiObject::Int(0), Ints({0x12, 1})}));
    acpi.SetMethod("AOLD", Ints({0, 0x12, 1}));
}

// ---------------------------------------------------------------------------------------------
// Sources

TEST_F(PlatformScenario, UefiWinsWhileTheGateIsOpen)
{
    AddAll(FullUefiPlatform());
    AddUefi("ArvexUefiOzkBtPpagSupport", PLATFORM_BLUETOOTH_VARIABLE_GUID, Cat({{1}, Le32(0x23)}));
    FullAcpiPlatform(acpi);
    acpi.SetMethod("GLAI", Glai(1));
    acpi.SetPending(true); // the ACPI driver answers later, as it may
    Boot();

    auto* c = Ctx();
    EXPECT_EQ(c->GlaiValue, 1u);
    EXPECT_EQ(c->BrdsValid, 1);
    // The variable's bytes contain no 0x12, so the domain is filled in when the UEFI table is
    // converted. The same holds for the SADS domain 7 below.
    EXPECT_EQ(c->BrdsTable.Domain, 0x12);
    EXPECT_EQ(c->BrdsTable.Values[0], 5) << "the UEFI table, not ACPI's";
    EXPECT_EQ(c->BrdsRev2Table.Values[0], 5) << "derived, mode 0";
    EXPECT_EQ(c->EbrdValid, 1);
    // The variable's first value is 10 and 20 comes fourth, so the derived table is not a plain
    // copy of the values in order.
    EXPECT_EQ(c->EbrdRev1Table.Values[0], 20);
    EXPECT_EQ(c->Dsbr.Value, 0x31);
    EXPECT_EQ(c->Sads.Valid, 1);
    EXPECT_EQ(c->Sads.Block.Domain, 7);
    EXPECT_EQ(c->WwanSkuSupport, 1);
    EXPECT_EQ(c->PpagMode, 0x23u);
    EXPECT_EQ(c->AudioOffloadEnabled, 1);
    // Audio source 2 stands for the NHLT variable and 1, in the tests below, for the ACPI method.
    EXPECT_EQ(c->AudioConfigSource, 2u);
    EXPECT_EQ(DeviceDword("Sco Support Type"), 2u);
    EXPECT_TRUE(acpi.CallsOf("BRDS").empty());
    EXPECT_TRUE(acpi.CallsOf("SADS").empty());
    EXPECT_TRUE(acpi.CallsOf("AOLD").empty());
    for (const auto& call : acpi.CallsOf("GLAI"))
        EXPECT_EQ(call.ioctl, ULONG(IOCTL_ACPI_EVAL_METHOD));

    // The report, byte for byte at its fixed offsets.
    const uint32_t bits = 0x7 | 0x1C0 | 0x200 | 0xC00 | 0x1000 | 0x6000 | 0x80000 | 0x100000;
    // The sum is 0x187FC7. With ACPI tables the low part is 0x5 instead of 0x1C7, and a PPAG value
    // of 3 from the registry gives 0x3600 in place of 0x187E00, so the word tells the sources
    // apart as well as the settings.
    EXPECT_EQ(ReportWord(225), bits);
    EXPECT_EQ(Report()[0], 1) << "snapshot taken after the download";
    EXPECT_EQ(Report()[2], 1);
    EXPECT_EQ((std::vector<uint8_t>(Report() + 5, Report() + 10)),
              (std::vector<uint8_t>{1, 1, 0, 0, 1}));
    EXPECT_EQ(Report()[24], 1);
    EXPECT_EQ(Report()[34], 1);
    EXPECT_EQ(0, std::memcmp(Report() + 35, &c->Sads.Block, 12));
    EXPECT_EQ(Report()[47], 1);
    EXPECT_EQ(Report()[49], 1);
    // The three tables lie back to back: 73 + 26 = 99, 99 + 37 = 136, and the last ends at 182. A
    // change in the size of one moves everything behind it and breaks these offsets.
    EXPECT_EQ(0, std::memcmp(Report() + 73, &c->BrdsRev2Table, 26));
    EXPECT_EQ(0, std::memcmp(Report() + 99, &c->EbrdTable, 37));
    EXPECT_EQ(0, std::memcmp(Report() + 136, &c->EbrdRev1Table, 46));
    EXPECT_EQ(ReportWord(233), 1u);
    // These are the variable's first five bytes: revision 1, then the 32-bit 1 with its low byte
    // first.
    EXPECT_TRUE(Traced("BRDS 01 01 00 00 00")) << "the variable is dumped";
}

TEST_F(PlatformScenario, AClosedGateSendsEachSettingToItsAcpiMethod)
{
    AddAll(FullUefiPlatform());
    FullAcpiPlatform(acpi);
    acpi.SetMethod("GLAI", Glai(3));
    // The value is wider than a byte on purpose: 0x103 keeps 0x03, which becomes 0xFFFFFE03 in
    // PpagMode.
    Boot("\"PPAGFeatureEnable\"=dword:00000103\n");

    auto* c = Ctx();
    EXPECT_EQ(c->GlaiValue, 3u);
    EXPECT_EQ(c->BrdsValid, 1);
    EXPECT_EQ(c->BrdsLegacy.Values[0], 11) << "ACPI's table";
    EXPECT_EQ(c->EbrdValid, 0) << "EBRD has no fallback";
    EXPECT_EQ(c->Dsbr.Value, 0);
    EXPECT_EQ(c->Sads.Block.Domain, 0x12) << "ACPI's domain";
    EXPECT_EQ(c->AudioOffloadEnabled, 1);
    EXPECT_EQ(c->AudioConfigSource, 1u);
    EXPECT_EQ(c->AoldTable.Value, 1);
    EXPECT_EQ(c->WwanSkuSupport, 1) << "not gated";
    EXPECT_EQ(c->PpagMode, 0xFFFFFE03u) << "the registry value's low byte behind the marker";
    // Together 0x3605: 0x5 for the ACPI tables and 0x3600 for PPAG value 3 from the registry.
    EXPECT_EQ(ReportWord(225), 0x5u | 0x200 | 0x400 | 0x1000 | 0x2000);
    EXPECT_EQ(DeviceDword("Sco Support Type"), 2u);
    EXPECT_EQ(ReportWord(233), 3u);
}

TEST_F(PlatformScenario, MissingVariablesFallBackToAcpi)
{
    FullAcpiPlatform(acpi);
    // The gate is open here, so it is the absence of the variables, not the gate, that leads to
    // ACPI.
    acpi.SetMethod("GLAI", Glai(2));
    Boot();

    auto* c = Ctx();
    EXPECT_EQ(c->BrdsValid, 1);
    EXPECT_EQ(c->BrdsLegacy.Values[5], 16);
    EXPECT_EQ(c->Sads.Valid, 1);
    EXPECT_EQ(c->AudioConfigSource, 1u);
    EXPECT_EQ(c->PpagMode, 0xFFFFFF00u) << "no UEFI variable and no registry value";
    EXPECT_EQ(ReportWord(225), 0x5u);
    EXPECT_EQ((std::vector<uint8_t>(Report() + 5, Report() + 10)),
              (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

TEST_F(PlatformScenario, AnEmptyMachineStartsWithNothingSet)
{
    Boot();
    auto* c = Ctx();
    EXPECT_EQ(c->GlaiValue, 0u);
    EXPECT_EQ(c->BrdsValid, 0);
    EXPECT_EQ(c->EbrdValid, 0);
    EXPECT_EQ(c->Sads.Valid, 0);
    EXPECT_EQ(c->AudioOffloadEnabled, 0);
    EXPECT_EQ(c->PpagMode, 0xFFFFFF00u);
    // The entry exists and holds 0; a missing entry would fail this check.
    EXPECT_EQ(DeviceDword("Sco Support Type"), 0u) << "written by the AOLD fallback";
    EXPECT_EQ(ReportWord(225), 0u);
    EXPECT_EQ(Report()[0], 1);
}

// PpagMode also records its origin: 0xFFFFFE00 plus the low byte for a registry value, 0xFFFFFF00
// when neither source gave one, and the plain value for UEFI. No GLAI method is set here, so the
// UEFI cases also show that PPAG is read with the gate closed.
TEST_F(PlatformScenario, PpagFromTheRegistryAndFromUefi)
{
    struct Case {
        const char* name;
        Bytes uefi; // empty: none
        const char* registry;
        uint32_t mode;
        uint32_t bits;
    } cases[] = {
        {"registry 0", {}, "\"PPAGFeatureEnable\"=dword:00000000\n", 0xFFFFFE00u, 0},
        {"registry 3", {}, "\"PPAGFeatureEnable\"=dword:00000003\n", 0xFFFFFE03u, 0x3600},
        {"registry wider than a byte",
         {},
         "\"PPAGFeatureEnable\"=dword:ffffff02\n",
         0xFFFFFE02u,
         0x600},
        {"UEFI 0 clears", Cat({{2}, Le32(0)}), "", 0, 0},
        {"UEFI revision 0 refused, no registry", Cat({{0}, Le32(3)}), "", 0xFFFFFF00u, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uefi.clear();
        if (!c.uefi.empty())
            AddUefi("ArvexUefiOzkBtPpagSupport", PLATFORM_BLUETOOTH_VARIABLE_GUID, c.uefi);
        Boot(c.registry);
        EXPECT_EQ(Ctx()->PpagMode, c.mode);
        // The mask keeps bits 9 to 20, where the PPAG bits lie, and drops the table bits below
        // them. Registry value 2 gives 0x600, and 3 adds 0x3000.
        EXPECT_EQ(ReportWord(225) & 0x1FFE00u, c.bits);
    }
}

TEST_F(PlatformScenario, RegistryAudioAndCodecSettings)
{
    struct Case {
        const char* name;
        const char* values;
        uint8_t a2dpDisabled, scoZeroMarked, dclEnabled, codec;
    } cases[] = {
        {"HfpOffloadDisable 1", "\"HfpOffloadDisable\"=dword:00000001\n", 0, 1, 1, 0},
        {"HfpOffloadDisable 2, A2dpOffloadDisable 1",
         "\"HfpOffloadDisable\"=dword:00000002\n\"A2dpOffloadDisable\"=dword:00000001\n", 1, 1, 1,
         0},
        {"DisableDclSupport 1, codec 1",
         "\"DisableDclSupport\"=dword:00000001\n\"DclLastLoadedCodec\"=dword:00000001\n", 0, 1, 0,
         1},
        {"codec 5 refused", "\"DclLastLoadedCodec\"=dword:00000005\n", 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.values);
        EXPECT_EQ(Ctx()->A2dpOffloadDisabled, c.a2dpDisabled);
        EXPECT_EQ(Report()[16], c.a2dpDisabled);
        // An empty machine's AOLD fallback writes 0 through the same routine.
        EXPECT_EQ(Report()[17], c.scoZeroMarked);
        EXPECT_EQ(DeviceDword("Sco Support Type"), 0u);
        // A refused codec number leaves 0, as if the registry held no value.
        EXPECT_EQ(Ctx()->DclLastLoadedCodec, c.codec);
        EXPECT_EQ(Report()[30], c.codec);
    }
}

TEST_F(PlatformScenario, NhltWriteBypassesTheReportMark)
{
    // The second byte is the configuration, 0 here. Accepting the variable and the value it
    // carries are separate results: offload counts as enabled although the value written to the
    // registry is 0.
    AddUefi("NhltBtConfigurationVariable", PLATFORM_NHLT_VARIABLE_GUID, {1, 0});
    acpi.SetMethod("GLAI", Glai(1));
    Boot();
    EXPECT_EQ(Ctx()->AudioOffloadEnabled, 1) << "an accepted NHLT variable counts";
    EXPECT_EQ(Ctx()->NhltBtConfig, 0);
    EXPECT_EQ(DeviceDword("Sco Support Type"), 0u);
    EXPECT_EQ(Report()[17], 0) << "written directly, not marked";
    EXPECT_TRUE(acpi.CallsOf("AOLD").empty());
}

TEST_F(PlatformScenario, AFailedScoWriteLeavesAudioOffloadOff)
{
    acpi.SetMethod("AOLD", Ints({0, 0x12, 1}));
    // The failure is set from the hook because DeviceKey needs the world's instance ID, and the
    // world is not created until Boot runs.
    Boot("", [this] { kmhost::Reg().FailWrite(DeviceKey()); });
    kmhost::Reg().StopFailing();
    EXPECT_EQ(Ctx()->AoldTable.Value, 1);
    // The table and its source are recorded although the registry write fails; the enabled flag
    // depends on that write succeeding.
    EXPECT_EQ(Ctx()->AudioOffloadEnabled, 0);
    EXPECT_EQ(Ctx()->AudioConfigSource, 1u);
}

TEST_F(PlatformScenario, GatedReadersWithoutAFallback)
{
    Boot();
    auto* c = Ctx();
    // STATUS_PENDING marks a reader that never ran, so a thread that did nothing cannot pass the
    // checks below.
    NTSTATUS ebrd = STATUS_PENDING, dsbr = STATUS_PENDING;
    c->Dsbr.Value = 5;
    OnDriverThread([&] {
        ebrd = PlatReadEbrd(world->Device());
        dsbr = PlatReadDsbr(world->Device());
    });
    EXPECT_EQ(ebrd, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dsbr, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->Dsbr.Value, 5) << "a closed gate leaves the value";

    // With the gate open, a missing variable clears it.
    c->GlaiValue = 2;
    OnDriverThread([&] { dsbr = PlatReadDsbr(world->Device()); });
    EXPECT_EQ(dsbr, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->Dsbr.Value, 0);
}

// ---------------------------------------------------------------------------------------------
// Malformed tables: each refused, the device still starting, the rest of the platform taken.

TEST_F(PlatformScenario, MalformedTablesAreRefusedAndTheDeviceStarts)
{
    struct Case {
        const char* name;
        std::function<void(PlatformScenario&)> setUp;
        std::function<void(tFILTER_EXTENSION*)> check;
    } cases[] = {
        {"UEFI BRDS revision 1 one byte short",
         [](PlatformScenario& t) {
             // Fifteen bytes where revision 1 needs sixteen.
             t.AddUefi("UefiOzkBtBRDS", PLATFORM_BLUETOOTH_VARIABLE_GUID,
                       Bytes(kUefiBrdsRev1.begin(), kUefiBrdsRev1.end() - 1));
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->BrdsValid, 0); }},
        {"UEFI BRDS revision 3",
         [](PlatformScenario& t) {
             Bytes b = kUefiBrdsRev1;
             b[0] = 3;
             t.AddUefi("UefiOzkBtBRDS", PLATFORM_BLUETOOTH_VARIABLE_GUID, b);
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->BrdsValid, 0); }},
        {"UEFI EBRD announcing three sets, holding one",
         [](PlatformScenario& t) {
             Bytes b = kUefiEbrdRev0;
             // Three sets of seven values would need 9 + 21 = 30 bytes, but the variable still has
             // 16.
             b[5] = 3;
             t.AddUefi("UefiOzkBtEBRD", PLATFORM_BLUETOOTH_VARIABLE_GUID, b);
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->EbrdValid, 0); }},
        {"UEFI EBRD header only",
         [](PlatformScenario& t) {
             // The three bytes end inside the first 32-bit field, before any set count can be
             // read.
             t.AddUefi("UefiOzkBtEBRD", PLATFORM_BLUETOOTH_VARIABLE_GUID, {0, 1, 0});
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->EbrdValid, 0); }},
        {"UEFI EBRD SetCount 4",
         [](PlatformScenario& t) {
             // The 28 bytes are enough for four sets of seven, so the refusal comes from the count
             // and not from a short buffer.
             Bytes b = Cat({{0}, Le32(1), Le32(4), Bytes(28, 9)});
             t.AddUefi("UefiOzkBtEBRD", PLATFORM_BLUETOOTH_VARIABLE_GUID, b);
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->EbrdValid, 0); }},
        {"UEFI SADS four bytes, ACPI SADS takes over",
         [](PlatformScenario& t) {
             // One byte short: the accepted form is a revision byte and a 32-bit value, five bytes
             // in all.
             t.AddUefi("UefiOzkCommonSADS", PLATFORM_COMMON_VARIABLE_GUID, {0, 1, 2, 3});
             t.acpi.SetMethod("SADS", AcpiObject::Pkg({AcpiObject::Int(0), Ints({0x12, 1})}));
         },
         [](tFILTER_EXTENSION* c) {
             EXPECT_EQ(c->Sads.Valid, 1);
             EXPECT_EQ(c->Sads.Block.Domain, 0x12);
         }},
        {"ACPI BRDS revision 0 with ten integers",
         [](PlatformScenario& t) {
             // Revision 0 carries eight integers. The Enable check also shows that a refused table
             // leaves nothing half copied.
             t.acpi.SetMethod("BRDS", AcpiObject::Pkg({AcpiObject::Int(0),
                                                       Ints({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}));
         },
         [](tFILTER_EXTENSION* c) {
             EXPECT_EQ(c->BrdsValid, 0);
             EXPECT_EQ(c->BrdsTable.Enable, 0);
         }},
        {"ACPI BRDS with 64-bit integers",
         [](PlatformScenario& t) {
             // The count and layout match an accepted table, so the integer width alone causes the
             // refusal.
             t.acpi.SetMethod("BRDS", AcpiObject::Pkg({AcpiObject::Int(0, 8),
                                                       Ints({0x12, 1, 1, 2, 3, 4, 5, 6}, 8)}));
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->BrdsValid, 0); }},
        {"ACPI BRDS output claiming more than it holds",
         [](PlatformScenario& t) {
             Bytes b = avqtest::AcpiOutputBytes(kAcpiBrdsRev0);
             // The output header takes 12 bytes and the leading integer argument 8, so the package
             // argument starts at 20 with its length at 22. Eight integers of 8 bytes make 64;
             // 0xF0 claims 240.
             b[22] = 0xF0; // the package's DataLength
             t.acpi.SetMethodRaw("BRDS", b);
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->BrdsValid, 0); }},
        {"ACPI GLAI an integer, not a package",
         [](PlatformScenario& t) {
             // Replaces the open gate the loop set up. The UEFI table added next is valid, so BRDS
             // staying invalid can be put down to the gate.
             t.acpi.SetMethod("GLAI", AcpiObject::Int(1));
             t.AddUefi("UefiOzkBtBRDS", PLATFORM_BLUETOOTH_VARIABLE_GUID, kUefiBrdsRev1);
         },
         [](tFILTER_EXTENSION* c) {
             EXPECT_EQ(c->GlaiValue, 0u);
             EXPECT_EQ(c->BrdsValid, 0) << "the gate stayed closed";
         }},
        {"ACPI SADS of three integers",
         [](PlatformScenario& t) {
             t.acpi.SetMethod("SADS", AcpiObject::Pkg({AcpiObject::Int(0), Ints({1, 2, 3})}));
         },
         [](tFILTER_EXTENSION* c) { EXPECT_EQ(c->Sads.Valid, 0); }},
        {"ACPI AOLD a string",
         [](PlatformScenario& t) { t.acpi.SetMethod("AOLD", AcpiObject::Str("on")); },
         [](tFILTER_EXTENSION* c) {
             EXPECT_EQ(c->AudioOffloadEnabled, 0);
             EXPECT_EQ(c->AoldTable.Value, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uefi.clear();
        // A fresh platform keeps one case's methods from answering in the next. The gate is opened
        // before setUp, so UEFI tables are reached by default and a case can still replace GLAI.
        acpi = avqtest::AcpiPlatform();
        acpi.SetMethod("GLAI", Glai(1));
        c.setUp(*this);
        Boot();
        c.check(Ctx());
        EXPECT_TRUE(world->VerifierFindings().empty())
            << ::testing::PrintToString(world->VerifierFindings());
    }
}

// ---------------------------------------------------------------------------------------------
// The configuration report's snapshot rules

TEST_F(PlatformScenario, SnapshotCopiesSetsAndLeavesOtherWritersFields)
{
    Boot();
    auto* c = Ctx();
    // Each snapshot runs on a driver thread and is complete when the lambda returns, so the report
    // can be read at once.
    auto snapshot = [&] { OnDriverThread([&] { SnapshotPlatformConfig(world->Device()); }); };
    uint8_t btsc[19];
    // A pattern other than zero makes a copied block distinguishable from one that was left alone.
    std::memset(btsc, 0x5A, sizeof(btsc));

    c->BrdsLegacy.Enable = 1;
    c->PpagMode = 0xFFFFFF00u;
    // This field and the next two are written into the report itself, not into the context, to
    // show that a snapshot keeps what other code stored there.
    c->ConfigReport.ConfigSourceBits = 0x12345678;
    c->ConfigReport.PldrDuration = 160;
    c->ConfigReport.CfaConfigured = 1;
    c->BtscSettings = nullptr;
    c->CfaServiceMask = 0x02;
    c->RadioState = 4;
    std::memcpy(c->FipsBytes, "\x01\x02\x03\x04", 4);
    c->DockConfig.AdvEnable = 7;
    c->DockConfig.Set[1].Enabled = 1;
    snapshot();
    const uint8_t* r = Report();
    EXPECT_EQ(r[13], 1);
    EXPECT_EQ((std::vector<uint8_t>(r + 5, r + 10)), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(ReportWord(225), 0x12345678u) << "the snapshot never touches the source bits";
    EXPECT_EQ(r[33], 160);
    EXPECT_EQ(r[19], 1);
    EXPECT_EQ((std::vector<uint8_t>(r + 187, r + 206)), std::vector<uint8_t>(19, 0))
        << "no BTSC block: left alone";
    EXPECT_EQ(ReportWord(20), 0x02u);
    EXPECT_EQ(ReportWord(229), 4u);
    EXPECT_EQ((std::vector<uint8_t>(r + 237, r + 241)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(r[183], 7);
    EXPECT_EQ(r[185], 1);
    // Compared with the live answer instead of a constant, so the check holds whether or not the
    // interface is active.
    EXPECT_EQ(r[31], ProductResetIsInterfaceActive() ? 1 : 0);

    // Set-only bytes keep 1; a BTSC block is copied once it exists and the service is on.
    c->BrdsLegacy.Enable = 0;
    c->PpagMode = 0x23;
    c->BtscSettings = btsc;
    snapshot();
    EXPECT_EQ(r[13], 1) << "BrdsLegacyEnabled keeps 1";
    // Unlike the set-only byte above, these bytes were 0 after the first snapshot and now follow
    // mode 0x23.
    EXPECT_EQ((std::vector<uint8_t>(r + 5, r + 10)), (std::vector<uint8_t>{1, 1, 0, 0, 1}));
    EXPECT_EQ((std::vector<uint8_t>(r + 187, r + 206)), std::vector<uint8_t>(19, 0x5A));
    // btsc is local to this test while the device context outlives it, so the pointer is dropped
    // before the array goes away.
    c->BtscSettings = nullptr;

    // Test Mode: NotTestMode is set only outside it, and kept once set.
    c->TestMode = 1;
    snapshot();
    EXPECT_EQ(r[0], 1);
    // The byte was already 1 from the start of the device. Clearing it by hand shows that a
    // snapshot in Test Mode does not set it again.
    c->ConfigReport.NotTestMode = 0;
    snapshot();
    EXPECT_EQ(r[0], 0);
    // Restored so that the world is torn down outside Test Mode.
    c->TestMode = 0;
}

} // namespace
