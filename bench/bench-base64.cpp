// Base64 + zlib text of a 64 KiB snapshot-sized buffer, against plain zlib
// compress/uncompress of the same buffer in the same run. The codec's own share
// (the Base64 step and the buffer handling) is printed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qdrmlib/CompressedText.h"

namespace {

// Looks like a serialised hub snapshot: per-port records with tags, small varints,
// slowly changing readings and repeated serial-number texts.
const std::string& Snapshot() {
    static const std::string data = [] {
        std::string out;
        std::mt19937 random(7);
        auto varint = [&](std::uint32_t v) {
            while (v >= 0x80) {
                out.push_back(static_cast<char>(v | 0x80));
                v >>= 7;
            }
            out.push_back(static_cast<char>(v));
        };
        int port = 0;
        while (out.size() < 64 * 1024) {
            out.append("\x0a\x0c", 2);
            out.append("1452ABC" + std::to_string(1000 + port % 8));
            varint(0x10);
            varint(static_cast<std::uint32_t>(port % 16));
            varint(0x18);
            varint(500 + random() % 1500);  // current, mA
            varint(0x20);
            varint(4900 + random() % 300);  // voltage, mV
            out.append("\x2a\x08", 2);
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>("cdsoCDSO"[random() % 8]));
            ++port;
        }
        out.resize(64 * 1024);
        return out;
    }();
    return data;
}

using Clock = std::chrono::steady_clock;

struct Pair {
    double zlibUs = 0;
    double codecUs = 0;
};
std::map<std::string, Pair> g_pairs;

// Each iteration runs plain zlib and the codec back to back, so both meet the same
// machine load; the times are summed separately.
template <typename Zlib, typename Codec>
void RunPaired(benchmark::State& state, const char* name, Zlib zlib, Codec codec) {
    double zlibNs = 0, codecNs = 0;
    bool zlibFirst = true;
    auto timed = [](auto& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        // Alternating the order keeps the one that runs second from always paying
        // for what the first left in the caches.
        if (zlibFirst) {
            zlibNs += timed(zlib);
            codecNs += timed(codec);
        } else {
            codecNs += timed(codec);
            zlibNs += timed(zlib);
        }
        zlibFirst = !zlibFirst;
    }
    const double n = static_cast<double>(state.iterations());
    Pair& pair = g_pairs[name];
    pair.zlibUs = zlibNs / n / 1000;
    pair.codecUs = codecNs / n / 1000;
    state.counters["zlib_us"] = pair.zlibUs;
    state.counters["codec_us"] = pair.codecUs;
    state.counters["overhead_pct"] = 100 * (pair.codecUs - pair.zlibUs) / pair.zlibUs;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Snapshot().size()));
}

void BM_CompressAndEncode_vs_compress2(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::vector<Bytef> out(compressBound(in.size()));
    std::string text;
    RunPaired(
        state, "CompressAndEncode vs compress2",
        [&] {
            uLongf length = out.size();
            compress2(out.data(), &length, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            qdrm::base64::CompressAndEncode(text, in);
            benchmark::DoNotOptimize(text.data());
        });
}
BENCHMARK(BM_CompressAndEncode_vs_compress2)->MinTime(2.0);

void BM_DecodeAndDecompress_vs_uncompress(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::vector<Bytef> compressed(compressBound(in.size()));
    uLongf compressedLength = compressed.size();
    compress2(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1);
    std::string text;
    qdrm::base64::CompressAndEncode(text, in);
    std::vector<Bytef> plain(in.size());
    std::string out;
    RunPaired(
        state, "DecodeAndDecompress vs uncompress",
        [&] {
            uLongf length = plain.size();
            uncompress(plain.data(), &length, compressed.data(), compressedLength);
            benchmark::DoNotOptimize(plain.data());
        },
        [&] {
            out.clear();  // a fresh output each time, as a caller has
            qdrm::base64::DecodeAndDecompress(out, text);
            benchmark::DoNotOptimize(out.data());
        });
}
BENCHMARK(BM_DecodeAndDecompress_vs_uncompress)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nSnapshot of %zu bytes:\n", Snapshot().size());
    for (const auto& [name, pair] : g_pairs)
        std::printf("%-34s %8.1f us vs zlib %8.1f us: codec overhead %5.1f%% of zlib's time (target < 20%%)\n",
                    name.c_str(), pair.codecUs, pair.zlibUs, 100 * (pair.codecUs - pair.zlibUs) / pair.zlibUs);
    return 0;
}
