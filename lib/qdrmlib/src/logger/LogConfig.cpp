// The log configuration of the logger: which sections log, read from a watched file,
// and when they switch off again by themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "qdrmlib/Log.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/LoggerFileSystemWatcher.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::lib::logger {

namespace {

namespace fs = std::filesystem;
using Tokens = boost::container::small_vector<std::string, 8>;

constexpr const char* kConfigName = "quendarium.log.cfg";

// The time-out file lies beside the config and differs only in its last extension:
// "quendarium.log.cfg" gives "quendarium.log.timeout".
fs::path GetTimeoutFilename() {
    fs::path path = Logger::GetLoggingConfigFilename();
    path.replace_extension("timeout");
    return path;
}

// Compares whole values, so NONE, ALL and combinations such as INFO with ERROR are not single.
bool IsSingleLevel(LogType levels) {
    return levels == level::Assert || levels == level::Trace || levels == level::Debug || levels == level::Info ||
           levels == level::Warn || levels == level::Error;
}

// The level and every higher one: "DEBUG" gives DEBUG, INFO, WARN and ERROR.
LogType WithHigherLevels(LogType single) {
    LogType levels = 0;
    // Needs a non-zero start: zero shifted stays zero and the loop would not end.
    // ParseLoggingConfig keeps this rule by asking IsSingleLevel first.
    for (LogType bit = single; bit <= level::Error; bit <<= 1) levels |= bit;
    return levels;
}

}  // namespace

LoggerFileSystemWatcher::LoggerFileSystemWatcher(const fs::path& path, Logger* logger)
    : FileSystemWatcher(path), m_logger(logger) {
    // Started last, when m_logger is set, since a change may be reported from here on.
    Start();
}

LoggerFileSystemWatcher::~LoggerFileSystemWatcher() { Detach(); }

// Which path changed and how does not matter: LoadConfig reads the whole state from disk again, so
// repeated reports of one change end in the same table.
void LoggerFileSystemWatcher::OnFolderChanged(const fs::path& /*path*/, FileSystemWatcherEvent /*event*/) {
    m_logger->LoadConfig();
}

fs::path Logger::GetLoggingConfigFilename() { return Settings::m_settingsPath / kConfigName; }

// The match is exact and in capitals; ParseLoggingConfig raises the names beforehand. An unknown
// name gives NONE and so adds no level to a list.
LogType Logger::GetLoggingType(std::string_view name) {
    if (name == "ASSERT") return level::Assert;
    if (name == "TRACE") return level::Trace;
    if (name == "DEBUG") return level::Debug;
    if (name == "INFO") return level::Info;
    if (name == "WARN") return level::Warn;
    if (name == "ERROR") return level::Error;
    if (name == "ALL") return level::All;
    return level::None;
}

// Reads entries separated by white space, each a section with optional levels. "Net" alone gives
// ALL; "Net=warn" is a single level and widens to WARN and ERROR; "Net=info,error" is a list and
// gives just these two. The summary collects the section names in the order of the text.
void Logger::ParseLoggingConfig(std::string_view text, SectionLevels& table, std::string& summary) {
    Tokens tokens;
    tokenise(tokens, text, " \t\n\v\f\r");
    for (const std::string& token : tokens) {
        // The mark drops one token and not a line: "#Net Disk" skips Net and still reads Disk.
        if (token[0] == '#') continue;
        Tokens pieces;
        tokenise(pieces, token, "=");
        if (pieces.empty()) continue;
        const std::string& key = pieces[0];
        LogType levels = level::All;
        // Stays true for a bare name too, but its level is ALL, which IsSingleLevel refuses, so
        // nothing is widened there.
        bool single = true;
        if (pieces.size() >= 2) {
            std::string names = pieces[1];
            // toupper is undefined for negative values, which a plain char may have, hence the
            // unsigned step.
            for (char& c : names) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            Tokens parts;
            tokenise(parts, names, ",");
            single = parts.size() == 1;
            levels = level::None;
            for (const std::string& part : parts) levels |= GetLoggingType(part);
        }
        // A new key starts at zero and a repeated one collects: "Net=INFO,WARN Net=ERROR" ends
        // with all three levels.
        LogType& value = table[key];
        value |= levels;
        if (single && value != level::All && IsSingleLevel(levels)) value |= WithHigherLevels(levels);
        if (!summary.empty()) summary.append(", ");
        summary.append(key);
    }
}

// Accepts "*", a plain name, or a name that ends in ".*", such as "Net.*". White space, '=', ','
// and '#' are outside the allowed set, so an accepted name stays one token when ParseLoggingConfig
// reads it back. The empty name and ".*" alone are refused.
bool Logger::IsValidSectionName(std::string_view name) {
    if (name == "*") return true;
    if (name.size() >= 2 && name.substr(name.size() - 2) == ".*") name.remove_suffix(2);
    if (name.empty()) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void Logger::EnableLoggingConfig() { LoadConfig(); }

// Brings table, time-out and summary in line with the files on disk; runs at the start and again
// at each report of the watcher. In a unit-test program it returns at once, so the "*" entry from
// the constructor stays.
void Logger::LoadConfig() {
    if (detail::IsUnitTest()) return;

    const fs::path path = GetLoggingConfigFilename();
    // Watched before it is read, so that no change after the read goes unseen.
    {
        std::lock_guard lock(m_configWatcherMutex);
        // The flag decides and not the pointer: once Shutdown or the destructor has taken the
        // watcher out, a late call must not make a second one.
        if (!m_configWatcherMade) {
            m_configWatcherMade = true;
            m_configWatcher = std::make_unique<LoggerFileSystemWatcher>(path, this);
        }
    }

    std::string summary;
    std::error_code statusError;
    // A missing file empties the table, while one that exists but cannot be read leaves the table
    // in force.
    if (!fs::is_regular_file(path, statusError)) {
        SetSectionLevels({});
    } else {
        std::string text;
        boost::system::error_code ec;
        // An empty file reads as "no data": it names no section.
        if (ReadFile(text, path, ec) || ec == boost::system::errc::no_message_available) {
            SectionLevels table;
            ParseLoggingConfig(text, table, summary);
            SetSectionLevels(std::move(table));
        }
    }

    const fs::path timeoutPath = GetTimeoutFilename();
    std::error_code existsError;
    if (!fs::exists(timeoutPath, existsError)) {
        SetEnabledSectionsTimeout(0);
    } else {
        std::string text;
        boost::system::error_code ec;
        long long moment = 0;
        // Text that does not begin with a number gives 0, as does a failed read; a time-out
        // already running is then left alone.
        if (ReadFile(text, timeoutPath, ec)) moment = std::strtoll(text.c_str(), nullptr, 10);
        if (moment != 0) {
            const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
            const auto due = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>(
                std::chrono::seconds(moment));
            // The division drops the fraction: 1.5 seconds left count as 1, and 0.9 seconds as 0,
            // which is treated as already passed.
            const long long left = (due - now).count() / 1000000;
            if (left > 0) {
                SetEnabledSectionsTimeout(static_cast<std::int32_t>(std::min<long long>(left, INT32_MAX)));
            } else {
                // The moment passed while the service was down (or passes now): what
                // the switch-off would have done, it does now.
                EndTimedLogging();
            }
        }
    }

    // The line is logged after the mutex is released, because logging can open a new file, whose
    // header takes the same mutex in GetConfigSummary. An unchanged summary is not logged again.
    bool changed = false;
    {
        std::lock_guard lock(m_configSummaryMutex);
        if (summary != m_configSummary) {
            m_configSummary = summary;
            changed = true;
        }
    }
    if (changed) QDRM_LOG_INFO("Logging config: %s", summary.empty() ? "none" : summary.c_str());
}

// Zero or less cancels the time-out and deletes its file. A positive value moves the waiting timer
// or adds one, and stores the moment on disk so that LoadConfig can go on with it after a restart.
void Logger::SetEnabledSectionsTimeout(std::int32_t seconds) {
    if (seconds < 0) seconds = 0;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    const auto due = now + std::chrono::seconds(seconds);
    // Declared outside the locked blocks, so that the old timer handle is let go only after
    // m_timeoutMutex is free.
    std::shared_ptr<TimerHandleBase> dropped;
    {
        std::lock_guard lock(m_timeoutMutex);
        m_timeoutSeconds = seconds;
        m_timeoutTime = due;
        if (seconds == 0) dropped = std::move(m_timeoutTimer);
    }

    const fs::path timeoutPath = GetTimeoutFilename();
    const std::time_t dueSeconds = std::chrono::system_clock::to_time_t(due);
    if (seconds != 0) {
        std::tm local{};
        ::localtime_r(&dueSeconds, &local);
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        QDRM_LOG_INFO("Logging config time out: %s", text);

        std::shared_ptr<TimerHandleBase> pending;
        {
            std::lock_guard lock(m_timeoutMutex);
            pending = m_timeoutTimer;
        }
        if (!TimerManager::RescheduleIfWaiting(pending, std::chrono::seconds(seconds))) {
            // The callback holds a bare pointer to this logger, which must therefore outlive the
            // timer.
            std::shared_ptr<TimerHandleBase> timer =
                TimerManager::Add(std::chrono::seconds(seconds), [this] { EndTimedLogging(); }, "ResetLoggingToDefault");
            std::lock_guard lock(m_timeoutMutex);
            dropped = std::exchange(m_timeoutTimer, std::move(timer));
        }
        boost::system::error_code ignored;
        // Stored as decimal seconds since the epoch, the form that LoadConfig reads back.
        WriteFile(std::to_string(static_cast<long long>(dueSeconds)), timeoutPath, ignored);
    } else {
        ::unlink(timeoutPath.c_str());
    }
}

std::int32_t Logger::GetTimeoutSeconds() {
    std::lock_guard lock(m_timeoutMutex);
    return m_timeoutSeconds;
}

boost::system::error_code Logger::SetEnabledLoggingSections(const std::map<std::string, bool>& sections) {
    // The names come from clients: one that could end a line or start another token
    // would switch on sections nobody asked for.
    for (const auto& [name, enabled] : sections)
        if (!IsValidSectionName(name)) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);

    const fs::path path = GetLoggingConfigFilename();
    // Opened after all names have passed and before the table changes, so a refused name or a
    // failed open leaves the table as it was. With no section enabled the file stays empty, which
    // LoadConfig reads as no section.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, boost::system::system_category()};

    std::string text;
    SectionLevels table;
    for (const auto& [name, enabled] : sections) {
        if (!enabled) continue;
        table.emplace(name, level::All);
        text.append(name).append("=DEBUG\n");
    }
    {
        std::lock_guard lock(m_sectionLevelsMutex);
        m_sectionLevels.swap(table);
        m_generation.fetch_add(1, std::memory_order_release);
        // One write may take only part of the text, so the rest is offered again, also after a
        // signal interrupted it.
        for (std::string_view rest = text; !rest.empty();) {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    ::close(fd);
    return {};
}

// Runs when the time-out ends, from the timer or from LoadConfig. The config file must go as well
// as the table, or the next LoadConfig would switch the sections on again. A file that is already
// gone is no error for remove, so the time-out is then cleared too.
void Logger::EndTimedLogging() {
    ResetLoggingToDefault();
    const fs::path path = GetLoggingConfigFilename();
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        // The passed time-out stays, so that the next start switches the sections off again.
        QDRM_LOG_WARN("Logging config: cannot delete %s : %s", path.c_str(), error.message().c_str());
        return;
    }
    SetEnabledSectionsTimeout(0);
}

void Logger::ResetLoggingToDefault() {
    QDRM_LOG_INFO("Reset logging to default");
    std::shared_ptr<TimerHandleBase> dropped;
    {
        std::lock_guard lock(m_timeoutMutex);
        // Only the handle goes here; the stored seconds and the time-out file stay until
        // SetEnabledSectionsTimeout(0).
        dropped = std::move(m_timeoutTimer);
    }
    SetSectionLevels({});
}

}  // namespace qdrm::lib::logger
