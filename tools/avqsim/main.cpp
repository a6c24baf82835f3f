// avqsim: runs the driver in the simulated world, prints a timeline in virtual time and a
// summary, and exits 0 only when the scenario's checks held (1 when they did not, 2 on bad usage).
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <kmhost/Sinks.h>

#include "EventReport.h"
#include "sim/Options.h"
#include "sim/Platform.h"
#include "sim/Script.h"
#include "sim/World.h"

namespace {

void PrintSummary(const sim::World& w, const nlohmann::json& s, bool ok)
{
    std::printf("\nsummary\n");
    const auto& r = s["requests"];
    std::printf(
        "  host requests     sent %llu, completed %llu (cancelled %llu), pending %llu, lost %llu\n",
        r["sent"].get<unsigned long long>(), r["completed"].get<unsigned long long>(),
        r["cancelled"].get<unsigned long long>(), r["pending"].get<unsigned long long>(),
        r["lost"].get<unsigned long long>());
    if (r["completed_twice"].get<unsigned long long>() != 0) {
        std::printf("  completed twice   %llu\n", r["completed_twice"].get<unsigned long long>());
    }
    std::printf("  controller        mode %s, %zu commands on the wire\n",
                s["controller"].value("mode", "?").c_str(), s["commands_sent"].size());
    std::printf("  event log         %zu entries\n", s["event_log"].size());
    std::printf("  etw               %zu events\n", s["etw"].size());
    std::printf("  verifier          %zu findings\n", s["verifier_findings"].size());
    for (const auto& f : s["verifier_findings"])
        std::printf("    %s\n", f.get<std::string>().c_str());
    for (const auto& f : w.Failures())
        std::printf("  failure           %s\n", f.c_str());
    std::printf("  virtual time      %.3f ms\n", s["virtual_time_ms"].get<double>());
    if (s.contains("d0_entry")) {
        const auto& d = s["d0_entry"];
        std::printf("  D0 entry          %d, %.3f ms in all, bus busy %.3f ms\n",
                    d["count"].get<int>(), d["virtual_time_us"].get<double>() / 1000.0,
                    d["bus_busy_us"].get<double>() / 1000.0);
    }
    std::printf("  result            %s\n", ok ? "PASS" : "FAIL");
}

int Run(const sim::AvqsimOptions& o)
{
    if (o.scenario != "default") {
        std::fprintf(stderr, "avqsim: unknown scenario \"%s\" (known: default)\n",
                     o.scenario.c_str());
        return 2;
    }
    // Both files are checked whole before anything runs.
    std::optional<sim::Script> script;
    sim::PlatformConfig platform;
    try {
        if (!o.script.empty())
            script = sim::LoadScript(o.script);
        if (!o.platform.empty())
            platform = sim::LoadPlatform(o.platform);
    } catch (const sim::InputError& e) {
        std::fprintf(stderr, "avqsim: %s\n", e.what());
        return 2;
    }
    sim::WorldOptions wo;
    wo.seed = o.seed;
    wo.controllerFile = o.controller;
    // The embedded default is a cold boot: the default variant in its bootloader, brought up
    // with the driver's embedded image.
    if (o.controller.empty())
        wo.controllerJson = R"({"mode": "bootloader"})";
    wo.registryFile = o.registry;
    wo.fsRoot = o.fs;
    wo.platform = platform;
    if (script)
        sim::UseScriptMachine(*script, wo, !o.platform.empty(), !o.registry.empty());
    sim::World w(wo);
    // A trace session listens to the driver's event provider at every level and keyword, as an
    // operator collecting the driver's events would.
    kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
    bool ok = script ? w.RunScript(*script) : w.RunDefaultScenario();
    if (!o.quiet) {
        std::printf("timeline (seed %llu, device %s)\n", (unsigned long long)o.seed,
                    w.InstanceId().c_str());
        std::fputs(w.Log().Format().c_str(), stdout);
    }
    nlohmann::json summary = w.Summary();
    PrintSummary(w, summary, ok);
    if (!o.captureDevice.empty() && !w.DeviceCapture().WriteBtsnoop(o.captureDevice)) {
        std::fprintf(stderr, "avqsim: cannot write %s\n", o.captureDevice.c_str());
        ok = false;
    }
    if (!o.captureHost.empty() && !w.HostCapture().WriteBtsnoop(o.captureHost)) {
        std::fprintf(stderr, "avqsim: cannot write %s\n", o.captureHost.c_str());
        ok = false;
    }
    if (!o.json.empty()) {
        std::ofstream f(o.json, std::ios::trunc);
        f << summary.dump(2) << "\n";
        if (!f) {
            std::fprintf(stderr, "avqsim: cannot write %s\n", o.json.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    sim::AvqsimOptions o;
    std::string error;
    if (!sim::ParseAvqsimOptions(args, o, error)) {
        std::fprintf(stderr, "avqsim: %s\n%s", error.c_str(), sim::AvqsimUsage().c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(sim::AvqsimUsage().c_str(), stdout);
        std::printf(
            "\nregistry keys for --registry files:\n"
            "  HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\<instance id>\\Device "
            "Parameters\n"
            "  HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\Parameters\n"
            "default device instance id: %s\n",
            sim::World::InstanceIdOf(0).c_str());
        return 0;
    }
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avqsim: %s\n", e.what());
        return 2;
    }
}
