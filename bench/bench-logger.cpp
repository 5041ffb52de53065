// Cost of a log call whose section is switched off (should be next to nothing)
// and of one that is switched on and builds a whole line.
#include <benchmark/benchmark.h>

#include <atomic>

#include "qdrmlib/Log.h"

namespace {

using namespace qdrm::lib::logger;

class CountingAppender : public LoggingAppender {
public:
    using LoggingAppender::LoggingAppender;
    void Flush(bool) override {}
    void Output(LogType, std::string_view line, std::string_view) override { m_bytes += line.size(); }
    std::atomic<std::size_t> m_bytes{0};
};

CountingAppender* Sink() {
    static CountingAppender* sink = default_logger()->AddAppender<CountingAppender>(level::All);
    return sink;
}

void BM_LogSectionOff(benchmark::State& state) {
    Sink();
    default_logger()->SetSectionLevels({{"bench.off", level::None}});
    for (auto _ : state) QDRM_LOG_DEBUG("bench.off", "value %d of %s", 42, "something");
}
BENCHMARK(BM_LogSectionOff);

void BM_LogSectionOn(benchmark::State& state) {
    CountingAppender* sink = Sink();
    default_logger()->SetSectionLevels({{"bench.on", level::All}});
    for (auto _ : state) QDRM_LOG_DEBUG("bench.on", "value %d of %s", 42, "something");
    benchmark::DoNotOptimize(sink->m_bytes.load());
}
BENCHMARK(BM_LogSectionOn);

}  // namespace

BENCHMARK_MAIN();
