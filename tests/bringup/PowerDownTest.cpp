// D0 exit: the power-down commands per target state, operating system and controller
// generation, and an HCI_Reset that is never answered.
#include "support/BringUpWorld.h"

#include <kmhost/Kernel.h>
#include "sim/HostTransport.h"
#include <kmhost/Pnp.h>

using namespace bringup;

namespace {

constexpr uint16_t kHciReset = 0x0C03;
constexpr uint16_t kOnOff = 0xFC0B;
constexpr uint16_t kDdcWrite = 0xFC8B;
constexpr uint16_t kNewGenOnOff = 0xFC9F;
constexpr uint16_t kHostNotify = 0xFCDA; // the S5 entry notice on the way to D3

enum class Target { D1, D2, D3, D3Final };

struct ExitCase {
    const char* name;
    const char* variant;
    bool windows7;
    Target target;
    std::vector<uint16_t> expected; // opcodes on the wire during D0 exit
};

// Test names and failure messages show the case's label, not its bytes.
void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class PowerDown : public BringUpWorld, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(PowerDown, SendsTheCommandsOfItsCase)
{
    const ExitCase& c = GetParam();
    Make(ControllerJson(c.variant, "bootloader"));
    if (c.windows7)
        kmhost::Kernel().SetOsVersion(6, 1, 7601);
    ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
    ASSERT_EQ(Controller().Mode(), sim::ControllerMode::Operational);
    ASSERT_TRUE(w->HostInit()) << ::testing::PrintToString(w->Failures());

    size_t before = Controller().CommandsReceived().size();
    switch (c.target) {
    case Target::D1:
        ASSERT_TRUE(w->PowerDown(0, PowerDeviceD1, PowerActionSleep));
        break;
    case Target::D2:
        ASSERT_TRUE(w->PowerDown(0, PowerDeviceD2, PowerActionSleep));
        break;
    case Target::D3:
        ASSERT_TRUE(w->PowerDown(0, PowerDeviceD3, PowerActionHibernate));
        break;
    case Target::D3Final:
        ASSERT_TRUE(w->Remove());
        break;
    }
    EXPECT_EQ(OpcodesSince(before), c.expected);
    if (c.target == Target::D1 || c.target == Target::D2) {
        EXPECT_EQ(Ctx()->DbgInterfaceActive, 1);
    } else if (c.target == Target::D3) {
        EXPECT_EQ(Ctx()->DbgInterfaceActive, 0);
    }
}

// The S5 notice belongs to a later part and sends nothing yet; the event-log switch is on, so
// newer controllers get the closing DDC entry, then the new-generation OFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerDown,
    ::testing::Values(
        ExitCase{"TlvD1", "FENWRIK_A0", false, Target::D1, {kHciReset, kDdcWrite, kNewGenOnOff}},
        ExitCase{"TlvD2", "FENWRIK_A0", false, Target::D2, {}},
        ExitCase{"TlvD3", "FENWRIK_A0", false, Target::D3,
                 {kHciReset, kHostNotify, kDdcWrite, kNewGenOnOff}},
        ExitCase{"TlvD3Final",
                 "FENWRIK_A0",
                 false,
                 Target::D3Final,
                 {kHciReset, kHostNotify, kDdcWrite, kNewGenOnOff}},
        ExitCase{"TlvWindows7", "FENWRIK_A0", true, Target::D3, {}},
        ExitCase{"LegacyNewWindows7", "DORALINE_A0", true, Target::D3, {kOnOff, kNewGenOnOff}},
        ExitCase{"LegacyNewD3",
                 "DORALINE_A0",
                 false,
                 Target::D3,
                 {kHciReset, kHostNotify, kDdcWrite, kNewGenOnOff}}),
    [](const auto& info) { return info.param.name; });

// The controller never answers HCI_Reset: D0 exit gives up the sequence after it and still
// succeeds. With recovery off nothing follows; with recovery on the read time-out hands the
// device to the product reset, which brings it back.
TEST_F(BringUpWorld, UnansweredHciResetEndsThePowerDown)
{
    for (bool recoveryOff : {true, false}) {
        SCOPED_TRACE(recoveryOff ? "recovery off" : "recovery on");
        Make(ControllerJson("FENWRIK_A0", "bootloader"));
        ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
        Ctx()->RecoveryDisabled = recoveryOff ? 1 : 0;
        sim::ReplyOverride silent;
        silent.silent = true;
        silent.times = 1;
        Controller().ReplyWith(kHciReset, silent);
        size_t before = Controller().CommandsReceived().size();
        int64_t start = w->Now();
        ASSERT_TRUE(w->PowerDown(0, PowerDeviceD3, PowerActionSleep));
        std::vector<uint16_t> ops = OpcodesSince(before);
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0], kHciReset);
        EXPECT_GE(w->Now() - start, 200 * 10000LL);
        if (recoveryOff) {
            EXPECT_EQ(ops, std::vector<uint16_t>{kHciReset});
            EXPECT_EQ(Ctx()->DevicePowerState, WdfPowerDeviceD3);
        } else {
            // No closing DDC entry: the sequence ended at the reset.
            EXPECT_TRUE(ops.size() < 2 || ops[1] != kDdcWrite);
        }
    }
}

// A removed controller (a failed reset to the bootloader) takes the short path: nothing on the
// wire, the pending product reset reported as timed out.
TEST_F(BringUpWorld, RemovedDeviceGetsNoPowerDownCommands)
{
    Make(ControllerJson("FENWRIK_A0", "bootloader"));
    ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
    Ctx()->Removed = 1;
    Ctx()->ResetPending = 1;
    size_t before = Controller().CommandsReceived().size();
    ASSERT_TRUE(w->PowerDown(0, PowerDeviceD3, PowerActionSleep));
    EXPECT_TRUE(OpcodesSince(before).empty());
    EXPECT_EQ(EventLogCount(0xC0060749, "Device Reset Timeout"), 1u);
}

// The stack's last command was HCI_Reset: D0 exit sends no second one and goes on with the
// rest of its sequence.
TEST_F(BringUpWorld, NoSecondHciResetAfterTheStacks)
{
    Make(ControllerJson("FENWRIK_A0", "bootloader"));
    ASSERT_TRUE(w->Start()) << ::testing::PrintToString(w->Failures());
    ASSERT_TRUE(w->HostInit()) << ::testing::PrintToString(w->Failures());
    w->Host().SendRawCommand({0x03, 0x0C, 0x00});
    ASSERT_TRUE(w->RunUntilIdle());
    ASSERT_EQ(Ctx()->LastCommandOpcode, kHciReset);
    size_t before = Controller().CommandsReceived().size();
    ASSERT_TRUE(w->PowerDown(0, PowerDeviceD3, PowerActionSleep));
    EXPECT_EQ(OpcodesSince(before), (std::vector<uint16_t>{kHostNotify, kDdcWrite, kNewGenOnOff}));
}

} // namespace
