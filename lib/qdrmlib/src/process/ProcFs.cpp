/*
 * Answers questions about processes by reading /proc afresh on each call, so a result may be out
 * of date as soon as it is returned. A process that ends during a lookup shows up as an empty
 * string or a missing owner, with no error code. The searches for running programs and for users
 * of a file are built on these functions.
 */
#include "process/ProcFs.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qdrmlib/WholeFile.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib::detail {

namespace {

FixedString<64> ProcPath(pid_t pid, const char* leaf) {
    FixedString<64> path;
    path.sprintf("/proc/%d/%s", static_cast<int>(pid), leaf);
    return path;
}

}  // namespace

std::vector<pid_t> ListProcessIds() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string_view name(entry->d_name);
        // /proc also holds entries such as self and meminfo; only names made of digits are
        // processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        pids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string ReadExecutablePath(pid_t pid) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), target, sizeof target);
    // readlink cuts a long path short without an error, so a completely filled buffer counts as
    // unreadable.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    return WithoutDeletedMark(std::string(target, static_cast<std::size_t>(n)));
}

std::string WithoutDeletedMark(std::string path) {
    constexpr std::string_view kDeleted = " (deleted)";
    // A file that really has such a name keeps it.
    if (path.ends_with(kDeleted) && ::access(path.c_str(), F_OK) != 0) path.resize(path.size() - kDeleted.size());
    return path;
}

std::string ReadShortName(pid_t pid) {
    std::string name;
    boost::system::error_code ec;
    if (!ReadFile(name, ProcPath(pid, "comm").c_str(), ec)) return {};
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::optional<uid_t> ReadOwner(pid_t pid) {
    struct stat status {};
    // The empty leaf gives the folder /proc/PID/ itself, which normally belongs to the process's
    // effective user.
    if (::stat(ProcPath(pid, "").c_str(), &status) != 0) return std::nullopt;
    return status.st_uid;
}

}  // namespace qdrm::lib::detail
