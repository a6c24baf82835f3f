// The platform file reaches the driver the way a real machine's firmware does: methods through
// the ACPI evaluation request to the device's stack, variables through the firmware call.
#include <gtest/gtest.h>

#include <acpiioct.h>

#include <cstring>

#include "ControllerAccess.h"
#include "kmhost/Scheduler.h"
#include "sim/Platform.h"
#include "sim/World.h"

namespace sim {
namespace {

// Checks platform data against a driver loaded in a simulated world, through the driver's own
// evaluation helper, requests sent straight to the device below it, and direct firmware variable
// and WMI calls. The fixture parses this JSON, builds the world and adds the device, and the tests
// compare the answers with the entries here. The kernel calls run in a spawned passive-level
// thread that writes to locals captured by reference, so a result means something only after
// RunUntilIdle has let that thread finish.
constexpr char kPlatform[] = R"({
  "uefi": [{"name": "UefiOzkBtBRDS", "guid": "{c3e1b7a4-6d52-4f0b-8a39-71e2d4c5b6a8}", "data": "00 01"}],
  "acpi": {
    "GLAI": {"package": [{"int": 0}, {"package": [{"int": 0}, {"int": 2}]}]},
    "SLOW": {"pending_ms": 50, "result": {"int": 5}},
    "FAIL": {"fail": "0xC0000001"},
    "NEVR": "never",
    "OVFL": {"overflow": 4096},
    "_DSM": {"{2f6b8e0a-94c1-4d37-b5e8-6a1c0d9f3e27}": {"4": {"int": 1}}}
  },
  "wmi": [{"guid": "{7d3f0b92-1e5a-4c6b-9f08-b2a4c6e81d53}", "methods": {"3": "02 00 00 00"}}]
})";

// The fixture adds the device but does not start it. That already gives the stack an attached
// lower device, which is where the hand-built requests are sent.
class PlatformWorld : public ::testing::Test {
  protected:
    void SetUp() override
    {
        WorldOptions o;
        // The platform has to be in the options before the World is constructed from them.
        o.platform = ParsePlatform(kPlatform, "p.json");
        w = std::make_unique<World>(o);
        ASSERT_TRUE(w->LoadDriver());
        ASSERT_TRUE(w->AddDevice());
    }

    // A status still at STATUS_PENDING means the spawned thread never stored a result. The time is
    // in 100 ns units of the world's clock.
    struct Outcome {
        NTSTATUS status = STATUS_PENDING;
        Bytes output;
        int64_t took = 0;
    };

    // Runs the driver's AcpiEvaluateMethod in its own thread and returns what it gave. Exactly
    // four characters of the name are read. On failure the output stays empty, and the elapsed
    // time is recorded either way.
    Outcome Evaluate(const char name[5])
    {
        Outcome o;
        int64_t start = w->Now();
        kmhost::Sched().Spawn("platform-test", PASSIVE_LEVEL, [&] {
            PACPI_EVAL_OUTPUT_BUFFER out = nullptr;
            ULONG length = 0;
            // The first character goes in the lowest byte, so the name reads in order in memory:
            // "GLAI" becomes 0x49414C47.
            ULONG method =
                ULONG(name[0]) | ULONG(name[1]) << 8 | ULONG(name[2]) << 16 | ULONG(name[3]) << 24;
            o.status = AcpiEvaluateMethod(w->Device(), method, &out, &length);
            if (NT_SUCCESS(o.status)) {
                auto* p = reinterpret_cast<const uint8_t*>(out);
                // The smaller of the two lengths bounds the copy, and the bytes are taken before
                // the buffer is freed.
                o.output.assign(p, p + std::min<ULONG>(length, out->Length));
                FreeAcpiOutputBuffer(out);
            }
            o.took = w->Now() - start;
        });
        EXPECT_TRUE(w->RunUntilIdle());
        return o;
    }

    std::unique_ptr<World> w;
};

TEST_F(PlatformWorld, MethodsAnswerInTheAcpiDriversFormat)
{
    // GLAI needs 40 bytes: the driver's 20-byte buffer overflows and the retry gets it all.
    Outcome glai = Evaluate("GLAI");
    ASSERT_EQ(glai.status, STATUS_SUCCESS);
    EXPECT_EQ(glai.output, EncodeAcpiOutput(w->Options().platform.acpi.at("GLAI").value));
    // 12 bytes of header, 8 for the first integer, then 4 + 8 + 8 for the nested package.
    EXPECT_EQ(glai.output.size(), 40u);

    Outcome slow = Evaluate("SLOW");
    EXPECT_EQ(slow.status, STATUS_SUCCESS);
    // 50 ms is 500000 units of 100 ns; the answer may not arrive before the delay has passed.
    EXPECT_GE(slow.took, 50 * 10000);
    EXPECT_EQ(Evaluate("FAIL").status, NTSTATUS(0xC0000001));
    EXPECT_EQ(Evaluate("NONE").status, STATUS_OBJECT_NAME_NOT_FOUND) << "an empty platform";
    // A platform that always wants more: the one retry overflows too.
    EXPECT_EQ(Evaluate("OVFL").status, STATUS_BUFFER_OVERFLOW);
    // Never answered: the driver gives up after its wait and cancels.
    Outcome never = Evaluate("NEVR");
    EXPECT_EQ(never.status, STATUS_UNSUCCESSFUL);
    EXPECT_GE(never.took, ACPI_EVAL_WAIT_100NS);
    EXPECT_TRUE(w->VerifierFindings().empty());
}

TEST_F(PlatformWorld, DsmByGuidAndFunction)
{
    // The complex input the _DSM evaluator builds: GUID buffer, revision, function, argument.
    auto evaluate = [&](uint32_t function, Bytes& out) {
        // Sends one hand-built _DSM request past the driver to the lower device. It returns the
        // final status and leaves exactly the bytes reported as written in out.
        NTSTATUS status = STATUS_PENDING;
        kmhost::Sched().Spawn("dsm-test", PASSIVE_LEVEL, [&, function] {
            uint8_t in[64] = {};
            auto put32 = [&](size_t at, uint32_t v) { std::memcpy(in + at, &v, 4); };
            auto put16 = [&](size_t at, uint16_t v) { std::memcpy(in + at, &v, 2); };
            put32(0, ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE);
            std::memcpy(in + 4, "_DSM", 4);
            // The size covers the arguments from offset 16 on: 4 + 16 for the GUID, 8 each for
            // revision and function, and 4 for a last argument with no data. The revision value at
            // offset 40 stays zero.
            put32(8, 40);
            put32(12, 4);
            put16(16, ACPI_METHOD_ARGUMENT_BUFFER);
            put16(18, 16);
            // A GUID's first three fields are little-endian in memory, so 2f6b8e0a starts with 0a,
            // while the last eight bytes keep their written order.
            const uint8_t guid[16] = {0x0a, 0x8e, 0x6b, 0x2f, 0xc1, 0x94, 0x37, 0x4d,
                                      0xb5, 0xe8, 0x6a, 0x1c, 0x0d, 0x9f, 0x3e, 0x27};
            std::memcpy(in + 20, guid, 16);
            put16(36, ACPI_METHOD_ARGUMENT_INTEGER);
            put16(38, 4);
            put16(44, ACPI_METHOD_ARGUMENT_INTEGER);
            put16(46, 4);
            put32(48, function);
            uint8_t output[64] = {};
            KEVENT done;
            IO_STATUS_BLOCK iosb{};
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            PDEVICE_OBJECT lower = WdfDeviceWdmGetAttachedDevice(w->Device());
            PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ACPI_EVAL_METHOD, lower, in, sizeof in,
                                                     output, sizeof output, FALSE, &done, &iosb);
            // The buffers, event and status block live on this stack, so the thread must not leave
            // before completion. The final status is then read from the status block, since the
            // call itself may only have said pending.
            if (IoCallDriver(lower, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
            out.assign(output, output + iosb.Information);
        });
        EXPECT_TRUE(w->RunUntilIdle());
        return status;
    };
    Bytes out;
    ASSERT_EQ(evaluate(4, out), STATUS_SUCCESS);
    // Total length 0x14 = 20, one argument, then type 0, data length 4 and the value 1.
    EXPECT_EQ(ToHex(out), "41 65 6f 42 14 00 00 00 01 00 00 00 00 00 04 00 01 00 00 00");
    // A function the platform does not list answers a buffer of one zero byte.
    ASSERT_EQ(evaluate(9, out), STATUS_SUCCESS);
    // Type 2 with a data length of 1; the single byte is padded to four, so the total is again 20.
    EXPECT_EQ(ToHex(out), "41 65 6f 42 14 00 00 00 01 00 00 00 02 00 01 00 00 00 00 00");
}

// The _EX request names the method by its path; the node answers by the last segment.
TEST_F(PlatformWorld, ExtendedRequestByPath)
{
    NTSTATUS status = STATUS_PENDING;
    Bytes out;
    kmhost::Sched().Spawn("acpi-ex-test", PASSIVE_LEVEL, [&] {
        ACPI_EVAL_INPUT_BUFFER_EX in{};
        in.Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
        // The escaped backslash is one character, the root of the path. Only the final GLAI
        // matches a key in the platform's method table.
        std::strcpy(in.MethodName, "\\_SB.PCI0.XHC.RHUB.HS10.GLAI");
        uint8_t output[64] = {};
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PDEVICE_OBJECT lower = WdfDeviceWdmGetAttachedDevice(w->Device());
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_ACPI_EVAL_METHOD_EX, lower, &in, sizeof in,
                                                 output, sizeof output, FALSE, &done, &iosb);
        if (IoCallDriver(lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
        out.assign(output, output + iosb.Information);
    });
    ASSERT_TRUE(w->RunUntilIdle());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(out, EncodeAcpiOutput(w->Options().platform.acpi.at("GLAI").value));
}

TEST_F(PlatformWorld, VariablesAndWmiBlocks)
{
    NTSTATUS status = STATUS_PENDING;
    uint8_t value[8] = {};
    // Capacity on the way in, the variable's size on the way out: 8 becomes 2 for the data "00
    // 01".
    ULONG length = sizeof value;
    kmhost::Sched().Spawn("uefi-test", PASSIVE_LEVEL, [&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"UefiOzkBtBRDS");
        GUID vendor{0xc3e1b7a4, 0x6d52, 0x4f0b, {0x8a, 0x39, 0x71, 0xe2, 0xd4, 0xc5, 0xb6, 0xa8}};
        status = ExGetFirmwareEnvironmentVariable(&name, &vendor, value, &length, nullptr);
    });
    ASSERT_TRUE(w->RunUntilIdle());
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(value[1], 1);

    kmhost::Sched().Spawn("wmi-test", PASSIVE_LEVEL, [&] {
        GUID block{0x7d3f0b92, 0x1e5a, 0x4c6b, {0x9f, 0x08, 0xb2, 0xa4, 0xc6, 0xe8, 0x1d, 0x53}};
        PVOID object = nullptr;
        status = IoWMIOpenBlock(&block, WMIGUID_EXECUTE, &object);
        if (!NT_SUCCESS(status))
            return;
        uint8_t buffer[8] = {};
        ULONG size = sizeof buffer;
        // Method 3 takes no input here. The size goes in as the buffer's capacity, 8, and comes
        // back as the 4 bytes listed for that method.
        status = IoWMIExecuteMethod(object, nullptr, 3, 0, &size, buffer);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(buffer[0], 2);
        // A successful open returns a referenced object, which the caller has to release; the
        // early return above has none to release.
        ObDereferenceObject(object);
    });
    ASSERT_TRUE(w->RunUntilIdle());
    EXPECT_EQ(status, STATUS_SUCCESS);
}

} // namespace
} // namespace sim
