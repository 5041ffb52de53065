#pragma once
// The one thread that serves every simulated hub of the process: it polls their
// pseudo-terminal masters, notices through inotify when a hung-up slave is opened
// again, and writes replies when they are due.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qdrm::hubsim {

struct SimulatorCore;

class SimulatorLoop {
public:
    static SimulatorLoop& Instance();
    ~SimulatorLoop();

    void Register(const std::shared_ptr<SimulatorCore>& core);
    // Once this returns, the loop no longer touches the core.
    void Unregister(std::uint64_t id);
    // Watches the slave path for opens; -1 when it cannot.
    int AddWatch(const std::string& path, std::uint64_t id);
    void RemoveWatch(int watch);
    // Makes the loop look at every simulator again (after a change from outside).
    void Wake();

private:
    SimulatorLoop();
    void Run();
    void ReadWatchEvents();

    int m_wakeFd = -1;
    int m_inotifyFd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;  // the simulators; held while one is served
    std::map<std::uint64_t, std::shared_ptr<SimulatorCore>> m_cores;
    std::mutex m_watchMutex;  // never held while a simulator is locked
    std::map<int, std::uint64_t> m_watches;
    std::thread m_thread;
};

}  // namespace qdrm::hubsim
