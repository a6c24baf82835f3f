// Tile: the configuration block and its request layout, the policy block, the payload command,
// the policy against the power transitions in the simulated world, and the host's reset held
// behind the re-arm while other advertising sequences run.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "AppSvc.h"
#include "AppSvcCfa.h"
#include "AppSvcTile.h"
#include "FilterExtension.h"
#include "kmhost/Files.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "sim/AdvertisingModel.h"
#include "sim/AppClient.h"
#include "sim/TileApp.h"
#include "sim/Bytes.h"
#include "sim/Capture.h"
#include "sim/Hci.h"
#include "sim/HostTransport.h"
#include "sim/Platform.h"
#include "sim/Script.h"
#include "sim/World.h"
#include "support/WorldFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// These 24 bytes fill bytes 2 to 25 of each request, right after the handle. The last test also
// puts them in its CFA record, directly behind the six-byte head, so changing their number shifts
// every offset counted from here on.
const Bytes kParams = {0x00, 0x00, 0xA0, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x07, 0x01, 0x00, 0,
                       0,    0,    0,    0,    0,    0x00, 0x7F, 0x01, 0x00, 0x01, 0x00, 0x00};
const char* kTileDsm = "{0985899A-20B1-4C78-9E69-9389B74831BC}";

// A set request: L data bytes, with or without the two LED words.
Bytes Request(uint8_t length, bool ledWords, uint8_t handle = 0x20)
{
    // Resulting layout: byte 0 is zero, byte 1 the handle, 2 to 25 the parameters, 26 to 65 the
    // payload, 66 to 68 end with the data length, and the data starts at 69. Eight more bytes
    // follow the data, which gives L + 77, and the LED words bring it to L + 81. With L = 5 that
    // is 82 or 86 bytes.
    Bytes r = {0, handle};
    r.insert(r.end(), kParams.begin(), kParams.end());
    for (int i = 0; i < 40; ++i)
        r.push_back(uint8_t(0x30 + i));
    // The data length is byte 68 of the request. Both the length checks and the offset of
    // everything behind the data depend on it.
    r.insert(r.end(), {3, 0, length});
    for (int i = 0; i < length; ++i)
        r.push_back(uint8_t(0xA0 + i));
    // These eight bytes come after variable data, so their offset moves with the length: 74 for L
    // = 5, but 320 for L = 251.
    for (int i = 0; i < 8; ++i)
        r.push_back(uint8_t(0x11 + i));
    // The words are little-endian, so a parsed LedWord1 reads 0x1234 and LedWord2 reads 0x5678.
    // Later tests compare against those values.
    if (ledWords)
        r.insert(r.end(), {0x34, 0x12, 0x78, 0x56});
    return r;
}

// A context with the policy's fields that the layout and the builders read.
std::unique_ptr<tFILTER_EXTENSION> Context(ULONG revision, UCHAR s0, UCHAR s0ix, UCHAR s4 = 0,
                                           UCHAR s5 = 0)
{
    std::unique_ptr<tFILTER_EXTENSION> ctx(new tFILTER_EXTENSION());
    // All fields not named below are zero, including TileConfig, so a test sets just the values
    // its case depends on.
    std::memset(ctx.get(), 0, sizeof(*ctx));
    ctx->TileBtlc.Valid = 1;
    ctx->TileBtlc.Revision = revision;
    ctx->TileBtlc.TileMode = 1;
    ctx->TileBtlc.ModeS0 = s0;
    ctx->TileBtlc.ModeS0ix = s0ix;
    ctx->TileBtlc.ModeS4 = s4;
    ctx->TileBtlc.ModeS5 = s5;
    return ctx;
}

// Each case applies a set buffer and, if it was accepted, reads the configuration back through the
// get builder. Both sides share one rule: the LED words may be absent only when the revision is 0
// and no LED bit is set. A request of 82 bytes with L = 5 is therefore accepted at revision 0 but
// refused at revision 1.
TEST(TileRequest, LengthRulesOfSetAndGet)
{
    struct Case {
        const char* name;
        ULONG revision;
        UCHAR ledBits; // bit 1 in both S0 bytes when set
        size_t length;
        uint8_t dataLength;
        NTSTATUS set;
    };
    // The upper limit on L is tested from both sides, 251 and 252. The case with 77 bytes and L =
    // 0 is refused although it equals L + 77, so a matching total is not enough for that short
    // form.
    const Case cases[] = {
        {"L + 81 at revision 1", 1, 0, 81 + 5, 5, STATUS_SUCCESS},
        {"L + 77 at revision 1", 1, 0, 77 + 5, 5, STATUS_INVALID_PARAMETER},
        {"L + 77 at revision 0, no LED bit", 0, 0, 77 + 5, 5, STATUS_SUCCESS},
        {"L + 77 at revision 0 with an LED bit", 0, 2, 77 + 5, 5, STATUS_INVALID_PARAMETER},
        {"77 bytes, L 0, revision 0", 0, 0, 77, 0, STATUS_INVALID_PARAMETER},
        {"L 251", 1, 0, 81 + 251, 251, STATUS_SUCCESS},
        {"L 252", 1, 0, 81 + 252, 252, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bit 0 stays set in both S0 bytes, and the LED bit is added to it. The cases thus differ
        // in the LED bit alone and not in whether S0 advertises.
        auto ctx = Context(c.revision, 1 | c.ledBits, 1 | c.ledBits);
        Bytes r = Request(c.dataLength, true);
        // The request is built in its long form and then cut or kept. For 77 + 5 bytes this drops
        // exactly the four LED bytes, while byte 68 still says 5.
        r.resize(c.length, 0);
        std::unique_ptr<UCHAR[]> exact(new UCHAR[r.size()]);
        std::memcpy(exact.get(), r.data(), r.size());
        // This copy is compared bytewise after a refusal, so a set that stored the handle or the
        // length before failing a later check would be caught.
        TILE_CONFIG before = ctx->TileConfig;
        EXPECT_EQ(TileApplySetBuffer(ctx.get(), exact.get(), ULONG(r.size())), c.set);
        if (c.set != STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(&before, &ctx->TileConfig, sizeof(before)), 0)
                << "no field changes before every check held";
            continue;
        }
        EXPECT_EQ(ctx->TileConfig.Enabled, 1);
        EXPECT_EQ(ctx->TileConfig.AdvDataLength, c.dataLength);
        // The reply: byte 0 is 0, one byte short is refused, the LED words only with the bit.
        ULONG required = 0;
        Bytes out(400, 0xCC);
        ASSERT_EQ(TileBuildGetBuffer(ctx.get(), out.data(), ULONG(out.size()), &required),
                  STATUS_SUCCESS);
        // For L = 5 the reply is 82 bytes at revision 0 without the LED bit and 86 in the other
        // accepted case. For L = 251 it is 332.
        EXPECT_EQ(required, c.dataLength + ((c.revision == 0 && c.ledBits == 0) ? 77u : 81u));
        EXPECT_EQ(out[0], 0);
        // Subtracting 12 leaves out the eight bytes behind the data and the LED words, so the long
        // form is compared up to its last data byte, offset 73 for L = 5. The short form lacks the
        // LED words and its comparison ends four bytes earlier, at offset 69. Byte 0 is skipped
        // because it was checked above.
        EXPECT_TRUE(std::equal(out.begin() + 1, out.begin() + required - 12, r.begin() + 1));
        EXPECT_EQ(out[required], 0xCC) << "nothing written past the reply";
        // The size argument is passed by value, so it is one less than the length reported by the
        // successful call, even though the same variable also receives the new result.
        EXPECT_EQ(TileBuildGetBuffer(ctx.get(), out.data(), required - 1, &required),
                  STATUS_INVALID_PARAMETER);
    }
}

TEST(TileRequest, GetOfAnEmptyDataRevisionOneIs81Bytes)
{
    auto ctx = Context(1, 1, 1);
    ctx->TileConfig.Enabled = 1;
    // The word is nonzero on purpose: the zeros expected at the end of the reply then show that it
    // was suppressed, and not merely that nothing had been configured.
    ctx->TileConfig.LedWord1 = 0x1234;
    Bytes out(81, 0xCC);
    ULONG required = 0;
    ASSERT_EQ(TileBuildGetBuffer(ctx.get(), out.data(), 81, &required), STATUS_SUCCESS);
    EXPECT_EQ(required, 81u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0, 0, 0, 0})) << "no LED mode bit";
}

// The tail is filled only when the LED mode bit, payload byte 22 and the active flag are all set.
// Otherwise its eight bytes are zero. With the mode bit set but the LED inactive, the command's
// copy of payload byte 22 is also cleared, as the third case shows with 1 going in and 0 coming
// out. Without the mode bit that byte passes through unchanged.
TEST(TilePayload, LedTailFollowsThePolicyAndPayloadByte22)
{
    struct Case {
        const char* name;
        ULONG revision;
        UCHAR s0Bits;
        UCHAR payloadByte22;
        UCHAR ledActive;
        Bytes tail; // command bytes 44..51
        UCHAR byte26;
    };
    const Case cases[] = {
        {"no LED mode bit", 1, 1, 1, 1, Bytes(8, 0), 1},
        {"payload bit clear", 1, 3, 0, 1, Bytes(8, 0), 0},
        {"LED not active", 1, 3, 1, 0, Bytes(8, 0), 0},
        {"revision 1", 1, 3, 1, 1, {1, 0x34, 0x12, 0x78, 0x56, 0x10, 0x20, 0x05}, 1},
        {"revision 0: LedDuration's low byte, no interval",
         0,
         3,
         1,
         1,
         {1, 0x34, 0x12, 0x78, 0x56, 0x10, 0x00, 0x05},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = Context(c.revision, c.s0Bits, c.s0Bits);
        // Pulse and LedDuration share the same two bytes, so these assignments also make
        // LedDuration 0x2010. Revision 0 sends its low byte 0x10 and then a zero where revision 1
        // sends the interval 0x20.
        ctx->TileBtlc.Led.Pulse.PulseDuration = 0x10;
        ctx->TileBtlc.Led.Pulse.PulseInterval = 0x20;
        ctx->TileBtlc.LedConfig = 0x05;
        ctx->TileConfig.AdvHandle = 0x20;
        ctx->TileConfig.TilePayload[22] = c.payloadByte22;
        ctx->TileConfig.LedWord1 = 0x1234;
        ctx->TileConfig.LedWord2 = 0x5678;
        UCHAR command[260] = {};
        // The total of 52 is the three-byte HCI header plus the 49 parameter bytes checked next.
        // The payload starts at command byte 4, which puts its byte 22 at 26 and the end of its 40
        // bytes at 44, where the tail begins.
        ASSERT_EQ(TileBuildPayloadCmdOf(ctx.get(), c.ledActive, command), 52u);
        EXPECT_EQ(command[2], 49);
        EXPECT_EQ(command[26], c.byte26);
        EXPECT_EQ(Bytes(command + 44, command + 52), c.tail);
    }
}

// The command takes three header bytes, four fixed parameter bytes and the data. With 251 data
// bytes the parameter length is 4 + 251 = 255, the most its single byte can hold. With 252 it
// would need 256, so the builder returns 0.
TEST(TilePayload, AdvertisingDataCommandAtItsLimits)
{
    TILE_CONFIG config = {};
    UCHAR command[260] = {};
    config.AdvDataLength = 0;
    EXPECT_EQ(TileBuildAdvDataCmd(&config, command), 7u);
    EXPECT_EQ(command[2], 4);
    config.AdvDataLength = 251;
    EXPECT_EQ(TileBuildAdvDataCmd(&config, command), 258u);
    EXPECT_EQ(command[2], 255);
    config.AdvDataLength = 252;
    EXPECT_EQ(TileBuildAdvDataCmd(&config, command), 0u) << "refused, nothing to send";
}

// ACPI output: header (signature, length, count) and arguments of 8 bytes each at 12 + 8 i.
Bytes BtlcOutput(std::vector<std::pair<uint16_t, Bytes>> arguments, int lengthDelta = 0)
{
    Bytes out = {'B', 'o', 'e', 'A', 0, 0, 0, 0, uint8_t(arguments.size()), 0, 0, 0};
    for (auto& [type, data] : arguments) {
        // Each argument has a four-byte head, type and then data size, both little-endian. An
        // integer argument therefore takes 8 bytes, and a package of eleven elements takes 4 + 88.
        out.insert(out.end(), {uint8_t(type), 0, uint8_t(data.size()), uint8_t(data.size() >> 8)});
        out.insert(out.end(), data.begin(), data.end());
    }
    // The delta changes only the stated length, never the buffer itself, so the parser can be
    // given a length that disagrees with the bytes it received.
    uint32_t length = uint32_t(int(out.size()) + lengthDelta);
    std::memcpy(&out[4], &length, 4);
    return out;
}

Bytes Integer(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes Package(std::vector<uint32_t> values)
{
    Bytes p;
    for (uint32_t v : values) {
        // Each element repeats the argument form: type 0, size 4, then the value. That makes 8
        // bytes per element, which the case with a delta of -8 relies on to cut off exactly the
        // last one.
        p.insert(p.end(), {0, 0, 4, 0});
        Bytes i = Integer(v);
        p.insert(p.end(), i.begin(), i.end());
    }
    return p;
}

TEST(TilePolicy, BtlcOutputIsTakenOnlyInItsShapeAndBounds)
{
    // The two shapes differ in the LED part: revision 1 has separate duration and interval
    // elements, 0x10 and 0x20, where revision 0 has the single value 0x1234. The element count
    // must match the revision given by the integer in front.
    const std::vector<uint32_t> eleven = {7, 1, 3, 3, 1, 1, 1, 0x10, 0x20, 1, 0};
    const std::vector<uint32_t> ten = {7, 1, 3, 3, 1, 1, 1, 0x1234, 1, 0};
    struct Case {
        const char* name;
        Bytes output;
        bool taken;
        ULONG revision;
    };
    // The full revision 1 output is 12 + 8 + 92 = 112 bytes. Stating 512 is harmless because the
    // real size still bounds the parse, but stating 104 ends inside the package and is refused.
    // The expected revision shows how far a refused parse got: 99 means the integer was never
    // taken, while 0 or 1 means it was stored before the package failed.
    const Case cases[] = {
        {"revision 1, 11 elements", BtlcOutput({{0, Integer(1)}, {3, Package(eleven)}}), true, 1},
        {"revision 0, 10 elements", BtlcOutput({{0, Integer(0)}, {3, Package(ten)}}), true, 0},
        {"11 elements after an integer 0", BtlcOutput({{0, Integer(0)}, {3, Package(eleven)}}),
         false, 0},
        {"the package before the integer", BtlcOutput({{3, Package(eleven)}, {0, Integer(1)}}),
         false, 99},
        {"Length larger than the output", BtlcOutput({{0, Integer(1)}, {3, Package(eleven)}}, 400),
         true, 1},
        {"Length ending inside the package",
         BtlcOutput({{0, Integer(1)}, {3, Package(eleven)}}, -8), false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Revision 99 matches no case, so it can remain only if the parser left the field alone.
        // Valid is cleared next so that an accepted output has to set it.
        auto ctx = Context(99, 0, 0);
        ctx->TileBtlc.Valid = 0;
        // An exact heap copy: a read past the allocation traps under the sanitizer.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[c.output.size()]);
        std::memcpy(exact.get(), c.output.data(), c.output.size());
        EXPECT_EQ(TileParseBtlcOutput(ctx.get(), exact.get(), ULONG(c.output.size())), c.taken);
        EXPECT_EQ(ctx->TileBtlc.Valid, c.taken ? 1 : 0);
        EXPECT_EQ(ctx->TileBtlc.Revision, c.revision);
        if (c.taken && c.revision == 1) {
            EXPECT_EQ(ctx->TileBtlc.FirstElement, 7u);
            EXPECT_EQ(ctx->TileBtlc.Led.Pulse.PulseInterval, 0x20);
            EXPECT_EQ(ctx->TileBtlc.TileInAPM, 1);
        } else if (c.taken) {
            EXPECT_EQ(ctx->TileBtlc.Led.LedDuration, 0x1234);
            EXPECT_EQ(ctx->TileBtlc.TileInAPM, 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// In the world.

std::string DeviceKey()
{
    return kmhost::DeviceHardwareKeyPath(sim::World::InstanceIdOf(0));
}

json BtlcPackage(int revision, std::vector<int> elements)
{
    json package = json::array();
    for (int e : elements)
        package.push_back({{"int", e}});
    // The integer comes before the package because the parser refuses the opposite order. The last
    // test uses the same wrapper for its BTSC entry.
    return {{"package", json::array({{{"int", revision}}, {{"package", package}}})}};
}

// A platform with BTLC (TileMode, ModeS0, ModeS0ix, ModeS4, ModeS5) and the Tile _DSM; the
// controller powered in S3 to S5.
json TilePlatform(int mode, int s0, int s0ix, int s4, int s5)
{
    // The package has eleven elements, as revision 1 requires. The leading 1 is the first element
    // and the mode follows it; the five trailing zeros complete the count.
    return {{"acpi",
             {{"BTLC", BtlcPackage(1, {1, mode, s0, s0ix, s4, s5, 0, 0, 0, 0, 0})},
              {"_DSM", {{kTileDsm, {{"1", {{"buffer", "00"}}}}}}}}},
            {"controller_powered_in", {3, 4, 5}}};
}

// The fixture owns one simulated world at a time. A test calls Boot, which may happen once per
// case, then runs driver code through Run and inspects the extension, the registry and the
// controller.
class TileWorld : public ::testing::Test {
  protected:
    void Boot(json platform, std::function<void()> beforeAdd = nullptr, uint64_t seed = 1)
    {
        sim::WorldOptions options;
        options.seed = seed;
        if (!platform.is_null())
            options.platform = sim::ParsePlatform(platform.dump(), "platform");
        // The callback runs once the new world exists but before the driver is loaded, so registry
        // values it writes are already there when start-up reads them. Values written after Boot
        // need an explicit load.
        world = std::make_unique<sim::World>(options);
        if (beforeAdd)
            beforeAdd();
        ASSERT_TRUE(world->LoadDriver() && world->AddDevice() && world->Start() &&
                    world->HostInit())
            << ::testing::PrintToString(world->Failures());
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }
    NTSTATUS Run(std::function<NTSTATUS()> fn)
    {
        NTSTATUS status = STATUS_PENDING;
        bool done = false;
        // Driver calls run in a scheduler thread at PASSIVE_LEVEL, and the loop below advances
        // simulated time until the function has returned. The limit is 30 s in units of 100 ns. If
        // it is reached, the expectation fails and the caller receives STATUS_PENDING.
        kmhost::Sched().Spawn("tile-test", PASSIVE_LEVEL, [&] {
            status = fn();
            done = true;
        });
        EXPECT_TRUE(kmhost::Sched().RunUntil([&] { return done; },
                                             kmhost::Sched().Now() + 30 * 10000000LL));
        return status;
    }
    void TearDown() override
    {
        // The log belongs to the world, so it has to be printed before the world is destroyed.
        if (HasFailure() && world)
            std::cerr << world->Log().Format();
        world.reset();
    }
    std::unique_ptr<sim::World> world;
};

// A stored value is taken either as the full block of 332 or 328 bytes, where byte 0 is Enabled,
// or in the shorter request layout, where byte 0 is zero and Enabled still becomes 1. Values of 77
// and 333 bytes leave Enabled at 0 and stay in the registry untouched, and the load reports
// success even then.
TEST_F(TileWorld, StoredValueLengthsGiveEnabledAsStored)
{
    struct Case {
        const char* name;
        Bytes value;
        bool ledBit;
        UCHAR enabled;
        size_t storedAfter; // length of "Tile Config" after the load
    };
    Bytes full(332, 0x42);
    full[0] = 1;
    Bytes cleared(332, 0);
    Bytes shortForm = Request(20, false);
    // With L = 20 the layout without LED words needs 97 bytes, so 100 leaves three bytes of
    // padding. That is still one short of the 101 needed with the words.
    shortForm.resize(100, 0);
    Bytes shortLed = Request(20, true);
    shortLed.resize(101, 0);
    const Case cases[] = {
        {"332 bytes of a set", full, false, 1, 332},
        {"328 bytes of a set", Bytes(full.begin(), full.begin() + 328), false, 1, 328},
        {"the cleared block", cleared, false, 0, 332},
        {"333 bytes", Bytes(333, 1), false, 0, 333},
        {"short layout, no LED bit", shortForm, false, 1, 100},
        {"short layout with an LED bit is rewritten", shortLed, true, 1, 332},
        {"77 bytes", Bytes(77, 1), false, 0, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(TilePlatform(1, c.ledBit ? 3 : 1, c.ledBit ? 3 : 1, 1, 1));
        // Start-up has already finished, so this value takes effect only through the explicit load
        // on the following line.
        kmhost::Reg().SetBinary(DeviceKey(), "Tile Config", c.value);
        ASSERT_EQ(Run([&] { return TileLoadConfigFromRegistry(world->Device()); }), STATUS_SUCCESS);
        EXPECT_EQ(Ctx()->TileConfig.Enabled, c.enabled);
        auto stored = kmhost::Reg().GetValue(DeviceKey(), "Tile Config");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data.size(), c.storedAfter);
        if (c.ledBit) {
            EXPECT_EQ(Ctx()->TileConfig.LedWord1, 0x1234);
        }
    }
}

// The value stored before start-up is enabled and of valid length, so only the mode can be the
// reason it ends up disabled. The clear writes back 332 zero bytes and does not delete the value.
TEST_F(TileWorld, TileModeTwoClearsTheStoredConfigurationAtStartUp)
{
    Bytes full(332, 0x42);
    full[0] = 1;
    Boot(TilePlatform(2, 1, 1, 1, 1),
         [&] { kmhost::Reg().SetBinary(DeviceKey(), "Tile Config", full); });
    EXPECT_EQ(Ctx()->TileConfig.Enabled, 0) << "the load after the clear keeps it cleared";
    auto stored = kmhost::Reg().GetValue(DeviceKey(), "Tile Config");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, Bytes(332, 0));
}

TEST_F(TileWorld, RegistryOverridesAndTheSharedRevision)
{
    struct Case {
        const char* name;
        ULONG revision;
        bool s0ixPresent;
        UCHAR valid;
    };
    const Case cases[] = {
        {"revision 0: LedDuration over bytes 15..16", 0, true, 1},
        {"revision 1: PulseDuration and PulseInterval", 1, true, 1},
        {"ModeS0ix missing", 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The null platform leaves the world's default in place, so the policy under test comes
        // from these registry values. The last case depends on ModeS0ix not carrying over from the
        // boots before it.
        Boot(json(), [&] {
            std::string key = DeviceKey();
            // "Revision" is read by both the standby settings and the Tile policy.
            kmhost::Reg().SetDword(key, "Revision", c.revision);
            for (const char* n : {"StMode", "StModeS0", "StModeS0ix", "TileMode", "ModeS0"})
                kmhost::Reg().SetDword(key, n, 1);
            if (c.s0ixPresent)
                kmhost::Reg().SetDword(key, "ModeS0ix", 1);
            kmhost::Reg().SetDword(key, "TileInAPM", 1);
            kmhost::Reg().SetDword(key, "LedDuration", 0x1234);
            kmhost::Reg().SetDword(key, "PulseDuration", 0x56);
            kmhost::Reg().SetDword(key, "PulseInterval", 0x78);
        });
        const TILE_BTLC_BLOCK& b = Ctx()->TileBtlc;
        const UCHAR* bytes = (const UCHAR*)&b;
        EXPECT_EQ(b.Valid, c.valid);
        EXPECT_EQ(((const BTSC_SETTINGS*)Ctx()->BtscSettings)->Revision, c.revision);
        EXPECT_EQ(b.Revision, c.revision);
        if (!c.s0ixPresent) {
            EXPECT_EQ(b.TileInAPM, 0) << "read only after the required values";
            continue;
        }
        EXPECT_EQ(b.TileInAPM, 1);
        // Both LED forms occupy bytes 15 and 16 of the block, and the revision decides which
        // registry values land there. At revision 0, 0x1234 is stored as 34 12. At revision 1 the
        // duration 0x56 and the interval 0x78 take one byte each.
        Bytes expected = (c.revision == 0) ? Bytes{0x34, 0x12} : Bytes{0x56, 0x78};
        EXPECT_EQ(Bytes(bytes + 15, bytes + 17), expected);
    }
}

// With a stored configuration the host's first HCI_Reset is re-armed: the stack sees the re-arm's
// Command Complete as a credit only (opcode 0), then its own reset's.
TEST_F(TileWorld, TheStackSeesTheRearmAsACreditBeforeItsResetsReply)
{
    Bytes config(332, 0);
    Bytes request = Request(5, true);
    config[0] = 1;
    // The copy covers the handle up to the fifth data byte, offsets 1 to 73. The request's last
    // twelve bytes are left out, so the block's end stays zero. Byte 0 is set separately because
    // it is zero in a request but means Enabled in the stored block.
    std::copy(request.begin() + 1, request.begin() + 69 + 5, config.begin() + 1);
    Boot(TilePlatform(1, 1, 1, 1, 1),
         [&] { kmhost::Reg().SetBinary(DeviceKey(), "Tile Config", config); });
    ptrdiff_t credit = -1;
    ptrdiff_t reset = -1;
    const auto& packets = world->HostCapture().Packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& d = packets[i].data;
        // Event code 0x0E is Command Complete. Byte 2 holds the number of commands the host may
        // send, bytes 3 and 4 the opcode, low byte first, so 03 0C is HCI_Reset and 00 00 names no
        // command.
        if (packets[i].type != sim::HciType::Event || d.size() < 6 || d[0] != 0x0E)
            continue;
        if (credit < 0 && d[3] == 0 && d[4] == 0)
            credit = ptrdiff_t(i);
        if (reset < 0 && d[3] == 0x03 && d[4] == 0x0C)
            reset = ptrdiff_t(i);
    }
    ASSERT_GE(credit, 0) << "the re-arm's reply reached the stack without its opcode";
    // This also fails when no reset reply was found, because reset is then still -1 and credit is
    // at least 0.
    EXPECT_LT(credit, reset);
    EXPECT_EQ(world->Controller().Advertising().Tile().rearms, 1u);
    // The stored payload had 0x30 + 16 = 0x40 in this byte, so 0x01 can only have arrived through
    // the re-arm.
    EXPECT_EQ(Ctx()->TileConfig.TilePayload[16], 0x01) << "the reply's bytes 7..8 were taken";
}

// The child device's identity and properties, and the statuses of its controls at their edges.
TEST_F(TileWorld, TheTileDeviceAndItsControls)
{
    Boot(TilePlatform(1, 1, 1, 1, 1));
    std::vector<std::string> links = kmhost::InterfaceLinks(sim::kTileInterfaceGuid);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_NE(links[0].find("ArvexTileDevice"), std::string::npos);
    EXPECT_EQ(kmhost::InterfaceCapabilities(links[0]),
              std::vector<std::string>{"Arvex.bluetoothTile_v6h3n8c2p4s7d"});
    const GUID manufacturer = {
        0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
    Bytes text;
    ASSERT_TRUE(kmhost::DeviceProperty(links[0], manufacturer, 13, nullptr, &text));
    EXPECT_EQ(text.size(), 36u);

    sim::AppClient& app = world->TileApp();
    sim::AppOpen open;
    open.as = "t";
    open.interfaceClass = sim::kTileInterfaceGuid;
    sim::ClientOfKind("app", sim::kTileCapability, &open.client);
    struct Case {
        const char* name;
        uint32_t code;
        Bytes input;
        size_t output;
        const char* status;
        uint64_t information;
    };
    // The settings reply is 14 bytes, so 13 is refused with nothing returned, while 64 succeeds
    // and reports 14. Order matters: the clear must find nothing held, and each result is later
    // looked up by its index in this table.
    const Case cases[] = {
        {"settings in 13 bytes", 0xFFDC39EC, {}, 13, "0xC0000023", 0},
        {"settings in 64 bytes", 0xFFDC39EC, {}, 64, "0x00000000", 14},
        {"clear with nothing held", 0xFFDC39E4, {}, 0, "0xC0000225", 0},
        {"a code of its own device type beyond the four", 0xFFDC39F0, {}, 0, "0xC0000010", 0},
        {"set while the device leaves D0", 0xFFDC39E0, Request(5, true), 0, "0xC0060010", 0},
    };
    ASSERT_EQ(Run([&] {
                  app.Open(open);
                  return app.OpenStatus("t");
              }),
              STATUS_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        LONG power = Ctx()->DevicePowerState;
        // Only the set case runs with the changed power state. The original value is restored
        // after the world is idle, so a request that completes late still sees the device leaving
        // D0.
        if (c.code == 0xFFDC39E0)
            Ctx()->DevicePowerState = WdfPowerDeviceD3Final;
        (void)Run([&] {
            app.Ioctl("t", c.code, c.input, c.output);
            return STATUS_SUCCESS;
        });
        ASSERT_TRUE(world->RunUntilIdle());
        Ctx()->DevicePowerState = power;
        app.Collect();
        json io = app.Summary()["t"]["ioctls"][i];
        EXPECT_EQ(io["status"], c.status);
        EXPECT_EQ(io["information"], c.information);
    }
    EXPECT_EQ(Ctx()->TileConfig.Enabled, 0) << "the refused set changed nothing";
}

// The policy against the transitions: a set in S0, then S4 and S5, then the boot after S5.
TEST(TilePolicyTable, AdvertisingFollowsTheModeBytesAcrossTransitions)
{
    struct Row {
        int mode, s0, s0ix, s4, s5;
        bool s0Advertises, s4Advertises, s5Advertises, keptAfterBoot;
    };
    // Bit 0 of a mode byte turns advertising on for that state, and TileMode 0 overrides all of
    // them. In the second row the set is answered with 0xC00000BB, yet S4 and S5 still advertise
    // its data. In the last row the configuration survives the wake from S4 and is gone only after
    // the boot that follows S5.
    const Row rows[] = {
        {1, 1, 1, 1, 1, true, true, true, true},
        {1, 1, 0, 1, 1, false, true, true, true}, // S0 needs both bytes; the set is kept
        {1, 0, 1, 0, 1, false, false, true, true},
        {1, 1, 1, 1, 0, true, true, false, true},
        {1, 3, 3, 2, 2, true, false, false, true}, // bit 1 is the LED, not advertising
        {0, 1, 1, 1, 1, false, false, false, true},
        {2, 1, 1, 1, 1, true, true, true, false}, // start-up clears the stored configuration
    };
    for (const Row& r : rows) {
        std::string name = "TileMode " + std::to_string(r.mode) + " S0 " + std::to_string(r.s0) +
                           "/" + std::to_string(r.s0ix) + " S4 " + std::to_string(r.s4) + " S5 " +
                           std::to_string(r.s5);
        SCOPED_TRACE(name);
        Bytes request = Request(5, true);
        // The expected map goes from the advertising handle to its data. Handle 0x20 and bytes a0
        // to a4 are what Request produces for L = 5; an empty object means nothing is advertising.
        auto adv = [](bool on) { return on ? json({{"20", "a0 a1 a2 a3 a4"}}) : json::object(); };
        json steps = json::array({
            {{"at_ms", 0}, {"do", "tile_open"}, {"handle", "t"}},
            {{"at_ms", 0},
             {"do", "tile_ioctl"},
             {"handle", "t"},
             {"code", "0xFFDC39E0"},
             {"hex", sim::ToHex(request)}},
            {{"at_ms", 100},
             {"do", "expect"},
             {"path", "tile_app.t.ioctls[0].status"},
             {"equals", r.s0Advertises ? "0x00000000" : "0xC00000BB"}},
            {{"at_ms", 100},
             {"do", "expect"},
             {"path", "advertising.advertising"},
             {"equals", adv(r.s0Advertises)}},
            {{"at_ms", 200}, {"do", "sleep"}, {"state", "S4"}, {"action", "Hibernate"}},
            {{"at_ms", 300},
             {"do", "expect"},
             {"path", "advertising.host_states[0].advertising"},
             {"equals", adv(r.s4Advertises)}},
            {{"at_ms", 400}, {"do", "wake"}},
            {{"at_ms", 6000}, {"do", "sleep"}, {"state", "S5"}, {"action", "Shutdown"}},
            {{"at_ms", 6100},
             {"do", "expect"},
             {"path", "advertising.host_states[1].advertising"},
             {"equals", adv(r.s5Advertises)}},
            {{"at_ms", 6200}, {"do", "wake"}},
            {{"at_ms", 6300}, {"do", "tile_open"}, {"handle", "b"}},
            {{"at_ms", 6300},
             {"do", "tile_ioctl"},
             {"handle", "b"},
             {"code", "0xFFDC39E8"},
             {"output_size", 200}},
            {{"at_ms", 6400},
             {"do", "expect"},
             {"path", "tile_app.b.ioctls[0].status"},
             {"equals", r.keptAfterBoot ? "0x00000000" : "0xC0000225"}},
        });
        sim::Script script = sim::ParseScript(
            json({{"platform", TilePlatform(r.mode, r.s0, r.s0ix, r.s4, r.s5)}, {"steps", steps}})
                .dump(),
            "table", "");
        sim::WorldOptions options;
        // The script's machine has to be placed in the options before the world is built from
        // them.
        sim::UseScriptMachine(script, options);
        sim::World w(options);
        EXPECT_TRUE(w.RunScript(script)) << ::testing::PrintToString(w.Failures());
    }
}

// The host resets while Tile runs, with host traffic, a delayed CFA configuration and the S0
// re-configuration falling due around it: every request completes, and each reset of the host
// reaches the controller after a re-arm.
TEST(TileHostReset, RearmAlwaysAheadOfTheHostsResetOverSeeds)
{
    // The record starts with 0xFFEE, low byte first, the same id that the timer is started with
    // below. It is padded to 6 + 318 = 324 bytes.
    Bytes record = {0xEE, 0xFF, 1, 0, 3, 0};
    record.insert(record.end(), kParams.begin(), kParams.end());
    Bytes data = {3, 0, 5, 0x10, 0x11, 0x12, 0x13, 0x14};
    record.insert(record.end(), data.begin(), data.end());
    record.resize(6 + 318, 0);
    json platform = TilePlatform(1, 1, 1, 1, 1);
    platform["acpi"]["BTSC"] = BtlcPackage(1, {0x12, 1, 1, 1, 1, 1, 3, 500, 7});
    Bytes config(332, 0);
    Bytes request = Request(5, true);
    config[0] = 1;
    std::copy(request.begin() + 1, request.begin() + 69 + 5, config.begin() + 1);

    int rearmsSeen = 0;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::WorldOptions options;
        options.seed = seed;
        options.platform = sim::ParsePlatform(platform.dump(), "platform");
        sim::World w(options);
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice());
        // The configuration has to be stored before Start, otherwise there would be nothing to
        // re-arm when the host sends its first reset.
        kmhost::Reg().SetBinary(DeviceKey(), "Tile Config", config);
        ASSERT_TRUE(w.Start() && w.HostInit()) << ::testing::PrintToString(w.Failures());
        WDFDEVICE dev = w.Device();
        tFILTER_EXTENSION* ctx = GetFilterExtension(dev);
        ASSERT_TRUE(CfaIsFeatureActive(dev));
        bool done = false;
        // Parsing comes first so that the configuration is already held when the timer for its id
        // fires.
        kmhost::Sched().Spawn("tile-test", PASSIVE_LEVEL, [&] {
            (VOID) CfaParseConfigExBuffer(ctx, record.data(), record.size(), nullptr, nullptr);
            (VOID) CfaStartFidTimer(dev, 0xFFEE, 1);
            done = true;
        });
        ASSERT_TRUE(
            kmhost::Sched().RunUntil([&] { return done; }, kmhost::Sched().Now() + 10000000LL));
        // Within 4 s of arming the delayed configuration (due after 1 s; the S0 re-configuration
        // about 3 s later): the host resets and talks.
        kmhost::Sched().SpawnAt(kmhost::Sched().Now() + int64_t(seed % 40) * 1000000, "host-reset",
                                PASSIVE_LEVEL, [&w] {
                                    // The three are started back to back without waiting for
                                    // replies, so the second command and the ACL data are already
                                    // pending while the reset is held behind the re-arm.
                                    w.Host().StartCommand(sim::hci::Command(sim::hci::kReset));
                                    w.Host().StartCommand({0x01, 0x10, 0x00});
                                    w.Host().StartAclBurst(3, 16, 0);
                                });
        ASSERT_TRUE(w.RunUntilIdle());
        const auto& commands = w.Controller().CommandsReceived();
        // The received commands are replayed in order with one flag. Each reset uses it up, so a
        // single re-arm cannot account for two resets. The list covers the whole run, so the reset
        // from HostInit is checked too.
        bool rearmed = false;
        size_t hostResets = 0;
        for (const Bytes& command : commands) {
            uint16_t op = uint16_t(command[0] | command[1] << 8);
            if (op == 0xFCB1)
                rearmed = true;
            if (op == 0x0C03) {
                ++hostResets;
                EXPECT_TRUE(rearmed) << "HCI_Reset " << hostResets << " without a re-arm first";
                rearmed = false;
            }
        }
        // At most one is added per seed, however many re-arms it had. The total of 200 at the end
        // proves that Tile was really active in each run and that the loop was not left early.
        rearmsSeen += w.Controller().Advertising().Tile().rearms > 0 ? 1 : 0;
        EXPECT_TRUE(w.FinishRun());
        sim::RequestCounts c = w.Requests();
        EXPECT_EQ(c.lost, 0u);
        EXPECT_EQ(c.completed, c.sent);
        EXPECT_TRUE(w.VerifierFindings().empty());
        // Stopping at the first failing seed keeps the log to a single run, and that seed can be
        // used to reproduce it.
        if (HasFailure()) {
            std::cerr << w.Log().Format();
            break;
        }
    }
    EXPECT_EQ(rearmsSeen, 200);
}

} // namespace
