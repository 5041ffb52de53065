/*
 * Helpers for a program's start and end: signal blocking, a guarded startup, the banner and
 * version texts, and the exit status. Startup errors and error codes both become a process status,
 * where 0 stands for success.
 */
#include "qdrmcommon/ProgramEntry.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/CrashHandler.h"

namespace qdrm::common {

// A new thread inherits the signal mask of its creator, so this has to run before other threads
// are started; one already running could still receive the signals.
void BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

int RunStartupGuarded(const std::function<int()>& startup) {
    int status = 1;
    const bool finished = lib::RunGuarded([&] {
        try {
            status = startup();
        } catch (const std::exception& e) {
            std::printf("Error starting up : %s\n", e.what());
            status = 1;
        }
    });
    if (!finished) {
        // The crash handler came back here; other threads may still run, so no exit handlers.
        std::fflush(nullptr);
        // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the flush
        // just before it.
        std::_Exit(1);
    }
    return status;
}

void PrintBanner(const char* programName) {
    const auto v = api::APIVersion::GetSystemVersion();
    std::printf("\n%s %hd.%hd.%hd\n%s\n%s\n", programName, v.m_major, v.m_minor, v.m_patch,
                "Copyright (c) Quendarium. All rights reserved.", kMakerWebAddress);
}

void PrintVersion() {
    const char* branch = api::APIVersion::GetSystemBranchName();
    if (std::strcmp(branch, "release") != 0)
        std::printf("\nDevelopment branch : %s", std::strcmp(branch, "master") == 0 ? "alpha" : branch);
    std::printf("\nFull Version : %s\n", api::APIVersion::GetSemanticVersion());
}

int ExitStatus(const boost::system::error_code& ec) {
    if (!ec) return 0;
    // The system keeps only the low eight bits of an exit status. A value of 256 masks to 0, which
    // would read as success, so it becomes 1; 111 stays 111.
    const int status = ec.value() & 0xFF;
    return status != 0 ? status : 1;
}

}  // namespace qdrm::common
