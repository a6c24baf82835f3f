// Many interleavings of the host's traffic with the driver's own sequences: whatever the seed
// picks (which thread runs, completions inline or deferred), every host request is completed
// exactly once and the verifier finds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/WorldFixture.h"
#include "sim/HostTransport.h"
#include "sim/UsbDevice.h"

#include <ntddk.h>
#include <wdf.h>
#include <kmhost/Scheduler.h>

#include "FilterExtension.h"
#include "PendingEvents.h"
#include "UrbRouter.h"

namespace {

using sim::Bytes;

// The driver's side: a hold sequence that ends with a release, and events kept for the stack.
void StartDriverActivity(sim::World& w)
{
    WDFDEVICE device = w.Device();
    kmhost::Sched().Spawn("hold-sequence", PASSIVE_LEVEL, [device] {
        tFILTER_EXTENSION* ctx = GetFilterExtension(device);
        ctx->CfaWait.State = 1;
        kmhost::Sched().Sleep(20 * 10000); // 20 ms of virtual time
        ctx->CfaWait.State = 2;
        ReleaseHeldRequests(device);
    });
    kmhost::Sched().Spawn("pending-events", PASSIVE_LEVEL, [device] {
        const Bytes events[] = {{0x0F, 0x04, 0x00, 0x01, 0x01, 0x10},
                                {0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00}};
        for (const Bytes& e : events) {
            QueuePendingHciEvent(device, e.data(), e.size());
            kmhost::Sched().Sleep(3 * 10000);
        }
    });
}

// The host's side beyond its initialisation: every kind of request the router sorts.
void StartHostMix(sim::HostTransport& host, uint64_t seed)
{
    sim::HostRawOptions dispatch{.atDispatch = true};
    sim::HostRawOptions mdl{.mdlOnly = true};
    host.SendRawCommand({0x01, 0x10, 0x00}, (seed & 1) ? dispatch : sim::HostRawOptions{});
    host.SendRawCommand({0x00, 0xFC, 0x01, 0x00});
    host.SendRawCommand({0x3A, 0xFE, 0x00});
    host.SendRawCommand({0x00});
    host.SendRawCommand({0x0B, 0x20, 0x07, 0x00, 0x60, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00});
    host.SendRawAcl({0x01, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00}, (seed & 2) ? mdl : dispatch);
    host.SendRawRead(true, 64, (seed & 4) ? mdl : sim::HostRawOptions{});
    host.SendRawRead(false, 1021, mdl);
    host.SendPipeUrb(URB_FUNCTION_SYNC_RESET_PIPE, host.BulkInPipe(), dispatch);
    host.SendPipeUrb(URB_FUNCTION_SYNC_CLEAR_STALL, host.InterruptInPipe());
    host.SendIoctl(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION);
    host.SendIoctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS);
}

TEST(RouterSeeds, EveryHostRequestCompletesOnceAcrossInterleavings)
{
    for (uint64_t seed = 1; seed <= 200; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::World w({.seed = seed});
        kmhost::Sched().SetDeferredCompletionChance(double(seed % 5) / 4.0);
        ASSERT_TRUE(w.LoadDriver() && w.AddDevice() && w.Start());

        StartDriverActivity(w);
        ASSERT_TRUE(w.HostInit()) << (w.Failures().empty() ? "" : w.Failures().back());
        StartHostMix(w.Host(), seed);
        ASSERT_TRUE(w.RunUntilIdle());
        ASSERT_TRUE(w.Remove());
        ASSERT_TRUE(w.Unload());

        sim::RequestCounts counts = w.Requests();
        EXPECT_EQ(counts.lost, 0u);
        EXPECT_EQ(counts.completedTwice, 0u);
        EXPECT_TRUE(w.VerifierFindings().empty())
            << (w.VerifierFindings().empty() ? "" : w.VerifierFindings().front());
        EXPECT_TRUE(w.Usb().Findings().empty())
            << (w.Usb().Findings().empty() ? "" : w.Usb().Findings().front());
        if (HasFailure()) {
            std::fprintf(stderr, "%s", w.Log().Format().c_str());
            break;
        }
    }
}

} // namespace
