// The router's per-URB work on the stack's two hot reads, against a memcpy of the same bytes in
// the same run: the inspection before a read is sent (what classification does for a bulk or
// interrupt URB) and the inspection of its completion, each under UrbInspectLock as the router
// takes it. A 64-byte event read (a Command Complete nobody awaits) and a 1021-byte ACL read.
// The work runs on the host thread, where km's framework calls are plain calls (no yield to the
// scheduler), so the figure is the router's own cost plus km's bookkeeping per call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/HostTransport.h"
#include "sim/World.h"

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "FilterExtension.h"
#include "TrafficInspection.h"

namespace {

constexpr int kBatch = 256;

// One started filter device under a configured host; made once per process.
std::unique_ptr<sim::World> world;

sim::World* StartedWorld()
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        world = std::make_unique<sim::World>();
        bool ok = world->LoadDriver() && world->AddDevice() && world->Start();
        if (ok) {
            world->Host().StartConfigureOnly();
            ok = world->RunUntilIdle() && world->Host().InitSucceeded();
        }
        if (!ok) {
            world.reset();
        } else {
            // No verbose session: the packet dumps are off, as on a system nobody traces.
            kmhost::SetTraceLevel(TRACE_LEVEL_INFORMATION);
        }
    }
    return world.get();
}

void RunInspection(benchmark::State& state, bool eventRead)
{
    sim::World* w = StartedWorld();
    if (w == nullptr) {
        state.SkipWithError("the world did not start");
        return;
    }
    tFILTER_EXTENSION* ctx = GetFilterExtension(w->Device());
    const size_t size = eventRead ? 64 : 1021;

    std::vector<UCHAR> received(size, 0x5A);
    if (eventRead) {
        const UCHAR header[] = {0x0E, UCHAR(size - 2), 0x01, 0x01, 0x10, 0x00};
        std::memcpy(received.data(), header, sizeof(header));
    } else {
        received[0] = 0x01;
        received[1] = 0x20;
        received[2] = UCHAR((size - 4) & 0xFF);
        received[3] = UCHAR((size - 4) >> 8);
    }
    std::vector<UCHAR> buffer(size), copy(size);
    URB urb{};
    auto& t = urb.UrbBulkOrInterruptTransfer;
    t.Hdr.Length = sizeof(t);
    t.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    t.PipeHandle = eventRead ? ctx->InterruptInPipeHandle : ctx->BulkInPipeHandle;
    t.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    t.TransferBuffer = buffer.data();

    using Clock = std::chrono::steady_clock;
    double routerSeconds = 0, memcpySeconds = 0;
    BOOLEAN intercepted = FALSE;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            t.TransferBufferLength = ULONG(size);
            WdfSpinLockAcquire(ctx->UrbInspectLock);
            InspectDataTransfer(&urb, ctx, FALSE, &intercepted);
            WdfSpinLockRelease(ctx->UrbInspectLock);
            // What the device wrote into the read.
            std::memcpy(buffer.data(), received.data(), size);
            WdfSpinLockAcquire(ctx->UrbInspectLock);
            InspectDataTransfer(&urb, ctx, TRUE, &intercepted);
            WdfSpinLockRelease(ctx->UrbInspectLock);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            std::memcpy(copy.data(), received.data(), size);
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        double batchSeconds = std::chrono::duration<double>(t1 - t0).count();
        routerSeconds += batchSeconds;
        memcpySeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(batchSeconds);
    }
    // The router's figure includes one memcpy of the received bytes per URB (the device's part);
    // the ratio compares the router's time with a plain copy of the same bytes.
    const double urbs = double(state.iterations()) * kBatch;
    state.counters["ns_per_urb"] = benchmark::Counter(routerSeconds * 1e9 / urbs);
    state.counters["memcpy_ns"] = benchmark::Counter(memcpySeconds * 1e9 / urbs);
    state.counters["ratio_to_memcpy"] = benchmark::Counter(routerSeconds / memcpySeconds);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * int64_t(size));
}

void BM_RouterEventRead64(benchmark::State& state)
{
    RunInspection(state, true);
}

void BM_RouterAclRead1021(benchmark::State& state)
{
    RunInspection(state, false);
}

} // namespace

BENCHMARK(BM_RouterEventRead64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouterAclRead1021)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The world is taken down before the process exits, in the order a system would.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (world) {
        world->Remove();
        world->Unload();
        world.reset();
    }
    return 0;
}
