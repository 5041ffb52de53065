/*
 * Turns a logging call into one finished line for the appenders and decides which sections log.
 * IsEnabled answers from a per-thread memo or, failing that, from the section table; EnableSection
 * and SetSectionLevels raise m_generation, which makes older memo entries void. log does not ask
 * IsEnabled itself: it builds prefix, message and, for two levels, a stack, and Output passes them
 * to the appenders whose mask fits. default_logger creates the shared logger on first use, so
 * SetLogToFile must come before that. After Shutdown it returns null for good.
 */
#include "qdrmlib/Logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <thread>

#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/LoggerFileSystemWatcher.h"
#include "qdrmlib/LoggingAppender_file.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::lib::logger {

using LineText = FixedString<1024>;

// Both clocks are read while the program's static objects are set up, before any logger exists.
const std::chrono::steady_clock::time_point Logger::SYSTEM_STARTUP_TIME_STEADY = std::chrono::steady_clock::now();
const std::chrono::system_clock::time_point Logger::SYSTEM_STARTUP_TIME_SYSTEM = std::chrono::system_clock::now();

namespace detail {
std::atomic<int> maxFilenameSectionWidth{0};

// Goes by the name of the running executable: "/build/ut-logger" counts as a unit test,
// "/build/logger" does not. If the link cannot be read the answer is no. readlink adds no
// terminator, so one byte is kept free for it.
bool IsUnitTest() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    return std::strncmp(base, "ut-", 3) == 0;
}
}  // namespace detail

namespace {

// Owns the shared logger; the atomic pointer below is what other threads read, without a lock.
std::unique_ptr<Logger> s_defaultLoggerOwner;
std::atomic<Logger*> s_defaultLogger{nullptr};
std::once_flag s_createOnce;
std::atomic<bool> s_logToFile{false};
// Does not own the appender, which belongs to the logger's m_appenders.
std::atomic<LoggingAppender_file*> s_loggerFileAppender{nullptr};
// Goes one way: once set, it is not cleared, and it holds for every logger in the process.
std::atomic<bool> s_shuttingDown{false};
std::atomic<bool> s_holdFileLog{false};
std::atomic<Logger::CrashReportHook> s_crashReportHook{nullptr};

// Writes "name(line)" without folders and pads it to the widest field seen so far, so that the
// columns line up. With a widest field of 20, "Logger.cpp(5)" has 13 characters and gets 7 spaces.
void AppendLoggingFilename(LineText& out, const char* file, int line) {
    const char* base = file ? file : "";
    if (const char* back = std::strrchr(base, '\\'))
        base = back + 1;
    else if (const char* slash = std::strrchr(base, '/'))
        base = slash + 1;
    char field[512];
    int width = std::snprintf(field, sizeof field, "%s(%d)", base, line);
    if (width < 0) width = 0;
    // snprintf returns the length it wanted, which can exceed the buffer; the append below must
    // not read past the end.
    if (width >= static_cast<int>(sizeof field)) width = sizeof field - 1;
    int widest = detail::maxFilenameSectionWidth.load(std::memory_order_relaxed);
    while (widest < width &&
           !detail::maxFilenameSectionWidth.compare_exchange_weak(widest, width, std::memory_order_relaxed)) {
    }
    // After a successful exchange widest still holds the old, smaller maximum; without this step
    // the padding below would be a negative number turned into a huge count.
    if (widest < width) widest = width;
    out.append(field, static_cast<std::size_t>(width));
    out.append(static_cast<std::size_t>(widest - width), ' ');
}

void AppendTime(LineText& out) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%a %e %T", &local);
    out.append(text, n);
    const long micros = static_cast<long>(now.tv_usec);
    // Splits the microseconds into two groups of three: 12345 prints as ".012,345".
    out.append_sprintf(".%03ld,%03ld", micros / 1000, micros % 1000);
}

}  // namespace

Logger::Logger()
    : m_headerVersion(version::ApplicationVersion::m_semanticVersion.empty()
                          ? std::string("Not configured")
                          : std::string(version::ApplicationVersion::m_semanticVersion)),
      m_headerBuildInfo(version::ApplicationVersion::m_buildInfo.empty()
                            ? std::string("Not configured")
                            : std::string(version::ApplicationVersion::m_buildInfo)) {
    // A unit-test program logs every section.
    if (detail::IsUnitTest()) m_sectionLevels["*"] = level::All;
}

// The watcher goes first, since its reports call LoadConfig on this logger. The file appender's
// pointer is cleared before the appenders are destroyed, so that GetFileAppender no longer hands
// it out.
Logger::~Logger() {
    s_shuttingDown.store(true);
    std::unique_ptr<LoggerFileSystemWatcher> watcher;
    {
        std::lock_guard lock(m_configWatcherMutex);
        watcher = std::move(m_configWatcher);
    }
    watcher.reset();
    m_timeoutTimer.reset();
    s_loggerFileAppender.store(nullptr);
    m_appenders.clear();
}

void Logger::log(LogType type, const char* file, int line, const char* format, ...) {
    LineText text;
    AppendLoggingFilename(text, file, line);
    text.append(" : ");
    AppendTime(text);
    text.append(" : ");
    AppendBar(text, m_busyWorkers.load(std::memory_order_relaxed), m_totalWorkers.load(std::memory_order_relaxed));
    const ThreadName thread = GetThreadName(::pthread_self(), true);
    text.append_sprintf("[%s][%d:%s] ", GetLoggingString(type), static_cast<int>(::getpid()), thread.c_str());
    // The width of everything before the message, used below to indent the lines that follow the
    // first.
    const std::size_t prefixLength = text.size();

    LineText message;
    va_list args;
    va_start(args, format);
    // If formatting fails the line is still logged, with its prefix and an empty message.
    if (!message.append_vsprintf(format, args)) message.clear();
    va_end(args);

    if (type == level::Assert || type == level::Trace) {
        // Only this function is left out: the stack begins at the line that logged.
        CallstackFixed<256> stack;
        stack.CaptureBacktrace(1);
        if (type == level::Assert) {
            // The hook gets the message before the stack text is added to it, and the stack
            // separately.
            if (CrashReportHook hook = s_crashReportHook.load()) hook(stack, message.view());
        }
        CallstackResolver resolver(stack);
        message.append("\n");
        message.append(resolver.Get());
    }
    message.append("\n");

    text.append(message.view());
    // Each PAD mark becomes as many spaces as the prefix is long, so the later rows of a logHex
    // dump begin below the first. The search goes on from the last place found.
    for (std::size_t at = 0; text.size() >= PAD.size() && (at = text.find(PAD)) != std::string_view::npos;)
        text.replace(at, PAD.size(), prefixLength, ' ');

    Output(type, text.view(), message.view());
}

// Dumps 16 bytes to a row: 20 bytes give row +0000 with 16 and row +0010 with 4. Bytes outside
// 0x20 to 0x7E show as a dot. All rows go out in a single call of log, so they stay together.
void Logger::logHex(LogType type, const char* file, int line, const void* data, std::uint64_t length) {
    if (length == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string output;
    for (std::uint64_t row = 0; row < length; row += 16) {
        FixedString<64> hex;
        FixedString<24> chars;
        const std::uint64_t end = row + 16 < length ? row + 16 : length;
        for (std::uint64_t i = row; i < end; ++i) {
            hex.append_sprintf("%02x ", bytes[i]);
            chars.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.');
        }
        FixedString<160> text;
        if (end < length) {
            text.append_sprintf("  > +%04x: %s %s\n", static_cast<unsigned>(row), hex.c_str(), chars.c_str());
            text.append(PAD);
        } else {
            // A short last row is padded so that its characters start where those of the rows
            // above do: 47 and two spaces there, 48 and one space here, both 49.
            text.append_sprintf("  > +%04x: %-47s  %s", static_cast<unsigned>(row), hex.c_str(), chars.c_str());
        }
        output.append(text.view());
    }
    // Passed as an argument and not as the format, because the dump may contain percent signs.
    log(type, file, line, "%s", output.c_str());
}

namespace {

// Per-thread memo of recent section answers, so that a switched-off section costs no
// lock. An entry is valid for one logger and one generation of its section table,
// and only for the exact name it was made for.
struct SectionMemo {
    const Logger* logger = nullptr;
    // The address alone does not prove the name, since a buffer can be used again for other text,
    // so IsEnabled compares the name as well.
    const char* pointer = nullptr;
    std::uint64_t generation = 0;
    LogType level = level::None;
    char name[48] = {};
};
constexpr std::size_t kSectionMemoSlots = 32;
thread_local SectionMemo t_sectionMemo[kSectionMemoSlots];

// Each address has one slot and a newcomer overwrites what is there. Addresses 256 bytes apart
// share a slot, as 256 >> 3 is 32.
SectionMemo& MemoSlot(const char* section) {
    return t_sectionMemo[(reinterpret_cast<std::uintptr_t>(section) >> 3) % kSectionMemoSlots];
}

}  // namespace

bool Logger::IsEnabled(LogType type, const char* section) {
    if (s_shuttingDown.load(std::memory_order_relaxed)) return false;
    if (section == nullptr) return true;
    // Read before the table. If the table changes in between, the new level is stored under the
    // old generation and merely looked up again; read afterwards, an old level could pass as
    // current.
    const std::uint64_t generation = m_generation.load(std::memory_order_acquire);
    SectionMemo& memo = MemoSlot(section);
    if (memo.logger == this && memo.pointer == section && memo.generation == generation &&
        std::strcmp(memo.name, section) == 0)
        return (memo.level & type) != 0;

    const std::string_view name(section);
    LogType level;
    {
        // Taken before m_sectionLevelsMutex, which GetSectionLevel locks inside; code that needs
        // both must keep this order. A full set of known names limits only the list of sections,
        // not the lookup.
        std::lock_guard known(m_knownSectionsMutex);
        if (m_knownSections.size() < MAX_KNOWN_SECTIONS && m_knownSections.find(name) == m_knownSections.end())
            m_knownSections.emplace(name);
        level = GetSectionLevel(name);
    }
    // Longer names do not fit the memo with their terminator and take the locks on each call.
    if (name.size() < sizeof memo.name) {
        memo.logger = this;
        memo.pointer = section;
        memo.generation = generation;
        memo.level = level;
        name.copy(memo.name, name.size());
        memo.name[name.size()] = '\0';
    }
    return (level & type) != 0;
}

LogType Logger::GetSectionLevel(std::string_view section) {
    std::lock_guard lock(m_sectionLevelsMutex);
    return GetSectionLevelLocked(section);
}

// The caller holds m_sectionLevelsMutex. The exact name wins, then "*", then the patterns from the
// longest to the shortest: "Net.Http.Client" tries "Net.Http.Client.*", "Net.Http.*" and "Net.*".
// An entry found with no levels also ends the search.
LogType Logger::GetSectionLevelLocked(std::string_view section) {
    if (section.empty()) return level::None;
    if (auto it = m_sectionLevels.find(section); it != m_sectionLevels.end()) return it->second;

    auto found = [&](std::string_view key, LogType& out) {
        auto it = m_sectionLevels.find(key);
        if (it == m_sectionLevels.end()) return false;
        out = it->second;
        return true;
    };
    LogType result = level::None;
    FixedString<128> key;
    bool hit = found("*", result);
    if (!hit) {
        key.assign(section.data(), section.size());
        key.append(".*");
        hit = found(key.view(), result);
    }
    for (std::string_view rest = section; !hit;) {
        const std::size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) break;
        key.assign(rest.data(), dot + 1);
        key.append("*");
        hit = found(key.view(), result);
        rest = rest.substr(0, dot);
        while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    }
    if (!hit) return level::None;
    // Keeps the answer under the exact name, so that the next lookup needs one search. The answer
    // itself does not change, so m_generation stays.
    m_sectionLevels.emplace(std::string(section), result);
    return result;
}

void Logger::EnableSection(std::string_view section, bool enable) {
    std::lock_guard lock(m_sectionLevelsMutex);
    if (enable) {
        m_sectionLevels.insert_or_assign(std::string(section), level::All);
    } else if (auto it = m_sectionLevels.find(section); it != m_sectionLevels.end()) {
        // Removes only the exact entry; from then on the patterns in the table decide.
        m_sectionLevels.erase(it);
    }
    m_generation.fetch_add(1, std::memory_order_release);
}

void Logger::SetSectionLevels(SectionLevels levels) {
    std::lock_guard lock(m_sectionLevelsMutex);
    // The old table leaves with the parameter, so it is destroyed after the lock is released.
    m_sectionLevels.swap(levels);
    m_generation.fetch_add(1, std::memory_order_release);
}

std::map<std::string, bool> Logger::GetAvailableLoggingSections() {
    std::set<std::string, std::less<>> known;
    {
        std::lock_guard lock(m_knownSectionsMutex);
        // Copied so that the lock is free again before the loop, as IsEnabled takes the same
        // mutex.
        known = m_knownSections;
    }
    std::map<std::string, bool> result;
    for (const std::string& name : known) result.emplace(name, IsEnabled(level::Debug, name.c_str()));
    return result;
}

// Walks m_appenders without a lock, so appenders have to be added before other threads use the
// logger, as default_logger does.
void Logger::Output(LogType type, std::string_view line, std::string_view message) {
    for (auto& appender : m_appenders)
        if (appender->m_mask & type) appender->Output(type, line, message);
}

void Logger::Flush(bool wait) {
    for (auto& appender : m_appenders) appender->Flush(wait);
}

void Logger::Init() {
    for (auto& appender : m_appenders) appender->Init();
}

void Logger::Forked(bool parent) {
    ThreadNameScope::Forked(parent);
    for (auto& appender : m_appenders) appender->Forked(parent);
}

void Logger::SetLogToFile(bool toFile) { s_logToFile.store(toFile); }
LoggingAppender_file* Logger::GetFileAppender() { return s_loggerFileAppender.load(); }

// The flag serves an appender that is still to be made, the call one that already exists.
// ReleaseFileLog or DiscardFileLog ends the hold.
void Logger::HoldFileLog() {
    s_holdFileLog.store(true);
    if (auto* file = GetFileAppender()) file->Hold();
}

void Logger::ReleaseFileLog() {
    s_holdFileLog.store(false);
    if (auto* file = GetFileAppender()) file->Release();
}

void Logger::DiscardFileLog() {
    s_holdFileLog.store(false);
    if (auto* file = GetFileAppender()) file->Discard();
}

void Logger::SetConfigSummary(std::string summary) {
    std::lock_guard lock(m_configSummaryMutex);
    m_configSummary = std::move(summary);
}

std::string Logger::GetConfigSummary() {
    std::lock_guard lock(m_configSummaryMutex);
    return m_configSummary;
}
bool Logger::GetLogToFile() { return s_logToFile.load(); }

void Logger::SetCrashReportHook(CrashReportHook hook) { s_crashReportHook.store(hook); }

void Logger::Shutdown() {
    // Set before the flush, so that IsEnabled turns new lines away while the queued ones are
    // written.
    s_shuttingDown.store(true);
    Logger* logger = s_defaultLogger.load();
    if (!logger) return;
    logger->Flush(true);
    // Threads that passed the test of the flag earlier may still be logging; this gives them a
    // moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Outside the lock: the watcher waits for its reads in progress, which take it.
    std::unique_ptr<LoggerFileSystemWatcher> watcher;
    {
        std::lock_guard lock(logger->m_configWatcherMutex);
        watcher = std::move(logger->m_configWatcher);
    }
    watcher.reset();
    // Cleared before the logger is destroyed, so that default_logger does not hand out a dying
    // object.
    s_defaultLogger.store(nullptr);
    s_defaultLoggerOwner.reset();
}

// Knows single levels, NONE and ALL; a combination of levels gives "?".
const char* Logger::GetLoggingString(LogType type) {
    switch (type) {
        case level::None: return "NONE";
        case level::Assert: return "ASSERT";
        case level::Trace: return "TRACE";
        case level::Debug: return "DEBUG";
        case level::Info: return "INFO";
        case level::Warn: return "WARN";
        case level::Error: return "ERROR";
        case level::All: return "ALL";
        default: return "?";
    }
}

// Callers must be ready for null, which is the answer from the start of Shutdown on. Nothing run
// inside the call_once may call default_logger on the same thread, since it would wait for itself.
Logger* default_logger() {
    if (s_shuttingDown.load(std::memory_order_relaxed)) return nullptr;
    std::call_once(s_createOnce, [] {
        // Shutdown may have begun since the test above; then no logger is made, now or later.
        if (s_shuttingDown.load()) return;
        auto logger = std::make_unique<Logger>();
        Logger* raw = logger.get();
        if (s_logToFile.load()) {
            auto* file = raw->AddAppender<LoggingAppender_file>(level::All, LoggingAppender_file::kRollThreshold, raw);
            if (s_holdFileLog.load()) file->Hold();
            s_loggerFileAppender.store(file);
        }
        s_defaultLoggerOwner = std::move(logger);
        // Stored when the appenders are in place; release here and acquire below let other threads
        // see the logger fully built.
        s_defaultLogger.store(raw, std::memory_order_release);
        raw->Init();
    });
    return s_defaultLogger.load(std::memory_order_acquire);
}

}  // namespace qdrm::lib::logger
