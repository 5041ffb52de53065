#pragma once
// The operating system's view of threads: ids and the kernel's thread name.
#include <string>
#include <string_view>

namespace qdrm::platform {

// Kernel thread id of the calling thread.
long CurrentThreadId() noexcept;

// True on the process's initial thread. Renaming that thread on Linux would rename
// the process itself (ps, pgrep, /proc/PID/comm), so callers leave it alone.
bool IsProcessMainThread() noexcept;

// Longest thread name the kernel keeps (without the terminator).
inline constexpr std::size_t kMaxOsThreadName = 15;

// Sets the calling thread's kernel name, cut to kMaxOsThreadName characters.
// Returns false when the system refused it.
bool SetCurrentOsThreadName(std::string_view name) noexcept;

// The calling thread's kernel name.
std::string GetCurrentOsThreadName();

}  // namespace qdrm::platform
