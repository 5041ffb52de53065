#pragma once
// Where a service keeps its settings, logs and crash reports.
//
// - Executable below /opt/quendarium (a system installation): /var/lib/quendarium and
//   /var/log/quendarium.
// - Running bundled for one user: $XDG_STATE_HOME/quendarium, else
//   ~/.local/state/quendarium, for both.
// - Otherwise the folder that holds the executable, for both.
// Crash reports go to <logging folder>/crash-reports/<semantic version>.
//
// A folder that cannot be created or written, that every user may write to, or that is
// the temporary folder is never used: start-up stops with an error naming it.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qdrm::common {

// The facts of the process that decide the folders.
struct PathEnvironment {
    std::filesystem::path m_executable;  // empty when unknown
    std::optional<std::filesystem::path> m_home;
    std::optional<std::filesystem::path> m_stateHome;  // XDG_STATE_HOME
    std::filesystem::path m_tempFolder;

    static PathEnvironment Current();
};

struct ProgramFolders {
    std::filesystem::path m_settingsPath;
    std::filesystem::path m_loggingPath;
    std::filesystem::path m_crashReportFolder;
};

// Reasons of our own for refusing a folder.
enum class FolderError {
    WritableByEveryone = 1,
    TemporaryFolder = 2,
};
const boost::system::error_category& folder_error_category();
boost::system::error_code make_error_code(FolderError error);

// True when `path` is `base` or lies below it, comparing whole components, so that
// /opt/quendarium-tools is not below /opt/quendarium.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& base);

// Creates "qdrm.test" exclusively (never through a link) and removes it again; a file
// left by an interrupted start is removed first.
bool WriteTest(const std::filesystem::path& folder, boost::system::error_code& ec);

// Removes from the crash-report root everything except the folder named `keep` (the
// running version's); a root that is no folder is removed. Returns how many entries went.
std::size_t CleanUpCrashReports(const std::filesystem::path& root, std::string_view keep);

namespace platform {

// Works out the folders for the given facts without touching the disk. `isBundled` may
// be set (an executable under /Applications), never cleared.
ProgramFolders PlanFolders(const PathEnvironment& environment, std::string_view versionFolder, bool& isBundled);

// PlanFolders, then creates the folders and checks that they may be used.
bool ChooseFolders(const PathEnvironment& environment, std::string_view versionFolder, bool& isBundled,
                   ProgramFolders& folders, std::filesystem::path& failedFolder, boost::system::error_code& ec);

// ChooseFolders for the process: fills qdrm::lib::Settings and Service::m_isBundled.
bool SetDefaultSettingsPaths(const PathEnvironment& environment, std::string_view versionFolder,
                             std::filesystem::path& failedFolder, boost::system::error_code& ec);

}  // namespace platform

}  // namespace qdrm::common

namespace boost::system {
template <>
struct is_error_code_enum<qdrm::common::FolderError> : std::true_type {};
}  // namespace boost::system
