#pragma once
// The API service inside the service framework: its start and stop go to the Core.
#include <cstdint>
#include <filesystem>

#include "qdrmlib/InstanceLock.h"
#include "qdrmlib/ServiceImplementation.h"

namespace qdrm {

class QdrmApiService : public service::ServiceImplementation {
public:
    static constexpr const char* kProgramName = "QuendariumApiService";
    // Permanent workers of the job pool.
    static constexpr std::uint64_t kWorkerThreads = 12;

    bool OnStart(int argc, char** argv) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;

    // The start was refused (another instance holds the settings folder or answers on the
    // port); from the console the program ends at once with a failure status.
    bool StartRefused() const { return m_startRefused; }

    // The lock of the settings folder: "<program>.lock" beside the settings file.
    static std::filesystem::path SettingsFolderLockFile();

private:
    // False, with the reason on standard error, when another process holds the folder
    // (and, under the service manager, did not make way) or the lock cannot be taken.
    bool TakeSettingsFolder();
    // Refuses the start: the held log is dropped; from the console the run ends, and
    // under the service manager it waits, idle, until stopped (a service that ended would
    // only be started again).
    void RefuseStart(bool idleUnderServiceManager);

    bool m_startRefused = false;
    lib::InstanceLock m_folderLock;
};

}  // namespace qdrm
