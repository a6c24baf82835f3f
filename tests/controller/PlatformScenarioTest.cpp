// Platform access in the simulated world: the device records in the registry,
// UEFI variables and the ACPI method evaluation through every answer the
// platform can give.
#include <gtest/gtest.h>

#include <acpiioct.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ControllerAccess.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "kmhost/Kernel.h"
#include "kmhost/Platform.h"
#include "kmhost/Registry.h"
#include "kmhost/Scheduler.h"
#include "kmhost/Sinks.h"
#include "sim/Script.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"

namespace {

// One millisecond is 10000 units of 100 ns, so a timeout of 2000 * kMs is 20,000,000 units, or two
// seconds.
constexpr int64_t kMs = 10000; // 100 ns units

// Every test starts with a fresh world in which the driver is loaded and its device added and
// started. Bring-up has by then written registry values of its own, which is why tests delete a
// value before checking who writes it.
class PlatformWorld : public ::testing::Test {
  protected:
    void SetUp() override { Boot(); }

    // A failed ASSERT here leaves only Boot, but as it runs inside SetUp, GoogleTest then skips
    // the test body.
    void Boot(const std::string& registry = "")
    {
        sim::WorldOptions options;
        options.registryText = registry;
        world = std::make_unique<sim::World>(options);
        ASSERT_TRUE(world->LoadDriver());
        ASSERT_TRUE(world->AddDevice());
        ASSERT_TRUE(world->Start());
    }

    // Runs fn on a simulated thread at PASSIVE_LEVEL and returns once the world is idle, so work
    // that fn queued has run too. That is why callers may capture locals by reference. A failed
    // ASSERT ends only this helper and the caller goes on; results therefore start as
    // STATUS_PENDING, which no expectation accepts.
    void OnDriverThread(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("ctl-test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world->RunUntilIdle()) << ::testing::PrintToString(world->Failures());
    }

    std::string DeviceKey() const { return kmhost::DeviceHardwareKeyPath(world->InstanceId()); }
    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(world->Device()); }

    std::unique_ptr<sim::World> world;
};

// ---------------------------------------------------------------------------
// Device address
// ---------------------------------------------------------------------------

TEST_F(PlatformWorld, StoredAddressIsKeptOrReplaced)
{
    // An empty stored stands for a missing value. kept is false where the address must be replaced
    // by a generated one.
    struct Case {
        const char* name;
        kmhost::Bytes stored;
        bool kept;
    } cases[] = {
        {"valid address", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, true},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"all zeros", {0, 0, 0, 0, 0, 0}, false},
        {"seven bytes", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}, false},
        {"missing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& reg = kmhost::Reg();
        // Removes what the previous case left behind; otherwise the "missing" case would find a
        // valid address and keep it.
        reg.DeleteValue(DeviceKey(), "BdAddress");
        if (!c.stored.empty())
            reg.SetBinary(DeviceKey(), "BdAddress", c.stored);
        NTSTATUS ensure = STATUS_PENDING;
        OnDriverThread([&] { ensure = EnsureBdAddress(world->Device()); });
        EXPECT_EQ(ensure, STATUS_SUCCESS);
        auto value = reg.GetValue(DeviceKey(), "BdAddress");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, (ULONG)REG_BINARY);
        ASSERT_EQ(value->data.size(), 6u);
        if (c.kept) {
            EXPECT_EQ(value->data, c.stored);
        } else {
            // A replacement must differ from the rejected value, hold six bytes and itself pass
            // the validity check that the stored one failed.
            EXPECT_NE(value->data, c.stored);
            EXPECT_LE(value->data[0], 1) << "byte 0 is one random bit";
            EXPECT_TRUE(IsValidBdAddress(value->data.data()));
        }

        // Read back exactly as prepare hardware does; any other size is refused.
        UCHAR address[6] = {};
        NTSTATUS read = STATUS_PENDING, wrongSize = STATUS_PENDING;
        OnDriverThread([&] {
            read = ReadBdAddress(world->Device(), address, sizeof(address));
            UCHAR bigger[8];
            // The registry holds six bytes and the buffer has room for eight, yet the read is
            // refused: the size passed in must be exactly that of an address.
            wrongSize = ReadBdAddress(world->Device(), bigger, sizeof(bigger));
        });
        EXPECT_EQ(read, STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(address, value->data.data(), 6));
        EXPECT_EQ(wrongSize, STATUS_INVALID_ADDRESS);
    }
}

// The generator's unlucky draws: an address on the rejected list is drawn again, three times at
// most; after three rejected draws nothing is stored and the failure is reported.
TEST_F(PlatformWorld, RejectedDrawsAreNeverStored)
{
    // Byte 0 is drawn once and kept through all tries, so a case needs 1 + 5 bytes per try: 11
    // draws for two tries, 16 for three.
    struct Case {
        const char* name;
        std::vector<ULONG> draws; // byte 0's bit, then five bytes per try
        NTSTATUS status;
        kmhost::Bytes stored; // empty: nothing stored
    } cases[] = {
        {"factory default, then valid",
         {0, 0x00, 0x5E, 0x00, 0x53, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
         STATUS_SUCCESS,
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"rejected twice, valid the third time",
         {0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0x0F, 0x0F, 0x0A, 0x0B, 0x0C, 0x0D, 0x1E},
         STATUS_SUCCESS,
         {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x1E}},
        {"rejected three times",
         {0x100, 0x100, 0x5E, 0x200, 0x53, 0x300, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0x0F, 0x0F},
         STATUS_UNSUCCESSFUL,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmhost::Reg().DeleteValue(DeviceKey(), "BdAddress");
        // In the third case only the low byte of each draw counts: 0x100, 0x5E, 0x200, 0x53, 0x300
        // become 00 5E 00 53 00, the same address that the first case has rejected as factory
        // default.
        kmhost::Kernel().ScriptRandomDraws(c.draws);
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] { status = EnsureBdAddress(world->Device()); });
        // Drops any draws left over, so that they cannot feed the next case.
        kmhost::Kernel().ScriptRandomDraws({});
        EXPECT_EQ(status, c.status);
        auto value = kmhost::Reg().GetValue(DeviceKey(), "BdAddress");
        // After three rejected draws the value must be absent altogether, not present with the
        // last draw in it.
        if (c.stored.empty()) {
            EXPECT_FALSE(value.has_value());
        } else {
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(value->data, c.stored);
        }
    }
}

TEST_F(PlatformWorld, GeneratedAddressSurvivesARestart)
{
    kmhost::Reg().DeleteValue(DeviceKey(), "BdAddress");
    OnDriverThread([&] { EXPECT_EQ(EnsureBdAddress(world->Device()), STATUS_SUCCESS); });
    auto first = kmhost::Reg().GetValue(DeviceKey(), "BdAddress");
    ASSERT_TRUE(first.has_value());
    // The restart is played by a second call in the same world: it finds the stored address valid
    // and must leave it alone instead of drawing again.
    OnDriverThread([&] { EXPECT_EQ(EnsureBdAddress(world->Device()), STATUS_SUCCESS); });
    auto second = kmhost::Reg().GetValue(DeviceKey(), "BdAddress");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->data, first->data) << "generated once";
}

TEST_F(PlatformWorld, AddressWriteFailureIsReported)
{
    kmhost::Reg().DeleteValue(DeviceKey(), "BdAddress");
    // Writes to the device key fail from here until StopFailing, so an address is generated but
    // cannot be stored. The call must pass that failure on rather than report an address that
    // exists nowhere.
    kmhost::Reg().FailWrite(DeviceKey());
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] { status = EnsureBdAddress(world->Device()); });
    kmhost::Reg().StopFailing();
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_FALSE(kmhost::Reg().GetValue(DeviceKey(), "BdAddress").has_value());
}

// ---------------------------------------------------------------------------
// Binary values and DDC pair records
// ---------------------------------------------------------------------------

TEST_F(PlatformWorld, RegAccessBinaryModes)
{
    auto& reg = kmhost::Reg();
    reg.SetBinary(DeviceKey(), "Blob", {1, 2, 3, 4, 5, 6});
    OnDriverThread([&] {
        UCHAR buffer[8] = {};
        // length carries the capacity in and the number of bytes out. Here it says 6 although the
        // buffer has 8, the exact size of the value.
        ULONG64 length = 6;
        EXPECT_EQ(RegAccessBinary(world->Device(), L"Blob", REG_ACCESS_READ, buffer, &length),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, 6u);
        EXPECT_EQ(buffer[5], 6);

        // One byte less than the value needs: the read fails as a whole instead of handing back
        // the first five bytes.
        UCHAR small[5] = {};
        length = sizeof(small);
        EXPECT_EQ(RegAccessBinary(world->Device(), L"Blob", REG_ACCESS_READ, small, &length),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(small[0], 0) << "nothing copied";

        UCHAR data[3] = {9, 8, 7};
        // A write of no bytes is refused; the same call with length 3 below succeeds.
        length = 0;
        EXPECT_EQ(RegAccessBinary(world->Device(), L"New", REG_ACCESS_WRITE, data, &length),
                  STATUS_INVALID_PARAMETER);
        length = sizeof(data);
        EXPECT_EQ(RegAccessBinary(world->Device(), L"New", REG_ACCESS_WRITE, data, &length),
                  STATUS_SUCCESS);

        // A delete ignores the buffer's contents and sets length to 0 on success. Repeating it
        // must fail, because the value is gone.
        length = 8;
        EXPECT_EQ(RegAccessBinary(world->Device(), L"Blob", REG_ACCESS_DELETE, buffer, &length),
                  STATUS_SUCCESS);
        EXPECT_EQ(length, 0u);
        length = 8;
        EXPECT_FALSE(NT_SUCCESS(
            RegAccessBinary(world->Device(), L"Blob", REG_ACCESS_DELETE, buffer, &length)));
        // A mode other than read, write and delete is refused as a bad parameter, whether or not
        // the value exists.
        EXPECT_EQ(RegAccessBinary(world->Device(), L"Blob", 3, buffer, &length),
                  STATUS_INVALID_PARAMETER);
    });
    EXPECT_FALSE(reg.GetValue(DeviceKey(), "Blob").has_value());
    auto written = reg.GetValue(DeviceKey(), "New");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->type, (ULONG)REG_BINARY);
    EXPECT_EQ(written->data, (kmhost::Bytes{9, 8, 7}));
}

// Each record starts with the number of bytes behind it: 03 is followed by three bytes and 04 by
// four, 4 + 5 = 9 in all. The broken chain ends in an 04 with nothing after it.
TEST_F(PlatformWorld, DdcPairDataReadAndValidated)
{
    // One byte more than the capacity of 257 passed in length below.
    kmhost::Bytes big(258, 0x03);
    struct Case {
        const char* name;
        kmhost::Bytes value;
        NTSTATUS expected;
    } cases[] = {
        {"two records", {0x03, 0x22, 0x01, 0x05, 0x04, 0x23, 0x01, 0x01, 0x02}, STATUS_SUCCESS},
        {"broken chain", {0x03, 0x22, 0x01, 0x05, 0x04}, STATUS_UNSUCCESSFUL},
        {"longer than the capacity", big, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmhost::Reg().SetBinary(DeviceKey(), "DdcLvPairData", c.value);
        NTSTATUS status = STATUS_PENDING;
        // Capacity on the way in, size of the data read on the way out, so it has to be set again
        // for each case.
        ULONG64 length = 257;
        OnDriverThread([&] {
            static UCHAR buffer[260];
            status = ReadDdcLvPairData(world->Device(), buffer, &length);
        });
        EXPECT_EQ(status, c.expected);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(length, c.value.size());
        }
    }
}

// ---------------------------------------------------------------------------
// Version records and the work items
// ---------------------------------------------------------------------------

TEST_F(PlatformWorld, VersionRecordsWrittenWhenTheDriverChanged)
{
    const UCHAR reply[5] = {0x0E, 0x03, 0x01, 0x05, 0xFC};
    // Bring-up has stored its own records already.
    for (const char* name : {"FWVersion", "CurrentDriverVersion", "PreviousDriverVersion"}) {
        kmhost::Reg().DeleteValue(DeviceKey(), name);
    }
    OnDriverThread([&] {
        AVQUSB_DRIVER_EXTENSION driver;
        // Zeroing makes the two version records equal to begin with, so the fields set below are
        // the only difference between them.
        std::memset(&driver, 0, sizeof(driver));
        driver.CurrentDriverVersion.Field0 = 2;
        driver.PreviousDriverVersion.Field0 = 2;
        driver.PreviousDriverVersion.Unused13[0] = 7; // takes no part
        EXPECT_EQ(StoreVersionRecords(world->Device(), &driver, reply, sizeof(reply)),
                  STATUS_SUCCESS);
    });
    auto& reg = kmhost::Reg();
    ASSERT_TRUE(reg.GetValue(DeviceKey(), "FWVersion").has_value());
    // The firmware reply is stored even though the driver records are equal; that comparison
    // decides only on the two driver records.
    EXPECT_EQ(reg.GetValue(DeviceKey(), "FWVersion")->data,
              (kmhost::Bytes{0x0E, 0x03, 0x01, 0x05, 0xFC}));
    EXPECT_FALSE(reg.GetValue(DeviceKey(), "CurrentDriverVersion").has_value()) << "equal records";

    OnDriverThread([&] {
        AVQUSB_DRIVER_EXTENSION driver;
        std::memset(&driver, 0, sizeof(driver));
        // 3 against 2 in Field0 makes the records differ, and now both are written, the previous
        // one as well.
        driver.CurrentDriverVersion.Field0 = 3;
        driver.PreviousDriverVersion.Field0 = 2;
        EXPECT_EQ(StoreVersionRecords(world->Device(), &driver, reply, sizeof(reply)),
                  STATUS_SUCCESS);
        // An empty reply is refused. The records checked afterwards come from the successful call
        // before it.
        EXPECT_EQ(StoreVersionRecords(world->Device(), &driver, reply, 0),
                  STATUS_INVALID_PARAMETER);
    });
    ASSERT_TRUE(reg.GetValue(DeviceKey(), "CurrentDriverVersion").has_value());
    ASSERT_TRUE(reg.GetValue(DeviceKey(), "PreviousDriverVersion").has_value());
    // A stored record is 23 bytes long and has Field0 in byte 0.
    EXPECT_EQ(reg.GetValue(DeviceKey(), "CurrentDriverVersion")->data.size(), 23u);
    EXPECT_EQ(reg.GetValue(DeviceKey(), "CurrentDriverVersion")->data[0], 3);
    EXPECT_EQ(reg.GetValue(DeviceKey(), "PreviousDriverVersion")->data[0], 2);
}

TEST_F(PlatformWorld, RadioStateWorkItemOnePerKind)
{
    struct Case {
        const char* name;
        int value; // -1: missing
        ULONG stateAfter;
    } cases[] = {
        {"radio off", 4, 4},  {"radio on", 2, 2},       {"other value stored", 3, 3},
        {"zero keeps", 0, 2}, {"missing keeps", -1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from 2, so the result does not depend on the case before it. A stored 0
        // or a missing value must leave this 2 in place.
        Ctx()->RadioState = 2;
        if (c.value < 0)
            kmhost::Reg().DeleteValue(DeviceKey(), "RadioState");
        else
            kmhost::Reg().SetDword(DeviceKey(), "RadioState", c.value);
        NTSTATUS first = STATUS_PENDING, second = STATUS_PENDING;
        OnDriverThread([&] { first = QueueRadioStateWorkItem(world->Device()); });
        EXPECT_EQ(first, STATUS_SUCCESS);
        // A second request while one is pending (its slot taken) is refused. The slot is held
        // here rather than raced against the first item, which the scheduler may run at once.
        Ctx()->WorkItems[WORKITEM_SLOT_RADIO_STATE] = reinterpret_cast<WDFWORKITEM>(&second);
        OnDriverThread([&] { second = QueueRadioStateWorkItem(world->Device()); });
        Ctx()->WorkItems[WORKITEM_SLOT_RADIO_STATE] = nullptr;
        EXPECT_EQ(second, STATUS_UNSUCCESSFUL) << "the first item is still pending";
        // This state comes from the first work item, as the second request was refused and ran
        // nothing.
        EXPECT_EQ(ULONG(Ctx()->RadioState), c.stateAfter);
        EXPECT_EQ(WDFWORKITEM(Ctx()->WorkItems[WORKITEM_SLOT_RADIO_STATE]), nullptr)
            << "slot free after the callback";
    }
}

// The radio is on at removal, so its D0 exit queues the radio-state read. A failed allocation near
// the end of the example script (as the fault sweep runs it) cuts that D0 exit short and the
// device's deletion follows at once: the read, under the device's registry key, must end before
// the device goes, and each run ends in a clean unload.
TEST(RadioStateAtRemoval, ReadEndsBeforeTheDeviceGoes)
{
    // The path is built from __FILE__, so the source tree has to be present where the test runs.
    auto file = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples" /
                "scenarios" / "tile-radio-off.json";
    sim::Script script = sim::LoadScript(file.string());
    // Plays the script with allocation number failAt failing, and hands the world back alive for
    // inspection. With count set, the allowance left after the script is used up to find how many
    // allocations it made: with failAt 10, nine may succeed; if three are left, the script made 10
    // - 1 - 3 = 6.
    auto run = [&](int failAt, bool count) {
        sim::WorldOptions options;
        sim::UseScriptMachine(script, options);
        auto w = std::make_unique<sim::World>(options);
        kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
        kmhost::Kernel().FailAllocationsAfter(failAt);
        (void)w->RunScript(script); // a failed allocation may fail the script's own expects
        int left = 0;
        while (count && !kmhost::Kernel().ShouldFailAllocation())
            left++;
        // Needed in both kinds of run, so that the checks and the next world are not hit by the
        // injected failure.
        kmhost::Kernel().StopFailingAllocations();
        return std::make_pair(std::move(w), failAt - 1 - left);
    };
    // The probe limit must lie above the script's own number of allocations, so that nothing fails
    // in the counting run. Its world is destroyed at the end of the statement that reads the
    // count, before the sweep starts.
    constexpr int kProbe = 1 << 20;
    const int total = run(kProbe, true).second;
    // Ensures that the sweep starts at allocation 1 or later.
    ASSERT_GT(total, 40);
    // Fails each of the last 41 allocations in turn, from total - 40 through total, one full run
    // for each; these fall near the end of the script, where the device is removed.
    for (int n = total - 40; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        auto [w, unused] = run(n, false);
        EXPECT_FALSE(kmhost::Sched().Halted()) << kmhost::Kernel().BugCheck().rule;
        EXPECT_TRUE(w->VerifierFindings().empty())
            << ::testing::PrintToString(w->VerifierFindings());
        // A world without a driver object passes as well as one whose driver is no longer loaded.
        EXPECT_FALSE(w->Driver() && w->Driver()->Loaded()) << "the driver did not unload";
    }
}

// ---------------------------------------------------------------------------
// UEFI variables
// ---------------------------------------------------------------------------

const GUID kVendor = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}};

// A variable that exists but is empty is reported just like a missing one: failure, no buffer and
// a length of 0.
TEST_F(PlatformWorld, UefiVariables)
{
    kmhost::SetFirmwareVariable("SADS", kVendor, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    kmhost::SetFirmwareVariable("EMPTY", kVendor, {});
    struct Case {
        const char* name;
        const wchar_t* variable;
        NTSTATUS expected;
        ULONG length;
    } cases[] = {
        {"present", L"SADS", STATUS_SUCCESS, 9},
        {"missing", L"NONE", STATUS_UNSUCCESSFUL, 0},
        {"empty", L"EMPTY", STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_PENDING;
        // Neither the pointer 1 nor the length 77 is a valid outcome, so the failure cases show
        // that both outputs are reset, not merely left alone.
        PVOID buffer = reinterpret_cast<PVOID>(1);
        ULONG length = 77;
        OnDriverThread([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(c.variable));
            status = ReadUefiVariable(&kVendor, &name, &buffer, &length);
        });
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(length, c.length);
        if (NT_SUCCESS(status)) {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(static_cast<UCHAR*>(buffer)[8], 9);
            // On success the buffer belongs to the caller, who frees it with the platform tag. The
            // check after the loop would count a buffer kept by any of the cases.
            ExFreePoolWithTag(buffer, PLATFORM_POOL_TAG);
        } else {
            EXPECT_EQ(buffer, nullptr);
        }
    }
    EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding(PLATFORM_POOL_TAG), 0u);
}

TEST_F(PlatformWorld, UefiAllocationFailure)
{
    kmhost::SetFirmwareVariable("SADS", kVendor, {1, 2, 3});
    NTSTATUS status = STATUS_PENDING;
    OnDriverThread([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(L"SADS"));
        PVOID buffer = nullptr;
        ULONG length = 0;
        // The argument names the allocation that fails, here the first one. It is armed right
        // before the call and lifted right after, so that only ReadUefiVariable is affected.
        kmhost::Kernel().FailAllocationsAfter(1);
        status = ReadUefiVariable(&kVendor, &name, &buffer, &length);
        kmhost::Kernel().StopFailingAllocations();
        EXPECT_EQ(buffer, nullptr);
    });
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
}

// ---------------------------------------------------------------------------
// ACPI methods: the test plays the ACPI driver below the filter.
// ---------------------------------------------------------------------------

enum class AcpiAnswer { Now, Pend, NeverComplete };

// The first fields choose how the simulated method answers, the later ones record what the driver
// asked. Assigning {} resets both between cases while the object stays at its address, so gPlayer
// remains valid.
struct AcpiPlayer {
    AcpiAnswer answer = AcpiAnswer::Now;
    ULONG resultSize = sizeof(ACPI_EVAL_OUTPUT_BUFFER); // what the method's result needs
    ULONG claimedSize = 0; // overflow answers claim this (0: resultSize)
    int64_t delay = 50 * kMs;
    int evaluations = 0;
    int cancels = 0;
    ULONG lastMethod = 0;
    std::vector<ULONG> outputLengths;
};

// The dispatch and cancel routines are plain functions without a context argument, so they reach
// the running test's player through this pointer. It must be set before the first evaluation
// arrives.
AcpiPlayer* gPlayer = nullptr;

// The request is buffered, so input and output share SystemBuffer and writing the answer destroys
// the method's name. Whatever is needed from the input has to be read before this is called.
void FillAnswer(PIRP irp)
{
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* out = static_cast<PACPI_EVAL_OUTPUT_BUFFER>(irp->AssociatedIrp.SystemBuffer);
    // Too small a buffer gets just the header, whose Length names the size to retry with, together
    // with STATUS_BUFFER_OVERFLOW. claimedSize lets a test name a size that differs from the real
    // need.
    if (outLength < gPlayer->resultSize) {
        out->Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
        out->Length = gPlayer->claimedSize ? gPlayer->claimedSize : gPlayer->resultSize;
        out->Count = 0;
        irp->IoStatus.Status = STATUS_BUFFER_OVERFLOW;
        irp->IoStatus.Information = sizeof(ACPI_EVAL_OUTPUT_BUFFER);
        return;
    }
    std::memset(out, 0, outLength);
    out->Signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE;
    out->Length = gPlayer->resultSize;
    out->Count = 1;
    out->Argument[0].Type = ACPI_METHOD_ARGUMENT_INTEGER;
    out->Argument[0].DataLength = 4;
    out->Argument[0].Argument = 0x2A;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = gPlayer->resultSize;
}

// A cancel routine is entered with the cancel spin lock held and must release it at the IRP's
// saved CancelIrql before completing the request.
VOID AcpiCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    gPlayer->cancels++;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS AcpiDispatch(PDEVICE_OBJECT, PIRP irp)
{
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_ACPI_EVAL_METHOD) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* in = static_cast<PACPI_EVAL_INPUT_BUFFER>(irp->AssociatedIrp.SystemBuffer);
    gPlayer->evaluations++;
    gPlayer->lastMethod = in->MethodNameAsUlong;
    gPlayer->outputLengths.push_back(stack->Parameters.DeviceIoControl.OutputBufferLength);

    switch (gPlayer->answer) {
    case AcpiAnswer::Now: {
        FillAnswer(irp);
        // Saved before completion, because the IRP may no longer exist once IoCompleteRequest
        // returns.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    case AcpiAnswer::Pend:
        // The IRP is marked before the answer is scheduled: once that runs, the IRP belongs to its
        // completion. Marking it goes together with returning STATUS_PENDING. No cancel routine is
        // set on this path, so cancelling does not end the request early.
        IoMarkIrpPending(irp);
        kmhost::Sched().SpawnAt(kmhost::Sched().Now() + gPlayer->delay, "acpi", DISPATCH_LEVEL,
                                [irp] {
                                    FillAnswer(irp);
                                    IoCompleteRequest(irp, IO_NO_INCREMENT);
                                });
        return STATUS_PENDING;
    case AcpiAnswer::NeverComplete:
    default:
        IoMarkIrpPending(irp);
        // The request now ends only through cancellation, which completes it in AcpiCancel.
        IoSetCancelRoutine(irp, AcpiCancel);
        return STATUS_PENDING;
    }
}

// Adds a simulated ACPI driver beneath the booted device. The handler goes in after the base
// SetUp, since the world must exist first.
class AcpiWorld : public PlatformWorld {
  protected:
    void SetUp() override
    {
        PlatformWorld::SetUp();
        gPlayer = &player;
        world->Usb().SetDeviceIoctlHandler(AcpiDispatch);
    }
    // player is a member of this class and is destroyed before the base class's world, so the
    // pointer to it is dropped first.
    void TearDown() override { gPlayer = nullptr; }

    NTSTATUS Evaluate(ULONG* outLength, ULONG* value)
    {
        NTSTATUS status = STATUS_PENDING;
        OnDriverThread([&] {
            // A recognisable non-null start, so that a failed evaluation has to reset the pointer
            // to null.
            PACPI_EVAL_OUTPUT_BUFFER out = reinterpret_cast<PACPI_EVAL_OUTPUT_BUFFER>(1);
            status = AcpiEvaluateMethod(world->Device(), ACPI_METHOD_NAME('G', 'L', 'A', 'I'), &out,
                                        outLength);
            if (NT_SUCCESS(status)) {
                *value = out->Argument[0].Argument;
                FreeAcpiOutputBuffer(out);
            } else {
                EXPECT_EQ(out, nullptr);
            }
        });
        // Holds for success and failure alike: the result was freed above, and the driver's own
        // buffers, including that of a first try that overflowed, must be gone too.
        EXPECT_EQ(kmhost::Kernel().PoolBytesOutstanding(PLATFORM_POOL_TAG), 0u) << "buffers freed";
        return status;
    }

    AcpiPlayer player;
};

TEST_F(AcpiWorld, CompletesAtOnceOrLater)
{
    for (AcpiAnswer answer : {AcpiAnswer::Now, AcpiAnswer::Pend}) {
        player = {};
        player.answer = answer;
        ULONG length = 0, value = 0;
        EXPECT_EQ(Evaluate(&length, &value), STATUS_SUCCESS);
        EXPECT_EQ(length, sizeof(ACPI_EVAL_OUTPUT_BUFFER));
        EXPECT_EQ(value, 0x2Au);
        EXPECT_EQ(player.evaluations, 1);
        // The characters are packed with the first one lowest: G 47, L 4C, A 41, I 49 give
        // 0x49414C47.
        EXPECT_EQ(player.lastMethod, 0x49414C47u) << "lowest byte is the G";
    }
}

TEST_F(AcpiWorld, OverflowIsRetriedOnceWithTheSizeAsked)
{
    for (AcpiAnswer answer : {AcpiAnswer::Now, AcpiAnswer::Pend}) {
        player = {};
        player.answer = answer;
        // 64 exceeds the standard output buffer of the first try, so that try overflows and names
        // 64. The second offers exactly 64, which is no longer too small, and succeeds.
        player.resultSize = 64;
        ULONG length = 0, value = 0;
        EXPECT_EQ(Evaluate(&length, &value), STATUS_SUCCESS);
        EXPECT_EQ(player.evaluations, 2);
        ASSERT_EQ(player.outputLengths.size(), 2u);
        EXPECT_EQ(player.outputLengths[0], sizeof(ACPI_EVAL_OUTPUT_BUFFER));
        EXPECT_EQ(player.outputLengths[1], 64u);
        EXPECT_EQ(length, 64u);
    }
}

TEST_F(AcpiWorld, OverflowSizesOutsideTheLimitsAreRefused)
{
    // A size of 8 or of 65537 is refused without a second try. 40 is within the limits and is
    // tried, but the method needs 100 and overflows again; there is no third attempt.
    struct Case {
        const char* name;
        ULONG claimed;
        int evaluations;
    } cases[] = {
        {"smaller than the output header", 8, 1},
        {"more than 64 KiB", 64 * 1024 + 1, 1},
        {"second answer overflows again", 40, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player = {};
        player.resultSize = 100;
        player.claimedSize = c.claimed;
        ULONG length = 5, value = 0;
        EXPECT_FALSE(NT_SUCCESS(Evaluate(&length, &value)));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(player.evaluations, c.evaluations);
    }
}

TEST_F(AcpiWorld, NoAnswerWithinTwoSecondsIsCancelledAndAwaited)
{
    player.answer = AcpiAnswer::NeverComplete;
    // Taken from the scheduler's clock, so the two seconds checked below are simulated time.
    int64_t before = kmhost::Sched().Now();
    ULONG length = 5, value = 0;
    // The caller sees the general failure status, not the STATUS_CANCELLED with which the IRP was
    // completed.
    EXPECT_EQ(Evaluate(&length, &value), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(player.cancels, 1);
    EXPECT_GE(kmhost::Sched().Now() - before, 2000 * kMs);
    EXPECT_TRUE(world->VerifierFindings().empty());
}

TEST_F(AcpiWorld, LateAnswerAfterTheTimeoutIsStillAwaited)
{
    player.answer = AcpiAnswer::Pend;
    // The answer comes half a second after the two-second timeout, and this kind of request has no
    // cancel routine. The call must wait for it, because the IRP and its buffers stay in use until
    // then; though the answer itself is a success, the evaluation still counts as failed.
    player.delay = 2500 * kMs;
    ULONG length = 5, value = 0;
    EXPECT_EQ(Evaluate(&length, &value), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(world->VerifierFindings().empty());
}

} // namespace
