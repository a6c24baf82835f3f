// The debug interface's packet path: a 1021-byte ACL packet from the controller delivered to the
// tool's ACL channel, with a read pending (copied straight into it) and without one (stored by
// reference; the store is full, so each push drops the oldest), per packet, against a memcpy of
// the packet's bytes in the same run. A test-mode device in the simulated world; the work runs
// on the host thread, where km's framework calls are plain calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/DebugTool.h"
#include "sim/World.h"

#include <ntddk.h>
#include <wdf.h>
#include <kmhost/Files.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "DbgDevIfc.h"
#include "FilterExtension.h"

namespace {

constexpr size_t kPacket = 1021;

// Both benchmarks and main share one instance. The world owns the simulated device that the other
// members belong to, and a non-null dbg means that every setup step succeeded.
struct Setup {
    std::unique_ptr<sim::World> world;
    PDBG_DEVICE_IFC_DATA dbg = nullptr;
    int acl = 0;
    WDFMEMORY packet = nullptr;
};

// Builds the world on the first call and hands back the same one afterwards. Because tried is set
// before any work, a failed setup is not attempted again: dbg is still null, so later calls return
// nullptr too.
Setup* Started()
{
    static Setup s;
    static bool tried = false;
    if (tried)
        return s.dbg ? &s : nullptr;
    tried = true;
    sim::WorldOptions o;
    o.registryText = "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\"
                     "Parameters]\r\n\"Test Mode\"=dword:00000001\r\n";
    s.world = std::make_unique<sim::World>(o);
    if (!(s.world->LoadDriver() && s.world->AddDevice() && s.world->Start()))
        return nullptr;
    kmhost::SetTraceLevel(TRACE_LEVEL_INFORMATION);
    std::string link;
    // The suffix test needs more than four characters because "\ACL" itself is four; if several
    // links match, the last one wins.
    for (const std::string& l : kmhost::InterfaceLinks(sim::kDebugInterfaceGuid))
        if (l.size() > 4 && l.substr(l.size() - 4) == "\\ACL")
            link = l;
    bool opened = false;
    // The lambda captures locals by reference and only runs once the scheduler does, so
    // RunUntilIdle must come before link and opened go out of scope.
    kmhost::Sched().Spawn("bench-open", PASSIVE_LEVEL, [&] {
        NTSTATUS status;
        s.acl = kmhost::OpenFile(link, "\\ACL", kmhost::Caller::Administrator, &status);
        opened = true;
    });
    s.world->RunUntilIdle();
    if (!opened || s.acl == 0)
        return nullptr;
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'hcnB', kPacket,
                                    &s.packet, &buffer)))
        return nullptr;
    std::memset(buffer, 0x5A, kPacket);
    s.dbg = static_cast<PDBG_DEVICE_IFC_DATA>(GetFilterExtension(s.world->Device())->DbgDevice);
    return s.dbg ? &s : nullptr;
}

void Run(benchmark::State& state, bool readPending)
{
    Setup* s = Started();
    if (s == nullptr) {
        state.SkipWithError("the world did not start");
        return;
    }
    std::vector<UCHAR> source(kPacket, 0x5A), copy(kPacket);
    using Clock = std::chrono::steady_clock;
    double pathSeconds = 0, memcpySeconds = 0;
    std::vector<std::shared_ptr<kmhost::UserIo>> reads;
    for (auto _ : state) {
        if (readPending) {
            state.PauseTiming();
            // One read per packet, posted outside the timed span and as long as the packet, so
            // that each delivery finds a read waiting.
            reads.push_back(kmhost::ReadFile(s->acl, kPacket));
            state.ResumeTiming();
        }
        auto t0 = Clock::now();
        DbgDevIfcDeliver(s->dbg, DBG_DELIVER_ACL, s->packet, kPacket);
        auto t1 = Clock::now();
        std::memcpy(copy.data(), source.data(), kPacket);
        // Makes the compiler treat the copied bytes as observed; otherwise it could drop the
        // memcpy, since nothing reads copy.
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        pathSeconds += std::chrono::duration<double>(t1 - t0).count();
        memcpySeconds += std::chrono::duration<double>(t2 - t1).count();
        // With UseManualTime this value alone is the reported time, so the memcpy and the posting
        // of reads stay out of it.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // Finished reads are released 256 at a time, which bounds memory over a long run.
        if (readPending && reads.size() >= 256) {
            state.PauseTiming();
            reads.clear();
            state.ResumeTiming();
        }
    }
    const double packets = double(state.iterations());
    // Total seconds to nanoseconds per packet: 0.002 s over 10000 packets gives 200.
    state.counters["ns_per_packet"] = benchmark::Counter(pathSeconds * 1e9 / packets);
    state.counters["memcpy_ns"] = benchmark::Counter(memcpySeconds * 1e9 / packets);
    state.counters["ratio_to_memcpy"] = benchmark::Counter(pathSeconds / memcpySeconds);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void BM_DebugAclReadPending(benchmark::State& state)
{
    Run(state, true);
}

void BM_DebugAclStoreFullDropping(benchmark::State& state)
{
    Run(state, false);
}

} // namespace

// Both benchmarks use the same device and by default run in the order registered here. The second
// leaves its packets unread, so the one that needs waiting reads goes first.
BENCHMARK(BM_DebugAclReadPending)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DebugAclStoreFullDropping)->UseManualTime()->Unit(benchmark::kNanosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter kept both benchmarks from running, this call builds the world just to tear it
    // down. The packet is deleted while the world still exists, and the reset destroys the world
    // here, not during static destruction after main.
    if (Setup* s = Started()) {
        WdfObjectDelete(s->packet);
        s->world.reset();
    }
    return 0;
}
