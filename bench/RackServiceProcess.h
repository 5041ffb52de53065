#pragma once
// The real service in a folder of its own, reading its USB tree from a rack fixture, as
// the benchmarks start it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"

namespace qdrm::bench {

// The hub serial numbers a started rack printed ("<path> <serial>" lines before "ready").
inline std::vector<std::string> RackSerials(const std::string& rackOutput) {
    std::vector<std::string> serials;
    std::istringstream lines(rackOutput);
    for (std::string port, serial; lines >> port && port != "ready" && lines >> serial;) serials.push_back(serial);
    return serials;
}

// A simulated rack of `hubs` hubs with `ports` ports each that wrote its USB tree to
// `fixture`; null when it did not get ready within a minute.
inline std::unique_ptr<test::ChildProcess> StartRack(int hubs, int ports, const std::filesystem::path& fixture) {
    auto rack = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        QDRM_RACK_PATH, "--hubs=" + std::to_string(hubs), "--ports=" + std::to_string(ports), "--fixture=" + fixture.string()});
    if (!rack->WaitForOutput("ready\n", std::chrono::seconds(60))) return nullptr;
    return rack;
}

class RackServiceProcess {
public:
    using Clock = std::chrono::steady_clock;

    // The service on a port held for it (see HeldPort) with `arguments` besides it (no console
    // unless they ask for one).
    explicit RackServiceProcess(const std::filesystem::path& fixture,
                                const std::vector<std::string>& arguments = {"--telnet-port=off"})
        : m_port(m_held.Port()) {
        namespace fs = std::filesystem;
        fs::create_directories(m_folder.Path() / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, m_folder.Path() / "bin" / "QuendariumApiService");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_USB_FIXTURE=" + fixture.string());
        m_started = Clock::now();
        std::vector<std::string> argv{(m_folder.Path() / "bin" / "QuendariumApiService").string(),
                                      "--port=" + std::to_string(m_port)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_program = std::make_unique<test::ChildProcess>(argv, &environment);
    }
    ~RackServiceProcess() {
        ::kill(m_program->Pid(), SIGTERM);
        m_program->Wait(std::chrono::seconds(30));
    }
    // Waits until one listing of the hubs shows all of them read; the seconds it took, or
    // -1 after a minute.
    double SecondsUntilListed(const std::vector<std::string>& serials) {
        while (Clock::now() - m_started < std::chrono::seconds(60)) {
            const std::string log = Log();
            const std::size_t listing = log.rfind("Auto discovered devices:");
            if (listing != std::string::npos) {
                bool all = true;
                for (const std::string& serial : serials) {
                    const std::size_t at = log.find("(" + serial + ") on ", listing);
                    all = all && at != std::string::npos && log.find('\n', at) < log.find(" (not ready)", at);
                }
                if (all) return std::chrono::duration<double>(Clock::now() - m_started).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    std::string Log() const {
        std::ifstream in(m_folder.Path() / "bin" / "QuendariumApiService.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    pid_t Pid() const { return m_program->Pid(); }
    std::uint16_t Port() const { return m_port; }

private:
    test::TempFolder m_folder;
    const test::HeldPort m_held;
    const std::uint16_t m_port;
    Clock::time_point m_started;
    std::unique_ptr<test::ChildProcess> m_program;
};

}  // namespace qdrm::bench
