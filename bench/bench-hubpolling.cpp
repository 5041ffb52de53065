// The cost of the service's main road: N hubs of 16 ports (8, 32, 64 and 128) opened, read
// and polled every second. The hubs are simulated by a rack in a child process, so that
// the service side and the simulators are measured apart; a USB tree knows every hub's
// control device and expects it, as hot-plug notifications make it in the service.
// Prints the CPU time the service's threads use per hub per second of polling (goal:
// under 0.3 ms at 64 hubs), the simulators' beside it, and the same two for a bare reader
// that only writes the same two commands to the same pseudo-terminals every second and
// reads the same replies, from one thread (the floor on this machine), with the ratio of
// the service to that floor; the round trip of a "state" command while all hubs poll; and
// the real program against the same rack, every hub held open by a client, its CPU time
// read from /proc over a minute (QDRM_BENCH_SERVICE_SECONDS sets it) beside the figure
// measured in-process, with their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldHubs.h"
#include "ProcessUsage.h"
#include "RackServiceProcess.h"
#include "TempFolder.h"
#include "TestLocalDevice.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::InMemoryRegistryEntry;
using platform::PropertyNumber;
using EntryPtr = std::shared_ptr<InMemoryRegistryEntry>;

constexpr int kPorts = 16;
constexpr int kHubsPerController = 8;
constexpr auto kPolling = 10s;
constexpr auto kServicePolling = 60s;
constexpr double kGoalMilliseconds = 0.3;

struct SimulatedHub {
    std::string m_path;
    std::string m_serial;
};

// Starts the simulated hubs and reads their pseudo-terminals and serial numbers.
std::vector<SimulatedHub> StartSimulators(test::ChildProcess& child, int count) {
    std::vector<SimulatedHub> hubs;
    if (!child.WaitForOutput("ready\n", 30s)) return hubs;
    std::istringstream lines(child.Output());
    SimulatedHub hub;
    while (static_cast<int>(hubs.size()) < count && lines >> hub.m_path >> hub.m_serial) hubs.push_back(hub);
    return hubs;
}

EntryPtr Device(const std::string& name, api::LocationID location, int deviceClass, int vendor, int product,
                const std::string& serial) {
    auto entry = InMemoryRegistryEntry::Create(name);
    entry->SetProperty("locationID", PropertyNumber::SInt64(location));
    entry->SetProperty("bDeviceClass", PropertyNumber::SInt32(deviceClass));
    entry->SetProperty("idVendor", PropertyNumber::SInt32(vendor));
    entry->SetProperty("idProduct", PropertyNumber::SInt32(product));
    entry->SetProperty("bcdUSB", PropertyNumber::SInt32(0x0200));
    entry->SetProperty("Device Speed", PropertyNumber::SInt32(2));
    entry->SetProperty("USB Serial Number", serial);
    return entry;
}

// The controller of hub `index`: eight hubs on each.
api::LocationID BusLocation(std::size_t index) {
    return static_cast<api::LocationID>(0x10 + index / kHubsPerController) << 24;
}

// The computer's USB tree: each hub's first chip on a controller port, its control
// device on port 3 of that chip (where the simulated board puts it).
std::shared_ptr<platform::InMemoryRegistry> Registry(const std::vector<SimulatedHub>& hubs,
                                                     std::vector<api::LocationID>& controls) {
    auto registry = std::make_shared<platform::InMemoryRegistry>();
    EntryPtr controller;
    for (std::size_t i = 0; i < hubs.size(); ++i) {
        const api::LocationID bus = BusLocation(i);
        if (i % kHubsPerController == 0) {
            auto pci = InMemoryRegistryEntry::Create("PCI@" + std::to_string(i));
            pci->SetProperty("vendor-id", platform::PropertyValue::Data(std::string("\x86\x80\0\0", 4)));
            pci->SetProperty("device-id", platform::PropertyValue::Data(std::string("\x2f\x9d\0\0", 4)));
            registry->GetRoot()->AddChild(platform::kServicePlane, pci);
            controller = InMemoryRegistryEntry::Create("XHC");
            controller->SetProperty("IOClass", "AppleUSBXHCI");
            controller->SetProperty("locationID", PropertyNumber::SInt64(bus));
            pci->AddChild(platform::kServicePlane, controller);
        }
        const api::LocationID chip = bus | static_cast<api::LocationID>(i % kHubsPerController + 1) << 20;
        const api::LocationID control = chip | 0x30000;
        auto hub = Device("Hub", chip, 9, 0x0424, 0x2514, hubs[i].m_serial);
        auto device = Device("Control", control, 0, 0x0403, 0x6015, hubs[i].m_serial);
        auto serial = InMemoryRegistryEntry::Create("IOSerialBSDClient");
        serial->SetProperty("IODialinDevice", hubs[i].m_path);
        device->AddChild(platform::kServicePlane, serial);
        hub->AddChild(platform::kServicePlane, device);
        controller->AddChild(platform::kServicePlane, hub);
        controls.push_back(control);
    }
    return registry;
}

// The CPU time of the calling thread, in seconds.
double ThreadCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The bare floor: one thread writes "state" and then "health" to every terminal each
// second and reads each reply up to its last prompt, as the service's polls do.
class BareReader {
public:
    explicit BareReader(const std::vector<SimulatedHub>& hubs) {
        for (const SimulatedHub& hub : hubs) {
            const int fd = ::open(hub.m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios settings{};
            if (fd >= 0 && ::tcgetattr(fd, &settings) == 0) {
                ::cfmakeraw(&settings);
                ::tcsetattr(fd, TCSANOW, &settings);
            }
            m_terminals.push_back(Terminal{fd, 0, {}});
        }
    }
    ~BareReader() {
        for (const Terminal& terminal : m_terminals)
            if (terminal.m_fd >= 0) ::close(terminal.m_fd);
    }
    bool Opened() const {
        return std::all_of(m_terminals.begin(), m_terminals.end(), [](const Terminal& t) { return t.m_fd >= 0; });
    }
    // Polls for `duration` from `threads` threads, each serving its share of the
    // terminals, all ticking together; the threads' CPU seconds and the replies read.
    std::pair<double, long> Run(Clock::duration duration, std::size_t threads) {
        std::vector<std::pair<double, long>> results(threads);
        std::vector<std::thread> workers;
        const auto start = Clock::now();
        for (std::size_t t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::vector<Terminal*> share;
                for (std::size_t i = t; i < m_terminals.size(); i += threads) share.push_back(&m_terminals[i]);
                results[t] = Serve(share, start, start + duration);
            });
        double cpu = 0;
        long replies = 0;
        for (std::size_t t = 0; t < threads; ++t) {
            workers[t].join();
            cpu += results[t].first;
            replies += results[t].second;
        }
        return {cpu, replies};
    }

private:
    struct Terminal {
        int m_fd;
        int m_step = 0;  // 1 "state" sent, 2 "health" sent
        std::string m_received;
    };
    static std::pair<double, long> Serve(const std::vector<Terminal*>& terminals, Clock::time_point tick,
                                         Clock::time_point end) {
        const double before = ThreadCPUSeconds();
        long replies = 0;
        std::vector<pollfd> fds;
        char buffer[4096];
        while (Clock::now() < end) {
            if (Clock::now() >= tick) {
                for (Terminal* terminal : terminals) Send(*terminal, "state\r\r", 1);
                tick += 1s;
            }
            fds.clear();
            for (const Terminal* terminal : terminals) fds.push_back({terminal->m_fd, POLLIN, 0});
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(tick - Clock::now()).count();
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0))) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                Terminal& terminal = *terminals[i];
                for (ssize_t n; (n = ::read(terminal.m_fd, buffer, sizeof buffer)) > 0;) {
                    terminal.m_received.append(buffer, static_cast<std::size_t>(n));
                    if (n < static_cast<ssize_t>(sizeof buffer)) break;
                }
                // A reply ends with the prompt after it and the one the second carriage return brings.
                if (!terminal.m_received.ends_with(">> \r\n>> ")) continue;
                ++replies;
                if (terminal.m_step == 1)
                    Send(terminal, "health\r\r", 2);
                else
                    terminal.m_step = 0;
            }
        }
        return {ThreadCPUSeconds() - before, replies};
    }
    static void Send(Terminal& terminal, std::string_view command, int step) {
        terminal.m_received.clear();
        terminal.m_step = step;
        [[maybe_unused]] const ssize_t n = ::write(terminal.m_fd, command.data(), command.size());
    }
    std::vector<Terminal> m_terminals;
};

double ProcessCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The real program against the rack's fixture, every hub held open by a client as in a
// lab: the CPU time (ms) it and the simulators spend over `window` of steady polling.
struct ServiceFigures {
    double m_cpuMs = -1;
    double m_simulatorsMs = 0;
    double m_seconds = 0;
    const char* m_failure = nullptr;
};
ServiceFigures MeasureService(const std::filesystem::path& fixture, const std::vector<SimulatedHub>& hubs,
                              pid_t simulators, Clock::duration window) {
    std::vector<std::string> serials;
    for (const SimulatedHub& hub : hubs) serials.push_back(hub.m_serial);
    bench::RackServiceProcess service(fixture);
    ServiceFigures figures;
    // Many hubs starting at once on few cores take their time: some are retried.
    bench::HeldHubs held(service.Port());
    if (!held.Open(serials, 120s)) {
        figures.m_failure = "the real service did not open every hub within two minutes";
        return figures;
    }
    if (!held.WaitActive(serials, 60s)) figures.m_failure = "not every hub was listed active at once before measuring";
    // Past the reads that follow each hub's opening.
    std::this_thread::sleep_for(5s);
    const double simulatorsBefore = test::CpuMs(simulators);
    const auto started = Clock::now();
    bool allHeld = false;
    figures.m_cpuMs = held.CpuMsWhileHeld(service.Pid(), window, allHeld);
    figures.m_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    figures.m_simulatorsMs = test::CpuMs(simulators) - simulatorsBefore;
    if (!allHeld) figures.m_failure = "a hub's handle was lost while measuring the real service";
    return figures;
}

Clock::duration ServiceWindow() {
    const char* seconds = std::getenv("QDRM_BENCH_SERVICE_SECONDS");
    const int value = seconds ? std::atoi(seconds) : 0;
    return value > 0 ? Clock::duration(std::chrono::seconds(value)) : Clock::duration(kServicePolling);
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void HubPolling(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    lib::TaskManager::CreateOnce(12);
    lib::TimerManager::CreateOnce();
    test::TempFolder settings;
    lib::Settings::m_settingsPath = settings.Path();

    for (auto _ : state) {
        const std::filesystem::path fixture = settings.Path() / "rack.json";
        // No hub reboots here: the rack's watch for reboots (a look every 20 ms) stays off.
        test::ChildProcess simulators({QDRM_RACK_PATH, "--hubs=" + std::to_string(count),
                                       "--ports=" + std::to_string(kPorts), "--fixture=" + fixture.string(),
                                       "--reboot-absence=0"});
        const std::vector<SimulatedHub> simulated = StartSimulators(simulators, count);
        if (static_cast<int>(simulated.size()) != count) {
            state.SkipWithError("the simulated hubs did not start");
            return;
        }
        std::vector<api::LocationID> controls;
        auto& tree = api::USBTree::Create(
            api::USBTreePlatform{Registry(simulated, controls), std::make_shared<platform::InMemoryDiskInformation>()});
        // What the hot-plug notifications report in the service: every device is expected,
        // so a scan agrees at once.
        for (std::size_t i = 0; i < simulated.size(); ++i) {
            if (i % kHubsPerController == 0) tree.AddExpectedNode(BusLocation(i));
            tree.AddExpectedNode(controls[i] & 0xFFF00000);
            tree.AddExpectedNode(controls[i]);
        }
        boost::system::error_code ec;
        tree.StartDiscover(ec);

        std::vector<std::unique_ptr<test::TestLocalDevice>> hubs;
        for (int i = 0; i < count; ++i) {
            common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, simulated[i].m_path);
            descriptor.SetSerialNumber(simulated[i].m_serial);
            hubs.push_back(std::make_unique<test::TestLocalDevice>(descriptor, api::SerialTransportTiming(),
                                                                   test::TestLocalDevice::Parsers::Registered));
            hubs.back()->SetControlLocationID(controls[i]);
            hubs.back()->Init();
        }
        // Every hub read, within a minute for them all.
        const auto readBy = Clock::now() + 60s;
        int ready = 0;
        while (Clock::now() < readBy) {
            ready = static_cast<int>(std::count_if(hubs.begin(), hubs.end(), [](const auto& hub) { return hub->IsEverythingParsed(); }));
            if (ready == count) break;
            std::this_thread::sleep_for(50ms);
        }
        if (ready != count) {
            state.SkipWithError("not every hub was read");
            return;
        }
        // Past the first reads: from here on only the polls of every second run.
        std::this_thread::sleep_for(2s);

        // The service's threads alone: the process less this thread, which only waits.
        const double before = ProcessCPUSeconds() - ThreadCPUSeconds();
        const double simulatorsBefore = test::CpuMs(simulators.Pid());
        const auto started = Clock::now();
        std::this_thread::sleep_for(kPolling);
        const double cpu = ProcessCPUSeconds() - ThreadCPUSeconds() - before;
        const double simulatorsCpu = (test::CpuMs(simulators.Pid()) - simulatorsBefore) / 1000.0;
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);

        // Round trips of "state" while every hub keeps polling, one hub after another.
        std::vector<double> roundTrips;
        for (int round = 0; round < 5; ++round) {
            for (const auto& hub : hubs) {
                auto command = std::make_shared<api::parser::ParserCustomCommand>(*hub, "state");
                const auto sent = Clock::now();
                if (!hub->SendCommand(command, false)) continue;
                while (!command->m_finished.load() && Clock::now() - sent < 5s) std::this_thread::sleep_for(100us);
                if (command->m_finished.load())
                    roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        }
        hubs.clear();
        api::USBTree::Destroy();

        // The floor: the same bytes over the same terminals, read by one bare thread.
        auto bare = std::make_unique<BareReader>(simulated);
        if (!bare->Opened()) {
            state.SkipWithError("the bare reader could not open the terminals");
            return;
        }
        const double bareSimulatorsBefore = test::CpuMs(simulators.Pid());
        const auto bareStarted = Clock::now();
        const auto [bareCpu, replies] = bare->Run(kPolling, 1);
        const double bareSeconds = std::chrono::duration<double>(Clock::now() - bareStarted).count();
        const double bareSimulatorsCpu = (test::CpuMs(simulators.Pid()) - bareSimulatorsBefore) / 1000.0;
        // The same with a thread per hub, as the service has: what that shape costs by itself.
        const auto threadsStarted = Clock::now();
        const double threadsCpu = bare->Run(kPolling, simulated.size()).first;
        const double threadsSeconds = std::chrono::duration<double>(Clock::now() - threadsStarted).count();
        bare.reset();

        // A failure here still leaves the figures above.
        const ServiceFigures service = MeasureService(fixture, simulated, simulators.Pid(), ServiceWindow());
        if (service.m_failure) state.SetLabel(service.m_failure);

        const auto perHubSecond = [count](double cpuSeconds, double wall) { return cpuSeconds * 1000.0 / count / wall; };
        state.counters["hubs"] = count;
        state.counters["cpu_ms_per_hub_s"] = perHubSecond(cpu, seconds);
        state.counters["goal_ms_per_hub_s"] = kGoalMilliseconds;
        state.counters["sims_ms_per_hub_s"] = perHubSecond(simulatorsCpu, seconds);
        state.counters["bare_ms_per_hub_s"] = perHubSecond(bareCpu, bareSeconds);
        state.counters["bare_sims_ms_per_hub_s"] = perHubSecond(bareSimulatorsCpu, bareSeconds);
        state.counters["bare_replies_per_hub_s"] = static_cast<double>(replies) / count / bareSeconds;
        state.counters["ratio_to_bare"] = bareCpu > 0 ? perHubSecond(cpu, seconds) / perHubSecond(bareCpu, bareSeconds) : 0;
        state.counters["bare_thread_per_hub_ms_per_hub_s"] = perHubSecond(threadsCpu, threadsSeconds);
        if (service.m_cpuMs >= 0) {
            const double serviceMs = service.m_cpuMs / count / service.m_seconds;
            state.counters["service_ms_per_hub_s"] = serviceMs;
            state.counters["service_sims_ms_per_hub_s"] = service.m_simulatorsMs / count / service.m_seconds;
            state.counters["service_to_inprocess"] = cpu > 0 ? serviceMs / perHubSecond(cpu, seconds) : 0;
            state.counters["service_window_s"] = service.m_seconds;
        }
        state.counters["state_rtt_median_ms"] = Percentile(roundTrips, 0.5);
        state.counters["state_rtt_p95_ms"] = Percentile(roundTrips, 0.95);
    }
}

BENCHMARK(HubPolling)->Arg(8)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
