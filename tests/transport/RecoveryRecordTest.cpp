// The recovery counter across simulated local time: each unanswered command ends in a platform
// reset that is counted in the registry with its local time; the next device picks the record
// up, and a recovery 15 seconds or an hour boundary after the last one starts the count again.
#include "support/TransportWorld.h"

namespace {

using avqtest::OwnExchange;

struct Local {
    int day, hour, minute, second;
};

// Local time at virtual time T (not later than now), from the kernel's clock and bias.
Local LocalAt(int64_t t)
{
    LARGE_INTEGER system{}, local{};
    system.QuadPart = kmhost::Kernel().SystemTime() - (kmhost::Sched().Now() - t);
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&local, &f);
    return {f.Day, f.Hour, f.Minute, f.Second};
}

TEST_F(OwnExchange, RecoveryCounterFollowsTheFifteenSecondWindowInLocalTime)
{
    // Local time two hours ahead of the system clock: the records must show local hours.
    const LONG bias = -120;
    SetLocalTime(2026, 3, 9, 10, 20, 30, bias);

    struct Step {
        const char* label;
        int advanceSeconds; // clock moved on before the failure (-1: set to 10:59:50 first)
        uint32_t counter;   // after the recovery
    };
    const Step steps[] = {
        {"first recovery", 0, 1},
        {"again within 15 s", 0, 2},
        {"20 s after the last", 20, 1},
        {"again within 15 s", 0, 2},
        {"8 s later but in the next hour", -1, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        if (s.advanceSeconds < 0) {
            // Recover at about 10:59:54, then fail again about 8 s later, past 11:00.
            SetLocalTime(2026, 3, 9, 10, 59, 50, bias);
            world->Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true, .times = 1});
            ASSERT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
            ctx = GetFilterExtension(world->Device());
            ASSERT_EQ(ParamDword("LastRecoveryTime").value_or(0) >> 16 & 0xFF, 10u);
            AdvanceClock(4);
        } else {
            AdvanceClock(s.advanceSeconds);
        }
        world->Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true, .times = 1});
        kmhost::DevNode* before = world->Node();
        ASSERT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
        ASSERT_FALSE(world->Usb().ResetCalls().empty());
        const Local at = LocalAt(world->Usb().ResetCalls().back().time); // counted right then
        ASSERT_NE(world->Node(), before);
        ASSERT_NE(world->Device(), nullptr);
        ctx = GetFilterExtension(world->Device());

        EXPECT_EQ(ParamDword("LastRecoveryCounter"), s.counter);
        EXPECT_EQ(ctx->LastRecoveryCounter, s.counter); // the new device loaded the record
        const uint32_t packed = ParamDword("LastRecoveryTime").value_or(0);
        EXPECT_EQ(ctx->LastRecoveryTime, packed);
        EXPECT_EQ(packed >> 24, uint32_t(at.day));
        EXPECT_EQ(packed >> 16 & 0xFF, uint32_t(at.hour));
        EXPECT_EQ(packed >> 8 & 0xFF, uint32_t(at.minute));
        EXPECT_LE(uint32_t(at.second) - (packed & 0xFF), 1u);
        EXPECT_TRUE(world->ChecksHeld());
    }
}

} // namespace
