// Reading tailscale's answer: the one-pass reader against parsing the whole
// tree with nlohmann::json::parse, on a real-sized answer and on hostile nesting.
// Counters: peak heap bytes during one read (every allocation of the process is
// counted, so the input itself is left out by allocating it first).
//
//     build/bin/velm-answer-bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "probe/tailscale_answer.h"

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

}  // namespace

// Counting replacements of the global allocation functions, kept out of line:
// inlined into the standard allocators they would pair malloc and free in ways
// the compiler's new/delete matching cannot follow.
__attribute__((noinline)) void* operator new(std::size_t size) {
    void* block = std::malloc(size);
    if (!block) throw std::bad_alloc();
    const std::size_t now = liveBytes += malloc_usable_size(block);
    for (std::size_t peak = peakBytes; now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
    }
    return block;
}

__attribute__((noinline)) void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    liveBytes -= malloc_usable_size(pointer);
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

const std::string REAL_ANSWER =
    R"({"Version":"1.76.6","BackendState":"Running","TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::4b01:2c3d"],)"
    R"("Self":{"ID":"n1","HostName":"box","DNSName":"box.tail0a1b2c.ts.net.","OS":"linux","UserID":1,)"
    R"("TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::4b01:2c3d"],"AllowedIPs":["100.101.102.103/32"],)"
    R"("Online":true,"CapMap":{"https://tailscale.com/cap/ssh":null}},"Health":[],)"
    R"("Peer":{"nodekey:def":{"ID":"n2","DNSName":"tech.tail0a1b2c.ts.net.","TailscaleIPs":["100.64.0.2"],)"
    R"("Online":true,"PrimaryRoutes":["10.0.0.0/24"]}},"User":{"1":{"ID":1,"LoginName":"a@b"}}})";

std::string brackets(std::size_t count) {
    return R"({"BackendState":"Running","x":)" + std::string(count, '[');
}

std::string emptyKeys(std::size_t count) {
    std::string text = R"({"BackendState":"Running","x":)";
    for (std::size_t i = 0; i < count; ++i) text += R"({"":)";
    return text;
}

// A valid answer with a long flat list in a member nobody reads.
std::string flatList(std::size_t count) {
    std::string text = R"({"BackendState":"Running","x":[)";
    for (std::size_t i = 0; i < count; ++i) text += "0,";
    text.back() = ']';
    return text + "}";
}

// One input per benchmark argument: 0 the real answer; about 8 MB of 1 brackets,
// 2 empty keys, 3 a flat list; about 60 MB of 4 brackets, 5 empty keys, 6 a flat list.
const std::string& input(std::int64_t which) {
    static const std::string inputs[] = {REAL_ANSWER,          brackets(8'000'000),    emptyKeys(1'600'000),
                                         flatList(4'000'000),  brackets(63'000'000),   emptyKeys(12'000'000),
                                         flatList(30'000'000)};
    return inputs[which];
}

template <typename Read>
void measure(benchmark::State& state, Read read) {
    const std::string& text = input(state.range(0));
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t before = liveBytes;
        peakBytes = before;
        benchmark::DoNotOptimize(read(text));
        peak = std::max(peak, peakBytes - before);
    }
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OnePassReader(benchmark::State& state) {
    measure(state, [](const std::string& text) { return velm::readTailscaleAnswer(text).has_value(); });
}

void BM_WholeTree(benchmark::State& state) {
    measure(state, [](const std::string& text) {
        return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_object();
    });
}

BENCHMARK(BM_OnePassReader)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
// The whole tree of the 60 MB inputs takes gigabytes and tens of seconds: the 8 MB ones show the growth.
BENCHMARK(BM_WholeTree)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
