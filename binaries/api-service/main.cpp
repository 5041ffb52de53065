// Entry of QuendariumApiService.
#include <csignal>
#include <cstdio>

#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"

namespace {

constexpr const char* kProgramName = "QuendariumApiService";

void PrintBanner() {
    const auto v = qdrm::api::APIVersion::GetSystemVersion();
    std::printf("\n%s %hd.%hd.%hd\n%s\n%s\n", kProgramName, v.m_major, v.m_minor, v.m_patch,
                "Copyright (c) Quendarium. All rights reserved.", "https://quendarium.example/");
    std::fflush(stdout);
}

// Waits on the main thread for SIGINT or SIGTERM; the signals are blocked for every
// thread, so nothing runs inside a signal handler.
int WaitForStopSignal() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    int received = 0;
    sigwait(&stopSignals, &received);
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    // Block the stop signals before any thread exists, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qdrm::lib::SetProgramCommandLine(argc, argv);
    qdrm::lib::logger::Logger::SetLogToFile(true);
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", kProgramName, failedFolder.c_str(),
                     ec.message().c_str());
        return 1;
    }
    PrintBanner();
    QDRM_LOG_INFO("%s %s starting", kProgramName, qdrm::api::APIVersion::GetSemanticVersion());

    std::printf("Running in the console; press Ctrl-C to stop.\n");
    std::fflush(stdout);
    const int signal = WaitForStopSignal();
    QDRM_LOG_INFO("%s stopping on signal %d", kProgramName, signal);
    std::printf("Stopped.\n");
    qdrm::lib::logger::Logger::Shutdown();
    return 0;
}
