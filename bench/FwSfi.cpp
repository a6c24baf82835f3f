// FwSfiNextCommand over a 1 MiB secure image, against a memcpy of the same
// bytes in the same run. The loader copies each fragment once into the
// caller's 260-byte buffer and allocates nothing per command.
#include <ntddk.h>

#include "FwLoader.h"
#include "tools/fwgen/FwVariants.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kImageSize = 1u << 20;

std::vector<uint8_t> BuildImage()
{
    // Sections header (96, 96, 52, 1744), then 252-byte data records.
    std::vector<uint8_t> img(128, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            img[at + i] = uint8_t(v >> (8 * i));
    };
    put32(8, FW_SFI_SECTIONS_MARKER);
    put32(28, 24);
    put32(32, 24);
    put32(36, 0);
    put32(40, 13);
    put32(44, 436);
    img.resize(128 + 96 + 96 + 52 + 1744, 0x5A);
    while (img.size() + 252 <= kImageSize) {
        img.push_back(0x8E);
        img.push_back(0xFC);
        img.push_back(249);
        for (int i = 0; i < 249; i++)
            img.push_back(uint8_t(i));
    }
    return img;
}

void BM_FwSfiNextCommand(benchmark::State& state)
{
    const std::vector<uint8_t> image = BuildImage();
    std::vector<uint8_t> key =
        fwgen::BuildVersionKey(*fwgen::FindVariant("FENWRIK_A0"), fwgen::Mode::Bootloader);
    std::vector<uint8_t> copy(image.size());
    PFW_LOADER_CONTEXT ctx = nullptr;
    if (FwLoaderCreateContext(key.data(), key.size(), &ctx) != FW_LOADER_OK) {
        state.SkipWithError("no loader context");
        return;
    }
    ctx->ImageBase = image.data();
    ctx->ImageLength = image.size();
    ctx->ImageEmbedded = 1;

    using Clock = std::chrono::steady_clock;
    double sfiSeconds = 0, memcpySeconds = 0;
    // The fastest pass of each stands for it: preemption on a busy machine only adds time.
    double sfiBest = 1e9, memcpyBest = 1e9;
    size_t commands = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::memcpy(copy.data(), image.data(), image.size());
        benchmark::ClobberMemory();
        auto t1 = Clock::now();

        ctx->Position = 0;
        ctx->Cursor = image.data();
        FwSfiParseHeader(ctx);
        UCHAR buffer[260];
        for (;;) {
            ULONG length = sizeof(buffer);
            FwLoaderStatus s = FwSfiNextCommand(ctx, buffer, &length);
            if (s != FW_LOADER_OK) {
                if (s != FW_LOADER_END)
                    state.SkipWithError("generator failed");
                break;
            }
            benchmark::DoNotOptimize(buffer);
            commands++;
        }
        auto t2 = Clock::now();
        const double m = std::chrono::duration<double>(t1 - t0).count();
        const double g = std::chrono::duration<double>(t2 - t1).count();
        memcpySeconds += m;
        sfiSeconds += g;
        memcpyBest = std::min(memcpyBest, m);
        sfiBest = std::min(sfiBest, g);
    }
    FwLoaderClose(ctx);

    const double bytes = double(image.size()) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["sfi_bytes_per_second"] = benchmark::Counter(bytes / sfiSeconds);
    state.counters["memcpy_bytes_per_second"] = benchmark::Counter(bytes / memcpySeconds);
    state.counters["ratio_to_memcpy"] = benchmark::Counter(memcpyBest / sfiBest);
    state.counters["ratio_to_memcpy_mean"] = benchmark::Counter(memcpySeconds / sfiSeconds);
    state.counters["commands"] = benchmark::Counter(double(commands) / double(state.iterations()));
}

} // namespace

BENCHMARK(BM_FwSfiNextCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
