// One API service per settings folder, whatever its port: a start takes the lock in the
// folder before it touches its log or its settings. Under the service manager, the
// service that holds it is asked to make way when it listens on this one's port, and
// the start waits, idle, until the folder is free.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "qdrmapiservice/QdrmApiService.h"
#include "qdrmlib/Settings.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = R"({"id":0,"jsonrpc":"2.0","method":"qdrm_exit"})";
// A service asked to exit stops in order and ends well within this.
constexpr std::chrono::milliseconds kMakeWay{20000};

void SayCannotLock(const std::filesystem::path& file, const boost::system::error_code& ec) {
    std::fprintf(stderr, "\n*** ERROR: Cannot lock the settings folder with %s: %s\n", file.c_str(),
                 ec.message().c_str());
}

}  // namespace

std::filesystem::path QdrmApiService::SettingsFolderLockFile() {
    return lib::Settings::GetSettingsFilename().replace_extension(".lock");
}

QdrmApiService::FolderLock QdrmApiService::TakeSettingsFolder(pid_t& holder) {
    const std::filesystem::path file = SettingsFolderLockFile();
    boost::system::error_code ec;
    if (lib::TakeInstanceLock(m_folderLock, file, holder, ec, kExitRequest, kMakeWay)) return FolderLock::Held;
    if (ec) {
        SayCannotLock(file, ec);
        return FolderLock::Failed;
    }
    std::fprintf(stderr,
                 "\n*** ERROR: Another instance of the Quendarium Hub API is already running: process %d holds %s\n",
                 static_cast<int>(holder), file.c_str());
    return FolderLock::HeldElsewhere;
}

bool QdrmApiService::WaitForSettingsFolder(pid_t holder) {
    const std::filesystem::path file = SettingsFolderLockFile();
    return m_folderWait.Start(m_folderLock, file, holder, [this, file](const boost::system::error_code& ec) {
        if (!ec) {
            StartInSettingsFolder(0, nullptr);
            return;
        }
        SayCannotLock(file, ec);
        RefuseStart();
    });
}

}  // namespace qdrm
