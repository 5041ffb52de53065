// The test program's own read(): it passes every call to the C library's, except the one
// a HeldRead holds and those that wait behind it.
#include "HeldRead.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct HoldState {
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_path;  // empty: nothing to hold
    int m_fd = -1;       // the held read's descriptor, once one is held
    std::thread::id m_holder;
    bool m_released = false;
    bool m_done = false;  // the held read has been made
};

HoldState& TheHoldState() {
    static HoldState hold;
    return hold;
}

// Set while a HeldRead waits for its read or holds it: every other read costs one look.
std::atomic<bool> g_holdActive{false};

using ReadFunction = ssize_t (*)(int, void*, size_t);

ReadFunction LibraryRead() {
    static const auto function = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    return function;
}

bool IsOpenOnPath(int fd, const std::string& path) {
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 && std::string(target, static_cast<std::size_t>(length)) == path;
}

// True when this call is the held read, once released; a read of the held descriptor by
// another thread returns only after the held read was made.
bool EnterRead(int fd) {
    HoldState& hold = TheHoldState();
    std::unique_lock lock(hold.m_mutex);
    if (hold.m_path.empty()) return false;
    if (hold.m_fd < 0) {
        if (!IsOpenOnPath(fd, hold.m_path)) return false;
        hold.m_fd = fd;
        hold.m_holder = std::this_thread::get_id();
        hold.m_changed.notify_all();
        hold.m_changed.wait(lock, [&] { return hold.m_released; });
        return true;
    }
    if (fd == hold.m_fd && std::this_thread::get_id() != hold.m_holder)
        hold.m_changed.wait(lock, [&] { return hold.m_done || hold.m_path.empty(); });
    return false;
}

void LeaveHeldRead() {
    HoldState& hold = TheHoldState();
    std::lock_guard lock(hold.m_mutex);
    hold.m_done = true;
    hold.m_path.clear();
    g_holdActive.store(false);
    hold.m_changed.notify_all();
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    const bool held = g_holdActive.load() && EnterRead(fd);
    const ssize_t count = LibraryRead()(fd, buffer, size);
    if (held) LeaveHeldRead();
    return count;
}

namespace qdrm::test {

HeldRead::HeldRead(const std::string& path) {
    HoldState& hold = TheHoldState();
    std::lock_guard lock(hold.m_mutex);
    hold.m_path = path;
    hold.m_fd = -1;
    hold.m_released = hold.m_done = false;
    g_holdActive.store(true);
}

HeldRead::~HeldRead() {
    Release();
    HoldState& hold = TheHoldState();
    std::unique_lock lock(hold.m_mutex);
    // A held read finishes before the next test may hold another.
    hold.m_changed.wait(lock, [&] { return hold.m_fd < 0 || hold.m_done; });
    hold.m_path.clear();
    g_holdActive.store(false);
    hold.m_changed.notify_all();
}

bool HeldRead::WaitUntilHeld(std::chrono::milliseconds limit) {
    HoldState& hold = TheHoldState();
    std::unique_lock lock(hold.m_mutex);
    return hold.m_changed.wait_for(lock, limit, [&] { return hold.m_fd >= 0; });
}

int HeldRead::Waiting() const {
    HoldState& hold = TheHoldState();
    std::lock_guard lock(hold.m_mutex);
    int count = 0;
    if (hold.m_fd < 0 || hold.m_done || ::ioctl(hold.m_fd, FIONREAD, &count) != 0) return -1;
    return count;
}

void HeldRead::Release() {
    HoldState& hold = TheHoldState();
    std::lock_guard lock(hold.m_mutex);
    hold.m_released = true;
    hold.m_changed.notify_all();
}

}  // namespace qdrm::test
