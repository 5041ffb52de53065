// The job pool against boost::asio::thread_pool: posting and running 100,000 small
// named jobs on the same number of threads, and scheduling 10,000 one-shot timers.
// Prints the ratio pool / asio of the job runs (below 1.0: the pool is faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace {

using namespace qdrm::lib;

constexpr int kThreads = 8;
constexpr int kJobs = 100'000;
constexpr int kTimers = 10'000;

// The pool (and the timer manager) for the length of one benchmark.
struct Singletons {
    explicit Singletons(bool timers) {
        TaskManager::Create(kThreads);
        if (timers) TimerManager::Create();
    }
    ~Singletons() {
        TimerManager::Destroy();
        TaskManager::Destroy();
        Watchdog::Destroy();
    }
};

// The same small piece of work for both pools.
inline void SmallWork(std::uint64_t seed, std::latch& done) {
    std::uint64_t x = seed;
    for (int i = 0; i < 64; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(x);
    done.count_down();
}

void BM_TaskManagerJobs(benchmark::State& state) {
    Singletons pool(false);
    for (auto _ : state) {
        std::latch done(kJobs);
        for (int i = 0; i < kJobs; ++i)
            TaskManager::Add([i, &done] { SmallWork(static_cast<std::uint64_t>(i), done); }, "bench job %d", i);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_TaskManagerJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7);

void BM_AsioThreadPoolJobs(benchmark::State& state) {
    boost::asio::thread_pool pool(kThreads);
    for (auto _ : state) {
        std::latch done(kJobs);
        for (int i = 0; i < kJobs; ++i)
            boost::asio::post(pool, [i, &done] { SmallWork(static_cast<std::uint64_t>(i), done); });
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
    pool.join();
}
BENCHMARK(BM_AsioThreadPoolJobs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(7);

// Adding 10,000 one-shot timers and cancelling them by dropping their handles.
void BM_TimerSchedule(benchmark::State& state) {
    Singletons singletons(true);
    std::vector<TimerHandle> handles;
    handles.reserve(kTimers);
    for (auto _ : state) {
        for (int i = 0; i < kTimers; ++i)
            handles.push_back(TimerManager::Add(std::chrono::hours(1) + std::chrono::milliseconds(i), [] {},
                                                "bench timer %d", i));
        handles.clear();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_TimerSchedule)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adding 10,000 one-shot timers due at once and waiting until every job has run.
void BM_TimerFire(benchmark::State& state) {
    Singletons singletons(true);
    std::vector<TimerHandle> handles;
    handles.reserve(kTimers);
    for (auto _ : state) {
        std::latch done(kTimers);
        for (int i = 0; i < kTimers; ++i)
            handles.push_back(TimerManager::Add(std::chrono::nanoseconds(0),
                                                [i, &done] { SmallWork(static_cast<std::uint64_t>(i), done); },
                                                "bench timer %d", i));
        done.wait();
        handles.clear();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_TimerFire)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the median real time per iteration of every benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                m_medianRealTime[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_medianRealTime;
};

}  // namespace

int main(int argc, char** argv) {
    // The two pools take turns, so that a change in the machine's load hits both alike.
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto pool = reporter.m_medianRealTime.find("BM_TaskManagerJobs");
    const auto asio = reporter.m_medianRealTime.find("BM_AsioThreadPoolJobs");
    if (pool != reporter.m_medianRealTime.end() && asio != reporter.m_medianRealTime.end() && asio->second > 0)
        std::printf("Ratio pool/asio (median time) for %d named jobs on %d threads: %.3f\n", kJobs, kThreads,
                    pool->second / asio->second);
    return 0;
}
