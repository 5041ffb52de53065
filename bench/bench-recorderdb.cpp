// The recorder's database over a week of 64 hubs of 16 ports (RecorderBenchData.h): the
// size of one hub-day, the time to store one collection of all 64 hubs (goal: under
// 50 ms), and the time of a one-day health history of one hub and of a seven-day event
// history of one phone (goal: each under 100 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "RecorderBenchData.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/http/HistoryQuery.h"
#include "qdrmrecorder/http/ListQuery.h"

namespace {

namespace fs = std::filesystem;
using namespace qdrm::bench;

fs::path Database() {
    static const fs::path file = WeekDatabase(QDRM_BENCH_DATA_DIR);
    return file;
}

void DatabaseSizePerHubDay(benchmark::State& state) {
    const fs::path file = Database();
    {
        // A checkpoint first, so that the file holds everything.
        qdrm::RecorderDB db(file);
    }
    for (auto _ : state) benchmark::DoNotOptimize(fs::file_size(file));
    const double bytes = static_cast<double>(fs::file_size(file));
    state.counters["KiB_per_hub_day"] = bytes / 1024.0 / (kHubs * kDays);
    state.counters["MiB_total"] = bytes / 1024.0 / 1024.0;
    state.counters["ports_with_device"] = kDevicesPerHub;
    state.counters["ports"] = kPorts;
}
BENCHMARK(DatabaseSizePerHubDay)->Iterations(1);

// After the week, one collection of every hub per iteration, 30 s apart: in one
// transaction as the collector stores it, or (the baseline) a transaction per hub.
template <bool kOneTransaction>
void StoreOneCollection(benchmark::State& state) {
    std::int64_t now = kStart + kDays * kDay + 7 * kPeriod;
    qdrm::RecorderDB db(Database(), [&now] { return now; });
    std::vector<qdrm::pbs::Device> snapshots;
    for (int hub = 0; hub < kHubs; ++hub) snapshots.push_back(MakeSnapshot(hub, 0));
    {
        // Past whatever earlier runs stored.
        std::int64_t first = 0, last = 0;
        db.FetchHubLastSeen(first, last, HubSerial(0));
        now = std::max(now, last + kPeriod);
    }
    // The mean hides the collections that write the log back into the file.
    double slowest = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (kOneTransaction) {
            if (db.StoreStates(snapshots) != snapshots.size()) state.SkipWithError("a snapshot was not stored");
        } else {
            for (const auto& snapshot : snapshots) db.StoreState(snapshot);
        }
        slowest = std::max(slowest,
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        now += kPeriod;
    }
    state.counters["goal_ms"] = 50;
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK_TEMPLATE(StoreOneCollection, true)->Name("StoreOneCollection")->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK_TEMPLATE(StoreOneCollection, false)
    ->Name("StoreOneCollection/TransactionPerHub")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void HealthHistoryOneDay(benchmark::State& state) {
    const auto db = std::make_shared<qdrm::RecorderDB>(Database());
    std::size_t samples = 0;
    int hub = 0;
    for (auto _ : state) {
        qdrm::query::QueryResult found;
        const qdrm::query::BucketWindow window{kStart + 3 * kDay, kStart + 4 * kDay, 1};
        const auto history = qdrm::history::OpenHealthHistory(found, db, HubSerial(hub++ % kHubs), window);
        samples = 0;
        if (!history || !history->Count(0, ~0ull - 1) ||
            !history->Visit(0, history->Total(), [&](const auto&) { ++samples; }))
            state.SkipWithError("the history could not be read");
    }
    state.counters["rows"] = static_cast<double>(samples);
    state.counters["goal_ms"] = 100;
}
BENCHMARK(HealthHistoryOneDay)->Unit(benchmark::kMillisecond);

void DeviceEventsSevenDays(benchmark::State& state) {
    const auto db = std::make_shared<qdrm::RecorderDB>(Database());
    std::size_t events = 0;
    int hub = 0;
    for (auto _ : state) {
        qdrm::query::QueryResult found;
        const auto list =
            qdrm::history::OpenDeviceEvents(found, db, DeviceSerial(hub++ % kHubs, 2), kStart, kStart + kDays * kDay);
        events = 0;
        if (!list || !list->Count(0, ~0ull - 1) || !list->Visit(0, list->Total(), [&](const auto&) { ++events; }))
            state.SkipWithError("the events could not be read");
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["goal_ms"] = 100;
}
BENCHMARK(DeviceEventsSevenDays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
