/*
 * Start-up step that records the application version, has the folders chosen, and then clears out
 * old crash reports. The semantic version links these steps, as it also names the running
 * version's crash-report folder.
 */
#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"

namespace qdrm::common {

bool ConfigurePaths(const PathEnvironment& environment, std::filesystem::path& failedFolder,
                    boost::system::error_code& ec) {
    const auto version = api::APIVersion::GetSystemVersion();
    const char* semanticVersion = api::APIVersion::GetSemanticVersion();
    lib::version::ApplicationVersion::SetApplicationVersion(
        {version.m_major, version.m_minor, version.m_patch, version.m_build}, api::APIVersion::GetSystemBranchName(),
        api::APIVersion::GetBuildInfo(), semanticVersion);

    // Must come before the clean-up, which takes its root from the m_crashReportFolder set here.
    // On failure the version is already recorded, but no report is removed.
    if (!platform::SetDefaultSettingsPaths(environment, semanticVersion, failedFolder, ec)) return false;

    // Reports are kept per version, so those of the running version survive a restart.
    const std::filesystem::path root = lib::Settings::m_crashReportFolder.parent_path();
    if (CleanUpCrashReports(root, lib::Settings::m_crashReportFolder.filename().native()) > 0)
        QDRM_LOG_INFO("Cleaned up old crash reports in %s", root.c_str());
    return true;
}

bool ConfigurePaths(std::filesystem::path& failedFolder, boost::system::error_code& ec) {
    return ConfigurePaths(PathEnvironment::Current(), failedFolder, ec);
}

}  // namespace qdrm::common
