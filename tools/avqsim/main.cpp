// avqsim: runs the driver in the simulated world, prints a timeline in virtual time and a
// summary, and exits 0 only when the scenario's checks held or the controller file's "expect"
// did (1 when not, 2 on bad usage or input, 3 when an output file cannot be written).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <kmhost/Sinks.h>

#include "EventReport.h"
#include "catalogue/FwVariants.h"
#include "sim/ControllerConfig.h"
#include "sim/Expectation.h"
#include "sim/Options.h"
#include "sim/RegFile.h"
#include "sim/StatusNames.h"
#include "sim/SummaryExtras.h"
#include "sim/Platform.h"
#include "sim/Script.h"
#include "sim/World.h"

namespace {

// Print writes here, and so does Run when it emits the timeline. main points it at stderr before
// Run starts when --json is "-", so that the timeline and the summary stay out of the JSON
// document on stdout.
FILE* out = stdout; // the timeline and the text summary (stderr when the JSON takes stdout)

// The arguments go through to fprintf by C's variadic rules, so a std::string has to be passed as
// c_str(), a size_t needs %zu, and a JSON value has to be fetched with get<T>() or value() first.
template <typename... A> void Print(const char* format, A... args)
{
    std::fprintf(out, format, args...);
}

// Writes straight to stdout instead of through Print. main calls it without building a world, so
// no controller file or script is read.
int ListVariants()
{
    std::printf("%-18s %-46s %-22s %s\n", "variant", "generation", "hardware ids (A / B)",
                "what the driver does at a cold boot");
    for (const fwgen::Variant& v : fwgen::Variants()) {
        const fwgen::VariantNotes* n = fwgen::FindNotes(v.name);
        char ids[40];
        if (v.tlv) {
            // The low 12 bits and bits 24 to 27 of an id are shown, the rest is dropped:
            // 0x02000123 prints as 0x123.2.
            std::snprintf(ids, sizeof ids, "0x%03X.%u / 0x%03X.%u", v.hwIdA & 0xFFF,
                          (v.hwIdA >> 24) & 0xF, v.hwIdB & 0xFFF, (v.hwIdB >> 24) & 0xF);
        } else {
            std::snprintf(ids, sizeof ids, "HardwareVariant %u", v.legacy[1]);
        }
        // A variant without notes (a null n) still gets its row, with the generation and behaviour
        // columns empty.
        std::printf("%-18s %-46s %-22s %s\n", v.name, n ? n->generation : "", ids,
                    n ? n->driver : "");
    }
    std::printf(
        "\nuse one in a controller file: {\"mode\": \"bootloader\", \"variant\": \"NAME\"}\n");
    return 0;
}

// A .reg key the driver never reads is most likely a typing error.
void WarnUnusedRegistryKeys(const std::string& path)
{
    std::vector<sim::RegOp> ops;
    try {
        ops = sim::ParseRegFile(path);
    } catch (const std::exception&) {
        return; // the world reports the parse error itself
    }
    // Registry key names are compared without regard to case, so both sides are lowered first. The
    // cast matters because tolower is undefined for the negative values a plain char may hold.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string base = "\\registry\\machine\\system\\currentcontrolset\\";
    const std::string device =
        lower(base + "enum\\" + sim::World::InstanceIdOf(0) + "\\device parameters");
    const std::string driver = lower(base + "services\\avqdrv\\parameters");
    std::vector<std::string> warned;
    for (const sim::RegOp& op : ops) {
        std::string k = lower(op.key);
        // The prefix test runs both ways. A key above the wanted one passes, since .reg files
        // often list parent keys on the way down, and so does a key beneath it.
        auto related = [&](const std::string& want) {
            return want.rfind(k, 0) == 0 || k.rfind(want, 0) == 0;
        };
        if (related(device) || related(driver) ||
            std::find(warned.begin(), warned.end(), k) != warned.end())
            continue;
        // The lowered form is stored, so a key that appears in several operations, even in
        // different case, is warned about once.
        warned.push_back(k);
        std::fprintf(stderr,
                     "avqsim: warning: %s line %d: key %s is neither the device key (Enum\\%s\\"
                     "Device Parameters) nor the driver key (Services\\avqdrv\\Parameters); the "
                     "driver does not read it\n",
                     path.c_str(), op.line, op.key.c_str(), sim::World::InstanceIdOf(0).c_str());
    }
}

// Reading a missing key with [] on a const JSON object is not allowed, so optional fields are
// tested with contains() or read through value() with a default. The fields read with [] and no
// test are ones the summary has to supply.
void PrintDownload(const nlohmann::json& s)
{
    if (!s.contains("firmware_download"))
        return;
    const auto& fd = s["firmware_download"];
    for (const auto& img : fd["images"]) {
        const auto& src = img["source"];
        std::string from = src.value("kind", "?");
        if (src.contains("path"))
            from += " " + src["path"].get<std::string>();
        if (src.contains("entry_offset"))
            from += " (entry at " + std::to_string(src["entry_offset"].get<unsigned>()) + ")";
        // Durations are held in microseconds and printed in milliseconds: 2500 becomes 2.500 ms.
        Print("  firmware image    %s from %s, %u bytes, %d fragments, %s in %.3f ms\n",
              img.value("name", "?").c_str(), from.c_str(), img.value("size_bytes", 0u),
              img.value("fragments", 0), img.value("result", "?").c_str(),
              img.value("duration_us", 0.0) / 1000.0);
        if (img.contains("reason"))
            Print("                    rejected (result %s): %s\n",
                  img.value("controller_result", "?").c_str(),
                  img["reason"].get<std::string>().c_str());
    }
    for (const auto& a : fd["attempts"]) {
        std::string st = a["driver_status"]["name"].get<std::string>();
        // A status without a known name falls back to its value, which has to be a JSON string for
        // this assignment to work; another type throws and ends the program through main's
        // handler.
        if (st.empty())
            st = a["driver_status"]["value"];
        Print("  download attempt  %d (%s engine): %s, driver status %s\n", a.value("attempt", 0),
              a.value("engine", "?").c_str(), a.value("result", "?").c_str(), st.c_str());
    }
    if (fd.value("recovered", false))
        Print("  recovery          worked: %zu attempts, %d re-enumerations, device started\n",
              fd["attempts"].size(), fd.value("reenumerations", 0));
}

// The verdict comes in as ok because Run may have replaced the scenario's own result with the
// outcome of the expectation check. Call this after Run has put "expect" into the summary, or that
// section is left out.
void PrintSummary(const sim::World& w, const nlohmann::json& s, bool ok)
{
    (void)w;
    Print("\nsummary\n");
    const auto& r = s["requests"];
    Print(
        "  host requests     sent %llu, completed %llu (cancelled %llu), pending %llu, lost %llu\n",
        r["sent"].get<unsigned long long>(), r["completed"].get<unsigned long long>(),
        r["cancelled"].get<unsigned long long>(), r["pending"].get<unsigned long long>(),
        r["lost"].get<unsigned long long>());
    if (r["completed_twice"].get<unsigned long long>() != 0) {
        Print("  completed twice   %llu\n", r["completed_twice"].get<unsigned long long>());
    }
    Print("  controller        mode %s, %zu commands on the wire\n",
          s["controller"].value("mode", "?").c_str(), s["commands_sent"].size());
    Print("  event log         %zu entries\n", s["event_log"].size());
    Print("  etw               %zu events\n", s["etw"].size());
    Print("  verifier          %zu findings\n", s["verifier_findings"].size());
    for (const auto& f : s["verifier_findings"])
        Print("    %s\n", f.get<std::string>().c_str());
    PrintDownload(s);
    for (const auto& f : s["failures"])
        Print("  failure           %s\n", f.get<std::string>().c_str());
    if (s.contains("failure_chain"))
        Print("  because           %s\n", s["failure_chain"].get<std::string>().c_str());
    Print("  virtual time      %.3f ms\n", s["virtual_time_us"].get<double>() / 1000.0);
    if (s.contains("d0_entry")) {
        const auto& d = s["d0_entry"];
        Print("  D0 entry          %d, %.3f ms in all, bus busy %.3f ms\n", d["count"].get<int>(),
              d["virtual_time_us"].get<double>() / 1000.0, d["bus_busy_us"].get<double>() / 1000.0);
    }
    if (s.contains("expect")) {
        const auto& e = s["expect"];
        Print("  expected outcome  %s\n", e["held"].get<bool>() ? "held" : "did not hold");
        for (const auto& d : e["differences"])
            Print("    %s\n", d.get<std::string>().c_str());
    }
    Print("  result            %s\n", ok ? "PASS" : "FAIL");
}

// Inputs are loaded first, then the world is built and run, then the verdict is settled, and the
// captures and the JSON are written last. Exceptions not caught here reach main, which turns them
// into exit code 2.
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
    wo.controllers = o.devices;
    wo.interfacePropertyRoutine = !o.noInterfacePropertyRoutine;
    wo.platform = platform;
    // The three flags tell it whether the platform, registry and controller were given on the
    // command line. It works on wo, so it has to come after the assignments above and before
    // wo.controllerJson is read below.
    if (script)
        sim::UseScriptMachine(*script, wo, !o.platform.empty(), !o.registry.empty(),
                              !o.controller.empty());
    if (!o.registry.empty())
        WarnUnusedRegistryKeys(o.registry);
    // The controller file's expected outcome, checked after the run.
    std::optional<sim::Expectation> expect;
    // Taken after the script had its say on the machine. A controller file from the command line
    // takes precedence over this text, and an empty text becomes "{}" because an empty string is
    // not valid JSON.
    std::string controllerText = wo.controllerJson;
    try {
        sim::ControllerConfig cc =
            !o.controller.empty()
                ? sim::ControllerConfig::FromFile(o.controller)
                : sim::ControllerConfig::FromJson(controllerText.empty() ? "{}" : controllerText);
        // Parsed before the world exists, so a malformed "expect" is reported as bad input at once
        // and not after a whole run.
        if (!cc.expectJson.empty())
            expect = sim::ParseExpectation(nlohmann::json::parse(cc.expectJson), "\"expect\"");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avqsim: %s\n", e.what());
        return sim::kExitBadInput;
    }
    sim::World w(wo);
    // A trace session listens to the driver's event provider at every level and keyword, as an
    // operator collecting the driver's events would.
    kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
    // A script replaces the default story. This first verdict is provisional: the expectation
    // check below may overturn it in either direction.
    bool ok = script ? w.RunScript(*script) : w.RunDefaultScenario();
    if (!o.quiet) {
        sim::TimelineView view;
        view.show = o.show;
        view.hide = o.hide;
        view.verbose = o.verbose;
        // A value other than "relative" and "none" selects absolute times.
        view.time = o.time == "relative" ? sim::TimelineView::Time::Relative
                    : o.time == "none"   ? sim::TimelineView::Time::None
                                         : sim::TimelineView::Time::Absolute;
        Print("timeline (seed %llu, device %s)\n", (unsigned long long)o.seed,
              w.InstanceId().c_str());
        std::fputs(w.Log().Format(view).c_str(), out);
    }
    // The world was handed the parsed script and platform, so their paths are added here for the
    // JSON output. The comparison below works on this same object.
    nlohmann::json summary = w.Summary();
    summary["inputs"]["script_file"] = o.script;
    summary["inputs"]["platform_file"] = o.platform;
    if (expect) {
        // A failure the file expects is the outcome it asked for.
        std::vector<std::string> diffs = sim::CheckExpectation(*expect, summary);
        // These count against the run even when the comparison found no difference, so an expected
        // failure cannot hide a verifier finding or a lost or doubly completed request.
        bool unexpectedFindings = !w.VerifierFindings().empty() ||
                                  summary["requests"].value("lost", 0) != 0 ||
                                  summary["requests"].value("completed_twice", 0) != 0;
        if (unexpectedFindings)
            diffs.push_back("verifier findings or lost requests");
        // A failure the driver recovered from is part of the recovery the file expects.
        bool recovered = summary["firmware_download"].value("recovered", false);
        // Needed because the comparison covers what the file states: a run that failed with
        // "expect" silent about failures would otherwise pass. If diffs already has an entry the
        // verdict is negative anyway, and no further line is added.
        if (!ok && !expect->failures && !recovered && diffs.empty())
            diffs.push_back("the run failed and \"expect\" names no failure");
        summary["expect"] = {{"held", diffs.empty()}, {"differences", diffs}};
        // From here the expectation alone decides. A failed run the file asked for passes, and a
        // successful run that differs from it fails.
        ok = diffs.empty();
    }
    PrintSummary(w, summary, ok);
    // A capture or JSON file that cannot be written replaces this code, even for a run that
    // passed. Writing goes on after such an error, so one bad path does not cost the other
    // outputs.
    int code = ok ? sim::kExitPass : sim::kExitChecksFailed;
    if (!o.captureDevice.empty() && !w.DeviceCapture().WriteBtsnoop(o.captureDevice)) {
        std::fprintf(stderr, "avqsim: cannot write %s\n", o.captureDevice.c_str());
        code = sim::kExitCannotWrite;
    }
    if (!o.captureHost.empty() && !w.HostCapture().WriteBtsnoop(o.captureHost)) {
        std::fprintf(stderr, "avqsim: cannot write %s\n", o.captureHost.c_str());
        code = sim::kExitCannotWrite;
    }
    if (!o.captureDebug.empty() && !w.DebugCapture().WriteBtsnoop(o.captureDebug)) {
        std::fprintf(stderr, "avqsim: cannot write %s\n", o.captureDebug.c_str());
        code = sim::kExitCannotWrite;
    }
    if (o.json == "-") {
        std::fputs((summary.dump(2) + "\n").c_str(), stdout);
    } else if (!o.json.empty()) {
        std::ofstream f(o.json, std::ios::trunc);
        f << summary.dump(2) << "\n";
        // Closed before the test because buffered data may reach the disk no earlier than this,
        // and a full disk would show up here. A failed open also leaves the stream in the failed
        // state, so one check covers both.
        f.close();
        if (!f) {
            std::fprintf(stderr, "avqsim: cannot write %s\n", o.json.c_str());
            code = sim::kExitCannotWrite;
        }
    }
    return code;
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
    // Has to happen before Run, whose first Print would otherwise mix text into the JSON on
    // stdout.
    if (o.json == "-")
        out = stderr;
    // Tested before help, so the variant list is what appears when both options are given.
    if (o.listVariants)
        return ListVariants();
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
    // Catches what Run lets through, such as a JSON type error while the summary is read, and
    // reports it with the same code as bad input.
    try {
        return Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avqsim: %s\n", e.what());
        return 2;
    }
}
