#pragma once
// The process-wide, levelled and sectioned logger. Use the macros of Log.h.
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qdrmlib/CallStack.h"
#include "qdrmlib/LogType.h"
#include "qdrmlib/LoggingAppender.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::lib::logger {

class LoggingAppender_file;
class LoggerFileSystemWatcher;

// The section table: section name or pattern ("*", "name.*") to the levels it logs.
using SectionLevels = std::map<std::string, LogType, std::less<>>;

class Logger {
public:
    // Saves a crash report for an assertion; installed by the crash handler.
    using CrashReportHook = void (*)(Callstack& stack, std::string_view message);

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Builds one line with the fixed prefix and hands it to every sink whose mask has `type`.
    void log(LogType type, const char* file, int line, const char* format, ...) __attribute__((format(printf, 5, 6)));
    // Logs a hex dump of `length` bytes as one message, 16 bytes a row.
    void logHex(LogType type, const char* file, int line, const void* data, std::uint64_t length);

    bool IsEnabled(LogType type, const char* section);
    LogType GetSectionLevel(std::string_view section);
    void EnableSection(std::string_view section, bool enable);
    // Every section asked about so far, with whether DEBUG is on for it.
    std::map<std::string, bool> GetAvailableLoggingSections();
    // Replaces the whole section table (used by the log configuration).
    void SetSectionLevels(SectionLevels levels);

    // The log configuration: the file "quendarium.log.cfg" in the settings folder names
    // the sections that log, and "quendarium.log.timeout" beside it when they switch off.
    static std::filesystem::path GetLoggingConfigFilename();
    // Reads the configuration and watches its file from now on; once, at a service's
    // start, after the folders, the job pool and the timers exist.
    void EnableLoggingConfig();
    // Reads both files and applies them; nothing in unit-test programs, which log every
    // section.
    void LoadConfig();
    // Rewrites the configuration file with one "name=DEBUG" line per section set to true
    // and switches those sections on at once. A name must be "*" or letters, digits, "_",
    // "." and "-" with an optional ".*" at the end; otherwise the whole request is refused
    // (invalid argument) and nothing changes, as when the file cannot be written.
    boost::system::error_code SetEnabledLoggingSections(const std::map<std::string, bool>& sections);
    // Switches the sections off `seconds` from now (and records the moment in the time-out
    // file); 0 (or less) cancels a pending switch-off and deletes the file. When the moment
    // comes (or has passed at a later start) the sections go off for good: the table is
    // emptied and both files are deleted.
    void SetEnabledSectionsTimeout(std::int32_t seconds);
    // Switches every section off; the files stay as they are.
    void ResetLoggingToDefault();
    std::int32_t GetTimeoutSeconds();
    // The level of "ASSERT", "TRACE", "DEBUG", "INFO", "WARN", "ERROR" or "ALL"; 0 otherwise.
    static LogType GetLoggingType(std::string_view name);
    // Reads the configuration's tokens: the table and the section names in file order,
    // joined by ", ".
    static void ParseLoggingConfig(std::string_view text, SectionLevels& table, std::string& summary);
    // True for a section name a client may switch on.
    static bool IsValidSectionName(std::string_view name);

    void Output(LogType type, std::string_view line, std::string_view message);
    void Flush(bool wait);
    void Init();
    void Forked(bool parent);

    // Adds a sink the logger owns; only while the logger is being set up.
    template <typename Appender, typename... Args>
    Appender* AddAppender(LogType mask, Args&&... args) {
        auto appender = std::make_unique<Appender>(mask, std::forward<Args>(args)...);
        Appender* raw = appender.get();
        m_appenders.push_back(std::move(appender));
        return raw;
    }

    // Appends the block that begins every log file: version, system, processor, build,
    // uptimes, the logging configuration and the program's arguments.
    void GetLogHeader(std::string& out);
    // The section names of the last logging configuration read, shown in the header.
    void SetConfigSummary(std::string summary);
    std::string GetConfigSummary();

    const std::string& HeaderVersion() const { return m_headerVersion; }
    const std::string& HeaderBuildInfo() const { return m_headerBuildInfo; }

    // Busy and permanent pool workers, shown as the bar of every line.
    void SetWorkerCounts(std::uint64_t busy, std::uint64_t total) {
        m_busyWorkers.store(busy, std::memory_order_relaxed);
        m_totalWorkers.store(total, std::memory_order_relaxed);
    }
    void SetBusyWorkers(std::uint64_t busy) { m_busyWorkers.store(busy, std::memory_order_relaxed); }

    // Before the default logger exists: whether it gets the log file sink.
    static void SetLogToFile(bool toFile);
    // The file sink holds its lines from its start (see LoggingAppender_file::Hold) until
    // the program releases them, or discards them when it is a second instance.
    static void HoldFileLog();
    static void ReleaseFileLog();
    static void DiscardFileLog();
    static bool GetLogToFile();
    static void Shutdown();
    // The default logger's file sink, or null.
    static LoggingAppender_file* GetFileAppender();
    static const char* GetLoggingString(LogType type);
    static void SetCrashReportHook(CrashReportHook hook);

    // Marker that starts a continuation line; replaced by spaces up to the message column.
    static constexpr std::string_view PAD = "<{PAD}>";
    // How many distinct section names are remembered for GetAvailableLoggingSections.
    static constexpr std::size_t MAX_KNOWN_SECTIONS = 96;

    static const std::chrono::steady_clock::time_point SYSTEM_STARTUP_TIME_STEADY;
    static const std::chrono::system_clock::time_point SYSTEM_STARTUP_TIME_SYSTEM;

private:
    LogType GetSectionLevelLocked(std::string_view section);
    // What a time-out does when it is reached: every section off, and the configuration
    // file deleted before the time-out file, so that no later start switches them on again.
    void EndTimedLogging();

    std::string m_headerVersion;
    std::string m_headerBuildInfo;
    std::vector<std::unique_ptr<LoggingAppender>> m_appenders;
    SectionLevels m_sectionLevels;
    std::mutex m_sectionLevelsMutex;
    // Raised whenever the section table changes; invalidates per-thread memos.
    std::atomic<std::uint64_t> m_generation{1};
    // Names are copied: a caller's section text need not outlive the logger.
    std::set<std::string, std::less<>> m_knownSections;
    std::mutex m_knownSectionsMutex;
    std::string m_configSummary;
    std::mutex m_configSummaryMutex;
    // The pending switch-off of the sections; configuration reads run on pool jobs, two
    // at a time at most, so these are kept under a lock of their own.
    std::shared_ptr<TimerHandleBase> m_timeoutTimer;
    std::int32_t m_timeoutSeconds = 0;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> m_timeoutTime{};
    std::mutex m_timeoutMutex;
    // Made by the first configuration read and never replaced; gone with Shutdown.
    std::unique_ptr<LoggerFileSystemWatcher> m_configWatcher;
    std::mutex m_configWatcherMutex;
    bool m_configWatcherMade = false;
    std::atomic<std::uint64_t> m_busyWorkers{0};
    std::atomic<std::uint64_t> m_totalWorkers{0};

    friend Logger* default_logger();
};

// The process-wide logger, created on first call; null once logging has shut down.
Logger* default_logger();

namespace detail {
// Width of the widest "file(line)" field seen so far in this process.
extern std::atomic<int> maxFilenameSectionWidth;
// The executable's file name begins with "ut-".
bool IsUnitTest();
}  // namespace detail

}  // namespace qdrm::lib::logger
