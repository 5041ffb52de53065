#pragma once
// Reading /proc: the process ids that exist, what each one runs and holds open.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qdrm::lib::detail {

// Every process id under /proc, ascending.
std::vector<pid_t> ListProcessIds();
// The executable of the process, without the " (deleted)" mark of a replaced file;
// empty when it cannot be read (another user's process, a kernel thread, gone).
std::string ReadExecutablePath(pid_t pid);
// The path of an executable link less the kernel's " (deleted)" mark, which it adds once
// the file has been removed or replaced (as an upgrade does).
std::string WithoutDeletedMark(std::string path);
// The short name from /proc/PID/comm; empty when the process has gone.
std::string ReadShortName(pid_t pid);
std::optional<uid_t> ReadOwner(pid_t pid);
// Whether one of the process's open descriptors is the socket with this inode; false for
// a process gone or another user's.
bool HoldsSocket(pid_t pid, ino_t inode);

}  // namespace qdrm::lib::detail
