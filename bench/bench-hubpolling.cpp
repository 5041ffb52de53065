// The cost of the service's main road: N hubs of 16 ports (8 and 64) opened, read and
// polled every second. The hubs are simulated in a child process, so that only the
// service side is measured; a USB tree knows every hub's control device, as in the
// service. Prints the CPU time the service uses per hub per second of polling (goal:
// under 1 ms, 0.1 % of a core) and the round trip of a "state" command while all hubs
// poll.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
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
constexpr double kGoalMilliseconds = 1.0;

struct SimulatedHub {
    std::string m_path;
    std::string m_serial;
};

// Starts the simulated hubs and reads their pseudo-terminals.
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

// The computer's USB tree: each hub's first chip on a controller port, its control
// device on port 3 of that chip (where the simulated board puts it).
std::shared_ptr<platform::InMemoryRegistry> Registry(const std::vector<SimulatedHub>& hubs,
                                                     std::vector<api::LocationID>& controls) {
    auto registry = std::make_shared<platform::InMemoryRegistry>();
    EntryPtr controller;
    for (std::size_t i = 0; i < hubs.size(); ++i) {
        const auto bus = static_cast<api::LocationID>(0x10 + i / kHubsPerController) << 24;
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

double ProcessCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
        test::ChildProcess simulators({QDRM_HUBSIM_PATH, "--count", std::to_string(count), "--ports",
                                       std::to_string(kPorts)});
        const std::vector<SimulatedHub> simulated = StartSimulators(simulators, count);
        if (static_cast<int>(simulated.size()) != count) {
            state.SkipWithError("the simulated hubs did not start");
            return;
        }
        std::vector<api::LocationID> controls;
        auto& tree = api::USBTree::Create(
            api::USBTreePlatform{Registry(simulated, controls), std::make_shared<platform::InMemoryDiskInformation>()});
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
        int ready = 0;
        for (const auto& hub : hubs) ready += hub->WaitForDataReady() ? 1 : 0;
        if (ready != count) {
            state.SkipWithError("not every hub was read");
            return;
        }
        // Past the first reads: from here on only the polls of every second run.
        std::this_thread::sleep_for(2s);

        const double before = ProcessCPUSeconds();
        const auto started = Clock::now();
        std::this_thread::sleep_for(kPolling);
        const double cpu = ProcessCPUSeconds() - before;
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
        state.counters["hubs"] = count;
        state.counters["cpu_ms_per_hub_s"] = cpu * 1000.0 / count / seconds;
        state.counters["goal_ms_per_hub_s"] = kGoalMilliseconds;
        state.counters["core_percent_all_hubs"] = cpu * 100.0 / seconds;
        state.counters["state_rtt_median_ms"] = Percentile(roundTrips, 0.5);
        state.counters["state_rtt_p95_ms"] = Percentile(roundTrips, 0.95);

        hubs.clear();
        api::USBTree::Destroy();
    }
}

BENCHMARK(HubPolling)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
