// A started filter device under the simulated host, with the host's configuration done and no
// reads posted: router tests then send single requests and look at both sides.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "support/WorldFixture.h"
#include "sim/HostTransport.h"
#include "sim/UsbDevice.h"

#include <ntddk.h>
#include <wdf.h>
#include <kmhost/Scheduler.h>

#include "FilterExtension.h"

namespace routertest {

using sim::Bytes;

class RouterWorld : public avqtest::WorldTest {
  protected:
    // Load, add, start and configure; false (with the reason in the timeline) when a step failed.
    bool Bring(sim::WorldOptions options = {})
    {
        sim::World& w = MakeWorld(std::move(options));
        if (!(w.LoadDriver() && w.AddDevice() && w.Start())) {
            return false;
        }
        w.Host().StartConfigureOnly();
        bool ok = w.RunUntilIdle() && w.Host().InitSucceeded();
        Mark();
        return ok;
    }

    // What the device and the controller saw before this point is not counted below.
    void Mark()
    {
        urbMark_ = Usb().Urbs().size();
        commandMark_ = W().Controller().CommandsReceived().size();
    }

    tFILTER_EXTENSION* Ctx() { return GetFilterExtension(W().Device()); }
    sim::HostTransport& Host() { return W().Host(); }
    sim::UsbDevice& Usb() { return W().Usb(); }

    // Runs fn on a logical thread of the world at the given level, then lets the world settle.
    bool RunIn(KIRQL irql, std::function<void()> fn)
    {
        kmhost::Sched().Spawn("router-test", irql, std::move(fn));
        return W().RunUntilIdle();
    }

    bool Done(size_t index) { return Host().Requests().at(index).completions > 0; }
    NTSTATUS StatusOf(size_t index) { return Host().Requests().at(index).status; }

    // URBs that reached the device since the mark.
    std::vector<sim::UrbRecord> UrbsSinceMark()
    {
        const auto& urbs = Usb().Urbs();
        return std::vector<sim::UrbRecord>(urbs.begin() + std::min(urbMark_, urbs.size()),
                                           urbs.end());
    }
    size_t UrbsAtDevice(USHORT function)
    {
        auto urbs = UrbsSinceMark();
        return size_t(std::count_if(urbs.begin(), urbs.end(), [&](const sim::UrbRecord& r) {
            return r.function == function;
        }));
    }
    size_t ReadsAtDevice(sim::PipeKind kind)
    {
        auto urbs = UrbsSinceMark();
        return size_t(std::count_if(urbs.begin(), urbs.end(), [&](const sim::UrbRecord& r) {
            return r.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && r.pipe == kind;
        }));
    }
    // Commands the controller received since the mark, in their order.
    std::vector<USHORT> OpcodesAtController()
    {
        const auto& all = W().Controller().CommandsReceived();
        std::vector<USHORT> out;
        for (size_t i = std::min(commandMark_, all.size()); i < all.size(); i++) {
            out.push_back(all[i].size() >= 2 ? USHORT(all[i][0] | (all[i][1] << 8)) : 0);
        }
        return out;
    }
    size_t CommandsAtController(USHORT opcode)
    {
        auto ops = OpcodesAtController();
        return size_t(std::count(ops.begin(), ops.end(), opcode));
    }

    void ExpectCleanRun()
    {
        sim::RequestCounts counts = W().Requests();
        EXPECT_EQ(counts.lost, 0u);
        EXPECT_EQ(counts.completedTwice, 0u);
        EXPECT_TRUE(W().VerifierFindings().empty());
        EXPECT_TRUE(Usb().Findings().empty());
    }

  private:
    size_t urbMark_ = 0;
    size_t commandMark_ = 0;
};

inline Bytes CommandComplete(USHORT opcode, UCHAR status, Bytes params = {})
{
    Bytes e = {0x0E, UCHAR(4 + params.size()), 0x01, UCHAR(opcode), UCHAR(opcode >> 8), status};
    for (UCHAR b : params) {
        e.push_back(b);
    }
    return e;
}

inline USHORT EventOpcode(const Bytes& e)
{
    return e.size() >= 5 ? USHORT(e[3] | (e[4] << 8)) : 0;
}

} // namespace routertest
