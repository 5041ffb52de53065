#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "process/ProcFs.h"
#include "qdrmlib/Process.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib {

namespace {

// True when one of the process's open descriptors is the file (same device and inode,
// so any spelling of its path and any link to it count).
bool HoldsOpen(pid_t pid, dev_t device, ino_t inode) {
    FixedString<64> folder;
    folder.sprintf("/proc/%d/fd", static_cast<int>(pid));
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) return false;  // gone, or another user's process
    bool holds = false;
    // Each descriptor is looked up from the open folder: a lookup from the root would walk
    // /proc again for every descriptor of every process.
    const int folderFd = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        struct stat target {};
        if (::fstatat(folderFd, entry->d_name, &target, 0) == 0 && target.st_dev == device && target.st_ino == inode) {
            holds = true;
            break;
        }
    }
    ::closedir(fds);
    return holds;
}

}  // namespace

namespace {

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
        std::string name = detail::ReadShortName(pid);
        if (name.empty()) continue;
        info.m_pid = static_cast<std::int32_t>(pid);
        info.m_name = std::move(name);
        info.m_path = detail::ReadExecutablePath(pid);
        return true;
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

bool ProcessHasFileOpen(std::int32_t pid, const std::filesystem::path& file) {
    struct stat wanted {};
    return ::stat(file.c_str(), &wanted) == 0 && HoldsOpen(static_cast<pid_t>(pid), wanted.st_dev, wanted.st_ino);
}

}  // namespace qdrm::lib
