/*
 * Builds the paths under which crash reports and their counters are stored. A report's name also
 * carries the program, time and thread, while the counter's depends on the hash alone, so a
 * repeated stack finds the same counter again.
 */
#include "CrashFileNames.h"

#include <pthread.h>
#include <sys/time.h>

#include <boost/system/system_error.hpp>
#include <ctime>

#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/ThreadNames.h"

namespace qdrm::lib::crashfiles {

std::filesystem::path GetCrashFilename(std::uint64_t hash, std::string_view extension) {
    std::error_code ignored;
    if (!Settings::m_crashReportFolder.empty())
        std::filesystem::create_directories(Settings::m_crashReportFolder, ignored);
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec, "GetCrashFilename");

    FixedString<256> name;
    name.sprintf("%08zx-%s", static_cast<std::size_t>(hash), executable.stem().c_str());
    FixedString<256> mix;
    GetTimeStampThreadNameMix(mix);
    name.append(mix.view());
    std::filesystem::path path = Settings::m_crashReportFolder / name.c_str();
    path.replace_extension(std::string(extension));
    return path;
}

std::filesystem::path GetCrashHashFilename(std::uint64_t hash) {
    FixedString<32> name;
    // Eight digits is a minimum width: 0x1a gives "0000001a.count", while a larger hash prints in
    // full.
    name.sprintf("%08zx.count", static_cast<std::size_t>(hash));
    return Settings::m_crashReportFolder / name.c_str();
}

void GetTimeStampThreadNameMix(FixedString<256>& out) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "-crash-%F_%H-%M-%S", &local);
    out.assign(stamp, length);
    const ThreadName thread = GetThreadName(::pthread_self(), true);
    // Splits the microseconds into two groups of three: 123456 becomes "-123,456".
    out.append_sprintf("-%03d,%03d_%s", static_cast<int>(now.tv_usec / 1000), static_cast<int>(now.tv_usec % 1000),
                       thread.c_str());
    // A slash in the thread name would add a directory level, and a dot would make
    // replace_extension in GetCrashFilename cut the name there.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '.' || c == '/' || c == ':' || c == '\\') out[i] = '-';
    }
}

}  // namespace qdrm::lib::crashfiles
