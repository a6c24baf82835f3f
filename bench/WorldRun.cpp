// Whole-world runs for wall-time comparisons from outside the process: cold boots (the
// controller in its bootloader, the embedded image downloaded) and ACL round trips through the
// filter (one packet out on bulk-OUT, looped back on bulk-IN).
//
//   bench_WorldRun --boots N --acl N
//
// It prints how many logical threads ran and a hash of their order (the scheduler's run log):
// one seed gives one order, whatever carries the logical threads.
//
// Each boot is a fresh world with its own seed; the ACL round trips run in the last one.
// Benchmark-harness options are ignored, so a short run stays in ctest.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/ControllerModel.h"
#include "sim/HostTransport.h"
#include "sim/World.h"

#include <kmhost/Scheduler.h>

int main(int argc, char** argv)
{
    int boots = 1;
    int acl = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--boots") == 0)
            boots = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--acl") == 0)
            acl = std::atoi(argv[++i]);
    }
    int failures = 0;
    uint64_t hash = 1469598103934665603ULL; // FNV-1a over the run log of the last world
    size_t ran = 0;
    for (int b = 0; b < std::max(boots, 1); ++b) {
        sim::World w({.seed = uint64_t(b + 1), .controllerJson = R"({"mode": "bootloader"})"});
        if (!(w.LoadDriver() && w.AddDevice() && w.Start() && w.HostInit())) {
            ++failures;
            continue;
        }
        if (b + 1 < boots)
            continue;
        sim::HostTransport& host = w.Host();
        // An L2CAP echo request on the signalling channel, with two bytes of data.
        sim::Bytes packet{0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x01,
                          0x00, 0x08, 0x01, 0x02, 0x00, 0xAA, 0xBB};
        for (int i = 0; i < acl; ++i) {
            size_t before = host.AclReceived();
            host.StartAclWrite(packet);
            kmhost::Sched().RunUntil(
                [&] { return host.AclWriteFinished() && host.AclReceived() > before; },
                w.Now() + 10 * 10000000LL);
            if (!host.AclWriteOk() || host.AclReceived() == before) {
                ++failures;
                break;
            }
        }
        for (const std::string& line : kmhost::Sched().RunLog()) {
            for (char c : line)
                hash = (hash ^ uint8_t(c)) * 1099511628211ULL;
            hash = (hash ^ '\n') * 1099511628211ULL;
        }
        ran = kmhost::Sched().RunLog().size();
    }
    std::printf("boots %d, acl round trips %d, failures %d, threads run %zu, order %016llx\n",
                boots, acl, failures, ran, (unsigned long long)hash);
    return failures == 0 ? 0 : 1;
}
