/*
 * Decides where the service keeps its files and proves that those folders can be used.
 * PathEnvironment::Current gathers the facts, PlanFolders turns them into paths without touching
 * the disk, and ChooseFolders passes the logging and settings folders through UsableFolder.
 * SetDefaultSettingsPaths then publishes the result in the global settings, which change only when
 * every check has passed. CleanUpCrashReports works separately, on the crash-report root it is
 * given.
 */
#include "qdrmcommon/PathRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "qdrmlib/Process.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/Settings.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::common {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemInstallation = "/opt/quendarium";
constexpr const char* kSystemSettings = "/var/lib/quendarium";
constexpr const char* kSystemLogging = "/var/log/quendarium";
constexpr const char* kApplications = "/Applications";
constexpr const char* kBundleMarker = ".app/";
constexpr const char* kWriteTestName = "qdrm.test";

class FolderErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "folder"; }
    std::string message(int error) const override {
        switch (static_cast<FolderError>(error)) {
            case FolderError::WritableByEveryone: return "the folder is writable by every user";
            case FolderError::TemporaryFolder: return "the folder is the system's temporary folder";
        }
        return "unknown folder error";
    }
};

// Compares as text only: "." and ".." are resolved by spelling, links are not followed. Trailing
// slashes go, but "/" itself stays.
std::string Normal(const fs::path& path) {
    std::string text = path.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool HoldsBundleMarker(const fs::path& path) { return path.generic_string().find(kBundleMarker) != std::string::npos; }

// A folder the service may keep its files in; an empty path is the current directory.
bool UsableFolder(const fs::path& folder, const fs::path& tempFolder, fs::path& failedFolder,
                  boost::system::error_code& ec) {
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    // Set before the checks so that every failure below names the folder; cleared again on
    // success.
    failedFolder = where;
    std::error_code created;
    fs::create_directories(where, created);
    if (created) {
        ec = qdrm::platform::ErrnoCode(created.value());
        return false;
    }
    struct stat status {};
    if (::stat(where.c_str(), &status) != 0) {
        ec = qdrm::platform::ErrnoCode(errno);
        return false;
    }
    // stat follows links, so this is the mode of the real folder. Only the write bit for others
    // counts; group write access is accepted.
    if (status.st_mode & S_IWOTH) {
        ec = make_error_code(FolderError::WritableByEveryone);
        return false;
    }
    std::error_code compared;
    // A shared temporary folder with mode 1777 is already refused above, so this catches a private
    // one. If the comparison itself fails, the folders count as different.
    if (!tempFolder.empty() && fs::equivalent(where, tempFolder, compared)) {
        ec = make_error_code(FolderError::TemporaryFolder);
        return false;
    }
    // Comes last, so no test file is created in a folder refused above.
    if (!WriteTest(where, ec)) return false;
    failedFolder.clear();
    return true;
}

}  // namespace

const boost::system::error_category& folder_error_category() {
    // One shared instance that lives as long as the program, since error codes keep a pointer to
    // their category.
    static const FolderErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(FolderError error) {
    return {static_cast<int>(error), folder_error_category()};
}

PathEnvironment PathEnvironment::Current() {
    PathEnvironment environment;
    boost::system::error_code ec;
    lib::GetExecutableFilename(environment.m_executable, ec);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') environment.m_home = home;
    // Passed on even when empty or relative; PlanFolders ignores such a value.
    if (const char* state = std::getenv("XDG_STATE_HOME")) environment.m_stateHome = state;
    std::error_code temp;
    // On error this is empty, and UsableFolder then skips the comparison.
    environment.m_tempFolder = fs::temp_directory_path(temp);
    return environment;
}

bool IsWithin(const fs::path& path, const fs::path& base) {
    const std::string p = Normal(path);
    const std::string b = Normal(base);
    // Needs its own case: for "/opt" the character after the base "/" is "o", not a slash.
    if (b == "/") return p.starts_with('/');
    return p == b || (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/');
}

bool WriteTest(const fs::path& folder, boost::system::error_code& ec) {
    const fs::path test = folder / kWriteTestName;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_EXCL makes an existing name fail with EEXIST, even if it is a dangling link.
        const int fd = ::open(test.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(test.c_str());
            return true;
        }
        // Left by an interrupted start: remove it (a link itself, never its target).
        if (errno == EEXIST && attempt == 0 && ::unlink(test.c_str()) == 0) continue;
        // If the removal above failed, errno holds the reason for that and not EEXIST.
        ec = qdrm::platform::ErrnoCode(errno);
        return false;
    }
    return false;
}

std::size_t CleanUpCrashReports(const fs::path& root, std::string_view keep) {
    std::error_code ec;
    // Does not follow a link, so a root that is a link counts as no folder, and the link alone is
    // removed.
    const fs::file_status status = fs::symlink_status(root, ec);
    if (ec || !fs::exists(status)) return 0;
    if (!fs::is_directory(status)) return fs::remove(root, ec) ? 1 : 0;
    std::size_t removed = 0;
    for (fs::directory_iterator entry(root, ec), end; !ec && entry != end; entry.increment(ec)) {
        if (entry->path().filename() == keep) continue;
        std::error_code gone;
        const auto count = fs::remove_all(entry->path(), gone);
        // remove_all counts nested entries too: a version folder with three files adds 4. A failed
        // removal adds nothing and the loop goes on.
        if (count != static_cast<std::uintmax_t>(-1)) removed += count;
    }
    return removed;
}

namespace platform {

ProgramFolders PlanFolders(const PathEnvironment& environment, std::string_view versionFolder, bool& isBundled) {
    const fs::path executableFolder = environment.m_executable.parent_path();
    if (!isBundled && !executableFolder.empty() && IsWithin(executableFolder, kApplications)) isBundled = true;

    ProgramFolders folders;
    const bool stateHome = environment.m_stateHome && environment.m_stateHome->is_absolute();
    // A bundled program with neither an absolute state folder nor a home folder takes the other
    // branch.
    if (isBundled && (stateHome || environment.m_home)) {
        const fs::path base = stateHome ? *environment.m_stateHome : *environment.m_home / ".local" / "state";
        folders.m_settingsPath = folders.m_loggingPath = base / "quendarium";
    } else {
        const bool installed = !executableFolder.empty() && IsWithin(executableFolder, kSystemInstallation);
        fs::path logging = installed ? fs::path(kSystemLogging) : executableFolder;
        // A cleared path stands for the current directory, so that no logs are written inside an
        // application bundle.
        if (IsWithin(logging, kApplications) || HoldsBundleMarker(logging)) logging.clear();
        fs::path settings = installed ? fs::path(kSystemSettings) : executableFolder;
        if (HoldsBundleMarker(settings)) settings.clear();
        folders.m_loggingPath = logging;
        folders.m_settingsPath = settings;
    }
    // With an empty logging path this is relative, such as crash-reports/3.24.0-beta+110.
    folders.m_crashReportFolder =
        folders.m_loggingPath / "crash-reports" / (versionFolder.empty() ? "unknown" : versionFolder);
    return folders;
}

bool ChooseFolders(const PathEnvironment& environment, std::string_view versionFolder, bool& isBundled,
                   ProgramFolders& folders, fs::path& failedFolder, boost::system::error_code& ec) {
    ec.clear();
    failedFolder.clear();
    ProgramFolders planned = PlanFolders(environment, versionFolder, isBundled);
    if (!UsableFolder(planned.m_loggingPath, environment.m_tempFolder, failedFolder, ec)) return false;
    // Both paths are often the same folder, which then needs only one check.
    if (planned.m_settingsPath != planned.m_loggingPath &&
        !UsableFolder(planned.m_settingsPath, environment.m_tempFolder, failedFolder, ec))
        return false;
    // The caller's folders stay untouched unless both checks passed.
    folders = std::move(planned);
    return true;
}

bool SetDefaultSettingsPaths(const PathEnvironment& environment, std::string_view versionFolder,
                             fs::path& failedFolder, boost::system::error_code& ec) {
    bool isBundled = service::Service::m_isBundled;
    ProgramFolders folders;
    const bool chosen = ChooseFolders(environment, versionFolder, isBundled, folders, failedFolder, ec);
    // Stored even when no folder could be used, unlike the paths below.
    service::Service::m_isBundled = isBundled;
    if (!chosen) return false;
    lib::Settings::m_settingsPath = folders.m_settingsPath;
    lib::Settings::m_loggingPath = folders.m_loggingPath;
    lib::Settings::m_crashReportFolder = folders.m_crashReportFolder;
    return true;
}

}  // namespace platform

}  // namespace qdrm::common
