#include "qdrmlib/CrashHandler.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/WriteAll.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::lib {

namespace {

// Crash reports and counters are readable by the owner's group, by no one else.
constexpr mode_t kCrashFileMode = 0640;

// Crash paths running now; the last one to finish cancels the time limit.
std::atomic<int> s_crashesInProgress{0};

void AbortOnTimeLimit(int) {
    CrashHandler::aborted.store(true);
    ::abort();
}

// Whatever the crash path runs into (a lock held by the crashed code, a full disk), the
// process ends within the limit: SIGALRM is taken here, on whichever thread.
void ArmTimeLimit() {
    struct sigaction action {};
    action.sa_handler = AbortOnTimeLimit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    s_crashesInProgress.fetch_add(1);
    ::alarm(CrashHandler::kCrashTimeLimitSeconds);
}

void DisarmTimeLimit() {
    if (s_crashesInProgress.fetch_sub(1) == 1) ::alarm(0);
}

bool StartedByServiceManager() {
    const service::Service* service = service::Service::m_apiService.get();
    return service != nullptr && service->m_checkedIn;
}

void FlushLog(bool wait) {
    if (auto* logger = logger::default_logger()) logger->Flush(wait);
}

// The same crash in the same build hashes alike in every run: each address counts by
// its offset into its module, whatever address the module was loaded at.
std::uint64_t StackHash(const Callstack& callstack) {
    const auto reference = reinterpret_cast<std::uintptr_t>(&Callstack::m_mainPointer);
    std::uint64_t hash = 0;
    for (void* frame : callstack.Frames()) {
        const auto address = reinterpret_cast<std::uintptr_t>(frame);
        Dl_info info{};
        const bool inModule = ::dladdr(frame, &info) != 0 && info.dli_fbase != nullptr;
        const std::uint64_t offset =
            address - (inModule ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : reference);
        hash_combine(hash, offset);
    }
    return hash;
}

// Lets the stack begin at the faulting instruction: the frames before it are the
// handler's own and the kernel's signal trampoline.
void StartAtFault(Callstack& callstack, void* context) {
    if (context == nullptr) return;
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    const auto pc = static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    const auto pc = static_cast<std::uintptr_t>(machine->uc_mcontext.pc);
#else
    const std::uintptr_t pc = 0;
    (void)machine;
#endif
    if (pc == 0) return;
    const auto frames = callstack.Frames();
    for (std::size_t i = 0; i < frames.size() && i < 16; ++i) {
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
            callstack.DropFront(i);
            return;
        }
    }
}

void SaveFromAssertion(Callstack& callstack, std::string_view message) { CrashHandler::Save(callstack, message); }

void IgnoreSignal(int) {}

}  // namespace

void CrashHandler::Init() {
    Callstack::Initialise();
    InitThread();

    struct sigaction segv {};
    segv.sa_sigaction = DefaultCriticalErrorHandler;
    segv.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&segv.sa_mask);
    ::sigaction(SIGSEGV, &segv, nullptr);

    // A handler rather than "ignored": programs started from here get the default back.
    struct sigaction pipe {};
    pipe.sa_handler = SIG_IGN;
    sigemptyset(&pipe.sa_mask);
    ::sigaction(SIGPIPE, &pipe, nullptr);
    pipe.sa_handler = IgnoreSignal;
    pipe.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &pipe, nullptr);

    logger::Logger::SetCrashReportHook(SaveFromAssertion);
}

void CrashHandler::DefaultCriticalErrorHandler(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    ArmTimeLimit();
    CriticalErrorHandlerHelper(signal, info, context);

    if (signal != SIGABRT && tl_jmpBufData != nullptr) {
        DisarmTimeLimit();
        errno = savedErrno;
        siglongjmp(*tl_jmpBufData, 1);
    }
    if (StartedByServiceManager() && service::Service::m_apiService) {
        try {
            service::Service::m_apiService->Relaunch();
        } catch (...) {
        }
    }
    std::fflush(nullptr);
    ::_exit(1);
}

void CrashHandler::CriticalErrorHandlerHelper(int signal, siginfo_t* info, void* context) {
    const bool startedByServiceManager = StartedByServiceManager();
    try {
        FixedString<256> message;
        const char* description = ::sigdescr_np(signal);
        message.sprintf("signal %d (%s), address is %p", signal, description ? description : "?",
                        info ? info->si_addr : nullptr);

        CallstackFixed<256> callstack;
        callstack.CaptureBacktrace(0);
        StartAtFault(callstack, context);
        CallstackResolver resolver(callstack);
        const std::string_view rendered = resolver.Get();

        QDRM_LOG_ERROR("*** FATAL ***\n%s\n%.*s", message.c_str(), static_cast<int>(rendered.size()), rendered.data());
        FlushLog(false);

        if (logger::detail::IsUnitTest()) {
            WriteAll(STDERR_FILENO, "*** FATAL ***\n");
            WriteAll(STDERR_FILENO, message.view());
            WriteAll(STDERR_FILENO, "\n");
            WriteAll(STDERR_FILENO, rendered);
            WriteAll(STDERR_FILENO, "\n");
        }
        Save(callstack, message.view());
    } catch (...) {
        // Best effort: what follows still decides how the process goes on.
    }

    if (startedByServiceManager) {
        try {
            QDRM_LOG_ERROR("Restarting service - exiting with %d", 1);
            FlushLog(true);
        } catch (...) {
        }
        if (!aborted.exchange(true)) ::abort();
    }
}

void CrashHandler::Save(Callstack& callstack, std::string_view message) {
    boost::system::error_code ec;
    try {
        CallstackResolver resolver(callstack);
        const std::string_view rendered = resolver.Get();
        const std::uint64_t hash = StackHash(callstack);
        const std::filesystem::path report = Settings::GetCrashFilename(hash, "log");
        const std::filesystem::path counter = Settings::GetCrashHashFilename(hash);

        struct stat status {};
        if (::lstat(counter.c_str(), &status) != 0) {
            // The report first: a stack whose report could not be written gets another
            // chance at its next crash.
            std::string text(message);
            text.push_back('\n');
            if (message.find("+---") == std::string_view::npos && message.find("┌") == std::string_view::npos) {
                text.append(rendered);
                text.push_back('\n');
            }
            if (WriteFile(text, report, ec, kCrashFileMode)) WriteFile(std::uint64_t{1}, counter, ec, kCrashFileMode);
        } else {
            // Read as text: the number helpers throw on a value out of range.
            std::string count;
            if (ReadFile(count, counter, ec)) {
                char* end = nullptr;
                errno = 0;
                const unsigned long long seen = std::strtoull(count.c_str(), &end, 10);
                if (end == count.c_str() || errno != 0)
                    ec.assign(EBADMSG, boost::system::generic_category());
                else
                    WriteFile(std::uint64_t{seen + 1}, counter, ec, kCrashFileMode);
            }
        }
    } catch (const boost::system::system_error& e) {
        ec = e.code();
    } catch (...) {
        ec.assign(EIO, boost::system::generic_category());
    }
    try {
        if (ec) QDRM_LOG_ERROR("Could not generate crash log : %s", ec.message().c_str());
        FlushLog(true);
    } catch (...) {
    }
}

void CrashHandler::GetCrashReportFilenames(std::vector<std::filesystem::path>& out) {
    const std::filesystem::path folder =
        Settings::m_crashReportFolder.empty() ? std::filesystem::path(".") : Settings::m_crashReportFolder;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
}

}  // namespace qdrm::lib
