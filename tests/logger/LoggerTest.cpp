/*
 * Sends real log calls through the process-wide logger and compares what the capturing sink
 * receives: the finished line with its prefix, and the bare message. Other tests ask the section
 * table directly, to pin down the order in which its entries answer and when an answer is cached.
 * Logger, sink and column width are shared by all tests in the process, so the fixture clears the
 * sink before each test and puts worker counts and levels back afterwards. The death test at the
 * end needs a process of its own, because a failed assertion stops the program.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "CapturingAppender.h"
#include "StderrAppender.h"
#include "TextPattern.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"

namespace {

using namespace qdrm::lib::logger;
using qdrm::test::CapturingAppender;
using qdrm::test::TextPattern;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logger = default_logger();
        ASSERT_NE(m_logger, nullptr);
        m_sink = &CapturingAppender::Instance();
        m_sink->Clear();
        // Zero workers keeps the worker bar out of the prefix, so only a test that sets counts of
        // its own sees one.
        m_logger->SetWorkerCounts(0, 0);
    }
    void TearDown() override {
        m_logger->SetWorkerCounts(0, 0);
        m_logger->SetSectionLevels({{"*", level::All}});
    }
    // Logs one message and returns its finished line. The text goes through "%s", so a percent
    // sign in it is not read as a format. If nothing was captured, an empty string comes back and
    // the caller's own check fails instead of reading a missing entry.
    std::string LogOne(LogType type, const char* file, int line, const char* text) {
        m_sink->Clear();
        m_logger->log(type, file, line, "%s", text);
        auto entries = m_sink->Take();
        EXPECT_EQ(entries.size(), 1u);
        return entries.empty() ? std::string() : entries[0].line;
    }
    Logger* m_logger = nullptr;
    CapturingAppender* m_sink = nullptr;
};

TEST_F(LoggerTest, LineHasTheFixedPrefix) {
    // Three of twelve workers give a bar twelve characters wide: three "#" and nine spaces.
    m_logger->SetWorkerCounts(3, 12);
    const std::string line = LogOne(level::Debug, "/build/lib/qdrmlib/src/TaskManager", 291, "hello world");
    // 'TaskManager(291) : Thu  5 14:03:07.123,456 : [###         ][DEBUG][4512:Main] hello world'
    const TextPattern prefix(
        R"(^TaskManager\(291\) *: [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d\.\d{3},\d{3} : \[###         \]\[DEBUG\]\[(\d+):Main\] hello world\n$)");
    const auto match = prefix.MatchWhole(line);
    ASSERT_TRUE(match) << line;
    // The number before the thread name is the process id, not a thread id.
    EXPECT_EQ(std::stoi(match->groups[1]), getpid());
}

TEST_F(LoggerTest, NoBarWithoutWorkers) {
    const std::string line = LogOne(level::Info, "a.cpp", 1, "x");
    EXPECT_NE(line.find(" : [INFO]["), std::string::npos) << line;
}

TEST_F(LoggerTest, SourcePositionIsTheBaseNameAndTheColumnOnlyGrows) {
    const std::string unix = LogOne(level::Info, "/build/lib/qdrmlib/src/Logger", 740, "m");
    const std::string windows = LogOne(level::Info, "C:\\work\\src\\Logger", 740, "m");
    const std::string bare = LogOne(level::Info, "Logger", 740, "m");
    // rfind with position 0 can match only at the start, so this tests for a prefix: both "/" and
    // "\" end the folder part.
    for (const std::string& line : {unix, windows, bare}) EXPECT_EQ(line.rfind("Logger(740)", 0), 0u) << line;

    LogOne(level::Info, "AVeryLongSourceFileNameForWidth", 12345, "m");
    // Read back instead of written as a number, because any earlier line in this process may
    // already have widened the column.
    const int widest = detail::maxFilenameSectionWidth.load();
    const std::string shortLine = LogOne(level::Info, "A", 1, "m");
    // "A(1)" is padded with spaces up to the widest position seen so far, so its " : " starts
    // exactly at that column.
    EXPECT_EQ(shortLine.find(" : "), static_cast<std::size_t>(widest)) << shortLine;
    EXPECT_EQ(shortLine.substr(0, 4), "A(1)");
}

TEST_F(LoggerTest, ContinuationMarkersLineUpUnderTheMessage) {
    m_sink->Clear();
    // The marker is put into a std::string so that "%s" gets terminated text. The temporary lives
    // until the call has returned.
    m_logger->log(level::Info, "pad.cpp", 9, "a\n%sb", std::string(Logger::PAD).c_str());
    auto entries = m_sink->Take();
    ASSERT_EQ(entries.size(), 1u);
    const std::string& line = entries[0].line;
    // The message starts here, so this offset is also the prefix length. With a prefix of 60
    // characters, the marker becomes 60 spaces and "b" stands right under "a".
    const std::size_t prefix = line.find("a\n");
    ASSERT_NE(prefix, std::string::npos);
    EXPECT_EQ(line.substr(prefix), "a\n" + std::string(prefix, ' ') + "b\n");
    // The sinks' message keeps the marker.
    EXPECT_EQ(entries[0].message, "a\n<{PAD}>b\n");
}

// Only a single level, none and the full mask have names. A combination such as 3 (ASSERT and
// TRACE) or a bit beyond the mask such as 64 gives "?".
TEST_F(LoggerTest, LevelNames) {
    const struct {
        LogType type;
        const char* name;
    } cases[] = {{0, "NONE"}, {1, "ASSERT"}, {2, "TRACE"}, {4, "DEBUG"}, {8, "INFO"},
                 {16, "WARN"}, {32, "ERROR"}, {63, "ALL"},   {3, "?"},    {64, "?"}};
    for (const auto& c : cases) EXPECT_STREQ(Logger::GetLoggingString(c.type), c.name);
}

// The lookup tries the exact name, then "*", then the name with ".*" added, then each parent with
// ".*" from the nearest outwards. An exact entry does not cover its children: api.core with 0
// leaves api.core.discovery to "*". For "api..core" the parent is "api.", so the pattern that
// matches is "api..*". An empty name gets 0 even when "*" is present.
TEST_F(LoggerTest, SectionLevelsFollowExactStarPatternParentOrder) {
    struct Case {
        std::map<std::string, LogType, std::less<>> table;
        const char* section;
        LogType expected;
    };
    const Case cases[] = {
        {{{"api.*", 8}, {"*", 4}}, "api.core.discovery", 4},  // "*" beats the parent pattern
        {{{"api.*", 8}}, "api.core.discovery", 8},
        {{{"api.core.*", 16}, {"api.*", 8}}, "api.core.discovery", 16},  // nearest parent first
        {{{"api.core.discovery.*", 2}, {"api.*", 8}}, "api.core.discovery", 2},
        {{{"api.core", 0}, {"*", 63}}, "api.core", 0},  // an exact 0 beats "*"
        {{{"api.core", 0}, {"*", 63}}, "api.core.discovery", 63},
        {{{"api..*", 8}}, "api..core", 8},
        {{{"*", 63}}, "", 0},
        {{}, "lib.task", 0},
    };
    for (const Case& c : cases) {
        // The same section is asked in several cases with different answers (4, 8, 16, 2, 63), so
        // no answer may outlive the table it came from.
        m_logger->SetSectionLevels(c.table);
        EXPECT_EQ(m_logger->GetSectionLevel(c.section), c.expected) << c.section;
    }
}

TEST_F(LoggerTest, PatternAnswersAreCachedUnderTheSectionName) {
    m_logger->SetSectionLevels({{"api.*", 8}});
    EXPECT_TRUE(m_logger->IsEnabled(level::Info, "api.core.discovery"));
    // The mask 8 holds the Info bit alone. A level is enabled by its own bit, not by being above a
    // threshold.
    EXPECT_FALSE(m_logger->IsEnabled(level::Debug, "api.core.discovery"));
    // The cached entry now answers even when the pattern goes.
    m_logger->EnableSection("api.*", false);
    EXPECT_EQ(m_logger->GetSectionLevel("api.core.discovery"), 8u);
    // An entry under the exact name replaces the cached answer. Switching off only the pattern
    // does not silence a section that has already been asked about.
    m_logger->EnableSection("api.core.discovery", false);
    EXPECT_EQ(m_logger->GetSectionLevel("api.core.discovery"), 0u);
    m_logger->EnableSection("api.core.discovery", true);
    EXPECT_EQ(m_logger->GetSectionLevel("api.core.discovery"), level::All);
}

TEST_F(LoggerTest, UnsectionedQueriesAreAlwaysEnabled) {
    m_logger->SetSectionLevels({});
    // A null section means the call belongs to none, and it is enabled even with an empty table. A
    // named section without an entry is not.
    EXPECT_TRUE(m_logger->IsEnabled(level::Error, nullptr));
    EXPECT_FALSE(m_logger->IsEnabled(level::Debug, "nobody.home"));
}

TEST_F(LoggerTest, KnownSectionsAreCopiedAndListed) {
    m_logger->SetSectionLevels({{"test.on", level::All}});
    {
        // Both names live in strings that are gone after this block, so a logger that kept only
        // the pointers would read freed memory below.
        std::string temporary = "test.on";
        m_logger->IsEnabled(level::Debug, temporary.c_str());
        std::string other = "test.off";
        m_logger->IsEnabled(level::Debug, other.c_str());
        temporary.assign(40, 'x');  // the caller's text changes; the logger kept its own copy
    }
    // Asking about a section is enough to make it known, even when the answer is no. The value
    // tells whether it is on.
    const auto sections = m_logger->GetAvailableLoggingSections();
    ASSERT_TRUE(sections.count("test.on"));
    ASSERT_TRUE(sections.count("test.off"));
    EXPECT_TRUE(sections.at("test.on"));
    EXPECT_FALSE(sections.at("test.off"));
}

TEST_F(LoggerTest, HexDumpRows) {
    unsigned char bytes[20];
    // Fills in "A" to "T", so each hex value can be checked against its letter. The 0x01 set next
    // has no visible form and must show as a dot.
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
    bytes[1] = 0x01;

    m_sink->Clear();
    m_logger->logHex(level::Info, "hex.cpp", 1, bytes, 16);
    auto one = m_sink->Take();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].message,
              "  > +0000: 41 01 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A.CDEFGHIJKLMNOP\n");

    m_logger->logHex(level::Info, "hex.cpp", 1, bytes, 17);
    auto two = m_sink->Take();
    ASSERT_EQ(two.size(), 1u);
    // The offset is hexadecimal, so the 17th byte is at +0010. "51 " and 44 spaces fill 47
    // columns, as sixteen cells do (16 × 3 - 1), which puts "Q" right under the "A" of the first
    // row.
    const std::string lastRow = "  > +0010: " + std::string("51 ") + std::string(44, ' ') + "  Q\n";
    // Both rows form one log entry, joined by the continuation marker so that they line up in the
    // finished line.
    EXPECT_EQ(two[0].message,
              "  > +0000: 41 01 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n<{PAD}>" + lastRow);

    // A length of zero logs nothing at all, not an empty line.
    m_logger->logHex(level::Info, "hex.cpp", 1, bytes, 0);
    EXPECT_TRUE(m_sink->Take().empty());
}

// The character column shows DEL and every byte from 0x80 on as a dot too.
TEST_F(LoggerTest, HexDumpShowsNoControlByteRaw) {
    const unsigned char controls[4] = {0x41, 0x7F, 0x9B, 0x42};
    m_sink->Clear();
    m_logger->logHex(level::Info, "hex.cpp", 1, controls, 4);
    auto three = m_sink->Take();
    ASSERT_EQ(three.size(), 1u);
    // Twelve missing cells of three characters each make the 36 spaces.
    EXPECT_EQ(three[0].message, "  > +0000: 41 7f 9b 42" + std::string(36, ' ') + "  A..B\n")
        << ::testing::PrintToString(three[0].message);
}

TEST_F(LoggerTest, MessageTooLongForTheStackIsKeptWhole) {
    const std::string big(20000, 'q');
    const std::string line = LogOne(level::Info, "big.cpp", 1, big.c_str());
    // The newline is part of the search, so a message cut anywhere before its 20000th character
    // would not match.
    EXPECT_NE(line.find(big + "\n"), std::string::npos);
}

TEST_F(LoggerTest, TraceCarriesTheCallStack) {
    m_sink->Clear();
    QDRM_LOG_TRACE("where am I");
    auto entries = m_sink->Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, level::Trace);
    // The rendered stack names this test program's own frames.
    EXPECT_NE(entries[0].message.find("ut-logger"), std::string::npos) << entries[0].message;
}

TEST_F(LoggerTest, SinksOnlyGetTheirLevels) {
    // The mask is 32 + 16 = 48, which lacks the Info bit 8. Nothing in this test removes the sink
    // again, so the pointer is only borrowed for reading.
    auto* errorsOnly = m_logger->AddAppender<CapturingAppender>(level::Error | level::Warn);
    QDRM_LOG_INFO("info line");
    QDRM_LOG_WARN("warn line");
    auto got = errorsOnly->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "warn line\n");
}

TEST_F(LoggerTest, ThreadNameComesFromTheRegistry) {
    // The name scope must still be alive when the line is logged. The join ensures that the entry
    // is complete before the sink is searched.
    std::thread([this] {
        qdrm::lib::ThreadNameScope name("Worker:%d", 7);
        QDRM_LOG_INFO("from a worker");
    }).join();
    auto lines = m_sink->Matching("from a worker");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].line.find(":Worker:7] from a worker"), std::string::npos) << lines[0].line;
}

using LoggerDeathTest = LoggerTest;

// gtest runs suites whose names end in DeathTest before the others, hence the alias. The
// threadsafe style starts the program afresh for the child, so the hook and the sink installed
// there never reach this process.
TEST_F(LoggerDeathTest, AssertionLogsSavesAReportAndStops) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The pattern also fixes the order: the hook's output must come before the [ASSERT] line. The
    // hook prints only if it gets a stack with frames and the exact message, so a wrong argument
    // fails the match too.
    EXPECT_DEATH(
        {
            Logger::SetCrashReportHook([](qdrm::lib::Callstack& stack, std::string_view message) {
                // The report is saved before the line goes out.
                if (stack.m_count != 0 && message == "Assertion failed: 1 + 1 == 3") fprintf(stderr, "hook:1\n");
            });
            qdrm::test::StderrAppender::Install(level::Assert);
            QDRM_ASSERT(1 + 1 == 3);
        },
        "hook:1\n.*\\[ASSERT\\].*Assertion failed: 1 \\+ 1 == 3");
}

}  // namespace
