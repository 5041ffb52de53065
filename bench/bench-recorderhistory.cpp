// The recorder's hub history over a month of one 16-port hub (1.38 million port states,
// every port in use), through the real program: the time of one request and the peak of
// the program's resident memory while it answers, for the one-day default request, the
// month-long default request (refused: too large unpaged), the month at 30 s steps, and
// a page of 10 of the whole history. Goals: a peak under 64 MiB whatever the range, and
// a page of 10 under 50 ms. The peak is shown twice: of all resident memory, which counts
// the pages of the database file that its memory map brought in, and of the program's
// own memory, watched while the request runs. A last row asks for month histories in
// bursts of 30 at once and shows the program's own memory after them (goal: under 64 MiB):
// what the threads that made the answers kept.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "LoopbackConnection.h"
#include "SeedMonth.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qdrm::bench::LoopbackConnection;

constexpr const char* kHub = "MONTH16";

qdrm::test::SeededMonth Month() {
    qdrm::test::SeededMonth month;
    month.m_ports = 16;
    month.m_days = 30;
    return month;
}

// The month's database, made once and kept in the build folder.
fs::path MonthDatabase() {
    const fs::path folder = QDRM_BENCH_DATA_DIR;
    const fs::path file = folder / "recorder-month-16ports-v1.db";
    if (fs::exists(file)) return file;
    fs::create_directories(folder);
    const fs::path partial = folder / "recorder-month.partial.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix);
    qdrm::test::SeedMonth(partial, kHub, Month());
    { qdrm::RecorderDB checkpoint(partial); }
    fs::rename(partial, file);
    return file;
}

// The program in a folder of its own with a copy of the month, on a port held for it, with
// `environment` added to its own.
class RunningRecorder {
public:
    explicit RunningRecorder(std::vector<std::string> environment = {}) : m_port(m_held.Port()) {
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        fs::create_directories(m_folder / "bin");
        fs::copy_file(QDRM_RECORDER_SERVICE_PATH, m_folder / "bin" / "QuendariumRecorderService");
        fs::copy_file(MonthDatabase(), m_folder / "bin" / "QuendariumRecorderService.db");
        m_program = std::make_unique<qdrm::test::ChildProcess>(std::vector<std::string>{
            (m_folder / "bin" / "QuendariumRecorderService").string(), "--port=" + std::to_string(m_port),
            "--api-port=" + std::to_string(m_apiHeld.Port())},
            &environment);
        // Until the database is open, not only the port.
        for (int i = 0; i < 1000 && Ask("/?hub=" + std::string(kHub) + "&type=last-seen") != 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~RunningRecorder() {
        ::kill(m_program->Pid(), SIGTERM);
        m_program->Wait(std::chrono::seconds(20));
    }

    int Ask(const std::string& target, std::chrono::seconds answerWait = std::chrono::seconds(20)) {
        LoopbackConnection client(m_port, answerWait);
        std::string body;
        const int status = client.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", body);
        m_bodyBytes = body.size();
        return status;
    }
    std::size_t BodyBytes() const { return m_bodyBytes; }

    // The peak of resident memory starts again from what the program holds now.
    void ResetPeak() const { std::ofstream("/proc/" + std::to_string(m_program->Pid()) + "/clear_refs") << "5"; }
    // A line of /proc/PID/status in MiB: VmHWM (the peak of all resident memory, the
    // database's mapped pages included) or RssAnon (the program's own memory now).
    double StatusMiB(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(m_program->Pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
        return -1;
    }

    // The program's own memory (anonymous pages, resident or not) in MiB.
    double OwnAnonymousMiB() const {
        std::ifstream rollup("/proc/" + std::to_string(m_program->Pid()) + "/smaps_rollup");
        double kib = 0;
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Anonymous:", 0) == 0 || line.rfind("Swap:", 0) == 0) kib += std::stod(line.substr(line.find(':') + 1));
        return kib / 1024.0;
    }

private:
    qdrm::test::TempFolder m_folder;
    // Its port and an API port where nothing answers, held for it: it binds its own beside the hold.
    const qdrm::test::HeldPort m_held, m_apiHeld;
    std::uint16_t m_port;
    std::unique_ptr<qdrm::test::ChildProcess> m_program;
    std::size_t m_bodyBytes = 0;
};

RunningRecorder& Recorder() {
    static RunningRecorder recorder;
    return recorder;
}

void HubHistory(benchmark::State& state, const std::string& target) {
    RunningRecorder& recorder = Recorder();
    double slowest = 0, peak = 0, peakOwn = 0;
    int status = 0;
    for (auto _ : state) {
        recorder.ResetPeak();
        // The program's own memory has no peak of its own in /proc: it is watched.
        std::atomic<bool> answered{false};
        std::thread watch([&] {
            while (!answered) {
                peakOwn = std::max(peakOwn, recorder.StatusMiB("RssAnon:"));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const auto began = Clock::now();
        status = recorder.Ask(target);
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        answered = true;
        watch.join();
        state.SetIterationTime(seconds);
        slowest = std::max(slowest, seconds * 1000);
        peak = std::max(peak, recorder.StatusMiB("VmHWM:"));
    }
    state.counters["status"] = status;
    state.counters["body_KiB"] = static_cast<double>(recorder.BodyBytes()) / 1024.0;
    state.counters["slowest_ms"] = slowest;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_own_MiB"] = peakOwn;
    state.counters["goal_peak_MiB"] = 64;
    if (target.find("limit=10") != std::string::npos) state.counters["goal_ms"] = 50;
}

const std::int64_t kFirstDay = Month().m_first + 86400;

// Bursts of 30 month histories at once (each reads every sample of the month, a bucket a
// day), every one waited for however long its turn takes; the program's own anonymous
// memory before the first burst and after the last, from /proc/PID/smaps_rollup.
void MonthBursts(benchmark::State& state) {
    static RunningRecorder recorder({"QUENDARIUM_RECORDER_HISTORY_WAIT=3600000", "QUENDARIUM_RECORDER_HISTORY_LIMIT=3600000"});
    const std::string target = "/?hub=" + std::string(kHub) + "&type=history&step=86400";
    const double before = recorder.OwnAnonymousMiB();
    int answered = 0, refused = 0;
    for (auto _ : state) {
        for (int burst = 0; burst < state.range(0); ++burst) {
            std::atomic<int> ok{0};
            std::vector<std::thread> clients;
            for (int i = 0; i < 30; ++i)
                clients.emplace_back([&] { ok += recorder.Ask(target, std::chrono::seconds(3600)) == 200 ? 1 : 0; });
            for (std::thread& client : clients) client.join();
            answered += ok;
            refused += 30 - ok;
        }
    }
    state.counters["answered"] = answered;
    state.counters["refused"] = refused;
    state.counters["own_before_MiB"] = before;
    state.counters["own_after_MiB"] = recorder.OwnAnonymousMiB();
    state.counters["goal_own_MiB"] = 64;
}

BENCHMARK_CAPTURE(HubHistory, OneDayDefault,
                  "/?hub=" + std::string(kHub) + "&type=history&start=" + std::to_string(kFirstDay) +
                      "&end=" + std::to_string(kFirstDay + 86400))
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HubHistory, MonthDefault, "/?hub=" + std::string(kHub) + "&type=history")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HubHistory, MonthThirtySecondSteps,
                  "/?hub=" + std::string(kHub) + "&type=history&step=30&start=1&end=9999999999")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HubHistory, MonthLimit10, "/api/v1/hubs/" + std::string(kHub) + "/history?limit=10")
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HubHistory, MonthLastPageOf10,
                  "/api/v1/hubs/" + std::string(kHub) + "/history?limit=10&offset=" + std::to_string(Month().Rows() - 10))
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MonthBursts)->Arg(11)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
