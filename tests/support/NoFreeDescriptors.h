#pragma once
// While it lives, this process may open no new descriptor (or only `free` more): its soft
// open-file limit is the lowest free descriptor (plus `free`), so that an accept or an
// inotify instance fails as it does in a process that ran out.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qdrm::test {

class NoFreeDescriptors {
public:
    // UndefinedBehaviorSanitizer, built beside AddressSanitizer, checks the type of an object
    // at a virtual call it has not seen before by copying the object's memory through a pipe:
    // with no descriptor free it cannot, and takes the call for one on a broken object (an
    // "invalid vptr" whose "memory cannot be printed"), though the object is sound. Code that
    // runs while none is free therefore cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr bool kTypeChecksNeedADescriptor = true;
#else
    static constexpr bool kTypeChecksNeedADescriptor = false;
#endif

    explicit NoFreeDescriptors(int free = 0) {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
        // Every descriptor below the lowest free one is taken: the limit leaves `free`.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(lowest + free);
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptors() { Lift(); }
    // Gives the limit back before the end; true once it is.
    bool Lift() {
        if (m_lowered) m_lowered = ::setrlimit(RLIMIT_NOFILE, &m_saved) != 0;
        return !m_lowered;
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    bool Lowered() const { return m_lowered; }

private:
    rlimit m_saved{};
    bool m_lowered = false;
};

}  // namespace qdrm::test
