// One API service per settings folder, whatever its port: a start takes the lock in the
// folder before it touches its log or its settings. Under the service manager, the
// service that holds it is asked on this one's port to make way.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

#include "qdrmapiservice/QdrmApiService.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/network/LoopbackConnection.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = R"({"id":0,"jsonrpc":"2.0","method":"qdrm_exit"})";
// A service asked to exit stops in order and ends well within this.
constexpr std::chrono::milliseconds kMakeWay{20000};

}  // namespace

std::filesystem::path QdrmApiService::SettingsFolderLockFile() {
    return lib::Settings::GetSettingsFilename().replace_extension(".lock");
}

bool QdrmApiService::TakeSettingsFolder() {
    const std::filesystem::path file = SettingsFolderLockFile();
    pid_t holder = 0;
    boost::system::error_code ec;
    std::function<void()> askToGo;
    if (const auto& service = service::Service::m_apiService; service && service->m_checkedIn)
        askToGo = [port = service->m_installer.m_options.m_port] { lib::LoopbackConnection(port).Send(kExitRequest); };
    if (m_folderLock.AcquireOrAsk(file, holder, ec, askToGo, kMakeWay)) return true;
    if (ec)
        std::fprintf(stderr, "\n*** ERROR: Cannot lock the settings folder with %s: %s\n", file.c_str(),
                     ec.message().c_str());
    else
        std::fprintf(stderr,
                     "\n*** ERROR: Another instance of the Quendarium Hub API is already running: process %d holds %s\n",
                     static_cast<int>(holder), file.c_str());
    return false;
}

}  // namespace qdrm
