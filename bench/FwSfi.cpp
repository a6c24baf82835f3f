// FwSfiNextCommand over a 1 MiB secure image, against two baselines in the same run: the copies
// the loader itself makes (each of its fragments, at its size, from the image into a buffer of
// its command size) and a whole-image memcpy. The loader copies each fragment once into the
// caller's 260-byte buffer and allocates nothing per command. Ratios are measured / baseline
// (higher is slower): ratio_sfi_over_fragment_copies and ratio_sfi_over_memcpy.
#include <ntddk.h>

#include "FwLoader.h"
#include "catalogue/FwVariants.h"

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

    // The fragment sizes the loader hands out, from one pass, for the copy baseline.
    std::vector<ULONG> fragments;
    ctx->Position = 0;
    ctx->Cursor = image.data();
    FwSfiParseHeader(ctx);
    for (;;) {
        UCHAR buffer[260];
        ULONG length = sizeof(buffer);
        if (FwSfiNextCommand(ctx, buffer, &length) != FW_LOADER_OK)
            break;
        fragments.push_back(length);
    }

    using Clock = std::chrono::steady_clock;
    double sfiSeconds = 0, memcpySeconds = 0, copiesSeconds = 0;
    // The fastest pass of each stands for it: preemption on a busy machine only adds time.
    double sfiBest = 1e9, memcpyBest = 1e9, copiesBest = 1e9;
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

        // The same copies: each fragment at its size into the command buffer, the source moving
        // on through the image as the loader's does.
        const uint8_t* from = image.data();
        const uint8_t* end = image.data() + image.size();
        for (ULONG n : fragments) {
            size_t take = std::min<size_t>(n, size_t(end - from));
            std::memcpy(buffer, from, take);
            benchmark::DoNotOptimize(buffer);
            from += take;
        }
        auto t3 = Clock::now();

        const double m = std::chrono::duration<double>(t1 - t0).count();
        const double g = std::chrono::duration<double>(t2 - t1).count();
        const double f = std::chrono::duration<double>(t3 - t2).count();
        memcpySeconds += m;
        sfiSeconds += g;
        copiesSeconds += f;
        memcpyBest = std::min(memcpyBest, m);
        sfiBest = std::min(sfiBest, g);
        copiesBest = std::min(copiesBest, f);
    }
    FwLoaderClose(ctx);

    const double bytes = double(image.size()) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["sfi_bytes_per_second"] = benchmark::Counter(bytes / sfiSeconds);
    state.counters["memcpy_bytes_per_second"] = benchmark::Counter(bytes / memcpySeconds);
    state.counters["ratio_sfi_over_fragment_copies"] = benchmark::Counter(sfiBest / copiesBest);
    state.counters["ratio_sfi_over_fragment_copies_mean"] =
        benchmark::Counter(sfiSeconds / copiesSeconds);
    state.counters["ratio_sfi_over_memcpy"] = benchmark::Counter(sfiBest / memcpyBest);
    state.counters["ratio_sfi_over_memcpy_mean"] = benchmark::Counter(sfiSeconds / memcpySeconds);
    state.counters["commands"] = benchmark::Counter(double(commands) / double(state.iterations()));
}

} // namespace

BENCHMARK(BM_FwSfiNextCommand)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
