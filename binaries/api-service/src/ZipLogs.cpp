#include "qdrmapiservice/ZipLogs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "qdrmlib/LoggingAppender_file.h"
#include "qdrmlib/RunCommand.h"
#include "qdrmlib/Settings.h"

namespace qdrm {

namespace fs = std::filesystem;

namespace {

// The archive holds what the logs hold, and gets their mode.
constexpr unsigned kArchiveMode = lib::logger::LoggingAppender_file::kFileMode;
constexpr mode_t kArchiveMask = 0777 & ~kArchiveMode & ~0111;

fs::path TargetFolder(const std::string& text) {
    if (text.empty()) return fs::current_path();
    if (!text.starts_with("~")) return text;
    const char* home = std::getenv("HOME");
    fs::path folder = home ? home : "";
    for (const fs::path& element : fs::path(text))
        if (element != "~") folder /= element;
    return folder;
}

// The log files ("<name>.log", "<name>-N.log") and the crash reports' folder in the log
// folder, by their names there. Nothing else: run from the build tree, the log folder
// is the program's, which holds the executable and its settings.
std::vector<std::string> LogFolderEntries(const fs::path& folder) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) continue;
        std::error_code typeError;
        const bool logFile = name.ends_with(".log") && entry.is_regular_file(typeError);
        const bool crashReports = name == "crash-reports" && entry.is_directory(typeError);
        if (logFile || crashReports) entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

bool ZipLogs(const std::string& folderText) {
    const fs::path folder = TargetFolder(folderText);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::printf("Specified path must be a directory\n");
        return false;
    }

    std::tm now{};
    std::chrono::nanoseconds fraction{};
    lib::Settings::GetLocalTime(now, fraction);
    char name[256];
    std::strftime(name, sizeof name, "quendarium-logs-%F_%H-%M-%S.zip", &now);
    const fs::path archive = fs::absolute(folder / name, ec);
    std::printf("\nCreating zip file: %s\n", archive.c_str());
    std::fflush(stdout);

    const fs::path logFolder = fs::absolute(lib::Settings::m_loggingPath, ec);
    const std::vector<std::string> entries = LogFolderEntries(logFolder);
    if (entries.empty()) {
        std::printf("\nFailed : no log files in %s\n\n", logFolder.c_str());
        return false;
    }
    // The names go to zip as they are, relative to the log folder it runs in: no shell
    // sees them, and the archive holds no path of this computer.
    std::vector<std::string> argv{"zip", "-r9", archive.string()};
    argv.insert(argv.end(), entries.begin(), entries.end());
    std::string output;
    // zip makes the archive with no more access than the logs have from the start.
    const mode_t mask = ::umask(kArchiveMask);
    const boost::system::error_code failure = lib::RunCommand(output, argv, lib::kCommandTimeLimit, logFolder);
    ::umask(mask);
    if (failure) {
        std::printf("\nFailed : %s\n\n%s\n\n", failure.message().c_str(), output.c_str());
        return false;
    }
    fs::permissions(archive, static_cast<fs::perms>(kArchiveMode), ec);
    if (ec) {
        std::printf("\nFailed : %s\n\n", ec.message().c_str());
        return false;
    }
    std::printf("Success\n");
    return true;
}

}  // namespace qdrm
