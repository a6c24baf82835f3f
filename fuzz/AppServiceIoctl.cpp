// Fuzz target: app services' I/O controls on the three app-service child devices of a filter
// device (BTSC, Kolvar and OEM tools on a newer-generation controller), with every code in and
// around the app-service range and every buffer length. Each input is a list of operations:
// [select][output size][input length][input bytes...]. Every request must complete with a status
// and never more information than the caller's output buffer holds (none on failure), with no
// verifier finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "sim/AppClient.h"
#include "sim/Script.h"
#include "sim/World.h"

#include <kmhost/Files.h>
#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>

namespace {

std::unique_ptr<sim::World> gWorld;
int gHandles[3];
int gRuns = 0; // inputs on this world: its timeline grows with each, so it is renewed now and then

std::string ControllerFile()
{
    return (std::filesystem::path(__FILE__).parent_path() / ".." / "examples" /
            "controller-newgen.json")
        .string();
}

void RunSteps(sim::World& w, const std::string& steps)
{
    sim::Script s = sim::ParseScript(R"({"steps": [)" + steps + "]}", "fuzz.json", "");
    for (const sim::ScriptStep& step : s.steps)
        if (!w.RunStep(step))
            __builtin_trap();
}

// Runs fn as the app's thread and lets the world settle.
void AsApp(sim::World& w, std::function<void()> fn)
{
    bool done = false;
    kmhost::Sched().Spawn("fuzz-app", PASSIVE_LEVEL, [&] {
        fn();
        done = true;
    });
    if (!w.RunUntilIdle() || !done)
        __builtin_trap();
}

sim::World& World()
{
    if (gWorld && gWorld->Node() && !gWorld->Node()->Removed() && !gWorld->Node()->Failed() &&
        gWorld->Node()->InD0() && ++gRuns < 300)
        return *gWorld;
    gRuns = 0;
    gWorld.reset();
    sim::WorldOptions o;
    o.seed = 5;
    o.registryText = "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" +
                     sim::World::InstanceIdOf(0) +
                     "\\Device Parameters]\r\n"
                     "\"Revision\"=dword:00000001\r\n\"StMode\"=dword:00000001\r\n"
                     "\"StModeS0\"=dword:00000001\r\n\"StModeS0ix\"=dword:00000001\r\n"
                     "\"KolvarCfaEnabled\"=dword:00000001\r\n"
                     "\"oemToolsSarEnabled\"=dword:00000001\r\n";
    gWorld = std::make_unique<sim::World>(o);
    sim::World& w = *gWorld;
    if (!(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit()))
        __builtin_trap();
    // The newer-generation controller comes as the scripts bring it.
    std::string file = ControllerFile();
    RunSteps(w, R"({"at_ms": 0, "do": "surprise_remove"},
                   {"at_ms": 0, "do": "replug", "controller": ")" + file + "\"}");
    const int services[3] = {0, 1, 4};
    AsApp(w, [&] {
        for (int i = 0; i < 3; ++i) {
            std::vector<std::string> links =
                kmhost::InterfaceLinks(sim::kAppServiceInterfaceGuids[services[i]]);
            NTSTATUS s = 0;
            kmhost::Client app{kmhost::Caller::Unprivileged, true, {sim::kAppServiceCapability}};
            gHandles[i] = links.empty() ? 0 : kmhost::OpenFile(links[0], "", app, &s);
        }
    });
    for (int h : gHandles)
        if (h == 0)
            __builtin_trap();
    return w;
}

// Every code from 0xFFDC3A00 to 0xFFDC3BC8, the neighbours of each with another method or
// access, and one code of another device type.
uint32_t CodeOf(uint8_t select, uint8_t extra)
{
    uint32_t code = 0xFFDC3A00 + 4u * (select % 0x73);
    if (extra & 0x80)
        code += extra & 3; // another transfer method
    if (extra & 0x40)
        code ^= 0xC000; // read or write access asked
    if ((extra & 0x30) == 0x30)
        code = 0x00223A04; // another device type
    return code;
}

const size_t kOutputs[] = {0,  1,  2,  3,  4,   5,   6,   7,   8,   13,  14,  15,   22,   23, 24,
                           26, 37, 38, 60, 61,  62,  255, 317, 318, 319, 541, 542, 543, 4096};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    sim::World& w = World();
    std::vector<std::shared_ptr<kmhost::UserIo>> ops;
    std::vector<size_t> outSizes;
    size_t i = 0;
    while (i + 4 <= size) {
        uint8_t select = data[i];
        uint8_t extra = data[i + 1];
        size_t out = kOutputs[data[i + 2] % (sizeof kOutputs / sizeof kOutputs[0])];
        size_t len = data[i + 3];
        i += 4;
        if (extra & 0x08)
            len = len * 4; // records and past them
        len = std::min(len, size - i);
        std::vector<uint8_t> input(data + i, data + i + len);
        i += len;
        int h = gHandles[extra % 3];
        uint32_t code = CodeOf(select, extra);
        AsApp(w, [&] { ops.push_back(kmhost::DeviceIoControl(h, code, input, out)); });
        outSizes.push_back(out);
    }
    if (!w.RunUntilIdle() || !w.VerifierFindings().empty())
        __builtin_trap();
    for (size_t k = 0; k < ops.size(); ++k) {
        const kmhost::UserIo& io = *ops[k];
        if (!io.done || io.information > outSizes[k] || io.data.size() > outSizes[k] ||
            (io.status < 0 && io.information != 0))
            __builtin_trap();
    }
    return 0;
}
