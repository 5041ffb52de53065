#include "qdrmapiservice/ZipLogs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "qdrmlib/RunCommand.h"
#include "qdrmlib/Settings.h"

namespace qdrm {

namespace fs = std::filesystem;

namespace {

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

void ZipLogs(const std::string& folderText) {
    const fs::path folder = TargetFolder(folderText);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::printf("Specified path must be a directory\n");
        return;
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
        return;
    }
    // The names go to zip as they are, relative to the log folder it runs in: no shell
    // sees them, and the archive holds no path of this computer.
    std::vector<std::string> argv{"zip", "-r9", archive.string()};
    argv.insert(argv.end(), entries.begin(), entries.end());
    std::string output;
    if (const boost::system::error_code failure = lib::RunCommand(output, argv, lib::kCommandTimeLimit, logFolder))
        std::printf("\nFailed : %s\n\n%s\n\n", failure.message().c_str(), output.c_str());
    else
        std::printf("Success\n");
}

}  // namespace qdrm
