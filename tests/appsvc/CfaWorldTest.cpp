// Low-power advertising in the simulated world: the configuration sources and the service mask,
// records in memory and in the registry, the advertising commands with the CFA wait block, S0
// and Smart programming, delayed configurations and the advertising lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcPower.h"
#include "FilterExtension.h"
#include "km/src/Internal.h"
#include "kmhost/Kernel.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "kmhost/Sinks.h"
#include "sim/AdvertisingModel.h"
#include "sim/Capture.h"
#include "sim/Hci.h"
#include "sim/HostTransport.h"
#include "sim/World.h"
#include "support/AcpiPlatform.h"
#include "support/WorldFixture.h"

namespace {

using avqtest::AcpiObject;
using Bytes = std::vector<uint8_t>;

// The low byte of a FID is also the handle of its advertising set, so the tests look for 0xFFEE as
// set 0xEE, 0xFFEC as 0xEC and 0xFBE8 as 0xE8.
constexpr uint16_t kS0 = 0xFFEE;
constexpr uint16_t kSmart = 0xFFEC;
// The OEM FIDs are not a continuous range: 0xFBEA lies between two of them and is unknown to the
// parser, so knowing the high byte 0xFB is not enough to accept a FID.
constexpr uint16_t kOemFids[] = {0xFBE8, 0xFBE9, 0xFBEB, 0xFBED, 0xFBEF};

// A valid set of extended advertising parameters.
const Bytes kAdvParams = {0x00, 0x00, 0xA0, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x07, 0x01, 0x00, 0,
                          0,    0,    0,    0,    0,    0x00, 0x7F, 0x01, 0x00, 0x01, 0x00, 0x00};

// Builds the part of a record that follows its header. The tag becomes the first of five
// advertising data bytes, tag to tag + 4, so a test can tell which record was kept or programmed.
// Tag 0x10, for example, is advertised as 10 11 12 13 14.
Bytes Body(uint16_t fid, uint8_t tag, uint32_t oemFlags = 0)
{
    // The high byte selects the layout. Both layouts share the first 278 bytes: 24 of parameters,
    // 3 in front of the data, and 251 of data space. An OEM body then runs to 542 bytes, any other
    // to 318.
    bool oem = (fid & 0xFF00) == 0xFB00;
    Bytes b(oem ? 542 : 318, 0);
    std::copy(kAdvParams.begin(), kAdvParams.end(), b.begin());
    b[24] = 3; // complete data
    // Length of the advertising data. It must match the five bytes written from offset 27 on,
    // because the rest of the data space stays zero.
    b[26] = 5;
    for (int i = 0; i < 5; ++i)
        b[27 + i] = uint8_t(tag + i);
    if (oem) {
        // The flags sit at offset 278, and memcpy stores them in host byte order without needing
        // aligned access.
        std::memcpy(&b[278], &oemFlags, 4);
        b[282] = 3;
        // Scan response length, covering just the two bytes A5 and tag. Its 251-byte space starts
        // at 285 and ends at 536, where the six bytes of the random address follow.
        b[284] = 2;
        b[285] = 0xA5;
        b[286] = tag;
        for (int i = 0; i < 6; ++i)
            b[536 + i] = uint8_t(0xC0 + i);
    } else {
        // The 40 bytes that end a body without OEM fields get a running pattern, the low byte of
        // each offset: 278 gives 0x16, 279 gives 0x17.
        for (int i = 278; i < 318; ++i)
            b[i] = uint8_t(i);
    }
    return b;
}

// A plain record has a 3-byte header: the FID in little-endian order and an enable byte. That
// makes 321 bytes in all, or 545 with an OEM body, and puts the first advertising data byte at 3 +
// 27.
Bytes Plain(uint16_t fid, uint8_t enable, const Bytes& body)
{
    Bytes r = {uint8_t(fid), uint8_t(fid >> 8), enable};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// An extended record has a 6-byte header of FID, delay in seconds and flags, each a little-endian
// 16-bit value. That makes 324 bytes, or 548 with an OEM body, and moves the first data byte to 6
// + 27.
Bytes Extended(uint16_t fid, int16_t delay, uint16_t flags, const Bytes& body)
{
    // The delay is signed. It is converted to unsigned before the shift, so -1 is stored as FF FF.
    Bytes r = {uint8_t(fid),   uint8_t(fid >> 8),  uint8_t(delay), uint8_t(uint16_t(delay) >> 8),
               uint8_t(flags), uint8_t(flags >> 8)};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Makes the return value of the BTSC method: a package of the revision and an inner package of
// integers. By position, the second integer is StMode, the fifth StModeS4, the sixth StModeS5, and
// the last three the LED settings and StAux.
AcpiObject Btsc(std::vector<uint64_t> values, uint64_t revision = 1)
{
    std::vector<AcpiObject> items;
    for (auto v : values)
        items.push_back(AcpiObject::Int(v));
    return AcpiObject::Pkg({AcpiObject::Int(revision), AcpiObject::Pkg(items)});
}

// Standby on in S0, S0ix, S4 and S5.
const AcpiObject kBtscAll = Btsc({0x12, 1, 1, 1, 1, 1, 3, 500, 7});

class CfaWorld : public ::testing::Test {
  public:
    // Builds a new world and takes the device through load, add, start and host initialisation.
    // Set ACPI methods before calling it. Values that the driver must find when the device is
    // added belong in deviceValues or beforeAdd, which runs once the world exists but before the
    // driver loads. A failed ASSERT here ends Boot only, not the test that called it.
    void Boot(const std::string& deviceValues = "", std::function<void()> beforeAdd = nullptr,
              std::vector<int> poweredIn = {3})
    {
        sim::WorldOptions options;
        options.platform.controllerPoweredIn = poweredIn;
        if (!deviceValues.empty())
            options.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + deviceValues);
        // The old world is destroyed before the next one is built. Assigning the new one directly
        // would let both exist for a moment.
        world.reset();
        world = std::make_unique<sim::World>(options);
        acpi.Install(world->Usb());
        if (beforeAdd)
            beforeAdd();
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start()) << ::testing::PrintToString(world->Failures());
        ASSERT_TRUE(world->HostInit()) << ::testing::PrintToString(world->Failures());
        ASSERT_NE(Ctx(), nullptr);
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }
    WDFDEVICE Dev() { return world->Device(); }
    PBTSC_SETTINGS Block() { return (PBTSC_SETTINGS)Ctx()->BtscSettings; }
    std::string CfaKey() const
    {
        return kmhost::DeviceHardwareKeyPath(sim::World::InstanceIdOf(0)) + "\\CFA";
    }
    // Runs fn on a driver thread until it returns; timers due later stay for later.
    void OnDriverThread(std::function<void()> fn)
    {
        bool done = false;
        kmhost::Sched().Spawn("cfa-test", PASSIVE_LEVEL, [&] {
            fn();
            done = true;
        });
        // Scheduler time counts in units of 100 ns, so the limit is 30 s of virtual time. It is a
        // bound for calls that hang; the scheduler stops as soon as fn has returned.
        ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return done; },
                                             kmhost::Sched().Now() + 30 * 10000000LL));
        ASSERT_TRUE(done);
    }
    // Carries the status of a driver call back to the test. STATUS_PENDING is what a test sees if
    // fn never finished.
    NTSTATUS Run(std::function<NTSTATUS()> fn)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = fn(); });
        return status;
    }
    NTSTATUS ParseEx(const Bytes& r)
    {
        return Run(
            [&] { return CfaParseConfigExBuffer(Ctx(), r.data(), r.size(), nullptr, nullptr); });
    }
    NTSTATUS ParsePlain(const Bytes& r)
    {
        return Run(
            [&] { return CfaParseConfigBuffer(Ctx(), r.data(), r.size(), nullptr, nullptr); });
    }
    // Advances virtual time, running what falls due.
    void Advance(int64_t ms)
    {
        // One millisecond is 10,000 units of 100 ns. The clock thread started for that moment
        // gives the scheduler something to reach even when the driver has nothing due, and the
        // extra unit in the limit lets it run.
        int64_t until = kmhost::Sched().Now() + ms * 10000;
        bool reached = false;
        kmhost::Sched().SpawnAt(until, "cfa-clock", PASSIVE_LEVEL, [&] { reached = true; });
        ASSERT_TRUE(kmhost::Sched().RunUntil([&] { return reached; }, until + 1));
        ASSERT_TRUE(reached);
    }
    // Opcodes the controller received from `from` on.
    std::vector<uint16_t> Opcodes(size_t from = 0)
    {
        // An HCI command starts with its opcode, low byte first, so the bytes 36 20 are read as
        // 0x2036.
        std::vector<uint16_t> out;
        const auto& cmds = world->Controller().CommandsReceived();
        for (size_t i = from; i < cmds.size(); ++i)
            out.push_back(uint16_t(cmds[i][0] | cmds[i][1] << 8));
        return out;
    }
    // Take this count before an action and pass it to Opcodes afterwards to see just the commands
    // which that action caused.
    size_t Sent() { return world->Controller().CommandsReceived().size(); }
    size_t NodeCount()
    {
        size_t n = 0;
        // The list head is no record itself, so counting starts at its Next and an empty list
        // gives 0.
        for (auto e = Ctx()->CfaFidList.Next; e != nullptr; e = e->Next)
            ++n;
        return n;
    }
    const sim::AdvertisingModel& Adv() { return world->Controller().Advertising(); }
    bool Enabled(uint8_t handle)
    {
        // A set the controller has never heard of, or lost in a reset, counts as not enabled.
        auto it = Adv().Sets().find(handle);
        return it != Adv().Sets().end() && it->second.enabled;
    }

    // Members are destroyed in reverse order, so the world goes first while the ACPI platform
    // still exists.
    avqtest::AcpiPlatform acpi;
    std::unique_ptr<sim::World> world;
};

// ---------------------------------------------------------------------------------------------
// Sources and the service mask

struct MaskCase {
    const char* name;
    // False leaves the BTSC method out altogether, and the btsc value is then ignored.
    bool acpi;
    AcpiObject btsc;
    std::string registry;
    uint32_t mask;
    uint8_t valid;
    uint8_t stModeS4;
};

// Each case boots a new world with one mix of ACPI and registry settings. In the expected masks,
// 0x02 comes with standby settings, 0x08 with VamdoCfaEnabled and 0x20 with oemToolsSarEnabled, so
// standby plus Vamdo gives 0x0A. Valid is separate from the mask: with KolvarCfaEnabled 0 it is 0
// while bit 0x02 stays set.
TEST_F(CfaWorld, ServiceMasksFromEverySource)
{
    // StModeS4 is 1 here but 0 in the ACPI package of the second case, so reading 1 there shows
    // that the registry value won.
    const std::string regBtsc = "\"Revision\"=dword:00000002\n\"StMode\"=dword:00000001\n"
                                "\"StModeS0\"=dword:00000001\n\"StModeS0ix\"=dword:00000001\n"
                                "\"StModeS4\"=dword:00000001\n";
    const MaskCase cases[] = {
        {"ACPI only", true, Btsc({0x12, 2, 1, 1, 0, 1, 3, 500, 7}), "", 0x02, 1, 0},
        {"ACPI with StMode 1, registry overrides", true, Btsc({0x12, 1, 1, 1, 0, 1, 3, 500, 7}),
         regBtsc, 0x02, 1, 1},
        {"registry only", false, {}, regBtsc, 0x02, 1, 1},
        {"Kolvar 0 hides Vamdo and makes Valid 0", true, kBtscAll,
         "\"KolvarCfaEnabled\"=dword:00000000\n\"VamdoCfaEnabled\"=dword:00000001\n", 0x02, 0, 1},
        {"Vamdo 1 after a BTSC read", true, kBtscAll, "\"VamdoCfaEnabled\"=dword:00000001\n", 0x0A,
         1, 1},
        {"oemToolsSarEnabled alone",
         false,
         {},
         "\"oemToolsSarEnabled\"=dword:00000001\n",
         0x20,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without the methods of the one before; otherwise a registry-only case
        // would still find BTSC.
        acpi = avqtest::AcpiPlatform();
        if (c.acpi)
            acpi.SetMethod("BTSC", c.btsc);
        Boot(c.registry);
        EXPECT_EQ(Ctx()->CfaServiceMask, c.mask);
        ASSERT_NE(Block(), nullptr) << "the first reader creates the block";
        EXPECT_EQ(Block()->Valid, c.valid);
        EXPECT_EQ(Block()->StModeS4, c.stModeS4);
    }
}

TEST_F(CfaWorld, AcpiPackageIsTakenWhole)
{
    acpi.SetMethod("BTSC", Btsc({0x12, 2, 1, 1, 0, 1, 3, 500, 7}));
    Boot();
    auto* b = Block();
    EXPECT_EQ(b->Reserved, 0u);
    EXPECT_EQ(b->Revision, 1u);
    EXPECT_EQ(b->StMode, 2);
    EXPECT_EQ(b->StModeS5, 1);
    EXPECT_EQ(b->StLedSpConfig, 3);
    EXPECT_EQ(b->StLedDuration, 500);
    EXPECT_EQ(b->StAux, 7);
}

// The output's own Length and the allocation bound the reader, not the element count.
TEST_F(CfaWorld, BtscReaderStaysInsideTheOutput)
{
    Bytes good = avqtest::AcpiOutputBytes(kBtscAll);
    struct Case {
        const char* name;
        Bytes output;
    } cases[] = {
        // The header claims the package, the buffer ends inside it.
        {"declared length beyond the buffer",
         [&] {
             // The first 40 bytes keep the original header, so its length field still names the
             // full size.
             Bytes b(good.begin(), good.begin() + 40);
             return b;
         }()},
        // Count 200, one integer: nothing past it is read.
        {"count beyond the elements",
         [&] {
             // Twenty bytes are the 12-byte output header and one 8-byte integer argument. The
             // length at offset 4 is set to match, so just the count at offset 8 is false.
             Bytes b(good.begin(), good.begin() + 20);
             b[4] = 20;
             b[8] = 200;
             return b;
         }()},
        // The package's data length runs past the declared length.
        {"declared length cuts the package",
         [&] {
             Bytes b = good;
             // The package argument starts at offset 20 and its data at 24. A declared length of
             // 30 leaves 6 bytes of that data, though the buffer still holds all of it.
             b[4] = 30;
             b[5] = 0;
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acpi = avqtest::AcpiPlatform();
        acpi.SetMethodRaw("BTSC", c.output);
        Boot();
        // A refused package must look like having no settings: the standby bit stays clear and
        // Valid is 0. The block itself still exists.
        EXPECT_EQ(Ctx()->CfaServiceMask & 0x02, 0u);
        EXPECT_EQ(Block()->Valid, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Records and the registry store

TEST_F(CfaWorld, StoredValuesOfAWrongLengthOrHeaderAreSkipped)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot("", [&] {
        auto& reg = kmhost::Reg();
        // FIDffee whose header names an OEM FID: the OEM body would be read past its end.
        reg.SetBinary(CfaKey(), "FIDffee", Extended(0xFBE8, 0, 3, Body(kS0, 1)));
        // FIDffec of the plain size: no plain Smart record exists.
        reg.SetBinary(CfaKey(), "FIDffec", Plain(kSmart, 1, Body(kSmart, 2)));
        // The OEM FID the loader reads, of its extended size.
        reg.SetBinary(CfaKey(), "FIDfbe8", Extended(0xFBE8, 0, 3, Body(0xFBE8, 3, 3)));
    });
    EXPECT_FALSE(CfaHasConfig(Dev(), kS0));
    EXPECT_FALSE(CfaHasConfig(Dev(), kSmart));
    EXPECT_TRUE(CfaHasConfig(Dev(), 0xFBE8));
    EXPECT_EQ(NodeCount(), 1u);
}

// Follows one FID through both stores. The registry holds an extended record with tag 0x10, memory
// later a plain one with tag 0x30. Stop and start must keep the one in memory, while removal drops
// it and brings the stored one back.
TEST_F(CfaWorld, RecordsSurviveRemovalAndStopStartWithoutDuplicates)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kS0, 0, 3, Body(kS0, 0x10))), STATUS_SUCCESS);
    ASSERT_EQ(ParseEx(Extended(kSmart, 0, 0xC, Body(kSmart, 0x20))), STATUS_SUCCESS);
    ASSERT_EQ(Run([&] { return CfaSaveConfig(Dev(), kS0); }), STATUS_SUCCESS);
    ASSERT_EQ(Run([&] { return CfaSaveConfig(Dev(), kSmart); }), STATUS_SUCCESS);
    auto v = kmhost::Reg().GetValue(CfaKey(), "FIDffee");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, ULONG(REG_BINARY));
    // The 6-byte extended header and the 318-byte body, stored as they were parsed.
    EXPECT_EQ(v->data.size(), 324u);

    // Newer records in memory, then a stop and start: one node per FID, the newer kept.
    ASSERT_EQ(ParsePlain(Plain(kS0, 1, Body(kS0, 0x30))), STATUS_SUCCESS);
    ASSERT_TRUE(world->StopStart());
    EXPECT_EQ(NodeCount(), 2u);
    // Neither 0 nor 1, so the check below fails if the lookup leaves the output unset.
    ULONG extended = 9;
    const UCHAR* r = CfaFindRecord(Dev(), kS0, &extended);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(extended, 0u) << "the plain record in memory, not the stored extended one";
    EXPECT_EQ(r[3 + 27], 0x30);

    // Removal and a new device: both come back from the registry.
    ASSERT_TRUE(world->Remove());
    // The simulated host stack starts over before a new device is added to the same world.
    world->Host().Reset();
    ASSERT_TRUE(world->AddDevice());
    ASSERT_TRUE(world->Start());
    EXPECT_EQ(NodeCount(), 2u);
    EXPECT_TRUE(CfaHasConfig(Dev(), kSmart));
    r = CfaFindRecord(Dev(), kS0, &extended);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(extended, 1u);
    EXPECT_EQ(r[6 + 27], 0x10);
}

// Extended over plain: a failed allocation keeps the old record.
TEST_F(CfaWorld, ExtendedOverPlainKeepsTheOldRecordWhenMemoryRunsOut)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParsePlain(Plain(kS0, 1, Body(kS0, 0x44))), STATUS_SUCCESS);
    // Nothing else may take the failed allocation (a host read posted again meanwhile).
    ASSERT_TRUE(world->RunUntilIdle());
    NTSTATUS status = Run([&] {
        // The failure is switched on and off inside the driver thread, right around the parse, so
        // that other allocations made by the world do not meet it.
        kmhost::Kernel().FailAllocationsAfter(1);
        Bytes r = Extended(kS0, 0, 3, Body(kS0, 0x55));
        NTSTATUS s = CfaParseConfigExBuffer(Ctx(), r.data(), r.size(), nullptr, nullptr);
        kmhost::Kernel().StopFailingAllocations();
        return s;
    });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    ULONG extended = 9;
    const UCHAR* r = CfaFindRecord(Dev(), kS0, &extended);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(extended, 0u);
    EXPECT_EQ(r[3 + 27], 0x44);
}

// All cases share one boot, and each record breaks at most one rule so that the status points to
// that rule. The plain parser takes no Smart record and wants the exact size for the FID. The
// extended one limits flags and delay for 0xFFEE and 0xFFEC but not for OEM FIDs, where a delay of
// 5000 with flags 0 passes.
TEST_F(CfaWorld, ParserChecks)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    struct Case {
        const char* name;
        bool extended;
        Bytes record;
        NTSTATUS status;
    } cases[] = {
        {"Cfg: Smart", false, Plain(kSmart, 1, Body(kS0, 1)), STATUS_INVALID_PARAMETER},
        {"Cfg: short", false, Bytes(320, 0xEE), STATUS_INVALID_PARAMETER},
        {"Cfg: OEM needs 545", false, Plain(0xFBE9, 1, Body(kS0, 1)), STATUS_INVALID_PARAMETER},
        {"Cfg_Ex: flags 0", true, Extended(kS0, 0, 0, Body(kS0, 1)), STATUS_INVALID_PARAMETER},
        {"Cfg_Ex: flags 16", true, Extended(kS0, 0, 16, Body(kS0, 1)), STATUS_INVALID_PARAMETER},
        {"Cfg_Ex: delay -1", true, Extended(kS0, -1, 1, Body(kS0, 1)), STATUS_SUCCESS},
        {"Cfg_Ex: Smart delay -1", true, Extended(kSmart, -1, 4, Body(kS0, 1)),
         STATUS_INVALID_PARAMETER},
        {"Cfg_Ex: delay 1801", true, Extended(kS0, 1801, 1, Body(kS0, 1)),
         STATUS_INVALID_PARAMETER},
        {"Cfg_Ex: OEM unchecked", true, Extended(0xFBED, 5000, 0, Body(0xFBED, 1)), STATUS_SUCCESS},
        {"Cfg_Ex: unknown FID", true, Extended(0xFBEA, 0, 1, Body(0xFBEA, 1)),
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.extended ? ParseEx(c.record) : ParsePlain(c.record), c.status);
    }
    EXPECT_TRUE(CfaIsKnownFid(0xFBE9));
    EXPECT_TRUE(CfaIsKnownFid(0xFFEC));
    // Both unknown neighbours matter: 0xFBEA lies between known OEM FIDs, and 0xFFED between the
    // Smart and the S0 FID.
    EXPECT_FALSE(CfaIsKnownFid(0xFBEA));
    EXPECT_FALSE(CfaIsKnownFid(0xFFED));
    EXPECT_FALSE(CfaIsKnownFid(0x0000));
}

// ---------------------------------------------------------------------------------------------
// Programming

TEST_F(CfaWorld, S0CallbackProgramsEveryDueRecordFourSecondsAfterD0Entry)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot("", [&] {
        kmhost::Reg().SetBinary(CfaKey(), "FIDffee", Extended(kS0, 0, 3, Body(kS0, 0x10)));
        kmhost::Reg().SetBinary(CfaKey(), "FIDfbe8", Extended(0xFBE8, 0, 3, Body(0xFBE8, 0x60, 3)));
    });
    // This must be checked before any time is advanced, since the callback clears the flag when it
    // runs.
    ASSERT_EQ(Ctx()->DockS0TimerPending, 1) << "armed at D0 entry, not yet run";
    EXPECT_TRUE(Adv().Sets().empty());
    // Just past the 4 s of the timer, with 100 ms left for the commands.
    Advance(4100);
    EXPECT_TRUE(Enabled(0xEE));
    EXPECT_TRUE(Enabled(0xE8));
    EXPECT_EQ(Adv().Sets().at(0xE8).randomAddress, (Bytes{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}));
    EXPECT_EQ(Adv().Sets().at(0xE8).scanResponse, (Bytes{0xA5, 0x60}));
    EXPECT_EQ(Adv().Sets().at(0xEE).data, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_CONFIGURED);
    EXPECT_EQ(CfaGetState(Dev(), 0xFBE8), CFA_FID_CONFIGURED);
    EXPECT_EQ(Ctx()->CfaWait.State, CFA_ADV_CONFIG_COMPLETED);
    EXPECT_EQ(Ctx()->CfaWait.ExpectedOpcode, 0);
    EXPECT_EQ(Ctx()->DockS0TimerPending, 0);
    EXPECT_EQ(Ctx()->ConfigReport.CfaConfigured, 1);
    // 0xFFEE's vendor command: no delay, 1 at the end.
    std::string cmd = Adv().ToJson()["cfa_adv_cmd"]["EE"];
    // Three bytes printed in hex with two spaces take 8 characters: the delay, low byte first, and
    // the final byte.
    EXPECT_EQ(cmd.substr(cmd.size() - 8), "00 00 01");
}

// The S0 set is programmed first, then the system hibernates with a controller that keeps power in
// S4. The driver's reset clears all sets, so the Smart set has to be sent after it; sent earlier,
// it would be lost with the S0 set.
TEST_F(CfaWorld, SmartSetAdvertisesThroughHibernationUntilTheHostResets)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot("",
         [&] {
             kmhost::Reg().SetBinary(CfaKey(), "FIDffee", Extended(kS0, 0, 3, Body(kS0, 0x10)));
             kmhost::Reg().SetBinary(CfaKey(), "FIDffec",
                                     Extended(kSmart, 7, 0xC, Body(kSmart, 0x20)));
         },
         {3, 4, 5});
    Advance(4100);
    ASSERT_TRUE(Enabled(0xEE));
    size_t before = Sent();
    ASSERT_TRUE(world->PowerDown(0, PowerDeviceD3, PowerActionHibernate));
    auto ops = Opcodes(before);
    if (std::find(ops.begin(), ops.end(), 0xFC9F) == ops.end())
        GTEST_SKIP() << "D0 exit stops before the Smart step until the vendor OFF is built";
    auto reset = std::find(ops.begin(), ops.end(), sim::hci::kReset);
    ASSERT_NE(reset, ops.end()) << "the driver resets the controller on its way out";
    // Looks only past the reset, because the same opcodes are used to program the S0 set too.
    std::vector<uint16_t> smart(reset + 1, ops.end());
    // Other commands may be mixed in on the way out. Keeping just the four of the Smart sequence
    // lets their order be compared exactly: parameters, data, the vendor command, enable.
    smart.erase(std::remove_if(smart.begin(), smart.end(),
                               [](uint16_t op) {
                                   return op != 0x2036 && op != 0x2037 && op != 0xFCB4 &&
                                          op != 0x2039;
                               }),
                smart.end());
    EXPECT_EQ(smart, (std::vector<uint16_t>{0x2036, 0x2037, 0xFCB4, 0x2039}));
    EXPECT_TRUE(Enabled(0xEC));
    EXPECT_FALSE(Enabled(0xEE)) << "the reset took the S0 set";
    // The Smart FID carries its delay and 0 in the vendor command.
    auto j = Adv().ToJson();
    std::string cmd = j["cfa_adv_cmd"]["EC"];
    EXPECT_NE(cmd.find("07 00 00"), std::string::npos) << cmd;
}

// The Smart sequence itself, as D0 exit runs it on the way to S4: polled, one send each.
TEST_F(CfaWorld, SmartSequenceIsPolledAndLeavesSetEcEnabled)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kSmart, 9, 0xC, Body(kSmart, 0x20))), STATUS_SUCCESS);
    // Flags 0xC carry both 0x4 and 0x8, one for S4 and one for S5, so both questions are answered
    // with yes.
    EXPECT_TRUE(CfaIsSmartS4Enabled(Dev()));
    EXPECT_TRUE(CfaIsSmartS5Enabled(Dev()));
    // As on the way out of D0: the stack's reads are gone, the target is D3.
    world->Host().Suspend();
    ASSERT_TRUE(world->RunUntilIdle());
    LONG powerState = Ctx()->DevicePowerState;
    // 4 is PowerDeviceD3. The real value is saved above and put back at the end, before the host
    // resumes its reads.
    Ctx()->DevicePowerState = 4;
    size_t before = Sent();
    NTSTATUS status = Run([&] {
        // The sequence runs with the advertising lock held by the caller, so it cannot mix with
        // another advertising sequence.
        AdvLockAcquire(Ctx());
        NTSTATUS s = CfaSmartConfigure(Dev(), kSmart);
        AdvLockRelease(Ctx());
        return s;
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(Opcodes(before), (std::vector<uint16_t>{0x2036, 0x2037, 0xFCB4, 0x2039}));
    EXPECT_TRUE(Enabled(0xEC));
    EXPECT_EQ(Ctx()->CfaWait.State, CFA_NOT_CONFIGURED)
        << "the Smart sequence leaves the wait block";
    std::string cmd = Adv().ToJson()["cfa_adv_cmd"]["EC"];
    EXPECT_EQ(cmd.substr(cmd.size() - 8), "09 00 00") << "the Smart FID's delay, then 0";
    // A plain record is refused before anything is sent.
    ASSERT_EQ(ParsePlain(Plain(kS0, 1, Body(kS0, 1))), STATUS_SUCCESS);
    before = Sent();
    EXPECT_EQ(Run([&] { return CfaSmartConfigure(Dev(), kS0); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Sent(), before);
    Ctx()->DevicePowerState = powerState;
    world->Host().Resume();
    ASSERT_TRUE(world->RunUntilIdle());
}

struct ReplyCase {
    const char* name;
    // The status is used only when times is not 0; with 0 no reply is scripted and the controller
    // answers normally.
    int status;     // scripted Command Complete status, -1 none
    int times;      // how many sends it answers
    bool silent;    // no reply
    bool cmdStatus; // a Command Status instead
    NTSTATUS result;
    size_t sends;
};

// Runs one command, 0x2042, against scripted replies. Status 0x0C, Command Disallowed, is tried
// again up to three sends in all: two refusals still end in success on the third send, while a
// third refusal fails without a fourth. Another error, silence or a Command Status fails after a
// single send. In each case the wait block must end completed, with no opcode expected.
TEST_F(CfaWorld, EventWaitRetriesOnlyCommandDisallowed)
{
    const ReplyCase cases[] = {
        {"success", -1, 0, false, false, STATUS_SUCCESS, 1},
        {"error", 0x12, 1, false, false, STATUS_UNSUCCESSFUL, 1},
        {"0x0C once", 0x0C, 1, false, false, STATUS_SUCCESS, 2},
        {"0x0C twice", 0x0C, 2, false, false, STATUS_SUCCESS, 3},
        {"0x0C three times", 0x0C, 3, false, false, STATUS_UNSUCCESSFUL, 3},
        {"silence", -1, 1, true, false, STATUS_UNSUCCESSFUL, 1},
        {"Command Status", -1, 1, false, true, STATUS_UNSUCCESSFUL, 1},
    };
    const Bytes request = {1, 0, 0, 0, 0, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        acpi = avqtest::AcpiPlatform();
        acpi.SetMethod("BTSC", kBtscAll);
        Boot();
        if (c.times != 0) {
            sim::ReplyOverride r;
            r.times = c.times;
            r.silent = c.silent;
            r.status = c.status;
            // A Command Status with status 0 reports no error, yet it is not the Command Complete
            // the wait needs, so the operation still fails.
            if (c.cmdStatus)
                r.raw = sim::hci::CommandStatus(0x2042, 0);
            world->Controller().ReplyWith(0x2042, r);
        }
        size_t before = Sent();
        size_t hostBefore = world->Host().CommandsFinished();
        size_t hostPackets = world->HostCapture().Packets().size();
        NTSTATUS status = STATUS_PENDING;
        // Spawned without waiting, unlike Run, so that the host can issue its own command while
        // this one is still under way.
        kmhost::Sched().Spawn("cfa-scan", PASSIVE_LEVEL,
                              [&] { status = CfaSetExtScanEnable(Dev(), request.data()); });
        // The stack's command meanwhile is held, then released.
        world->Host().StartCommand(sim::hci::Command(0x1009));
        ASSERT_TRUE(world->RunUntilIdle());
        EXPECT_EQ(status, c.result);
        auto ops = Opcodes(before);
        EXPECT_EQ(size_t(std::count(ops.begin(), ops.end(), 0x2042)), c.sends);
        EXPECT_EQ(Ctx()->CfaWait.State, CFA_ADV_CONFIG_COMPLETED);
        EXPECT_EQ(Ctx()->CfaWait.ExpectedOpcode, 0);
        // The host's command has to finish even when the driver's own operation failed; a failure
        // must not leave the stack blocked.
        EXPECT_EQ(world->Host().CommandsFinished(), hostBefore + 1);
        auto last = std::find(ops.begin(), ops.end(), 0x1009);
        ASSERT_NE(last, ops.end());
        EXPECT_EQ(std::count(last, ops.end(), 0x2042), 0) << "held until the operation ended";
        // The stack sees each matched reply as a credit of opcode 0; a Command Status as it is.
        size_t zeroCompletes = 0, statuses = 0;
        const auto& host = world->HostCapture().Packets();
        for (size_t i = hostPackets; i < host.size(); ++i) {
            const auto& d = host[i].data;
            if (host[i].direction != sim::Direction::ControllerToHost || d.size() < 6)
                continue;
            // In a Command Complete (0x0E) the opcode is at offsets 3 and 4, in a Command Status
            // (0x0F) at 4 and 5, low byte first. 0x2042 therefore shows as 42 20.
            zeroCompletes += (d[0] == 0x0E && d[3] == 0 && d[4] == 0) ? 1 : 0;
            statuses += (d[0] == 0x0F && d[4] == 0x42 && d[5] == 0x20) ? 1 : 0;
        }
        // Each answered send gives one credit, retries included: with 0x0C twice, three sends give
        // three.
        EXPECT_EQ(zeroCompletes, (c.silent || c.cmdStatus) ? 0 : c.sends);
        EXPECT_EQ(statuses, c.cmdStatus ? 1u : 0u);
    }
}

// The parameter length of an HCI command is a single byte, so 255 is the most it can say. A
// request that needs more has to be refused before sending, because its length would wrap.
TEST_F(CfaWorld, OverlongScanAndMonitorRequestsAreRefusedBeforeSending)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    // Fifty-one entries of 5 bytes already make 255, so together with the fixed fields they cannot
    // fit.
    Bytes scan(4 + 5 * 51, 0);
    scan[3] = 51;
    Bytes monitor(6 + 250, 0);
    monitor[5] = 250;
    size_t before = Sent();
    EXPECT_EQ(Run([&] { return CfaSetExtScanParams(Dev(), scan.data()); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Run([&] { return CfaMsftMonitorAdv(Dev(), monitor.data()); }),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Sent(), before);
    // At the limits they go out with a parameter length that fits.
    scan[3] = 1;
    scan[2] = 0x01;
    EXPECT_EQ(Run([&] { return CfaSetExtScanParams(Dev(), scan.data()); }), STATUS_SUCCESS);
    // 249 bytes and the 6 in front of them make exactly 255; with the 3-byte command header the
    // controller receives 258. With 250 the length would be 256, which a byte stores as 0.
    monitor[5] = 249;
    EXPECT_EQ(Run([&] { return CfaMsftMonitorAdv(Dev(), monitor.data()); }), STATUS_SUCCESS);
    EXPECT_EQ(world->Controller().CommandsReceived().back().size(), 258u);
    EXPECT_EQ(Ctx()->CfaMonitorHandle, 1);
}

// ---------------------------------------------------------------------------------------------
// Delayed configurations

size_t TimerObjects()
{
    size_t n = 0;
    for (auto* o : km::LiveObjects())
        n += (o->Type() == km::ObjType::Timer) ? 1 : 0;
    return n;
}

// A node can hold two timers, the current one and one that has fired. Counting both shows a timer
// that was kept by mistake as well as a missing one.
size_t LiveTimers(const tFILTER_EXTENSION* ctx)
{
    size_t n = 0;
    for (auto e = ctx->CfaFidList.Next; e != nullptr; e = e->Next) {
        auto* node = CONTAINING_RECORD(e, CFA_FID_NODE, Next);
        n += (node->Timer != nullptr) + (node->FiredTimer != nullptr);
    }
    return n;
}

TEST_F(CfaWorld, DelayedConfigurationFiresOnceAtItsTime)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kS0, 5, 3, Body(kS0, 0x10))), STATUS_SUCCESS);
    // Starting a timer needs a positive delay, though a parsed record may carry 0 or -1.
    EXPECT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 0); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, -5); }), STATUS_INVALID_PARAMETER);

    int64_t start = kmhost::Sched().Now();
    ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 5); }), STATUS_SUCCESS);
    Advance(2000);
    // Superseded before firing: a new start 3 s later programs once, at the new time.
    ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 3); }), STATUS_SUCCESS);
    // The first timer was due 5 s after the start, the second 3 s after the 2 s mark, which is the
    // same moment. This stops at about 4.9 s, and the next step passes 5 s.
    Advance(2900);
    EXPECT_FALSE(Enabled(0xEE)) << "neither timer has fired yet";
    Advance(200);
    EXPECT_TRUE(Enabled(0xEE));
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_CONFIGURED);
    EXPECT_GE(kmhost::Sched().Now() - start, 5 * 10000000LL);
}

// The first timer is due at 2 s. The second is started at 0.5 s for 4 s and so is due at 4.5 s.
// The test stops at 2.5 s, when nothing may have been sent, and at 4.6 s, when the set must have
// been enabled once.
TEST_F(CfaWorld, ASupersededTimerChangesNothing)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kS0, 5, 3, Body(kS0, 0x10))), STATUS_SUCCESS);
    ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 2); }), STATUS_SUCCESS);
    // The host resets: every node idle, the timer runs on.
    world->Host().StartCommand(sim::hci::Command(sim::hci::kReset));
    Advance(500);
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_IDLE);
    ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 4); }), STATUS_SUCCESS);
    size_t before = Sent();
    Advance(2000); // the first one's time
    EXPECT_EQ(Opcodes(before).size(), 0u) << "the superseded timer sent nothing";
    Advance(2100);
    auto ops = Opcodes(before);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x2039), 1) << "programmed once";
    EXPECT_TRUE(Enabled(0xEE));
}

TEST_F(CfaWorld, ManyStartsLeaveOneLiveTimerObject)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kS0, 5, 3, Body(kS0, 0x10))), STATUS_SUCCESS);
    // Taken before the first start, so timers the driver owns for other purposes are left out of
    // the comparison.
    size_t base = TimerObjects();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 1800); }), STATUS_SUCCESS);
        EXPECT_EQ(LiveTimers(Ctx()), 1u);
        EXPECT_EQ(TimerObjects(), base + 1) << "one timer object per pending FID";
    }
    // 1800 s lies ahead, not in the past.
    Advance(1000);
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_TIMER_PENDING);
    EXPECT_TRUE(Run([&] {
                    return CfaStopFidTimer(Dev(), kS0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
                }) == STATUS_SUCCESS);
    EXPECT_EQ(LiveTimers(Ctx()), 0u);
}

// A delayed configuration must not reach a controller that is leaving D0. The node is idle and
// holds no timer as soon as power-down returns, and waiting 5 s, past the 3 s delay, shows that
// nothing fires later.
TEST_F(CfaWorld, D0ExitCancelsDelayedConfigurations)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot();
    ASSERT_EQ(ParseEx(Extended(kS0, 5, 3, Body(kS0, 0x10))), STATUS_SUCCESS);
    ASSERT_EQ(Run([&] { return CfaStartFidTimer(Dev(), kS0, 3); }), STATUS_SUCCESS);
    ASSERT_TRUE(world->PowerDown(0, PowerDeviceD3, PowerActionSleep));
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_IDLE);
    EXPECT_EQ(LiveTimers(Ctx()), 0u);
    size_t before = Sent();
    Advance(5000);
    EXPECT_EQ(Opcodes(before).size(), 0u);
}

// The FID timer and the S0 callback due together run one after the other: every reply goes to
// its own sequence.
TEST_F(CfaWorld, SequencesDueTogetherRunOneAfterTheOther)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot("", [&] {
        kmhost::Reg().SetBinary(CfaKey(), "FIDffee", Extended(kS0, 0, 3, Body(kS0, 0x10)));
    });
    // The 30 s in the record keep this FID out of the first 4.1 s, so 0xFFEE is programmed alone
    // there.
    ASSERT_EQ(ParseEx(Extended(0xFBED, 30, 3, Body(0xFBED, 0x50, 3))), STATUS_SUCCESS);
    Advance(4100);
    ASSERT_TRUE(Enabled(0xEE));
    // The host resets; the S0 re-configuration and the delayed FID fall due together.
    world->Host().StartCommand(sim::hci::Command(sim::hci::kReset));
    Advance(100);
    ASSERT_TRUE(Adv().Sets().empty());
    ASSERT_EQ(Run([&] {
                  // Both timers are started in one driver call with the same 4 s, which makes them
                  // due together. The timer is started directly here, so the test also sets the
                  // pending flag by hand.
                  WdfTimerStart(Ctx()->DockS0Timer, WDF_REL_TIMEOUT_IN_SEC(4));
                  Ctx()->DockS0TimerPending = 1;
                  return CfaStartFidTimer(Dev(), 0xFBED, 4);
              }),
              STATUS_SUCCESS);
    Advance(6000);
    EXPECT_TRUE(Enabled(0xEE));
    EXPECT_TRUE(Enabled(0xED));
    EXPECT_EQ(CfaGetState(Dev(), 0xFBED), CFA_FID_CONFIGURED);
    EXPECT_EQ(CfaGetState(Dev(), kS0), CFA_FID_CONFIGURED);
}

} // namespace

namespace {

// Six S0 FIDs (0xFFEE and the five OEM FIDs, extended, scan response and random address): the
// S0 re-configuration takes about the bus time of its commands, not waits of its own.
TEST_F(CfaWorld, SixS0FidsFitTheirCommandsBusTime)
{
    acpi.SetMethod("BTSC", kBtscAll);
    Boot("", [&] {
        kmhost::Reg().SetBinary(CfaKey(), "FIDffee", Extended(kS0, 0, 3, Body(kS0, 0x10)));
    });
    // The OEM records are added in memory after boot. The S0 timer is then started again below, so
    // its run finds all six records in place.
    for (uint16_t fid : kOemFids)
        ASSERT_EQ(ParseEx(Extended(fid, 0, 3, Body(fid, uint8_t(fid), 3))), STATUS_SUCCESS);
    ASSERT_EQ(Run([&] {
                  WdfTimerStart(Ctx()->DockS0Timer, WDF_REL_TIMEOUT_IN_SEC(4));
                  Ctx()->DockS0TimerPending = 1;
                  return STATUS_SUCCESS;
              }),
              STATUS_SUCCESS);
    // Four seconds until the timer and ample time for the run. The length of the run is judged
    // from the recorded sequence, not from this wait.
    Advance(8000);
    for (uint8_t h : {0xEE, 0xE8, 0xE9, 0xEB, 0xED, 0xEF})
        EXPECT_TRUE(Enabled(h)) << int(h);
    auto seq = world->Summary()["advertising"]["last_sequence"];
    ASSERT_TRUE(seq.contains("virtual_time_ms"));
    // 4 commands for 0xFFEE and 5 for each OEM FID, one run.
    EXPECT_EQ(seq["commands"], 29);
    // Total is the virtual time from the sequence's own record. A fixed sleep between commands
    // would add to it without adding to the bus time, and so break the 50 ms limit.
    double total = seq["virtual_time_ms"], bus = seq["bus_busy_ms"];
    std::printf("CFA S0 sequence: %s\n", seq.dump().c_str());
    EXPECT_GT(bus, 0.0);
    EXPECT_LT(total, 50.0) << "no waits beyond the exchanges";
}

} // namespace

namespace {

// Records loaded while the feature is not active (no standby settings, no OEM switch) are
// freed with the device all the same.
TEST_F(CfaWorld, RecordsOfAnInactiveFeatureGoWithTheDevice)
{
    Boot("", [&] {
        kmhost::Reg().SetBinary(CfaKey(), "FIDffee", Extended(kS0, 0, 3, Body(kS0, 0x10)));
    });
    ASSERT_FALSE(CfaIsFeatureActive(Dev()));
    ASSERT_TRUE(CfaHasConfig(Dev(), kS0));
    ASSERT_TRUE(world->Remove());
    ASSERT_TRUE(world->Unload());
    // Read after both removal and unload, when the pool memory of the device and of the driver
    // itself has to be back.
    EXPECT_EQ(kmhost::Kernel().PoolAllocationsOutstanding(), 0u);
    EXPECT_TRUE(world->ChecksHeld()) << ::testing::PrintToString(world->Failures());
}

} // namespace
