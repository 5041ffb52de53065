// The block that begins every log file.
#include <unistd.h>

#include <thread>

#include "qdrmlib/CPUInfo.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/OSVersion.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/SystemInfo.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib::logger {

namespace {

// Two steps are needed because # takes its argument unexpanded: the inner macro alone would turn
// __GNUC__ into the text "__GNUC__", while through the outer one a value of 13 becomes "13".
#define QDRM_STRINGIFY_(x) #x
#define QDRM_STRINGIFY(x) QDRM_STRINGIFY_(x)

// The compiler and the oldest system the program runs on, fixed when it is built.
#if defined(__clang__)
constexpr const char* kCompiler = "Clang";
constexpr const char* kCompilerVersion =
    QDRM_STRINGIFY(__clang_major__) "." QDRM_STRINGIFY(__clang_minor__) "." QDRM_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
// Clang defines __GNUC__ as well, so its own test has to come before this one.
constexpr const char* kCompiler = "GCC";
constexpr const char* kCompilerVersion =
    QDRM_STRINGIFY(__GNUC__) "." QDRM_STRINGIFY(__GNUC_MINOR__) "." QDRM_STRINGIFY(__GNUC_PATCHLEVEL__);
#else
constexpr const char* kCompiler = "unknown compiler";
constexpr const char* kCompilerVersion = "";
#endif
#if defined(__GLIBC__)
constexpr const char* kSystemBaseline = "glibc " QDRM_STRINGIFY(__GLIBC__) "." QDRM_STRINGIFY(__GLIBC_MINOR__);
#else
constexpr const char* kSystemBaseline = "unknown";
#endif

}  // namespace

// Appends to what the caller already holds in out and clears nothing. LoggingAppender_file asks
// for it each time it opens a file, so the uptimes and the logging summary are those of that
// moment.
void Logger::GetLogHeader(std::string& out) {
    FixedString<1024> text;
    text.append_sprintf("APIVersion:    %s%s\n", m_headerVersion.c_str(), "");

    // The zeroed array and the length one short keep the name terminated even if gethostname cuts
    // it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "%s", "Unknown");
    text.append_sprintf("OS:            %s on %s\n", OSVersion::Version().c_str(), host);

    text.append_sprintf("CPU:           %s (%zu cores)\n", CPUInfo::Description().c_str(),
                        static_cast<std::size_t>(std::thread::hardware_concurrency()));
    std::string features;
    for (const std::string& feature : CPUInfo::Features()) {
        if (!features.empty()) features += ", ";
        features += feature;
    }
    text.append_sprintf("CPU Flags:     %s\n", features.c_str());
    text.append_sprintf("Built by:      %s\n", m_headerBuildInfo.c_str());
    text.append_sprintf("Using:         %s %s targeting system version %s\n", kCompiler, kCompilerVersion,
                        kSystemBaseline);

    FixedString<64> uptime;
    // Taken from the steady clock, so that setting the system time does not change the uptime.
    chrono::PrettyDuration(uptime, std::chrono::steady_clock::now() - SYSTEM_STARTUP_TIME_STEADY);
    text.append_sprintf("API uptime:    %s\n", uptime.c_str());
    uptime.clear();
    chrono::PrettyDuration(uptime, std::chrono::nanoseconds(SystemInfo::GetTimeSinceBoot()));
    text.append_sprintf("System uptime: %s\n", uptime.c_str());

    // A copy made under the lock; with no section configured the whole line is left out.
    const std::string summary = GetConfigSummary();
    if (!summary.empty()) {
        text.append("Logging:       ");
        text.append(summary);
        text.append("\n");
    }
    const std::string arguments = GetProgramCommandLine();
    if (!arguments.empty()) text.append_sprintf("Arguments:     %s\n", arguments.c_str());
    // The empty line parts the header from the first log line.
    text.append("\n");
    out.append(text.view());
}

}  // namespace qdrm::lib::logger
