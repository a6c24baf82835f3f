// Scenario tests of the driver's own HCI exchanges in the simulated world: a command answered by
// Command Complete, by Command Status, after unrelated events (kept for the stack), and not at
// all (the command timer, the transfer time-out, its ETW event and the product-reset request).
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <kmhost/Kernel.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "AvqStatus.h"
#include "EventReport.h"
#include "FilterExtension.h"
#include "HciTransport.h"
#include "sim/World.h"

namespace {

// A started device whose host transport has posted nothing yet, so that the driver's own reads
// are the only ones on the event pipe.
class OwnExchange : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.LoadDriver());
        ASSERT_TRUE(world.AddDevice());
        ASSERT_TRUE(world.Start());
        ctx = GetFilterExtension(world.Device());
        ASSERT_NE(ctx, nullptr);
    }

    // Runs Fn on a passive driver thread and drives the world until it is idle.
    void RunPassive(std::function<void()> fn)
    {
        kmhost::Sched().Spawn("test", PASSIVE_LEVEL, std::move(fn));
        ASSERT_TRUE(world.RunUntilIdle());
    }

    NTSTATUS SendWait(USHORT opcode, UCHAR eventCode, std::vector<UCHAR>* eventOut)
    {
        NTSTATUS status = STATUS_PENDING;
        RunPassive([&] {
            HCI_PACKET_BUFFER cmd{};
            HCI_PACKET_BUFFER evt{};
            ULONG64 evtLength = sizeof(evt);
            cmd.Bytes[0] = (UCHAR)opcode;
            cmd.Bytes[1] = (UCHAR)(opcode >> 8);
            status = HciSendCommandWaitEvent(world.Device(), &cmd, 3, &evt, &evtLength, eventCode);
            if (eventOut != nullptr) {
                eventOut->assign(evt.Bytes, evt.Bytes + evtLength);
            }
        });
        return status;
    }

    sim::World world;
    tFILTER_EXTENSION* ctx = nullptr;
};

TEST_F(OwnExchange, AnsweredByCommandComplete)
{
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0x0C03, 0x0E, &event), STATUS_SUCCESS);
    ASSERT_GE(event.size(), 6u);
    EXPECT_EQ(event[0], 0x0E);
    EXPECT_EQ(event[3], 0x03);
    EXPECT_EQ(event[4], 0x0C);
    EXPECT_EQ(ctx->LastCommandOpcode, 0x0C03);
    EXPECT_EQ(ctx->LastEventHeader & 0xFF, 0x0E);
}

TEST_F(OwnExchange, AnsweredByCommandStatus)
{
    world.Controller().ReplyWith(0xFC8B,
                                 sim::ReplyOverride{.raw = {0x0F, 0x04, 0x01, 0x01, 0x8B, 0xFC}});
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0xFC8B, 0x0F, &event), STATUS_SUCCESS);
    ASSERT_EQ(event.size(), 6u);
    EXPECT_EQ(event[2], 0x01);
}

TEST_F(OwnExchange, UnrelatedEventsAreDroppedAndAHardwareErrorIsKeptForTheStack)
{
    world.Controller().SetHandler(sim::ControllerMode::Operational, 0x0C03,
                                  [](sim::ControllerModel& c, uint16_t, sim::ByteSpan) {
                                      c.Emit({0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00});
                                      c.Emit({0x10, 0x01, 0x13});
                                      c.Complete(0x0C03, 0x00);
                                  });
    std::vector<UCHAR> event;
    EXPECT_EQ(SendWait(0x0C03, 0x0E, &event), AVQ_STATUS_HARDWARE_ERROR_EVENT);
    EXPECT_TRUE(event.empty());
    EXPECT_EQ(ctx->LastHardwareErrorCode, 0x13);
    EXPECT_EQ(WdfCollectionGetCount(ctx->PendingEvents), 1u);
}

TEST_F(OwnExchange, SilenceWithRecoveryDisabledEndsInIoTimeout)
{
    ctx->RecoveryDisabled = 1;
    world.Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true});
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_IO_TIMEOUT);
    EXPECT_EQ(ctx->CyclePortDone, 0);
    EXPECT_EQ(ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET], nullptr);
}

TEST_F(OwnExchange, SilenceAsksForAProductResetThatMayAskAgainWhenItDidNothing)
{
    world.Controller().ReplyWith(0x0C03, sim::ReplyOverride{.silent = true});
    EXPECT_EQ(SendWait(0x0C03, 0x0E, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ctx->RecoveryReason, 2u);
    // No peer, no platform interface, reason 2: the work item did nothing, so the device is free
    // to ask for recovery again and nothing was counted.
    EXPECT_EQ(ctx->CyclePortDone, 0);
    EXPECT_EQ(ctx->WorkItems[WORKITEM_SLOT_PRODUCT_RESET], nullptr);
    EXPECT_EQ(ctx->LastRecoveryCounter, 0u);
}

} // namespace
