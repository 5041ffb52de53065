// Base64 + zlib text of a 64 KiB snapshot-sized buffer, against plain zlib
// compress/uncompress of the same buffer in the same run. The codec's own share
// (the Base64 step and the buffer handling) is printed at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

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

void BM_ZlibCompress(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::vector<Bytef> out(compressBound(in.size()));
    for (auto _ : state) {
        uLongf length = out.size();
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ZlibCompress);

void BM_CompressAndEncode(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::string text;
    for (auto _ : state) {
        qdrm::base64::CompressAndEncode(text, in);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CompressAndEncode);

void BM_ZlibUncompress(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::vector<Bytef> compressed(compressBound(in.size()));
    uLongf compressedLength = compressed.size();
    compress2(compressed.data(), &compressedLength, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1);
    std::vector<Bytef> out(in.size());
    for (auto _ : state) {
        uLongf length = out.size();
        uncompress(out.data(), &length, compressed.data(), compressedLength);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ZlibUncompress);

void BM_DecodeAndDecompress(benchmark::State& state) {
    const std::string& in = Snapshot();
    std::string text;
    qdrm::base64::CompressAndEncode(text, in);
    std::string out;
    for (auto _ : state) {
        out.clear();  // a fresh output each time, as a caller has
        qdrm::base64::DecodeAndDecompress(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_DecodeAndDecompress);

// Keeps each benchmark's time per iteration for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_nsPerIteration[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_nsPerIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    auto& t = recorder.m_nsPerIteration;
    auto overhead = [&](const char* codec, const char* zlib) {
        if (!t.count(codec) || !t.count(zlib)) return;
        std::printf("%-22s %8.1f us vs zlib %8.1f us: codec overhead %5.1f%% of zlib (target < 20%%)\n", codec,
                    t[codec] / 1000, t[zlib] / 1000, 100.0 * (t[codec] - t[zlib]) / t[zlib]);
    };
    std::printf("\nSnapshot of %zu bytes:\n", Snapshot().size());
    overhead("BM_CompressAndEncode", "BM_ZlibCompress");
    overhead("BM_DecodeAndDecompress", "BM_ZlibUncompress");
    return 0;
}
