// One battery monitor pass over 64 Android phones with 4 updates at once, each adb
// command answered by a fake adb server after 20 ms with a phone's recorded output. The
// server runs in a child process, so the CPU time counted is the monitor's alone.
// Prints the pass time beside the ideal one (phones x commands x delay / concurrency;
// goal: within 1.2 times) and the CPU time per phone (goal: under 2 ms), for the first
// pass (every command) and a later one (only what changes). Beside them, the CPU time of
// a first pass's number of bare connections: what the protocol's one connection per
// command costs before any work of the monitor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BatteryMonitorBed.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;

constexpr int kPhones = 64;
constexpr int kConcurrency = 4;
constexpr auto kDelay = 20ms;
constexpr double kGoalRatio = 1.2;
constexpr double kGoalCpuMs = 2.0;

// The child's adb server: its port, and on request the number of requests it answered.
int g_adbPort = 0;
int g_ask = -1;
int g_answer = -1;

std::string Recorded(const char* name) {
    return test::TempFolder::Read(std::string(QDRM_BATTERY_FIXTURES "/android/") + name);
}

std::string Serial(int phone) { return "BENCH" + std::to_string(1000 + phone); }

// Every phone answers every command the source sends, each after the delay.
void Play(test::FakeAdbServer& adb) {
    std::string devices;
    for (int phone = 0; phone < kPhones; ++phone) devices += Serial(phone) + "\tdevice\n";
    adb.On("host:devices", {test::FakeAdbServer::Okay(devices), kDelay});
    const std::pair<const char*, const char*> commands[] = {
        {"dumpsys battery", "dumpsys-battery.txt"},
        {"getprop", "getprop.txt"},
        {"df", "df.txt"},
        {"cat /proc/meminfo | grep \"^Mem[TA]\"", "meminfo.txt"},
        {"dumpsys bluetooth_manager | grep \"name:\"", "bluetooth.txt"},
        {"dumpsys batterystats --charged | grep \"battery capacity:\"", "batterystats.txt"},
        {"cat /sys/class/net/wlan0/address", "wlan0.txt"},
        {"service call iphonesubinfo 1", "iphonesubinfo.txt"},
        {"settings list global | grep default_device_name", "settings-global.txt"},
    };
    for (int phone = 0; phone < kPhones; ++phone) {
        const std::string serial = Serial(phone);
        adb.AddDevice(serial);
        adb.On("host-serial:" + serial + ":get-state", {test::FakeAdbServer::Okay("device"), kDelay});
        for (const auto& [command, file] : commands) adb.Shell(serial, command, Recorded(file), kDelay);
    }
}

// Connections the child's server took so far: one per command.
long AdbCommands() {
    char line[32] = {};
    if (::write(g_ask, "c", 1) != 1 || ::read(g_answer, line, sizeof line - 1) <= 0) return 0;
    return std::atol(line);
}

double ProcessCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void Pass(benchmark::State& state) {
    auto& monitor = test::BatteryMonitorBed::Monitor();
    for (auto _ : state) {
        const long commandsBefore = AdbCommands();
        const double cpuBefore = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        monitor.RunUpdate();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        // The pass's own probe of the server is not a phone's command.
        const long commands = AdbCommands() - commandsBefore - 1;
        const double ideal =
            static_cast<double>(commands) * std::chrono::duration<double>(kDelay).count() / kConcurrency;
        state.SetIterationTime(seconds);
        state.counters["phones"] = kPhones;
        state.counters["commands_per_phone"] = static_cast<double>(commands) / kPhones;
        state.counters["pass_s"] = seconds;
        state.counters["ideal_s"] = ideal;
        state.counters["ratio"] = seconds / ideal;
        state.counters["goal_ratio"] = kGoalRatio;
        state.counters["cpu_ms_per_phone"] = cpu * 1000.0 / kPhones;
        state.counters["goal_cpu_ms"] = kGoalCpuMs;
    }
}

void BatteryPass(benchmark::State& state) {
    auto timing = test::FastBatteryTiming();
    timing.m_newDevice = 1h;  // the benchmark runs the passes itself
    test::BatteryMonitorBed bed(R"("battery-update-concurrency": )" + std::to_string(kConcurrency) +
                                    R"(, "battery-adb-server": "127.0.0.1:)" + std::to_string(g_adbPort) + "\"",
                                timing, 8);
    for (int phone = 0; phone < kPhones; ++phone)
        test::BatteryMonitorBed::Attach(Serial(phone), api::USBDeviceType::Android);
    // The first pass reads everything; the second only what changes between passes.
    if (state.range(0) != 0) test::BatteryMonitorBed::Monitor().RunUpdate();
    Pass(state);
}

BENCHMARK(BatteryPass)->ArgName("later")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One phone command as bare system calls, without the client around them: a connection,
// the device selection, the shell request, the output up to the server's close.
bool BareCommand(const std::string& serial, const std::string& command) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(g_adbPort));
    const auto frame = [](const std::string& payload) { return test::FakeAdbServer::Length(payload) + payload; };
    const auto sendAll = [socket](const std::string& bytes) {
        return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    char buffer[16384];
    bool ok = socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              sendAll(frame("host:transport:" + serial)) && ::recv(socket, buffer, 4, MSG_WAITALL) == 4 &&
              sendAll(frame("shell:" + command));
    while (ok) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
    }
    if (socket >= 0) ::close(socket);
    return ok;
}

// The baseline: as many commands as a first pass sends, each on its own connection as
// the protocol asks, from as many threads as the monitor uses, with nothing else done.
void BareConnections(benchmark::State& state) {
    constexpr int kCommandsPerPhone = 10;  // the first pass's, "commands_per_phone" above
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kConcurrency; ++t)
            threads.emplace_back([&] {
                for (int i; (i = next++) < kPhones * kCommandsPerPhone;)
                    if (!BareCommand(Serial(i / kCommandsPerPhone), "df")) ++failed;
            });
        for (auto& thread : threads) thread.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (failed.load() != 0) state.SkipWithError("a bare command failed");
        state.counters["commands_per_phone"] = kCommandsPerPhone;
        state.counters["cpu_ms_per_phone"] = (ProcessCpuSeconds() - cpuBefore) * 1000.0 / kPhones;
    }
}
BENCHMARK(BareConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The fake server's process: answers until the benchmark's end closes its pipe.
[[noreturn]] void ServeAdb(int portOut, int questions, int answers) {
    {
        test::FakeAdbServer adb;
        Play(adb);
        const std::string port = std::to_string(adb.Port());
        if (::write(portOut, port.c_str(), port.size()) <= 0) ::_exit(1);
        ::close(portOut);
        char c = 0;
        while (::read(questions, &c, 1) == 1) {
            const std::string count = std::to_string(adb.Connections());
            if (::write(answers, count.c_str(), count.size()) <= 0) break;
        }
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // The server's process starts before this one has any thread.
    int port[2], ask[2], answer[2];
    if (::pipe(port) != 0 || ::pipe(ask) != 0 || ::pipe(answer) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(port[0]);
        ::close(ask[1]);
        ::close(answer[0]);
        ServeAdb(port[1], ask[0], answer[1]);
    }
    ::close(port[1]);
    ::close(ask[0]);
    ::close(answer[1]);
    g_ask = ask[1];
    g_answer = answer[0];
    char text[16] = {};
    if (::read(port[0], text, sizeof text - 1) <= 0) return 1;
    g_adbPort = std::atoi(text);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::close(g_ask);
    ::waitpid(child, nullptr, 0);
    return 0;
}
