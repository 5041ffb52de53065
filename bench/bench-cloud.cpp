// The cloud inventory of a rack of 64 simulated hubs with 4 devices each, against the
// test cloud: the requests the service sends on its first start and the time until the
// cloud holds every hub and device, then the requests of a restart with nothing changed.
// Goal: the first start sends one hub POST per hub, one device POST per device, one
// computer PATCH and one ping, and besides them only token, product and list reads; the
// restart sends no hub or device POST or PATCH.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"
#include "TestCloud.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kHubs = 64;
constexpr int kDevicesPerHub = 4;

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The requests of one start, by kind.
struct Counts {
    int hubPosts = 0, hubPatches = 0, devicePosts = 0, devicePatches = 0, computer = 0, pings = 0;
    int tokens = 0, reads = 0, other = 0;
};

Counts Count(const qdrm::test::TestCloud& cloud) {
    Counts counts;
    for (const auto& request : cloud.Requests()) {
        const std::string& path = request.path;
        if (request.kind != "api")
            ++counts.tokens;  // identity document or token
        else if (request.method == "GET")
            ++counts.reads;  // products, lists, the organisation check
        else if (request.method == "POST" && path == "/api/hardware/v1/hub")
            ++counts.hubPosts;
        else if (request.method == "PATCH" && path.starts_with("/api/hardware/v1/hubs/"))
            ++counts.hubPatches;
        else if (request.method == "POST" && path.ends_with("/device"))
            ++counts.devicePosts;
        else if (request.method == "PATCH" && path.starts_with("/api/hardware/v1/devices/"))
            ++counts.devicePatches;
        else if (request.method == "PATCH" && path.starts_with("/api/v1/organizations/"))
            ++counts.computer;
        else if (request.method == "POST" && path == "/api/hardware/v1/service")
            ++counts.pings;
        else
            ++counts.other;
    }
    return counts;
}

// Hubs and devices the cloud holds for the organisation.
std::pair<int, int> Held(const qdrm::test::TestCloud& cloud) {
    rapidjson::Document state;
    if (!qdrm::json::ParseJSONText(state, cloud.State()) || !state.IsObject() || !state.HasMember("org1")) return {0, 0};
    const auto& org = state["org1"];
    return {static_cast<int>(org["hubs"].MemberCount()), static_cast<int>(org["devices"].MemberCount())};
}

class Service {
public:
    Service(const fs::path& folder, const fs::path& fixture) : m_folder(folder) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        m_program = std::make_unique<qdrm::test::ChildProcess>(
            std::vector<std::string>{(folder / "QuendariumApiService").string(),
                                     "--port=" + std::to_string(m_held.Port()), "--telnet-port=off"},
            &environment);
    }
    ~Service() {
        ::kill(m_program->Pid(), SIGTERM);
        m_program->Wait(60s);
    }
    std::string Log() const { return ReadAll(m_folder / "QuendariumApiService.log"); }

private:
    fs::path m_folder;
    // The service's port, held for it: it binds the port beside the hold.
    const qdrm::test::HeldPort m_held;
    std::unique_ptr<qdrm::test::ChildProcess> m_program;
};

void Report(benchmark::State& state, const char* prefix, const Counts& counts) {
    const std::string p(prefix);
    state.counters[p + "hub_POST"] = counts.hubPosts;
    state.counters[p + "hub_PATCH"] = counts.hubPatches;
    state.counters[p + "device_POST"] = counts.devicePosts;
    state.counters[p + "device_PATCH"] = counts.devicePatches;
    state.counters[p + "computer_PATCH"] = counts.computer;
    state.counters[p + "ping_POST"] = counts.pings;
    state.counters[p + "token"] = counts.tokens;
    state.counters[p + "GET"] = counts.reads;
    state.counters[p + "other"] = counts.other;
}

void CloudInventory(benchmark::State& state) {
    for (auto _ : state) {
        qdrm::test::TempFolder folder;
        fs::create_directories(folder.Path() / "cloud");
        qdrm::test::TestCloud cloud(folder.Path() / "cloud");
        if (!cloud.Ready()) {
            state.SkipWithError("the test cloud did not start");
            return;
        }
        ::setenv("SSL_CERT_FILE", cloud.CaFile().c_str(), 1);
        const fs::path fixture = folder.Path() / "rack.json";
        const fs::path control = folder.Path() / "rack.fifo";
        qdrm::test::ChildProcess rack({QDRM_RACK_PATH, "--hubs=" + std::to_string(kHubs), "--ports=8",
                                       "--fixture=" + fixture.string(), "--control=" + control.string()});
        if (!rack.WaitForOutput("ready\n", 60s)) {
            state.SkipWithError("the rack did not start");
            return;
        }
        // The devices are there before the service starts.
        {
            std::ofstream lines(control);
            for (int hub = 1; hub <= kHubs; ++hub)
                for (int port = 1; port <= kDevicesPerHub; ++port) {
                    char line[64];
                    std::snprintf(line, sizeof line, "attach %d %d 0781 5581 DEV%02d%02d Cruzer\n", hub, port, hub, port);
                    lines << line;
                }
        }
        const auto attached = [&rack] {
            std::size_t count = 0;
            for (std::size_t at = rack.Output().find("ok\n"); at != std::string::npos; at = rack.Output().find("ok\n", at + 1))
                ++count;
            return count;
        };
        for (const auto until = Clock::now() + 60s; attached() < kHubs * kDevicesPerHub && Clock::now() < until;)
            rack.WaitForOutput("\x01", 100ms);
        if (attached() < kHubs * kDevicesPerHub) {
            state.SkipWithError("the rack did not attach every device");
            return;
        }
        const fs::path bin = folder.Path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(QDRM_API_SERVICE_PATH, bin / "QuendariumApiService");
        std::ofstream(bin / "organisation.json") << "{" << cloud.Entry("org1") << "}";

        // First start: until the cloud holds every hub and device.
        const auto started = Clock::now();
        double seconds = -1;
        {
            Service service(bin, fixture);
            while (Clock::now() - started < 180s) {
                const auto [hubs, devices] = Held(cloud);
                if (hubs == kHubs && devices == kHubs * kDevicesPerHub) {
                    seconds = std::chrono::duration<double>(Clock::now() - started).count();
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            // What follows the last post (the stored files, the last checks) settles.
            std::this_thread::sleep_for(3s);
        }
        if (seconds < 0) {
            state.SkipWithError("the cloud did not receive every hub and device within 180 s");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["until_held_s"] = seconds;
        Report(state, "first_", Count(cloud));

        // Restart with nothing changed: until its hub pass and device checks have run.
        cloud.Clear();
        {
            Service service(bin, fixture);
            const auto restarted = Clock::now();
            while (Clock::now() - restarted < 60s && service.Log().find("[org1] Processing hubs") == std::string::npos)
                std::this_thread::sleep_for(100ms);
            std::this_thread::sleep_for(5s);
        }
        Report(state, "restart_", Count(cloud));
        state.counters["goal_hub_POST"] = kHubs;
        state.counters["goal_device_POST"] = kHubs * kDevicesPerHub;
        ::kill(rack.Pid(), SIGTERM);
        rack.Wait(10s);
        ::unsetenv("SSL_CERT_FILE");
    }
}
BENCHMARK(CloudInventory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
