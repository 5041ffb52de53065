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

// What the shell's "<folder>/*" would name: the entries that do not start with a dot.
std::vector<std::string> LogFolderEntries() {
    std::vector<std::string> entries;
    std::error_code ec;
    const fs::path folder = fs::absolute(lib::Settings::m_loggingPath, ec);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        if (!entry.path().filename().native().starts_with(".")) entries.push_back(entry.path().string());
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

    // The names go to zip as they are: no shell sees them.
    std::vector<std::string> argv{"zip", "-r9", archive.string()};
    const std::vector<std::string> entries = LogFolderEntries();
    argv.insert(argv.end(), entries.begin(), entries.end());
    std::string output;
    if (const boost::system::error_code failure = lib::RunCommand(output, argv))
        std::printf("\nFailed : %s\n\n%s\n\n", failure.message().c_str(), output.c_str());
    else
        std::printf("Success\n");
}

}  // namespace qdrm
