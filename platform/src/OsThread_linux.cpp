/*
 * Identifies and names threads through Linux calls; the functions that read or set an ID or name
 * act on the calling thread alone.
 */
#include "qdrmplatform/OsThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qdrm::platform {

long CurrentThreadId() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

// On Linux the first thread's ID equals the process ID, so no startup bookkeeping is needed.
bool IsProcessMainThread() noexcept { return CurrentThreadId() == static_cast<long>(::getpid()); }

bool SetCurrentOsThreadName(std::string_view name) noexcept {
    char buffer[kMaxOsThreadName + 1];
    // Cut here because pthread_setname_np refuses an overlong name rather than shortening it.
    const std::size_t n = name.size() < kMaxOsThreadName ? name.size() : kMaxOsThreadName;
    name.copy(buffer, n);
    buffer[n] = '\0';
    return ::pthread_setname_np(::pthread_self(), buffer) == 0;
}

std::string GetCurrentOsThreadName() {
    char buffer[64] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace qdrm::platform
