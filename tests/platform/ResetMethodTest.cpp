// The reset-method _DSM and the platform device-reset interface in the simulated world: the
// evaluation's input layout, the PLDR duration, the reset method set and read, and a reset that
// goes through the interface.
#include <gtest/gtest.h>

#include <acpiioct.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControllerAccess.h"
#include "EventInjection.h"
#include "FilterExtension.h"
#include "Platform.h"
#include "PlatformConfig.h"
#include "PlatformSources.h"
#include "kmhost/Kernel.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"
#include "support/AcpiPlatform.h"
#include "support/WorldFixture.h"

namespace {

using avqtest::AcpiObject;
using Bytes = std::vector<uint8_t>;

// Reads four bytes at an arbitrary offset; memcpy keeps an unaligned offset valid. A read that
// would pass the end gives 0, which looks the same as a stored zero, so a test that expects 0 must
// check the buffer's size first.
uint32_t At32(const Bytes& b, size_t offset)
{
    uint32_t v = 0;
    if (offset + 4 <= b.size())
        std::memcpy(&v, &b[offset], 4);
    return v;
}

uint16_t At16(const Bytes& b, size_t offset)
{
    uint16_t v = 0;
    if (offset + 2 <= b.size())
        std::memcpy(&v, &b[offset], 2);
    return v;
}

constexpr GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

class ResetMethodWorld : public ::testing::Test {
  protected:
    // Starts a fresh simulated machine and takes the driver through load, device add and start.
    // The ASSERT macros leave only this helper, so after a failed start the calling test still
    // runs on.
    void Boot(const std::string& deviceValues = "\"PrrDuration\"=dword:00000096\n",
              bool resetOffered = true)
    {
        sim::WorldOptions options;
        options.registryText = avqtest::RegText(avqtest::DeviceKeyLine() + deviceValues);
        // Destroys the previous world before the next one is constructed. Without this step the
        // assignment below would build the new world while the old one still existed.
        world.reset();
        world = std::make_unique<sim::World>(options);
        // The ACPI answers and the reset offer have to be in place before the driver loads,
        // because the driver evaluates _DSM during its own start.
        acpi.Install(world->Usb());
        world->Usb().SetPlatformResetOffered(resetOffered);
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start()) << ::testing::PrintToString(world->Failures());
    }
    // The answers live in the fixture's ACPI object and not in the world, so they survive a second
    // Boot in the same test. The duration read answers 150 and the reset method read answers 2,
    // whatever was set before.
    void SetUp() override
    {
        acpi.SetDsm(DSM_RESET_METHOD_GUID, DSM_FN_SET_PLDR_DURATION, AcpiObject::Int(0));
        acpi.SetDsm(DSM_RESET_METHOD_GUID, DSM_FN_READ_PLDR_DURATION, AcpiObject::Int(150));
        acpi.SetDsm(DSM_RESET_METHOD_GUID, DSM_FN_SET_RESET_METHOD, AcpiObject::Int(0));
        acpi.SetDsm(DSM_RESET_METHOD_GUID, DSM_FN_GET_RESET_METHOD, AcpiObject::Int(2));
    }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }
    // Runs the body on a simulated thread at PASSIVE_LEVEL and returns once the world is idle,
    // which is why callers may capture their locals by reference. Callers start their status at
    // STATUS_PENDING, so a body that never ran shows up in the checks that follow.
    void OnDriverThread(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("dsm-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world->RunUntilIdle()) << ::testing::PrintToString(world->Failures());
    }
    std::vector<ULONG> DsmFunctions()
    {
        std::vector<ULONG> out;
        // Offset 48 holds the value of argument 2, the function index, so the result is the order
        // in which the driver called the functions.
        for (const auto& c : acpi.CallsOf("_DSM"))
            out.push_back(At32(c.input, 48));
        return out;
    }

    // Declared before the world, so it is destroyed after it and the installed ACPI object
    // outlives the driver that calls it.
    avqtest::AcpiPlatform acpi;
    std::unique_ptr<sim::World> world;
};

TEST_F(ResetMethodWorld, PrepareHardwareAndD0EntryRunTheReset_DsmFunctions)
{
    Boot();
    auto* c = Ctx();
    EXPECT_EQ(c->DeviceResetInterfacePresent, 1);
    // Prepare hardware: read, set, read the PLDR duration; D0 entry: get, set default, get.
    EXPECT_EQ(DsmFunctions(), (std::vector<ULONG>{2, 1, 2, 4, 3, 4}));
    EXPECT_EQ(c->ConfigReport.PldrDuration, 150);
    // Pins the field's place in the report as well as its value: 150 fits in one byte, so the raw
    // byte at offset 33 must equal it.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&c->ConfigReport)[33], 150);
    // The prepared read answers 2, which contributes 0x80000000; the present reset interface adds
    // bit 0.
    EXPECT_EQ(c->ResetCapabilityBits, 0x80000001u) << "bit 0 for the interface, VGPIO's read";
    EXPECT_EQ(c->DsmResetMethodDone, 1);
    auto set = acpi.DsmCalls(DSM_FN_SET_RESET_METHOD);
    ASSERT_EQ(set.size(), 1u);
    // Argument 3 has its type at 52, its length at 54 and its data from 56, so byte 2 of the data
    // is input byte 58.
    EXPECT_EQ(c->ResetMethodType, set[0].input[58]) << "byte 2 of the argument sent";
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&c->ConfigReport)[10], 1);
}

// The arguments are packed one after the other from byte 16, each with a 2-byte type, a 2-byte
// length and at least 4 bytes of data. The GUID takes 16..35, the revision 36..43, the function
// index 44..51, and argument 3 starts at 52.
TEST_F(ResetMethodWorld, InputLayoutOfEachFunction)
{
    Boot();
    for (const auto& call : acpi.CallsOf("_DSM")) {
        const Bytes& in = call.input;
        ULONG fn = At32(in, 48);
        SCOPED_TRACE(fn);
        EXPECT_EQ(call.ioctl, ULONG(IOCTL_ACPI_EVAL_METHOD));
        // Fatal on purpose: the checks below index the buffer directly or through helpers that
        // turn a short buffer into zeros.
        ASSERT_EQ(in.size(), 64u);
        EXPECT_EQ(At32(in, 0), ULONG(ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE));
        EXPECT_EQ(At32(in, 4), avqtest::AcpiMethodName("_DSM"));
        EXPECT_EQ(At32(in, 12), 4u) << "ArgumentCount";
        EXPECT_EQ(At16(in, 16), ACPI_METHOD_ARGUMENT_BUFFER);
        EXPECT_EQ(At16(in, 18), 16);
        EXPECT_EQ(0, std::memcmp(&in[20], &DSM_RESET_METHOD_GUID, 16));
        EXPECT_EQ(At32(in, 40), 0u) << "revision";
        // Size counts every argument byte, argument 3's data included.
        uint16_t arg3Length = At16(in, 54);
        // The first three arguments take 20 + 8 + 8 = 36 bytes and argument 3 adds a 4-byte
        // header. With a length of 4 or of 0 the data part counts as 4, so Size is 44 and the
        // input ends at byte 60 of 64.
        EXPECT_EQ(At32(in, 8), 36u + 4u + std::max<uint32_t>(arg3Length, 4));
        EXPECT_LE(16 + At32(in, 8), 64u);
        switch (fn) {
        case DSM_FN_SET_PLDR_DURATION:
            EXPECT_EQ(At16(in, 52), ACPI_METHOD_ARGUMENT_INTEGER);
            EXPECT_EQ(arg3Length, 4);
            EXPECT_EQ(At32(in, 56), 150u);
            break;
        case DSM_FN_SET_RESET_METHOD:
            EXPECT_EQ(At16(in, 52), ACPI_METHOD_ARGUMENT_BUFFER);
            EXPECT_EQ(arg3Length, 4);
            break;
        // The read functions pass no argument, so the whole slot stays zero, type and length
        // included, yet Size still counts its minimum of 8 bytes.
        default:
            EXPECT_EQ(Bytes(in.begin() + 52, in.end()), Bytes(12, 0)) << "bytes 52..63 zero";
            EXPECT_EQ(At32(in, 8), 44u);
        }
    }
}

// The accepted range is 150 to 200 with both ends included. The rows sit on each end and one step
// outside it, and the last row leaves the value out of the registry altogether.
TEST_F(ResetMethodWorld, PldrDurationOutsideItsRangeIsNotSent)
{
    struct Case {
        const char* values;
        bool sent;
    } cases[] = {
        {"\"PrrDuration\"=dword:00000095\n", false}, // 149
        {"\"PrrDuration\"=dword:00000096\n", true},  // 150
        {"\"PrrDuration\"=dword:000000c8\n", true},  // 200
        {"\"PrrDuration\"=dword:000000c9\n", false}, // 201
        {"\"Other\"=dword:00000001\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        // The call log belongs to the fixture and would otherwise carry the previous row's
        // evaluations into this row's count.
        acpi.ClearCalls();
        Boot(c.values);
        EXPECT_EQ(acpi.DsmCalls(DSM_FN_SET_PLDR_DURATION).size(), c.sent ? 1u : 0u);
        // The prepared read answers 150 in every row, so the check asks only whether a duration
        // was reported, not which one.
        EXPECT_EQ(Ctx()->ConfigReport.PldrDuration != 0, c.sent);
    }
}

TEST_F(ResetMethodWorld, NoInterfaceNoDsm)
{
    // The duration is in range and the _DSM answers are prepared, so the refused interface is the
    // only thing that can keep the driver from evaluating anything.
    Boot("\"PrrDuration\"=dword:00000096\n", false);
    EXPECT_EQ(Ctx()->DeviceResetInterfacePresent, 0);
    // Compares all 80 bytes with zero, so a refused query may not leave a partly filled interface
    // behind.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&Ctx()->DeviceResetInterface),
                    reinterpret_cast<uint8_t*>(&Ctx()->DeviceResetInterface) + 80),
              Bytes(80, 0));
    EXPECT_TRUE(acpi.CallsOf("_DSM").empty());
    EXPECT_EQ(Ctx()->ResetCapabilityBits, 0u);
    NTSTATUS query = STATUS_PENDING;
    OnDriverThread([&] { query = QueryPlatformBusInterface(world->Device()); });
    EXPECT_EQ(query, STATUS_SUCCESS) << "a refused query is not an error";
}

TEST_F(ResetMethodWorld, SetResetMethodOnRequest)
{
    Boot();
    auto* c = Ctx();
    // Plants a known starting point, so the later checks show what the request itself changed.
    c->ResetCapabilityBits = 0x80000001;
    c->ResetMethodType = 2;
    acpi.ClearCalls();
    NTSTATUS bad = STATUS_PENDING, good = STATUS_PENDING;
    OnDriverThread([&] {
        // Method 3 is refused before any evaluation; the call count below proves it, since the
        // prepared answer would have let it succeed.
        bad = DsmSetResetMethod(world->Device(), 3);
        good = DsmSetResetMethod(world->Device(), RESET_METHOD_VSEC);
    });
    EXPECT_EQ(bad, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(good, STATUS_SUCCESS);
    auto calls = acpi.DsmCalls(DSM_FN_SET_RESET_METHOD);
    ASSERT_EQ(calls.size(), 1u) << "method 3 was never sent";
    EXPECT_EQ(calls[0].input[58], RESET_METHOD_VSEC);
    EXPECT_EQ(c->ResetMethodType, ULONG(RESET_METHOD_VSEC));
    // The method bit is replaced, not added: 0x80000000 gives way to 0x40000000 while bit 0, the
    // interface, stays.
    EXPECT_EQ(c->ResetCapabilityBits, 0x40000001u);
    // The new bits must also reach the driver's Parameters key, equal to the copy in the context.
    auto stored = kmhost::Reg().GetValue(kmhost::ParametersKeyPath("avqdrv"), "PLDRSupported");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(At32(stored->data, 0), 0x40000001u);

    // A failed evaluation changes nothing.
    acpi.SetDsmStatus(DSM_RESET_METHOD_GUID, DSM_FN_SET_RESET_METHOD, STATUS_UNSUCCESSFUL);
    OnDriverThread([&] { good = DsmSetResetMethod(world->Device(), RESET_METHOD_VGPIO); });
    EXPECT_EQ(good, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->ResetCapabilityBits, 0x40000001u);
    EXPECT_EQ(c->ResetMethodType, ULONG(RESET_METHOD_VSEC));
}

TEST_F(ResetMethodWorld, SequenceReportsNothingWhenEveryReadFails)
{
    Boot();
    acpi.SetDsmStatus(DSM_RESET_METHOD_GUID, DSM_FN_GET_RESET_METHOD, STATUS_UNSUCCESSFUL);
    acpi.SetDsmStatus(DSM_RESET_METHOD_GUID, DSM_FN_SET_RESET_METHOD, STATUS_UNSUCCESSFUL);
    // A non-zero start value proves that the sequence writes 0 on failure and does not merely
    // leave the output alone.
    ULONG bits = 0xDEADBEEF;
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] { status = DsmResetMethodSequence(world->Device(), &bits); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bits, 0u);
}

TEST_F(ResetMethodWorld, EvaluatorArgumentsByGuidAndTheOverflowRetry)
{
    Boot();
    // Both GUIDs answer function 1 successfully, so the status cannot tell them apart; the
    // difference is in the input bytes checked at the end.
    acpi.SetDsm(DSM_TILE_GUID, 1, AcpiObject::Int(0));
    acpi.SetDsm(kOtherGuid, 1, AcpiObject::Int(0));
    // A result of 36 bytes does not fit the first 20-byte output buffer.
    acpi.SetDsm(DSM_RESET_METHOD_GUID, DSM_FN_GET_RESET_METHOD,
                AcpiObject::Pkg({AcpiObject::Int(2), AcpiObject::Int(0), AcpiObject::Int(9)}));
    acpi.ClearCalls();

    struct Result {
        NTSTATUS status = STATUS_PENDING;
        // Starts at 99 so that the size of 0 expected for the refused call must have been written
        // by the evaluator.
        ULONG size = 99;
        bool outputNull = false;
    } tile, other, tooLong, overflow;
    ULONG bit = 0;
    NTSTATUS get = STATUS_PENDING;
    OnDriverThread([&] {
        // Records whether an output buffer came back before freeing it. The caller owns that
        // buffer, and the pool check at the end fails if one is left over.
        auto eval = [&](const GUID& g, ULONG fn, const UCHAR* arg, UCHAR len, Result& r) {
            PACPI_EVAL_OUTPUT_BUFFER out = nullptr;
            r.status = AcpiEvaluateDsm(world->Device(), &g, 0, fn, arg, len, &out, &r.size);
            r.outputNull = out == nullptr;
            if (out != nullptr)
                FreeAcpiOutputBuffer(out);
        };
        UCHAR one = 7;
        // One byte too many for the input buffer: 16 + 36 + 4 + 9 = 65, and the buffer has 64.
        UCHAR nine[9] = {};
        eval(DSM_TILE_GUID, 1, &one, 1, tile);
        eval(kOtherGuid, 1, &one, 1, other);
        eval(DSM_TILE_GUID, 5, nine, 9, tooLong);
        eval(DSM_RESET_METHOD_GUID, DSM_FN_GET_RESET_METHOD, nullptr, 0, overflow);
        get = DsmGetResetMethod(world->Device(), &bit);
    });
    EXPECT_EQ(tile.status, STATUS_SUCCESS);
    EXPECT_EQ(other.status, STATUS_SUCCESS);
    EXPECT_EQ(tooLong.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(tooLong.outputNull);
    EXPECT_EQ(tooLong.size, 0u);
    EXPECT_EQ(overflow.status, STATUS_SUCCESS);
    // A 12-byte header plus three integers of 8 bytes each.
    EXPECT_EQ(overflow.size, 36u);
    EXPECT_EQ(get, STATUS_SUCCESS);
    // The package is read in order: 2 is taken first, 0 replaces it, and 9 leaves that choice
    // standing.
    EXPECT_EQ(bit, 0x00000001u) << "the later Integer 0 wins; 9 is no method";

    auto calls = acpi.CallsOf("_DSM");
    // One call each for the first two evaluations, none for the nine-byte argument, then two for
    // the overflowing evaluation and two more for the method read: 1 + 1 + 0 + 2 + 2 = 6.
    ASSERT_EQ(calls.size(), 6u) << "the long buffer is never sent; two rounds per overflow";
    EXPECT_EQ(At16(calls[0].input, 52), ACPI_METHOD_ARGUMENT_BUFFER) << "Tile function 1";
    EXPECT_EQ(At16(calls[0].input, 54), 1);
    EXPECT_EQ(calls[0].input[56], 7);
    EXPECT_EQ(At32(calls[0].input, 8), 44u);
    EXPECT_EQ(Bytes(calls[1].input.begin() + 52, calls[1].input.end()), Bytes(12, 0))
        << "a third GUID's function 1 carries no argument";
    // The first round offers the 20-byte structure; the second offers exactly the 36 bytes the
    // result needs.
    EXPECT_EQ(calls[2].outputLength, sizeof(ACPI_EVAL_OUTPUT_BUFFER));
    EXPECT_EQ(calls[3].outputLength, 36u);
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding(PLATFORM_POOL_TAG), 0u);
}

TEST_F(ResetMethodWorld, PlatformResetGoesThroughTheInterface)
{
    Boot();
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] { status = RequestPlatformReset(Ctx()); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(world->Usb().ResetCalls().empty());
    EXPECT_EQ(world->Usb().ResetCalls().back().type, PlatformLevelDeviceReset);
}

} // namespace
