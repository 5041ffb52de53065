#pragma once
// Recovery points: a thread registers one before work that may crash, so that the
// crash handler can abandon that work and return control to the point.
#include <pthread.h>
#include <signal.h>

#include <boost/system/error_code.hpp>
#include <csetjmp>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace qdrm::lib {

// The calling thread's recovery point, or null.
extern thread_local sigjmp_buf* tl_jmpBufData;

class CrashHandler {
public:
    // Per-thread preparation, called when a pool worker or thread wrapper starts.
    static void InitThread();
    // Makes `buffer` the calling thread's recovery point (null withdraws it).
    static void SetJmpBuf(sigjmp_buf* buffer) noexcept;

    // The largest report StoreCrashReportFromRemote takes.
    static constexpr std::size_t kMaxRemoteCrashReportSize = 16 * 1024 * 1024;
    // Stores a report received from elsewhere as the file `filename` in the folder `source`
    // of the crash-report folder (created when missing). Both names come from outside, so
    // both must be plain names (IsSafeFileName; else EINVAL), the content at most
    // kMaxRemoteCrashReportSize bytes (else EFBIG), and no symbolic link is followed (a
    // source folder that is a link gives ELOOP). The file is replaced atomically. A
    // failure is logged with the names and the start of the content.
    static bool StoreCrashReportFromRemote(const std::filesystem::path& filename, std::string_view source,
                                           std::string_view content, boost::system::error_code& ec);
};

// Runs `work` under a recovery point. Returns false when the work crashed and was
// abandoned. The point is withdrawn afterwards either way.
template <typename Work>
bool RunGuarded(Work&& work) {
    struct Withdraw {
        ~Withdraw() { CrashHandler::SetJmpBuf(nullptr); }
    } withdraw;
    sigjmp_buf buffer;
    CrashHandler::SetJmpBuf(&buffer);
    if (sigsetjmp(buffer, 1) != 0) return false;
    work();
    return true;
}

// As RunGuarded, for a thread that runs many pieces of work under one signal mask (a
// pool worker): the mask is not saved at every call, which takes a system call, but put
// back from `mask` when a crash abandoned the work.
template <typename Work>
bool RunGuarded(const sigset_t& mask, Work&& work) {
    struct Withdraw {
        ~Withdraw() { CrashHandler::SetJmpBuf(nullptr); }
    } withdraw;
    sigjmp_buf buffer;
    CrashHandler::SetJmpBuf(&buffer);
    if (sigsetjmp(buffer, 0) != 0) {
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        return false;
    }
    work();
    return true;
}

}  // namespace qdrm::lib
