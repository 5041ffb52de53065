#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "process/ProcFs.h"
#include "qdrmlib/Process.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

namespace {

// Calls `visit` with what each of the process's open descriptors refers to, until it
// returns true; false when it never did (also for a process gone, or another user's).
template <typename Visit>
bool AnyOpenFile(pid_t pid, const Visit& visit) {
    FixedString<64> folder;
    folder.sprintf("/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return false;
    bool found = false;
    // Each descriptor is looked up from the open folder: a lookup from the root would walk
    // /proc again for every descriptor of every process.
    const int folderFd = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat target {};
        if (::fstatat(folderFd, entry->d_name, &target, 0) == 0 && visit(target)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// True when one of the process's open descriptors is the file (same device and inode,
// so any spelling of its path and any link to it count).
bool HoldsOpen(pid_t pid, dev_t device, ino_t inode) {
    return AnyOpenFile(pid,
                       [&](const struct stat& target) { return target.st_dev == device && target.st_ino == inode; });
}

// Fills `info` with the holder's names; false when it has ended meanwhile.
bool DescribeHolder(pid_t pid, ProcessUsingFileInfo& info) {
    std::string name = detail::ReadShortName(pid);
    if (name.empty()) return false;
    info.m_pid = static_cast<std::int32_t>(pid);
    info.m_name = std::move(name);
    info.m_path = detail::ReadExecutablePath(pid);
    return true;
}

bool FindProcessUsingFile(const std::filesystem::path& file, ProcessUsingFileInfo& info, boost::system::error_code& ec,
                          pid_t skipped) {
    ec.clear();
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) {
        ec = {errno, boost::system::generic_category()};
        return false;
    }
    for (const pid_t pid : detail::ListProcessIds()) {
        if (pid == skipped || !HoldsOpen(pid, wanted.st_dev, wanted.st_ino)) continue;
        // A holder that ended between the two looks is no holder: try the next one.
        if (DescribeHolder(pid, info)) return true;
    }
    return false;
}

}  // namespace

bool GetProcessUsingFile(const std::filesystem::path& file, ProcessUsingFileInfo& info, boost::system::error_code& ec) {
    return FindProcessUsingFile(file, info, ec, -1);
}

bool GetOtherProcessUsingFile(const std::filesystem::path& file, ProcessUsingFileInfo& info,
                              boost::system::error_code& ec) {
    return FindProcessUsingFile(file, info, ec, ::getpid());
}

namespace {

// What every other process had open when last read: the lowest process id per file.
struct OpenFiles {
    std::mutex mutex;
    bool read = false;
    std::chrono::steady_clock::time_point readAt;
    std::map<std::pair<dev_t, ino_t>, pid_t> holders;
};

OpenFiles& TheOpenFiles() {
    // Never destroyed: hubs may be opened while the process ends.
    static auto* files = new OpenFiles;
    return *files;
}

void ReadOpenFiles(std::map<std::pair<dev_t, ino_t>, pid_t>& out, pid_t skipped) {
    for (const pid_t pid : detail::ListProcessIds()) {
        if (pid == skipped) continue;
        AnyOpenFile(pid, [&](const struct stat& target) {
            out.try_emplace({target.st_dev, target.st_ino}, pid);
            return false;
        });
    }
}

}  // namespace

bool GetOtherProcessUsingFileShared(const std::filesystem::path& file, ProcessUsingFileInfo& info,
                                    boost::system::error_code& ec, std::chrono::steady_clock::duration maxAge) {
    ec.clear();
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) {
        ec = {errno, boost::system::generic_category()};
        return false;
    }
    pid_t pid = 0;
    {
        OpenFiles& files = TheOpenFiles();
        // Callers that come while the table is read wait for it and use it.
        std::lock_guard lock(files.mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!files.read || now - files.readAt > maxAge) {
            std::map<std::pair<dev_t, ino_t>, pid_t> holders;
            ReadOpenFiles(holders, ::getpid());
            files.holders.swap(holders);
            files.read = true;
            files.readAt = now;
        }
        const auto found = files.holders.find({wanted.st_dev, wanted.st_ino});
        if (found == files.holders.end()) return false;
        pid = found->second;
    }
    // A holder that has ended since is no holder.
    return DescribeHolder(pid, info);
}

bool detail::HoldsSocket(pid_t pid, ino_t inode) {
    return AnyOpenFile(pid,
                       [&](const struct stat& target) { return S_ISSOCK(target.st_mode) && target.st_ino == inode; });
}

bool ProcessHasFileOpen(std::int32_t pid, const std::filesystem::path& file) {
    struct stat wanted {};
    return ::stat(file.c_str(), &wanted) == 0 && HoldsOpen(static_cast<pid_t>(pid), wanted.st_dev, wanted.st_ino);
}

}  // namespace qdrm::lib
