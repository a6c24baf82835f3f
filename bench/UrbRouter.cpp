// The filter's cost per URB on the real path, against a pass-through filter of the same shape in
// the same run. Each URB goes from the host transport through the stack to the simulated device
// and back: the avq filter's FilterEvtIoInternalDeviceControl classifies it, forwards it and
// inspects its completion; the pass-through filter (a default parallel queue for internal I/O
// controls, forward with a completion routine that completes the request, no inspection) only
// forwards. Three URBs: a 1021-byte ACL read, a 64-byte event read (a Command Complete nobody
// awaits), and a command on the control pipe. Each round builds one world of each in turn and
// times a batch in both, so a drift of the machine's speed hits both alike.
//
// Figures per URB: avq_ns, passthrough_ns, driver_ns (their difference), and
// ratio_avq_over_passthrough = measured / baseline (higher is slower).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/ControllerModel.h"
#include "sim/HostTransport.h"
#include "sim/World.h"

#include <ntddk.h>
#include <wdf.h>
#include <usb.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "AvqTrace.h"

namespace {

constexpr int kBatch = 200;

// ---------------------------------------------------------------------------------------------
// The pass-through filter

VOID PassDone(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT)
{
    WdfRequestComplete(request, params->IoStatus.Status);
}

VOID PassIo(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG)
{
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, PassDone, nullptr);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)),
                        WDF_NO_SEND_OPTIONS)) {
        WdfRequestComplete(request, WdfRequestGetStatus(request));
    }
}

NTSTATUS PassAdd(WDFDRIVER, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WDFDEVICE device;
    NTSTATUS s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(s))
        return s;
    WDF_IO_QUEUE_CONFIG q;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&q, WdfIoQueueDispatchParallel);
    q.EvtIoInternalDeviceControl = PassIo;
    return WdfIoQueueCreate(device, &q, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

NTSTATUS PassEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    WDF_DRIVER_CONFIG c;
    WDF_DRIVER_CONFIG_INIT(&c, PassAdd);
    return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &c, WDF_NO_HANDLE);
}

// ---------------------------------------------------------------------------------------------

enum class Urb { AclRead, EventRead, Command };

// A started device under a configured host (descriptors and configuration, no reads posted).
std::unique_ptr<sim::World> StartWorld(PDRIVER_INITIALIZE entry)
{
    sim::WorldOptions o;
    o.driverEntry = entry;
    auto w = std::make_unique<sim::World>(o);
    if (!(w->LoadDriver() && w->AddDevice() && w->Start()))
        return nullptr;
    w->Host().StartConfigureOnly();
    if (!w->RunUntilIdle() || !w->Host().InitSucceeded())
        return nullptr;
    // No verbose session: the packet dumps are off, as on a system nobody traces.
    kmhost::SetTraceLevel(TRACE_LEVEL_INFORMATION);
    return w;
}

void StopWorld(std::unique_ptr<sim::World>& w)
{
    w->Remove();
    w->Unload();
    w.reset();
}

// Seconds for kBatch URBs of one kind, each sent, answered by the device and completed to the
// host before the next; negative when one did not complete.
double TimeBatch(sim::World& w, Urb kind)
{
    sim::HostTransport& host = w.Host();
    sim::ControllerModel& c = w.Controller();
    sim::Bytes acl(1021, 0x5A);
    acl[0] = 0x01;
    acl[1] = 0x20;
    acl[2] = uint8_t((1021 - 4) & 0xFF);
    acl[3] = uint8_t((1021 - 4) >> 8);
    sim::Bytes event(64, 0x5A);
    const uint8_t header[] = {0x0E, 62, 0x01, 0x01, 0x10, 0x00};
    std::memcpy(event.data(), header, sizeof(header));
    const sim::Bytes command{0x01, 0x10, 0x00}; // Read Local Version Information

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        size_t r = 0;
        switch (kind) {
        case Urb::AclRead:
            r = host.SendRawRead(false, 1021);
            c.EmitAclIn(acl);
            break;
        case Urb::EventRead:
            r = host.SendRawRead(true, 64);
            c.Emit(event);
            break;
        case Urb::Command:
            r = host.SendRawCommand(command);
            break;
        }
        kmhost::Sched().RunUntil([&] { return host.Requests()[r].completions > 0; },
                                 w.Now() + 10000000LL);
        if (host.Requests()[r].completions == 0 || !NT_SUCCESS(host.Requests()[r].status))
            return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void RunPath(benchmark::State& state, Urb kind)
{
    double avqSeconds = 0, passSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<sim::World> w = StartWorld(nullptr);
        double avq = w ? TimeBatch(*w, kind) : -1;
        if (w)
            StopWorld(w);
        w = StartWorld(&PassEntry);
        double pass = w ? TimeBatch(*w, kind) : -1;
        if (w)
            StopWorld(w);
        state.ResumeTiming();
        if (avq < 0 || pass < 0) {
            state.SkipWithError("a URB did not complete");
            return;
        }
        avqSeconds += avq;
        passSeconds += pass;
        state.SetIterationTime(avq);
    }
    const double urbs = double(state.iterations()) * kBatch;
    state.counters["avq_ns"] = benchmark::Counter(avqSeconds * 1e9 / urbs);
    state.counters["passthrough_ns"] = benchmark::Counter(passSeconds * 1e9 / urbs);
    state.counters["driver_ns"] = benchmark::Counter((avqSeconds - passSeconds) * 1e9 / urbs);
    state.counters["ratio_avq_over_passthrough"] = benchmark::Counter(avqSeconds / passSeconds);
}

void BM_RouterAclRead1021(benchmark::State& state)
{
    RunPath(state, Urb::AclRead);
}

void BM_RouterEventRead64(benchmark::State& state)
{
    RunPath(state, Urb::EventRead);
}

void BM_RouterCommand(benchmark::State& state)
{
    RunPath(state, Urb::Command);
}

} // namespace

BENCHMARK(BM_RouterAclRead1021)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouterEventRead64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RouterCommand)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
