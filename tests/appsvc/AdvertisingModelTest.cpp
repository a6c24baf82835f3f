// The controller model's advertising table as a controller answers: errors, fragments,
// exclusivity of legacy and extended commands, durations and resets.
#include <gtest/gtest.h>

#include <kmhost/Scheduler.h>

#include <vector>

#include "sim/AdvertisingModel.h"
#include "sim/ControllerModel.h"
#include "sim/Hci.h"

namespace {

using sim::Bytes;

// The parameters of LE Set Extended Advertising Parameters, 25 bytes with multi-byte fields low
// byte first: the interval A0 00 00 is 160 units of 0.625 ms, or 100 ms, and 0x7F leaves the
// transmit power to the controller. The remaining values are ones the model accepts, so a refusal
// comes from the handle, the channel map or the model's state.
Bytes Params(uint8_t handle, uint8_t channels = 7)
{
    return {handle, 0x00, 0x00, 0xA0, 0x00, 0x00, 0xA0, 0x00, 0x00, channels, 0x01, 0x00, 0,
            0,      0,    0,    0,    0,    0x00, 0x7F, 0x01, 0x00, 0x01,     0x00, 0x00};
}

class AdvModel : public ::testing::Test {
  protected:
    // The status of the Command Complete (or Status) the model answered.
    int Send(uint16_t opcode, Bytes params)
    {
        // The opcode goes low byte first, then a one-byte parameter length: 0x2036 with the 25
        // bytes of Params starts 36 20 19.
        Bytes cmd = {uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
        cmd.insert(cmd.end(), params.begin(), params.end());
        c.OnCommand(cmd);
        if (!c.HasEvent())
            return -1;
        Bytes e = c.PopEvent();
        last = e;
        // A Command Complete (0x0E) has its length, packet count and two opcode bytes before the
        // status, hence index 5; a Command Status has the status right after the length, at index
        // 2.
        return e[0] == 0x0E ? e[5] : e[2];
    }
    // The duration counts in units of 10 ms, and 0 sets no time limit.
    int Enable(uint8_t on, uint8_t handle, uint16_t duration = 0)
    {
        return Send(0x2039, {on, 1, handle, uint8_t(duration), uint8_t(duration >> 8), 0});
    }
    sim::ControllerModel c;
    Bytes last;
};

TEST_F(AdvModel, AnswersAsAController)
{
    // The rows run in order on one model and depend on each other: "parameters" creates the set
    // that the rows above it find missing, and "enable" is why later parameters, fragments and
    // removal are refused. The statuses are HCI error codes: 0x42 unknown advertising identifier,
    // 0x12 invalid parameters, 0x0C command disallowed.
    struct Step {
        const char* what;
        uint16_t opcode;
        Bytes params;
        int status;
    } steps[] = {
        {"data for a handle with no set", 0x2037, {0xEE, 3, 0, 1, 0xAA}, 0x42},
        {"enable of no set", 0x2039, {1, 1, 0xEE, 0, 0, 0}, 0x42},
        {"disable of no set", 0x2039, {0, 1, 0xEE, 0, 0, 0}, 0x42},
        {"removal of no set", 0x203C, {0xEE}, 0x42},
        {"address of no set", 0x2035, {0xEE, 1, 2, 3, 4, 5, 6}, 0x42},
        {"handle above 0xEF", 0x2036, Params(0xF0), 0x12},
        {"channel map 0", 0x2036, Params(0xEE, 0), 0x12},
        {"parameters", 0x2036, Params(0xEE), 0x00},
        {"disabling a set not enabled", 0x2039, {0, 1, 0xEE, 0, 0, 0}, 0x00},
        {"first fragment", 0x2037, {0xEE, 1, 0, 2, 0x01, 0x02}, 0x00},
        {"last fragment", 0x2037, {0xEE, 2, 0, 1, 0x03}, 0x00},
        {"enable", 0x2039, {1, 1, 0xEE, 0, 0, 0}, 0x00},
        {"parameters of an enabled set", 0x2036, Params(0xEE), 0x0C},
        {"fragment for an enabled set", 0x2037, {0xEE, 1, 0, 1, 0x09}, 0x0C},
        {"complete data for an enabled set", 0x2037, {0xEE, 3, 0, 1, 0x07}, 0x00},
        {"removal of an enabled set", 0x203C, {0xEE}, 0x0C},
        {"legacy scanning after extended", 0x200B, {1, 0x10, 0, 0x10, 0, 0, 0}, 0x0C},
        {"extended scanning, two PHYs, one entry", 0x2041, {0, 0, 0x05, 1, 0x10, 0, 0x10, 0}, 0x12},
        {"extended scanning, one entry per PHY",
         0x2041,
         {0, 0, 0x05, 1, 0x10, 0, 0x10, 0, 1, 0x10, 0, 0x10, 0},
         0x00},
        {"monitor", 0xFC1E, {0x03, 0x80, 0x90, 0, 0, 1}, 0x00},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(Send(s.opcode, s.params), s.status);
    }
    // The last row's answer is still held here: six bytes up to the status, then two return bytes.
    EXPECT_EQ(last.size(), 8u);
    EXPECT_EQ(last[6], 0x03) << "the sub-command echoed";
    EXPECT_EQ(last[7], 1) << "then the monitor handle";
    ASSERT_TRUE(c.Advertising().Sets().at(0xEE).enabled);
    // The complete data replaced the joined fragments 01 02 03, and the refused fragment 0x09 left
    // no trace.
    EXPECT_EQ(c.Advertising().Sets().at(0xEE).data, (Bytes{0x07}));
    EXPECT_EQ(c.Advertising().Monitors(), 1u);

    // Any HCI_Reset: every set, the scan and the monitors go; legacy is allowed again.
    EXPECT_EQ(Send(sim::hci::kReset, {}), 0);
    EXPECT_TRUE(c.Advertising().Sets().empty());
    EXPECT_EQ(c.Advertising().Monitors(), 0u);
    EXPECT_EQ(Send(0x200B, {1, 0x10, 0, 0x10, 0, 0, 0}), 0x00);
    // The exclusion works both ways: the legacy scan accepted just before now shuts out the
    // extended commands.
    EXPECT_EQ(Send(0x2036, Params(0xEE)), 0x0C) << "extended after legacy";
}

TEST_F(AdvModel, FragmentsJoinAndTheSetLimitHolds)
{
    ASSERT_EQ(Send(0x2036, Params(0x01)), 0);
    // The second byte is the operation: 1 first fragment, 0 intermediate, 2 last.
    ASSERT_EQ(Send(0x2037, {0x01, 1, 0, 2, 0xA1, 0xA2}), 0);
    ASSERT_EQ(Send(0x2037, {0x01, 0, 0, 1, 0xA3}), 0);
    ASSERT_EQ(Send(0x2037, {0x01, 2, 0, 1, 0xA4}), 0);
    EXPECT_EQ(c.Advertising().Sets().at(0x01).data, (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));
    c.Advertising().SetLimit(2);
    EXPECT_EQ(Send(0x2036, Params(0x02)), 0);
    // Sets 0x01 and 0x02 already fill the limit, so a third gets 0x07, memory capacity exceeded.
    EXPECT_EQ(Send(0x2036, Params(0x03)), 0x07);
    EXPECT_EQ(Send(0x2036, Params(0x02)), 0) << "an existing set is not a new one";
}

TEST_F(AdvModel, ADurationEndsTheAdvertising)
{
    ASSERT_EQ(Send(0x2036, Params(0xEC)), 0);
    ASSERT_EQ(Enable(1, 0xEC, 100), 0); // 1 s
    // The scheduler counts in 100 ns units, so this stops 0.5 s into the 1 s duration; the next
    // run goes on to 1.1 s, past its end.
    kmhost::Sched().RunUntilIdle(kmhost::Sched().Now() + 5000000);
    EXPECT_TRUE(c.Advertising().Sets().at(0xEC).enabled);
    kmhost::Sched().RunUntilIdle(kmhost::Sched().Now() + 6000000);
    EXPECT_FALSE(c.Advertising().Sets().at(0xEC).enabled);
    // A power loss in sleep takes the sets; a powered state keeps them.
    ASSERT_EQ(Enable(1, 0xEC), 0);
    c.Advertising().EnterHostState(4, true);
    EXPECT_TRUE(c.Advertising().Sets().at(0xEC).enabled);
    c.Advertising().EnterHostState(5, false);
    EXPECT_TRUE(c.Advertising().Sets().empty());
    auto j = c.Advertising().ToJson();
    // Each EnterHostState call left one entry, in call order, with the sets that remained, keyed
    // by handle in hex.
    EXPECT_EQ(j["host_states"][0]["advertising"]["EC"], "");
    EXPECT_EQ(j["host_states"][1]["advertising"], nlohmann::json::object());
}

} // namespace
