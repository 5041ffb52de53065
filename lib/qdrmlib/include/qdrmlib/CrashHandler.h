#pragma once
// Crash handling: a segmentation fault is logged with its call stack and saved as a
// crash report, one report per distinct stack plus a counter of its occurrences. In a
// console run a thread with a recovery point abandons the crashed work and carries on,
// any other thread ends the program with status 1; a service started by the service
// manager aborts (which has it started again). The crash path is bounded in time.
//
// Recovery points: a thread registers one before work that may crash, so that the
// crash handler can abandon that work and return control to the point.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <csetjmp>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qdrm::lib {

class Callstack;

// The calling thread's recovery point, or null.
extern thread_local sigjmp_buf* tl_jmpBufData;

class CrashHandler {
public:
    // Installs the SIGSEGV handler and the assertion's report hook, lets writes to a
    // closed pipe fail with EPIPE, and prepares the calling thread. Calling it again
    // installs the same again.
    static void Init();
    // Per-thread preparation, called when a pool worker or thread wrapper starts: an
    // alternate signal stack, so that a stack overflow still reaches the handler.
    static void InitThread();
    // Makes `buffer` the calling thread's recovery point (null withdraws it).
    static void SetJmpBuf(sigjmp_buf* buffer) noexcept;

    // The SIGSEGV handler.
    static void DefaultCriticalErrorHandler(int signal, siginfo_t* info, void* context);
    // Logs and saves the crash; under the service manager it ends the process.
    static void CriticalErrorHandlerHelper(int signal, siginfo_t* info, void* context);

    // Writes a report for a stack not seen before, else raises its counter. Also saves
    // the report of every assertion. Never throws; failures are logged.
    static void Save(Callstack& callstack, std::string_view message);
    // Appends every entry of the crash-report folder (nothing when it cannot be read).
    static void GetCrashReportFilenames(std::vector<std::filesystem::path>& out);

    // The longest a crash path may take before the process is aborted.
    static constexpr unsigned kCrashTimeLimitSeconds = 5;

    // Set once the crash path has decided to abort, so that only one abort is started.
    static inline std::atomic<bool> aborted{false};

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
