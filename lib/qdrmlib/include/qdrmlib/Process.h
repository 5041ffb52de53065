#pragma once
// Facts about this process and others: executable path, command line, running
// instances of a program and the process that holds a file open.
#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdrm::lib {

// The running executable's full path, found once and kept: a file replaced while the
// program runs (an upgrade) does not change it.
bool GetExecutableFilename(std::filesystem::path& path, boost::system::error_code& ec);
// The parent of the folder that holds the executable.
bool GetInstallationPath(std::filesystem::path& path, boost::system::error_code& ec);
int GetProcessID();

// Records the arguments after the program name, joined by single spaces. Called by the
// programs' entry before any other thread exists.
void SetProgramCommandLine(int argc, const char* const* argv);
std::string GetProgramCommandLine();

struct ProcessInfo {
    std::int32_t m_pid = 0;
    // Full executable path; empty when it could not be read.
    std::string m_path;
    // The kernel's short name of the process (at most 15 characters); for display only.
    std::string m_name;
    std::uint32_t m_uid = 0;
    bool m_isSelf = false;

    // SIGKILL, but only while the process still runs the same executable and belongs to
    // this process's user: a process id may have been reused meanwhile.
    boost::system::error_code Kill() const;
};

// Running processes whose executable is `executable`: its full path when the text holds
// a '/', otherwise its file name. Processes are told apart by their executable, never
// by their short name, which the kernel cuts to 15 characters. Ascending process ids;
// processes of other users are only seen with the rights to look into them.
std::vector<ProcessInfo> GetAllInstancesOfRunningProcess(std::string_view executable);
// The first of them, or a record with process id 0 when none runs.
ProcessInfo IsProcessRunning(std::string_view executable);
// Another running process of this program's own executable, or a record with process id
// 0 when none runs. Throws boost::system::system_error when the executable is unknown.
ProcessInfo OtherInstanceOfThisProgram();

struct ProcessUsingFileInfo {
    std::int32_t m_pid = 0;
    // Short name and executable path of the holder.
    std::string m_name;
    std::string m_path;
};

// The process (the lowest id, possibly this one) that has the file open. False with the
// code clear when none has; false with the code set when the file cannot be looked at.
// Processes of other users are only visible with the rights to look into them.
bool GetProcessUsingFile(const std::filesystem::path& file, ProcessUsingFileInfo& info, boost::system::error_code& ec);
// The same, leaving this process out: another program that holds the file.
bool GetOtherProcessUsingFile(const std::filesystem::path& file, ProcessUsingFileInfo& info,
                              boost::system::error_code& ec);
// The same from one reading of every other process's descriptors, shared by all callers
// within `maxAge` of it: many ports opened together cost one reading of the process table,
// not one each. A program that opened the file since that reading is seen by the first
// call after `maxAge`.
bool GetOtherProcessUsingFileShared(const std::filesystem::path& file, ProcessUsingFileInfo& info,
                                    boost::system::error_code& ec, std::chrono::steady_clock::duration maxAge);
// Whether process `pid` has the file open (looks at that process alone).
bool ProcessHasFileOpen(std::int32_t pid, const std::filesystem::path& file);
// Whether process `pid` holds every listening socket that takes TCP connections to
// 127.0.0.1 on `port`, and there is one. False when it cannot be told (another user's
// process, the kernel's tables unreadable).
bool ProcessListensOnLoopbackPort(std::int32_t pid, std::uint16_t port);

// Running a tool with administrator rights is not supported on this platform: the
// status is ENOTSUP and the output says so.
std::pair<std::int32_t, std::string> Elevate(std::string_view tool, const std::vector<std::string>& arguments,
                                             std::string_view prompt);

// True inside the Windows Subsystem for Linux.
bool LinuxRunningWSL();

}  // namespace qdrm::lib
