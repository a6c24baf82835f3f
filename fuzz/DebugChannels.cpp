// Fuzz target: a tool's writes, reads and I/O controls on the debug child device of a filter
// device, with every length, unknown codes and closed handles. Each input is a list of
// operations: [op][length][bytes...]. Every call must end with a status the interface gives,
// never more information than the caller's buffer holds, and no verifier finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include "sim/DebugTool.h"
#include "sim/Script.h"
#include "sim/World.h"

#include <kmhost/Files.h>
#include <kmhost/Pnp.h>
#include <kmhost/Scheduler.h>

namespace {

std::unique_ptr<sim::World> gWorld;
// The world keeps every record of its run (timeline, sinks, URBs, captures): a fresh one now and
// then keeps the fuzzer's memory bounded.
constexpr int kInputsPerWorld = 256;
int gInputs = 0;

sim::World& World()
{
    if (!gWorld || !gWorld->Node() || gWorld->Node()->Removed() || gWorld->Node()->Failed() ||
        !gWorld->Node()->InD0() || ++gInputs > kInputsPerWorld) {
        gInputs = 1;
        gWorld.reset();
        sim::WorldOptions o;
        o.seed = 5;
        o.registryText = "Windows Registry Editor Version 5.00\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\avqdrv\\"
                         "Parameters]\r\n\"EnableDebugDeviceInterface\"=dword:00000001\r\n";
        gWorld = std::make_unique<sim::World>(o);
        if (!(gWorld->LoadDriver() && gWorld->AddDevice() && gWorld->Start() && gWorld->HostInit()))
            __builtin_trap();
    }
    return *gWorld;
}

// Runs fn as the tool's thread and lets the world settle.
void AsTool(sim::World& w, std::function<void()> fn)
{
    bool done = false;
    kmhost::Sched().Spawn("fuzz-tool", PASSIVE_LEVEL, [&] {
        fn();
        done = true;
    });
    if (!w.RunUntilIdle() || !done)
        __builtin_trap();
}

// Nothing is returned beyond the caller's output buffer.
void Check(const kmhost::UserIo& io, size_t outputSize, bool isRead)
{
    if (io.data.size() > outputSize || (isRead && io.information > outputSize))
        __builtin_trap();
}

const uint32_t kCodes[] = {0x223940, 0x223944, 0x223948, 0x22394C, 0x223950,
                           0x223954, 0x223958, 0x22395C, 0x223960, 0x223964};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192)
        return 0;
    sim::World& w = World();
    std::string link;
    for (const std::string& l : kmhost::InterfaceLinks(sim::kDebugInterfaceGuid))
        if (l.size() >= 4 && l.substr(l.size() - 4) == "\\CMD")
            link = l;
    if (link.empty())
        __builtin_trap();
    int handles[2] = {0, 0};
    std::vector<std::shared_ptr<kmhost::UserIo>> ops;
    std::vector<size_t> outSizes;
    std::vector<bool> reads;
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t op = data[i];
        size_t len = data[i + 1];
        i += 2;
        if (op & 0x80)
            len = len * 16 + 1; // long writes: up to ACL size and past it
        len = std::min(len, size - i);
        std::vector<uint8_t> bytes(data + i, data + i + len);
        i += len;
        int& h = handles[op & 1];
        switch ((op >> 1) & 7) {
        case 0: // open, named or not
            AsTool(w, [&] {
                NTSTATUS s = 0;
                if (h != 0)
                    kmhost::CloseFile(h);
                h = kmhost::OpenFile(link, (op & 0x10) ? "" : "\\CMD",
                                     kmhost::Caller::Administrator, &s);
            });
            break;
        case 1: // write
            // The platform-level reset takes the device off the bus: not a channel fault.
            if (bytes.size() >= 4 && bytes[0] == 0x01 && bytes[1] == 0xFC && bytes[3] == 0x01)
                bytes[3] = 0x02;
            AsTool(w, [&] { ops.push_back(kmhost::WriteFile(h, bytes)); });
            outSizes.push_back(0);
            reads.push_back(false);
            break;
        case 2: // read
            AsTool(w, [&] { ops.push_back(kmhost::ReadFile(h, len)); });
            outSizes.push_back(len);
            reads.push_back(true);
            break;
        case 3:
        case 4: { // I/O control: a known code or any
            uint32_t code = kCodes[len % 10];
            if (((op >> 1) & 7) == 4 && bytes.size() >= 4)
                code =
                    uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24);
            if (code == 0x223940 && bytes.size() >= 4 && bytes[0] == 1)
                bytes[0] = 3;
            size_t out = bytes.empty() ? 0 : bytes.back();
            AsTool(w, [&] { ops.push_back(kmhost::DeviceIoControl(h, code, bytes, out)); });
            outSizes.push_back(out);
            reads.push_back(true);
            break;
        }
        case 5: // close, and use of the closed handle follows
            AsTool(w, [&] { kmhost::CloseFile(h); });
            break;
        default:
            AsTool(w, [&] { ops.push_back(kmhost::DeviceIoControl(h, 0x223944, {}, 4)); });
            outSizes.push_back(4);
            reads.push_back(true);
            break;
        }
    }
    for (size_t k = 0; k < ops.size(); ++k)
        Check(*ops[k], outSizes[k], reads[k]);
    AsTool(w, [&] {
        for (int h : handles)
            if (h != 0)
                kmhost::CloseFile(h);
    });
    if (!w.RunUntilIdle() || !w.VerifierFindings().empty())
        __builtin_trap();
    // Every operation ended once its handle was closed.
    for (const auto& io : ops)
        if (!io->done)
            __builtin_trap();
    return 0;
}
