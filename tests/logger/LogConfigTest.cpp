/*
 * Checks how the logger's section table is read from text, saved to its configuration file and
 * switched off again by a time-out. The first two tests call the static parser and need no set-up.
 * The others share a fixture that points the process-wide settings path at a folder of the test's
 * own and starts the job pool and the timers, which the time-out tests depend on. A request goes
 * through validation, the file and then the table, and the tests look at file, table and captured
 * log together, because a refused or failed request must leave them in agreement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace qdrm::lib::logger;
using namespace std::chrono_literals;
using qdrm::lib::Settings;
using qdrm::test::CapturingAppender;
using qdrm::test::TempFolder;

TEST(LogConfigFile, TokensGiveSectionsAndLevels) {
    // A level's number is a bit mask. One level alone means it and the more severe ones up to
    // ERROR, so debug gives 4+8+16+32 = 60 and WARN gives 16+32 = 48. A comma list takes just the
    // bits it names: INFO,ERROR is 8+32 = 40. ASSERT or no level at all gives 63.
    const struct {
        const char* text;
        SectionLevels table;
        // Section names in the order of the text. A repeated section is listed twice here, though
        // the table merges it into one entry.
        const char* summary;
    } cases[] = {
        {"api.core=debug lib.task", {{"api.core", 60}, {"lib.task", 63}}, "api.core, lib.task"},
        {"api.*=INFO,ERROR", {{"api.*", 40}}, "api.*"},
        {"*=WARN #api.core=DEBUG", {{"*", 48}}, "*"},
        // Only the "#" token is a comment.
        {"# api.core", {{"api.core", 63}}, "api.core"},
        {"api.core=TRACE\nlib.a=ASSERT\tlib.b=error", {{"api.core", 62}, {"lib.a", 63}, {"lib.b", 32}},
         "api.core, lib.a, lib.b"},
        // A level that names nothing switches the section off.
        {"* api.core=VERBOSE", {{"*", 63}, {"api.core", 0}}, "*, api.core"},
        // "=" and "," never give empty pieces; a second "=" ends the token.
        {"=DEBUG a==info b= c=warn=debug d=INFO,,ERROR", {{"DEBUG", 63}, {"a", 56}, {"b", 63}, {"c", 48}, {"d", 40}},
         "DEBUG, a, b, c, d"},
        // The same section again adds its levels.
        {"x=ERROR x=DEBUG", {{"x", 60}}, "x, x"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SectionLevels table;
        std::string summary;
        Logger::ParseLoggingConfig(c.text, table, summary);
        EXPECT_EQ(table, c.table) << c.text;
        EXPECT_EQ(summary, c.summary) << c.text;
    }
}

// The lookup itself does not fold case: "debug" gives 0 here, while the parser accepts
// "api.core=debug". An unknown name also gives 0, which is why a misspelt level turns its section
// off.
TEST(LogConfigFile, LevelNamesAreExact) {
    EXPECT_EQ(Logger::GetLoggingType("ASSERT"), 1u);
    EXPECT_EQ(Logger::GetLoggingType("TRACE"), 2u);
    EXPECT_EQ(Logger::GetLoggingType("DEBUG"), 4u);
    EXPECT_EQ(Logger::GetLoggingType("INFO"), 8u);
    EXPECT_EQ(Logger::GetLoggingType("WARN"), 16u);
    EXPECT_EQ(Logger::GetLoggingType("ERROR"), 32u);
    EXPECT_EQ(Logger::GetLoggingType("ALL"), 63u);
    for (const char* other : {"NONE", "debug", "", "WARNING"}) EXPECT_EQ(Logger::GetLoggingType(other), 0u) << other;
}

// The default logger with a settings folder of the test's own, the pool and the timers.
class LogConfig : public ::testing::Test {
protected:
    // The settings path is static and outlives the test, so the old value is kept for TearDown. It
    // is replaced before anything below can look for a file.
    void SetUp() override {
        m_previous = Settings::m_settingsPath;
        Settings::m_settingsPath = m_folder.Path();
        m_logger = default_logger();
        CapturingAppender::Instance().Clear();
        qdrm::lib::TaskManager::Create(2);
        qdrm::lib::TimerManager::CreateOnce();
    }
    void TearDown() override {
        // The time-out is cleared first, while the timers and the test's own settings path are
        // still in place. Timers then go before the pool, the reverse of SetUp.
        m_logger->SetEnabledSectionsTimeout(0);
        qdrm::lib::TimerManager::Destroy();
        qdrm::lib::TaskManager::Destroy();
        qdrm::lib::Watchdog::Destroy();
        // The logger is shared by the whole process, so later tests get back a table in which "*"
        // lets everything through.
        m_logger->SetSectionLevels({{"*", level::All}});
        Settings::m_settingsPath = m_previous;
    }
    fs::path TimeoutFile() const { return m_folder / "quendarium.log.timeout"; }
    static std::size_t Logged(std::string_view text) { return CapturingAppender::Instance().Matching(text).size(); }

    TempFolder m_folder;
    fs::path m_previous;
    Logger* m_logger = nullptr;
};

TEST_F(LogConfig, ClientSectionsAreWrittenAsDebugLinesAndOnAtOnce) {
    EXPECT_EQ(Logger::GetLoggingConfigFilename(), m_folder / "quendarium.log.cfg");
    // The flags make three cases: a section that is off is left out of the file, the two that are
    // on are written in sorted order, not in request order, and "*" sorts before "h".
    const auto ec = m_logger->SetEnabledLoggingSections({{"lib.task", false}, {"api.hub", true}, {"api.*", true}});
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(TempFolder::Read(Logger::GetLoggingConfigFilename()), "api.*=DEBUG\napi.hub=DEBUG\n");
    EXPECT_EQ(m_logger->GetSectionLevel("api.hub"), level::All);
    EXPECT_EQ(m_logger->GetSectionLevel("api.core"), level::All) << "through the pattern";
    // A "*" entry left by an earlier TearDown would answer All here, so this also shows that a
    // request replaces the table and does not merge into it.
    EXPECT_EQ(m_logger->GetSectionLevel("lib.task"), level::None) << "the rest of the table is gone";

    // What the file says, read back, is DEBUG and above.
    SectionLevels table;
    std::string summary;
    Logger::ParseLoggingConfig(TempFolder::Read(Logger::GetLoggingConfigFilename()), table, summary);
    EXPECT_EQ(table, (SectionLevels{{"api.*", 60}, {"api.hub", 60}}));
}

TEST_F(LogConfig, SectionNamesThatCouldInjectTokensRefuseTheWholeRequest) {
    ASSERT_FALSE(m_logger->SetEnabledLoggingSections({{"api.core", true}}));
    // Written to the file unchecked, "x *" would become "x *=DEBUG" and read back as two tokens: x
    // with 63 and "*" with 60, which opens every section. A star is accepted only alone or as a
    // final ".*" after a name.
    for (const char* bad : {"x *", "a=ALL", "a\n*", "a,b", "", ".*", "api.*.x", "a\tb", "#a", "a*"}) {
        // The bad name comes with false, so it would not even be written, yet it still refuses the
        // request, along with the valid lib.task beside it.
        const auto ec = m_logger->SetEnabledLoggingSections({{"lib.task", true}, {bad, false}});
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << bad;
        EXPECT_EQ(TempFolder::Read(Logger::GetLoggingConfigFilename()), "api.core=DEBUG\n") << bad;
        EXPECT_EQ(m_logger->GetSectionLevel("lib.task"), level::None) << bad;
    }
    for (const char* good : {"*", "api.*", "api.core.discovery", "A-b_9", "lib.service.user"})
        EXPECT_FALSE(m_logger->SetEnabledLoggingSections({{good, true}})) << good;
}

TEST_F(LogConfig, AnUnwritableFileChangesNothing) {
    ASSERT_FALSE(m_logger->SetEnabledLoggingSections({{"api.core", true}}));
    // A folder below a regular file can never be written, not even by root.
    Settings::m_settingsPath = m_folder.Write("plain-file", "x");
    const auto ec = m_logger->SetEnabledLoggingSections({{"lib.task", true}});
    // The settings path now names a regular file, so the system reports ENOTDIR for anything below
    // it, and the caller gets that very error. The table keeps the earlier request's api.core.
    EXPECT_EQ(ec, boost::system::error_code(ENOTDIR, boost::system::system_category()));
    EXPECT_EQ(m_logger->GetSectionLevel("api.core"), level::All);
    EXPECT_EQ(m_logger->GetSectionLevel("lib.task"), level::None);
}

TEST_F(LogConfig, ClearingANonexistentTimeOutDoesNothingVisible) {
    // Zero means no time-out. With none pending, the call must neither create the file nor log a
    // line.
    m_logger->SetEnabledSectionsTimeout(0);
    EXPECT_FALSE(fs::exists(TimeoutFile()));
    EXPECT_EQ(Logged("Logging config time out"), 0u);
    EXPECT_EQ(m_logger->GetTimeoutSeconds(), 0);
}

TEST_F(LogConfig, ATimeOutIsRecordedAndSwitchesTheSectionsOff) {
    ASSERT_FALSE(m_logger->SetEnabledLoggingSections({{"api.core", true}}));
    // Taken before the call, so it is a lower bound for the recorded moment. The two seconds
    // allowed further down cover rounding and a slow run.
    const auto before = std::chrono::system_clock::now();
    m_logger->SetEnabledSectionsTimeout(3600);
    EXPECT_EQ(m_logger->GetTimeoutSeconds(), 3600);
    // The file holds the absolute end in seconds since the epoch, not the 3600 that was asked for,
    // so the moment stays meaningful after a restart.
    const long long moment = std::stoll(TempFolder::Read(TimeoutFile()));
    const long long expected = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() + 3600;
    EXPECT_GE(moment, expected);
    EXPECT_LE(moment, expected + 2);
    // Checked separately because stoll stops at the first character that is no digit and would
    // accept a trailing newline.
    EXPECT_EQ(TempFolder::Read(TimeoutFile()).find('\n'), std::string::npos);
    EXPECT_EQ(Logged("Logging config time out: "), 1u);

    // A shorter one moves the pending switch-off. It empties the table and removes the
    // sections' file before the time-out's, so no later start switches them on again.
    m_logger->SetEnabledSectionsTimeout(1);
    // Polls for up to 1000 × 10 ms = 10 s, though the time-out is one second. The checks below
    // follow without another wait, so the log line, the emptied table and the deleted
    // configuration must all be done by the time this file disappears.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && fs::exists(TimeoutFile()); ++i) std::this_thread::sleep_for(10ms);
        return !fs::exists(TimeoutFile());
    }());
    EXPECT_EQ(Logged("Reset logging to default"), 1u);
    EXPECT_EQ(m_logger->GetSectionLevel("api.core"), level::None);
    EXPECT_FALSE(fs::exists(Logger::GetLoggingConfigFilename()));
    EXPECT_EQ(m_logger->GetTimeoutSeconds(), 0);
}

// A configuration that cannot be deleted keeps its passed time-out, so the next start
// switches the sections off again instead of leaving them on with no time-out.
TEST_F(LogConfig, AConfigurationThatCannotBeDeletedKeepsItsTimeOut) {
    // A folder with an entry in it cannot be removed as a file.
    m_folder.Write("quendarium.log.cfg/entry", "x");
    m_logger->SetEnabledSectionsTimeout(1);
    ASSERT_TRUE([&] {
        // Waits for the log line, since the time-out file, which the previous test watches, is
        // meant to stay here.
        for (int i = 0; i < 1000 && Logged("Logging config: cannot delete ") == 0; ++i) std::this_thread::sleep_for(10ms);
        return Logged("Logging config: cannot delete ") == 1;
    }());
    // The failed deletion does not stop the sections from being switched off in memory.
    EXPECT_EQ(Logged("Reset logging to default"), 1u);
    EXPECT_TRUE(fs::exists(TimeoutFile()));
}

// The default is an empty table, without even a "*" entry, so a section that had every level now
// answers None.
TEST_F(LogConfig, ResetLoggingToDefaultEmptiesTheTable) {
    m_logger->SetSectionLevels({{"*", level::All}});
    m_logger->ResetLoggingToDefault();
    EXPECT_EQ(m_logger->GetSectionLevel("api.core"), level::None);
    EXPECT_EQ(Logged("Reset logging to default"), 1u);
}

}  // namespace
