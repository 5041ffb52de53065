/*
 * Finds running instances of a program through /proc, ends one of them on request, and tells this
 * process its own executable, installation folder and command line. A search lists the process
 * ids, keeps those whose executable matches, and fills in owner and short name; the lookups for a
 * single instance pick from that list. As the ids come in ascending order, the lowest match is
 * first. A search result is a snapshot, so ending a process looks its id up again first.
 */
#include "qdrmlib/Process.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>

#include "process/ProcFs.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmplatform/ErrnoCode.h"

namespace qdrm::lib {

namespace {

// Written once by the entry before other threads exist.
std::string s_commandLine;

// With a slash in the wanted name the whole path must match, without one only the file name:
// "/opt/a/bin/tool" matches "tool" but not "bin/tool". An empty candidate, from a process whose
// executable cannot be read, never matches.
bool SameExecutable(std::string_view candidate, std::string_view executable) {
    if (candidate.empty()) return false;
    if (executable.find('/') != std::string_view::npos) return candidate == executable;
    const std::size_t slash = candidate.rfind('/');
    return candidate.substr(slash == std::string_view::npos ? 0 : slash + 1) == executable;
}

struct ResolvedExecutable {
    std::filesystem::path m_path;
    boost::system::error_code m_error;
};

ResolvedExecutable ResolveExecutable() {
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
    // A full buffer may hold a path cut short, which is reported as ENAMETOOLONG.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return {{}, platform::ErrnoCode(n < 0 ? errno : ENAMETOOLONG)};
    return {detail::WithoutDeletedMark(std::string(target, static_cast<std::size_t>(n))), {}};
}

}  // namespace

bool GetExecutableFilename(std::filesystem::path& path, boost::system::error_code& ec) {
    // Resolved once: settings, logs, crash reports and a relaunch all go by this name,
    // also after an upgrade has replaced the file. Never destroyed: the settings store
    // saves a late change at exit, after function statics are gone.
    static const ResolvedExecutable* const s_executable = new ResolvedExecutable(ResolveExecutable());
    if (s_executable->m_error) {
        ec = s_executable->m_error;
        path.clear();
        return false;
    }
    path = s_executable->m_path;
    return true;
}

bool GetInstallationPath(std::filesystem::path& path, boost::system::error_code& ec) {
    if (!GetExecutableFilename(path, ec)) return false;
    // The folder above the executable's own: /opt/app/bin/tool gives /opt/app.
    path = path.parent_path().parent_path();
    return true;
}

int GetProcessID() { return static_cast<int>(::getpid()); }

void SetProgramCommandLine(int argc, const char* const* argv) {
    std::string line;
    // argv[0] is left out, and the arguments are joined by single spaces without quoting, so one
    // that contains a space cannot be told from two.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    s_commandLine = std::move(line);
}

std::string GetProgramCommandLine() { return s_commandLine; }

boost::system::error_code ProcessInfo::Kill() const {
    if (m_pid <= 0) return platform::ErrnoCode(EINVAL);
    // The id may have passed to another program since the search, so the process must still run
    // the recorded path; otherwise it counts as gone.
    if (m_path.empty() || detail::ReadExecutablePath(m_pid) != m_path) return platform::ErrnoCode(ESRCH);
    const auto owner = detail::ReadOwner(m_pid);
    if (!owner) return platform::ErrnoCode(ESRCH);
    // Even when the system would allow more, as it does for root, only processes of the same user
    // are ended.
    if (*owner != ::geteuid()) return platform::ErrnoCode(EPERM);
    if (::kill(m_pid, SIGKILL) != 0) return platform::ErrnoCode(errno);
    return {};
}

std::vector<ProcessInfo> GetAllInstancesOfRunningProcess(std::string_view executable) {
    std::vector<ProcessInfo> found;
    const int self = GetProcessID();
    for (const pid_t pid : detail::ListProcessIds()) {
        std::string path = detail::ReadExecutablePath(pid);
        if (!SameExecutable(path, executable)) continue;
        const auto owner = detail::ReadOwner(pid);
        if (!owner) continue;  // ended meanwhile
        ProcessInfo info;
        info.m_pid = static_cast<std::int32_t>(pid);
        info.m_path = std::move(path);
        info.m_name = detail::ReadShortName(pid);
        info.m_uid = *owner;
        info.m_isSelf = pid == self;
        found.push_back(std::move(info));
    }
    return found;
}

ProcessInfo IsProcessRunning(std::string_view executable) {
    std::vector<ProcessInfo> all = GetAllInstancesOfRunningProcess(executable);
    return all.empty() ? ProcessInfo{} : std::move(all.front());
}

ProcessInfo OtherInstanceOfThisProgram() {
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec);
    // Full paths are compared here, so a copy of the program in another folder is not another
    // instance.
    for (ProcessInfo& process : GetAllInstancesOfRunningProcess(executable.string()))
        if (!process.m_isSelf) return std::move(process);
    return {};
}

std::pair<std::int32_t, std::string> Elevate(std::string_view, const std::vector<std::string>&, std::string_view) {
    return {ENOTSUP, "not supported"};
}

bool LinuxRunningWSL() {
    std::string release;
    boost::system::error_code ec;
    if (!ReadFile(release, "/proc/sys/kernel/osrelease", ec)) return false;
    std::transform(release.begin(), release.end(), release.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return release.find("microsoft") != std::string::npos || release.find("wsl") != std::string::npos;
}

}  // namespace qdrm::lib
