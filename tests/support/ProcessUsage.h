#pragma once
// What a running process uses, read from /proc: its resident memory, its CPU time and its
// threads.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace qdrm::test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose allocators
// keep what is freed (a quarantine, shadow memory): resident-memory figures then say
// nothing about what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif

// How many times longer a bound on time is under a sanitizer, whose checks make every step
// of the service slower (ThreadSanitizer's 5 to 15 times, more on a loaded machine); the
// ordinary build keeps its own.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSanitizerSlowdown = 2;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

// A bound on time as long as this build needs it: `base` times kSanitizerSlowdown.
inline std::chrono::milliseconds SanitizerScaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(base.count() * kSanitizerSlowdown));
}

// Resident memory in MiB; -1 when the process is gone.
inline double ResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The most resident memory in MiB since the process started or ResetPeakResident; -1
// when the process is gone.
inline double PeakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}
// The peak starts again from the memory resident now.
inline void ResetPeakResident(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User plus system CPU time in ms.
inline double CpuMs(pid_t pid) {
    const std::string stat = TempFolder::Read("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The threads the process runs now; -1 when it is gone.
inline int ThreadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Where each of the process's threads is, one line each: its name, its state ("R"
// running, "S" asleep, "D" asleep without waking for signals, "T" stopped by a signal,
// "Z" ended and not yet reaped), the kernel function it waits in and the system call it
// is in (this machine's number, -1 for none, "running" while on a processor). For a
// program that did not come up or did not stop: it tells a deadlock (every thread asleep
// in futex waits), a wait on a socket, a pipe or a file, or a process stopped. Only for a
// process not yet reaped: a reaped one's number may be another process's by then.
inline std::string ThreadStates(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<long> ids;
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.') ids.push_back(std::atol(entry->d_name));
        ::closedir(folder);
    }
    if (ids.empty()) return "process " + std::to_string(pid) + " is gone\n";
    std::sort(ids.begin(), ids.end());
    // Read whole through the stream's own insertion, which leaves the text empty where a
    // thread ended during the read (an iterator over the stream would throw).
    const auto read = [](const std::string& file) {
        std::string text = TempFolder::Read(file);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
        return text;
    };
    std::string states = "threads of process " + std::to_string(pid) + ":\n";
    for (const long id : ids) {
        const std::string task = tasks + "/" + std::to_string(id);
        const std::string stat = read(task + "/stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        const std::string name = open < close && close != std::string::npos ? stat.substr(open + 1, close - open - 1) : "?";
        const std::string state = close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
        const std::string call = read(task + "/syscall");
        states += "  " + std::to_string(id) + " " + name + " " + state + " wchan=" + read(task + "/wchan") +
                  " syscall=" + call.substr(0, call.find(' ')) + "\n";
    }
    return states;
}

}  // namespace qdrm::test
