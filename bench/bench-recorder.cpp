// The recorder against the real service on a rack of 64 simulated hubs: one collection
// of every hub's snapshot (wall time and the recorder's CPU time, median of 10; beside it
// the same asking one hub at a time), the
// service's CPU time beyond its idle polling while it answers, the first collection apart
// (its hubs idle and closed, as every 30 s), and the recorder's CPU
// time per recorded device notification. Goal: a collection under 200 ms wall, and both
// programs together under 5 % of one core averaged over the 30 s between collections.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProcessUsage.h"
#include "RackServiceProcess.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/ListQuery.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qdrm::test::CpuMs;

constexpr int kHubs = 64;
constexpr int kCollections = 10;
constexpr int kNotifications = 40;

double CpuMsOf(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

bool Tell(qdrm::test::ChildProcess& rack, const std::filesystem::path& control, const std::string& line) {
    const std::size_t before = rack.Output().size();
    FILE* pipe = std::fopen(control.c_str(), "w");
    if (!pipe) return false;
    std::fputs((line + "\n").c_str(), pipe);
    std::fclose(pipe);
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        const std::size_t end = rack.Output().find('\n', before);
        if (end != std::string::npos) return rack.Output().compare(before, 2, "ok") == 0;
        rack.WaitForOutput("\x01", 10ms);
    }
    return false;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void Collection(benchmark::State& state) {
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        const std::filesystem::path fixture = folder.Path() / "rack.json", control = folder.Path() / "rack.fifo";
        qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(kHubs), "--ports=4",
                                       "--fixture=" + fixture.string(), "--control=" + control.string()});
        if (!rack.WaitForOutput("ready\n", 60s)) return state.SkipWithError("the rack did not start");
        const std::vector<std::string> serials = qdrm::bench::RackSerials(rack.Output());
        qdrm::bench::RackServiceProcess service(fixture);
        if (service.SecondsUntilListed(serials) < 0) return state.SkipWithError("the hubs were not all discovered");

        // The service's own polling, to take off its CPU time.
        std::this_thread::sleep_for(2s);
        double serviceCpu = CpuMs(service.Pid());
        auto idleStart = Clock::now();
        std::this_thread::sleep_for(5s);
        const double idleMsPerS =
            (CpuMs(service.Pid()) - serviceCpu) / std::chrono::duration<double>(Clock::now() - idleStart).count();

        qdrm::test::ScopedJobPool pool;
        qdrm::RecorderSchedule schedule;
        schedule.apiPort = service.Port();
        schedule.firstCollection = schedule.period = 1h;
        std::int64_t now = 1700000000;
        qdrm::Recorder recorder(folder.Path() / "recorder.db", [&now] { return now++; }, schedule);

        std::vector<double> walls, cpus, serviceMs;
        serviceCpu = CpuMs(service.Pid());
        const auto start = Clock::now();
        for (int i = 0; i < kCollections; ++i) {
            // The whole process: a collection asks several hubs at once from threads of its own.
            const double cpu = CpuMsOf(RUSAGE_SELF), service0 = CpuMs(service.Pid());
            const auto began = Clock::now();
            recorder.CollectData();
            const double wall = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            walls.push_back(wall);
            cpus.push_back(CpuMsOf(RUSAGE_SELF) - cpu);
            serviceMs.push_back(CpuMs(service.Pid()) - service0 - idleMsPerS * wall / 1000.0);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double serviceExtraMs = (CpuMs(service.Pid()) - serviceCpu - idleMsPerS * seconds) / kCollections;
        std::int64_t first = 0, last = 0;
        if (recorder.Collections() != kCollections || !recorder.FetchHubLastSeen(first, last, serials.back()) ||
            last - first < kCollections - 1)
            return state.SkipWithError("a collection did not store every hub");

        // Device notifications: a device attached to a hub's first port and detached again,
        // hub after hub, each change once the one before is recorded (the service reports
        // only what its scan of the tree sees).
        const auto recorded = [&recorder](const std::string& serial) {
            qdrm::query::QueryResult found;
            const auto events = qdrm::history::OpenDeviceEvents(found, recorder.Database(), serial, 0, 0);
            return events && events->Count(0, ~0ull - 1) ? static_cast<std::size_t>(events->Total()) : 0;
        };
        const double processCpu = CpuMsOf(RUSAGE_SELF);
        for (int i = 0; i < kNotifications; ++i) {
            const std::string hub = std::to_string(i / 2 % kHubs + 1), serial = "BENCH" + hub;
            if (!Tell(rack, control, i % 2 == 0 ? "attach " + hub + " 1 android 18d1 4ee7 " + serial + " Pixel"
                                                : "detach " + hub + " 1"))
                return state.SkipWithError("the rack refused a device");
            const auto until = Clock::now() + 30s;
            while (recorded(serial) < static_cast<std::size_t>(i % 2 + 1) && Clock::now() < until)
                std::this_thread::sleep_for(5ms);
            if (recorded(serial) < static_cast<std::size_t>(i % 2 + 1))
                return state.SkipWithError("a notification was not recorded within 30 s");
        }
        const double perNotification = (CpuMsOf(RUSAGE_SELF) - processCpu) / kNotifications;

        // The same collections asking one hub at a time, side by side.
        std::vector<double> oneWalls, oneCpus;
        {
            qdrm::RecorderSchedule one = schedule;
            one.snapshotRequests = 1;
            qdrm::Recorder baseline(folder.Path() / "baseline.db", [&now] { return now++; }, one);
            for (int i = 0; i < kCollections; ++i) {
                const double cpu = CpuMsOf(RUSAGE_SELF);
                const auto began = Clock::now();
                baseline.CollectData();
                oneWalls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                oneCpus.push_back(CpuMsOf(RUSAGE_SELF) - cpu);
            }
        }

        const double wall = Median(walls), recorderCpu = Median(cpus);
        const double share = (recorderCpu + serviceExtraMs) / 30000.0 * 100.0;
        state.counters["collection_wall_ms"] = wall;
        state.counters["closed_hubs_collection_wall_ms"] = walls.front();
        state.counters["closed_hubs_service_cpu_ms"] = serviceMs.front();
        state.counters["recorder_cpu_ms"] = recorderCpu;
        state.counters["service_extra_cpu_ms"] = serviceExtraMs;
        state.counters["core_share_pct"] = share;
        state.counters["notification_cpu_ms"] = perNotification;
        std::printf(
            "collection of %d hubs: %.1f ms wall (goal < 200 ms); recorder %.1f ms CPU + service %.1f ms CPU beyond its "
            "idle %.1f ms/s = %.2f %% of one core over 30 s (goal < 5 %%); recorder %.2f ms CPU per notification "
            "(with this process's waiting for it)\n",
            kHubs, wall, recorderCpu, serviceExtraMs, idleMsPerS, share, perNotification);
        std::printf("the first collection, its hubs closed: %.1f ms wall, service %.1f ms CPU beyond its idle\n",
                    walls.front(), serviceMs.front());
        std::printf("baseline, one snapshot request at a time: %.1f ms wall, recorder %.1f ms CPU (now %u at once)\n",
                    Median(oneWalls), Median(oneCpus), schedule.snapshotRequests);
        state.counters["one_at_a_time_wall_ms"] = Median(oneWalls);
    }
}
BENCHMARK(Collection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
