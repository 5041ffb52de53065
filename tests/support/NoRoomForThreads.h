#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

namespace qdrm::test {

// Runs `attempt` while the address space is capped a little past what is mapped, so that no
// thread's stack fits, and lifts the cap again before it returns. False, with `attempt` not
// run, when no thread creation could be made to fail. For a process of its own (a death test).
template <typename Attempt>
bool WhileNoThreadCanBeMade(Attempt&& attempt) {
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlimit tight{static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20),
                       saved.rlim_max};
    if (pages <= 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) return false;
    bool noThread = false;
    try {
        std::thread([] {}).join();
    } catch (const std::exception&) {
        noThread = true;
    }
    if (noThread) attempt();
    ::setrlimit(RLIMIT_AS, &saved);
    return noThread;
}

}  // namespace qdrm::test
