#pragma once
// What the API service's core logs (section "api.core") while it stops, in order, with
// the objects it has today, without hub discovery.
#include <string>
#include <vector>

namespace qdrm::test {

inline const std::vector<std::string> kCoreShutdownLines{
    "Core::Shutdown",
    "Core::Shutdown - Shutdown platform",
    "Core::Shutdown - Shutdown platform - DONE",
    "Core::Shutdown - Shutdown TimerManager",
    "Core::Shutdown - Shutdown TimerManager - DONE",
    "Core::Shutdown - Shutdown TaskManager",
    "Core::Shutdown - Shutdown TaskManager - DONE",
    "Core::Shutdown - Save settings",
    "Core::Shutdown - Save settings - DONE",
    "Core::Shutdown - Shutdown ServiceUserManager",
    "Core::Shutdown - Shutdown ServiceUserManager - DONE",
    "Core::Shutdown - Shutdown Watchdog",
    "Core::Shutdown - Shutdown Watchdog - DONE",
    "Core::Shutdown - Shutdown logging",
};

// The same with hub discovery and its hubs.
inline const std::vector<std::string> kCoreShutdownLinesWithDiscovery = [] {
    std::vector<std::string> lines = kCoreShutdownLines;
    lines.insert(lines.begin() + 1,
                 {"Core::Shutdown - Shutdown devices", "Core::Shutdown - Shutdown devices - DONE"});
    return lines;
}();

// The same with the RFID manager, the API server, the clients' hub handles, the battery
// monitor and the cloud service too, as the service has them.
inline const std::vector<std::string> kCoreShutdownLinesWithServer = [] {
    std::vector<std::string> lines = kCoreShutdownLinesWithDiscovery;
    lines.insert(lines.begin() + 1,
                 {"Core::Shutdown - Shutdown RFDIDManager", "Core::Shutdown - Shutdown RFDIDManager - DONE",
                  "Core::Shutdown - Shutdown SocketConnection", "Core::Shutdown - Shutdown SocketConnection - DONE",
                  "Core::Shutdown - Shutdown DaemonHandleManager",
                  "Core::Shutdown - Shutdown DaemonHandleManager - DONE", "Core::Shutdown - Shutdown BatteryMonitor",
                  "Core::Shutdown - Shutdown BatteryMonitor - DONE", "Core::Shutdown - Shutdown CloudNotificationService",
                  "Core::Shutdown - Shutdown CloudNotificationService - DONE"});
    return lines;
}();

// The same with the status console, which goes first, as the service has it unless its
// telnet port is off.
inline const std::vector<std::string> kCoreShutdownLinesWithConsole = [] {
    std::vector<std::string> lines = kCoreShutdownLinesWithServer;
    lines.insert(lines.begin() + 1,
                 {"Core::Shutdown - Shutdown CoreStatusConsole", "Core::Shutdown - Shutdown CoreStatusConsole - DONE"});
    return lines;
}();

// The messages of a log that begin with `prefix`, in the order logged.
inline std::vector<std::string> CoreLines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (std::size_t at = log.find("] " + prefix); at != std::string::npos; at = log.find("] " + prefix, at + 1)) {
        const std::size_t end = log.find('\n', at);
        lines.push_back(log.substr(at + 2, end - at - 2));
    }
    return lines;
}

}  // namespace qdrm::test
