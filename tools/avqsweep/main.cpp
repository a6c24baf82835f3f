// avqsweep: the fault sweep. For each sample scenario it fails the n-th allocation for every n
// the scenario reaches, fails the n-th transfer of each pipe in each way, answers each command
// the scenario sends silently or with an error, and runs seeds; every run ends in removal and
// driver unload. A run is sound when the world did not stop and left no verifier finding, leak,
// lost request or sanitizer report, whatever the scenario's own result. Runs go in forked
// children, as many at once as there are cores; the table lists each unsound run's command line.
//
//   avqsweep [--jobs N] [--sample K] [--seeds N] [--only controllers|scripts]
//            [--kinds baseline,allocation,transfer,controller,seed] [--scenario FILE|default ...]
//   avqsweep --run [--controller FILE | --script FILE] [--seed N] [--fail-alloc N]
//            [--fault JSON] [--reply OPCODE=silent|OPCODE=status:N]   one run, with its timeline
// A scenario is a controller file (run through the default story) or a script of
// examples/scenarios/ (its own machine and steps, whatever its "expect" steps conclude).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <kmhost/Kernel.h>
#include <kmhost/Scheduler.h>
#include <kmhost/Sinks.h>

#include "EventReport.h"
#include "sim/Faults.h"
#include "sim/Hci.h"
#include "sim/HostTransport.h"
#include "sim/Script.h"
#include "sim/UsbDevice.h"
#include "sim/World.h"

namespace {

using nlohmann::json;

// RunOne returns these two, and they become the exit codes by which a child reports to Sweep. They
// have to stay distinct from 2, which Spawn uses for an exception in the child.
constexpr int kSound = 0;
constexpr int kUnsound = 3; // anything else from a child is a crash or a sanitizer report
// A countdown far beyond the allocations of a scenario. A baseline run arms the allocation failure
// this far away, so that it does not strike, and RunOne then works out how much of the countdown
// was used. It is also the upper limit of --fail-alloc.
constexpr int kProbe = 10000000;
constexpr const char* kDefaultController = R"({"mode": "bootloader"})";

// Everything that sets one run apart. CommandLine writes these fields as options and main reads
// them back, so a new field has to be handled in both, or the command listed for an unsound run
// would no longer repeat it. With controller and script both empty the run is the default story
// over the embedded controller.
struct RunSpec {
    std::string controller; // file, or empty for the embedded default
    std::string script;     // a script file instead of the default story
    uint64_t seed = 1;
    int failAlloc = 0;
    std::vector<sim::TransferFault> faults;
    std::vector<std::pair<int, std::string>> replies; // opcode -> "silent" | "status:N"
};

// What an undisturbed run reached; CasesOf takes the counts as upper bounds for its loops. The
// opcodes are distinct and in the order they were first sent. A baseline that crashed leaves all
// of it at zero, which yields no fault cases.
struct Baseline {
    int allocations = 0;
    std::map<sim::PipeKind, int> transfers;
    std::vector<int> opcodes;
};

// Makes one shell word out of text with double quotes and braces, as fault JSON has. A single
// quote inside closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Fields at their defaults (seed 1, no failing allocation) are left out, so the baseline of the
// embedded default is just "--run". Paths are written as they were given, so a relative one works
// from the directory the sweep ran in.
std::string CommandLine(const char* self, const RunSpec& r)
{
    std::string c = std::string(self) + " --run";
    if (!r.controller.empty())
        c += " --controller " + r.controller;
    if (!r.script.empty())
        c += " --script " + r.script;
    if (r.seed != 1)
        c += " --seed " + std::to_string(r.seed);
    if (r.failAlloc)
        c += " --fail-alloc " + std::to_string(r.failAlloc);
    for (const auto& f : r.faults)
        c += " --fault " + Quote(sim::ToJson(f).dump());
    for (const auto& [op, how] : r.replies) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%04x", unsigned(op));
        c += std::string(" --reply ") + buf + "=" + how;
    }
    return c;
}

// The controller description with the run's replies laid over it; `text` is the scenario's own.
std::string ControllerText(const RunSpec& r, std::string text = kDefaultController)
{
    // A controller file named in the run replaces the text passed in, including the one a script's
    // machine supplied.
    if (!r.controller.empty()) {
        std::ifstream f(r.controller, std::ios::binary);
        if (!f)
            throw std::runtime_error("cannot open controller file " + r.controller);
        std::stringstream s;
        s << f.rdbuf();
        text = s.str();
    }
    // Without replies the text goes back unparsed, exactly as it was read. With replies it is
    // parsed, an entry under the same key is overwritten, and the result is serialised anew.
    if (r.replies.empty())
        return text;
    json j = json::parse(text);
    for (const auto& [op, how] : r.replies) {
        char key[16];
        std::snprintf(key, sizeof key, "0x%04x", unsigned(op));
        if (how == "silent") {
            // A null entry is how a reply of "silent" is written into the description.
            j["replies"][key] = nullptr;
        } else if (how.rfind("status:", 0) == 0) {
            // substr(7) skips "status:", and base 0 lets the number be decimal or hexadecimal:
            // "status:31" and "status:0x1F" both give {"status": 31}.
            j["replies"][key] = {{"status", std::stoul(how.substr(7), nullptr, 0)}};
        } else {
            throw std::runtime_error("--reply: expected OPCODE=silent or OPCODE=status:N");
        }
    }
    return j.dump();
}

// Why a finished run is unsound (empty: sound).
std::vector<std::string> Unsoundness(const sim::World& w, const std::vector<sim::UsbDevice*>& usb)
{
    // Reasons are gathered and not cut short at the first, so that a single --run shows them
    // together. The scenario's own pass or fail is not consulted.
    std::vector<std::string> why;
    if (kmhost::Sched().Halted())
        why.push_back("the world stopped: " + kmhost::Kernel().BugCheck().rule + " on " +
                      kmhost::Kernel().BugCheck().thread);
    for (const auto& f : w.VerifierFindings())
        why.push_back(f);
    for (const sim::UsbDevice* u : usb)
        for (const auto& f : u->Findings())
            why.push_back("bus: " + f);
    sim::RequestCounts c = w.Requests();
    if (c.lost)
        why.push_back(std::to_string(c.lost) + " host requests lost");
    if (c.completedTwice)
        why.push_back(std::to_string(c.completedTwice) + " host requests completed twice");
    // A driver still loaded at this point means the removal and unload at the end of the run did
    // not finish. A null driver is accepted.
    if (w.Driver() && w.Driver()->Loaded())
        why.push_back("the driver did not unload");
    return why;
}

// One run in this process. Returns the world's verdict; fills the baseline counts when asked.
int RunOne(const RunSpec& r, bool verbose, Baseline* counts)
{
    sim::WorldOptions wo;
    wo.seed = r.seed;
    std::unique_ptr<sim::Script> script;
    if (!r.script.empty()) {
        script = std::make_unique<sim::Script>(sim::LoadScript(r.script));
        // The order of these three steps matters: the default goes in first, the script's machine
        // may replace it, and ControllerText then lays the replies over whichever text is left.
        // Overlaying earlier could lose the replies.
        wo.controllerJson = kDefaultController;
        sim::UseScriptMachine(*script, wo);
        wo.controllerJson = ControllerText(r, wo.controllerJson);
    } else {
        wo.controllerJson = ControllerText(r);
    }
    sim::World w(wo);
    kmhost::EnableProvider(BtFdEventsProviderGuid, 5, ~0ull);
    // Faults need the world's USB device, so they are added after construction, and before the
    // story starts so that the first transfers can be hit too.
    for (const auto& f : r.faults)
        w.Usb().AddFault(f);
    // Measuring takes precedence over failAlloc: a run that fills counts must not have an
    // allocation fail on it.
    if (counts)
        kmhost::Kernel().FailAllocationsAfter(kProbe);
    else if (r.failAlloc)
        kmhost::Kernel().FailAllocationsAfter(r.failAlloc);
    bool ok = script ? w.RunScript(*script) : w.RunDefaultScenario();
    std::vector<sim::UsbDevice*> usb{&w.Usb()};
    std::vector<std::string> why = Unsoundness(w, usb);
    if (counts) {
        // Uses up the rest of the countdown and derives the run's share from it. If the run made
        // 250 allocations, the failure comes at call k = 9999750 of this loop, and 10000000 -
        // 9999750 gives 250. It has to run before anything else allocates through the simulated
        // kernel.
        for (int k = 1; k <= kProbe; ++k) {
            if (kmhost::Kernel().ShouldFailAllocation()) {
                counts->allocations = kProbe - k;
                break;
            }
        }
        // Disarmed so that allocations made later, while the world is torn down, are not affected
        // by the probe.
        kmhost::Kernel().StopFailingAllocations();
        for (sim::PipeKind p : {sim::PipeKind::Control, sim::PipeKind::InterruptIn,
                                sim::PipeKind::BulkIn, sim::PipeKind::BulkOut})
            counts->transfers[p] = w.Usb().FaultPoints(p);
        std::set<int> seen;
        for (const auto& c : w.Controller().CommandsReceived()) {
            // A command shorter than its three-byte header (opcode and parameter length) has no
            // usable opcode and is skipped. The set filters repeats while the vector keeps the
            // order of first use.
            int op = c.size() >= 3 ? int(sim::hci::OpcodeOf(c)) : -1;
            if (op >= 0 && seen.insert(op).second)
                counts->opcodes.push_back(op);
        }
    }
    if (verbose) {
        std::fputs(w.Log().Format().c_str(), stdout);
        std::printf("\nscenario %s, device %s\n", ok ? "PASS" : "FAIL", w.DeviceEnd().c_str());
        for (const auto& f : w.Failures())
            std::printf("  failure   %s\n", f.c_str());
        for (const auto& f : why)
            std::printf("  UNSOUND   %s\n", f.c_str());
        std::printf("%s\n", why.empty() ? "sound" : "unsound");
    }
    // The scenario's verdict, ok, is printed but does not count: an injected fault may well make
    // the story fail, and the run is still sound if nothing was left behind.
    return why.empty() ? kSound : kUnsound;
}

// scenario is an index into Sweep's scenario list. kind is both what --kinds filters on and the
// row of the table the run is counted in.
struct Case {
    size_t scenario;
    std::string kind;
    RunSpec spec;
};

// index ties the process to its case and to its slot in the verdict vector; started is what the
// time-out is measured from.
struct Child {
    pid_t pid;
    size_t index;
    std::chrono::steady_clock::time_point started;
};

// Runs `fn` in a child with its output discarded; returns the pid.
template <typename Fn> pid_t Spawn(Fn fn, int outFd = -1)
{
    // Flushed before the fork, so the child does not inherit pending text in its copy of the stdio
    // buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Both streams go to /dev/null because many children run at once. What the parent learns
        // comes from the exit code, or from a pipe that fn writes to itself.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        int code = 2;
        try {
            code = fn();
        } catch (const std::exception&) {
            code = 2;
        }
        (void)outFd;
        // _exit leaves without running the exit handlers and static destructors inherited from the
        // parent. An exception ends up here as code 2, which Sweep counts as unsound.
        _exit(code);
    }
    return pid;
}

// The run happens in a child so that a crash cannot take the sweep down with it. Its counts come
// back as JSON through a pipe, since the child's memory is not visible to the parent.
Baseline MeasureBaseline(const RunSpec& r)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = Spawn([&] {
        close(fds[0]);
        Baseline b;
        int code = RunOne(r, false, &b);
        json j = {{"alloc", b.allocations}, {"opcodes", b.opcodes}};
        for (const auto& [p, n] : b.transfers)
            j["transfers"][sim::ToString(p)] = n;
        std::string s = j.dump();
        ssize_t off = 0;
        // write may accept part of the data, so the loop goes on from the offset reached. An error
        // ends it and the parent gets what was sent so far.
        while (off < ssize_t(s.size())) {
            ssize_t n = write(fds[1], s.data() + off, s.size() - size_t(off));
            if (n <= 0)
                break;
            off += n;
        }
        close(fds[1]);
        return code;
    });
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // end of file and would hang.
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid. Waiting first could deadlock: a child whose JSON exceeds
    // the pipe's capacity blocks in write until somebody reads.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fds[0]);
    // Collected to avoid leaving a zombie. The status is not examined, because the same run
    // appears again as the scenario's baseline case and gets its verdict there.
    int status = 0;
    waitpid(pid, &status, 0);
    Baseline b;
    if (text.empty())
        return b; // the baseline itself crashed: the sweep still reports its run
    json j = json::parse(text);
    b.allocations = j["alloc"].get<int>();
    b.opcodes = j["opcodes"].get<std::vector<int>>();
    for (sim::PipeKind p : {sim::PipeKind::Control, sim::PipeKind::InterruptIn,
                            sim::PipeKind::BulkIn, sim::PipeKind::BulkOut})
        b.transfers[p] = j["transfers"].value(sim::ToString(p), 0);
    return b;
}

// One run per case, and a case differs from base in a single respect, so an unsound run points at
// its cause. With 2 allocations, 3 transfers over all pipes, 2 opcodes and seeds = 3 the list has
// 1 + 2 + 3*4 + 2*2 + 2 = 21 cases.
std::vector<Case> CasesOf(size_t index, const RunSpec& base, const Baseline& b, int seeds)
{
    std::vector<Case> out;
    out.push_back({index, "baseline", base});
    for (int n = 1; n <= b.allocations; ++n) {
        RunSpec r = base;
        r.failAlloc = n;
        out.push_back({index, "allocation", r});
    }
    static const char* kWays[] = {"stall", "no-completion", "leave-bus", "short"};
    for (const auto& [pipe, count] : b.transfers) {
        for (int n = 1; n <= count; ++n) {
            for (const char* way : kWays) {
                json f = {
                    {"pipe", sim::ToString(pipe)}, {"action", way}, {"transfer", unsigned(n)}};
                RunSpec r = base;
                // Built through the same parser that --fault uses, so the fault printed for an
                // unsound run can be read back by --run.
                r.faults.push_back(sim::ParseTransferFault(f, "sweep"));
                out.push_back({index, "transfer", r});
            }
        }
    }
    for (int op : b.opcodes) {
        for (const char* how : {"silent", "status:31"}) {
            RunSpec r = base;
            r.replies.push_back({op, how});
            out.push_back({index, "controller", r});
        }
    }
    // Starts at 2 because the other cases already run with seed 1; a seeds value of 0 or 1
    // therefore adds nothing.
    for (int s = 2; s <= seeds; ++s) {
        RunSpec r = base;
        r.seed = uint64_t(s);
        out.push_back({index, "seed", r});
    }
    return out;
}

// The folders also hold platform files: only what reads as a controller description is a scenario.
bool IsControllerFile(const std::string& path)
{
    try {
        sim::ControllerConfig::FromFile(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Loading is the test and the exception is the answer; the parsed script is thrown away and RunOne
// loads it again. Sweep also uses this to decide whether a scenario name goes into script or
// controller.
bool IsScriptFile(const std::string& path)
{
    try {
        sim::LoadScript(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The sample scenarios: the embedded default, the controller files, then the example scripts;
// `only` narrows them to "controllers" (the first two) or "scripts".
std::vector<std::string> DefaultScenarios(const std::string& only)
{
    std::vector<std::string> out;
    // The empty name stands for the embedded default, here and in the lists Sweep prints.
    if (only != "scripts")
        out.push_back("");
    for (const char* dir : {"examples", "tests/bringup/avqsim"}) {
        if (only == "scripts")
            break;
        std::vector<std::string> files;
        // With an error code the iterator does not throw on a folder that cannot be opened; it is
        // then simply empty. The paths are relative, so the samples are found when the tool is
        // started from the directory that holds them.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".json" && IsControllerFile(e.path().string()))
                files.push_back(e.path().string());
        // Directory order is unspecified. Sorting keeps the case numbers stable from one sweep to
        // the next, and with them what --sample picks.
        std::sort(files.begin(), files.end());
        out.insert(out.end(), files.begin(), files.end());
    }
    std::vector<std::string> scripts;
    std::error_code ec;
    if (only == "controllers")
        return out;
    for (const auto& e : std::filesystem::directory_iterator("examples/scenarios", ec))
        if (e.path().extension() == ".json" && IsScriptFile(e.path().string()))
            scripts.push_back(e.path().string());
    std::sort(scripts.begin(), scripts.end());
    out.insert(out.end(), scripts.begin(), scripts.end());
    return out;
}

// Works in three stages: measure the scenarios one after another and list their cases, run the
// cases in parallel children, then tabulate the verdicts. Scenarios given by the caller replace
// the default list, and only has no effect on them. The result is the exit code: 0 when all runs
// were sound, 1 otherwise.
int Sweep(const char* self, std::vector<std::string> scenarios, const std::string& only, int jobs,
          int sample, int seeds, int timeoutSeconds, const std::set<std::string>& kinds)
{
    if (scenarios.empty())
        scenarios = DefaultScenarios(only);
    std::vector<Case> cases;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        RunSpec base;
        (IsScriptFile(scenarios[i]) ? base.script : base.controller) = scenarios[i];
        // Done even when --kinds leaves out the baseline, because the number of the other cases is
        // derived from these counts.
        Baseline b = MeasureBaseline(base);
        std::fprintf(stderr,
                     "avqsweep: %s: %d allocations, transfers control %d interrupt-in %d "
                     "bulk-in %d bulk-out %d, %zu commands\n",
                     scenarios[i].empty() ? "default" : scenarios[i].c_str(), b.allocations,
                     b.transfers[sim::PipeKind::Control], b.transfers[sim::PipeKind::InterruptIn],
                     b.transfers[sim::PipeKind::BulkIn], b.transfers[sim::PipeKind::BulkOut],
                     b.opcodes.size());
        for (Case& c : CasesOf(i, base, b, seeds))
            if (kinds.empty() || kinds.count(c.kind))
                cases.push_back(std::move(c));
    }
    if (sample > 1) {
        // Every sample-th case, and each scenario's baseline.
        std::vector<Case> picked;
        // The position counts through the joined list of all scenarios: a sample of 5 keeps cases
        // 0, 5, 10 and so on. Baselines are kept whatever their position.
        for (size_t i = 0; i < cases.size(); ++i)
            if (i % size_t(sample) == 0 || cases[i].kind == "baseline")
                picked.push_back(cases[i]);
        cases.swap(picked);
    }
    // Slots match cases by index, so the vector is sized after sampling, and cases must not change
    // from here on. -1 marks a case with no result yet.
    std::vector<int> verdict(cases.size(), -1);
    std::vector<Child> running;
    size_t next = 0, done = 0, unsound = 0;
    auto progress = [&](bool last) {
        std::fprintf(stderr, "\ravqsweep: %zu/%zu runs, %zu unsound%s", done, cases.size(), unsound,
                     last ? "\n" : "");
    };
    auto lastPrint = std::chrono::steady_clock::now();
    while (done < cases.size()) {
        // Fills the free slots up to jobs before looking for finished children. The child gets its
        // own copy of the case through fork, so capturing by reference is enough.
        while (next < cases.size() && int(running.size()) < jobs) {
            const Case& c = cases[next];
            pid_t pid = Spawn([&c] { return RunOne(c.spec, false, nullptr); });
            running.push_back({pid, next, std::chrono::steady_clock::now()});
            ++next;
        }
        int status = 0;
        // WNOHANG keeps this from blocking, because a hung child would never let a blocking wait
        // return and the time-out check below would not be reached.
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            auto now = std::chrono::steady_clock::now();
            for (Child& ch : running) {
                // SIGKILL cannot be caught or ignored, so it also ends a child that is stuck. The
                // entry stays in running until waitpid collects it, which is where its verdict is
                // recorded.
                if (now - ch.started > std::chrono::seconds(timeoutSeconds))
                    kill(ch.pid, SIGKILL);
            }
            if (now - lastPrint > std::chrono::milliseconds(250)) {
                progress(false);
                lastPrint = now;
            }
            // A short sleep between polls, so that waiting for children does not itself occupy a
            // core.
            usleep(2000);
            continue;
        }
        auto it = std::find_if(running.begin(), running.end(),
                               [pid](const Child& ch) { return ch.pid == pid; });
        if (it == running.end())
            continue;
        // Death by a signal is mapped above 128 as shells do: a segmentation fault (signal 11)
        // becomes 139, the SIGKILL of a time-out 137.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        verdict[it->index] = code;
        unsound += code != kSound;
        ++done;
        running.erase(it);
    }
    progress(true);

    std::printf("\n%-56s %-11s %7s %7s %8s\n", "scenario", "kind", "runs", "sound", "unsound");
    size_t total = 0, totalSound = 0;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        for (const char* kind : {"baseline", "allocation", "transfer", "controller", "seed"}) {
            size_t runs = 0, sound = 0;
            for (size_t k = 0; k < cases.size(); ++k) {
                if (cases[k].scenario != i || cases[k].kind != kind)
                    continue;
                ++runs;
                sound += verdict[k] == kSound;
            }
            // Kinds that were filtered out, sampled away or not produced for this scenario get no
            // row.
            if (!runs)
                continue;
            total += runs;
            totalSound += sound;
            std::printf("%-56s %-11s %7zu %7zu %8zu\n",
                        scenarios[i].empty() ? "default" : scenarios[i].c_str(), kind, runs, sound,
                        runs - sound);
        }
    }
    std::printf("%-56s %-11s %7zu %7zu %8zu\n", "all", "", total, totalSound, total - totalSound);
    if (total != totalSound) {
        std::printf("\nunsound runs:\n");
        for (size_t k = 0; k < cases.size(); ++k) {
            if (verdict[k] == kSound)
                continue;
            // Code 3 means the run finished and its own checks objected; 137 is shown as a
            // time-out; everything else unsound, code 2 from an exception included, is listed as a
            // crash.
            const char* what = verdict[k] == kUnsound ? "checks" : "crash";
            if (verdict[k] == 128 + SIGKILL)
                what = "time-out";
            std::printf("  [%s] %s\n", what, CommandLine(self, cases[k].spec).c_str());
        }
    }
    return total == totalSound ? 0 : 1;
}

// Reached for an unrecognised option. It returns 2, the code main also gives for a bad value, so
// that 1 keeps meaning that something was unsound.
int Usage()
{
    std::fprintf(
        stderr,
        "usage: avqsweep [--jobs N] [--sample K] [--seeds N] [--timeout S] "
        "[--only controllers|scripts] [--kinds KIND,...] [--scenario FILE|default]...\n"
        "       kinds: baseline, allocation, transfer, controller, seed (default: all)\n"
        "       avqsweep --run [--controller FILE | --script FILE] [--seed N] [--fail-alloc N] "
        "[--fault JSON] [--reply OPCODE=silent|OPCODE=status:N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool run = false;
    RunSpec spec;
    std::vector<std::string> scenarios;
    // May be -1 when the system cannot tell the number of cores, so the value is raised to at
    // least 1 where it is passed to Sweep.
    long jobs = sysconf(_SC_NPROCESSORS_ONLN);
    int sample = 1, seeds = 0, timeout = 120;
    std::string only;
    std::set<std::string> kinds;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Advances i past the value it returns, so the loop does not take that value for an
            // option. It throws when the option came last.
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size())
                    throw std::runtime_error(a + " needs a value");
                return args[++i];
            };
            // Base 0 accepts decimal and hexadecimal. Comparing used with the length rejects
            // trailing text such as "12x", and stol's own exceptions for non-numbers and overflow
            // end in the handler below.
            auto number = [&](long min, long max) {
                std::string v = value();
                size_t used = 0;
                long n = std::stol(v, &used, 0);
                if (used != v.size() || n < min || n > max)
                    throw std::runtime_error(a + ": " + v + " is out of range");
                return n;
            };
            if (a == "--run") {
                run = true;
            } else if (a == "--controller") {
                spec.controller = value();
            } else if (a == "--script") {
                spec.script = value();
            } else if (a == "--seed") {
                spec.seed = uint64_t(number(0, 0x7FFFFFFF));
            } else if (a == "--fail-alloc") {
                spec.failAlloc = int(number(1, kProbe));
            } else if (a == "--fault") {
                spec.faults.push_back(sim::ParseTransferFault(json::parse(value()), "--fault"));
            } else if (a == "--reply") {
                std::string v = value();
                size_t eq = v.find('=');
                if (eq == std::string::npos)
                    throw std::runtime_error("--reply: expected OPCODE=silent or OPCODE=status:N");
                // Split at the first "=". The part behind it is stored as it is; ControllerText
                // checks it when the run is set up.
                spec.replies.push_back(
                    {int(std::stoul(v.substr(0, eq), nullptr, 0)), v.substr(eq + 1)});
            } else if (a == "--jobs") {
                jobs = number(1, 1024);
            } else if (a == "--sample") {
                sample = int(number(1, 1000000));
            } else if (a == "--seeds") {
                seeds = int(number(0, 1000000));
            } else if (a == "--timeout") {
                timeout = int(number(1, 3600));
            } else if (a == "--only") {
                only = value();
                if (only != "controllers" && only != "scripts")
                    throw std::runtime_error("--only: expected controllers or scripts");
            } else if (a == "--kinds") {
                std::stringstream list(value());
                std::string k;
                while (std::getline(list, k, ',')) {
                    if (k != "baseline" && k != "allocation" && k != "transfer" &&
                        k != "controller" && k != "seed")
                        throw std::runtime_error("--kinds: unknown kind \"" + k + "\"");
                    kinds.insert(k);
                }
            } else if (a == "--scenario") {
                std::string v = value();
                scenarios.push_back(v == "default" ? "" : v);
            } else {
                return Usage();
            }
        }
        // With --run the sweep's own options are parsed but have no effect. kUnsound (3) is turned
        // into 1 here, so both modes report an unsound result with the same exit code.
        if (run)
            return RunOne(spec, true, nullptr) == kSound ? 0 : 1;
        return Sweep(argv[0], scenarios, only, int(std::max(1L, jobs)), sample, seeds, timeout,
                     kinds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avqsweep: %s\n", e.what());
        return 2;
    }
}
