#pragma once
// The API service inside the service framework: its start and stop go to the Core.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "qdrmlib/InstanceLock.h"
#include "qdrmlib/InstanceLockStart.h"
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

    // The start was refused (another instance holds the settings folder, from the console,
    // or answers on the port; the folder cannot be locked); the program ends with a failure
    // status.
    bool StartRefused() const { return m_startRefused; }

    // The lock of the settings folder: "<program>.lock" beside the settings file.
    static std::filesystem::path SettingsFolderLockFile();

private:
    enum class FolderLock { Held, HeldElsewhere, Failed };
    // Takes the settings folder's lock; under the service manager the holder is first asked
    // to make way when it is the one that listens on this service's port. Anything but Held
    // is said on standard error; HeldElsewhere names the holder in `holder`.
    FolderLock TakeSettingsFolder(pid_t& holder);
    // Under the service manager: waits, idle, for the folder held by `holder` and then starts
    // (a service that ended would only be started again). False when it cannot wait.
    bool WaitForSettingsFolder(pid_t holder);
    // The start once this process holds the folder.
    bool StartInSettingsFolder(int argc, char** argv);
    // Refuses the start: the held log is dropped and the run ends.
    void RefuseStart();

    bool m_startRefused = false;
    lib::InstanceLock m_folderLock;
    lib::InstanceLockWait m_folderWait;
};

}  // namespace qdrm
