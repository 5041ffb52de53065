#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "TextPattern.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/LoggingAppender_file.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qdrm::lib::Settings;
using qdrm::lib::logger::LoggingAppender_file;
using qdrm::lib::logger::level::All;
using qdrm::lib::logger::level::Info;
using qdrm::test::CapturingAppender;
using qdrm::test::TextPattern;
using qdrm::test::TempFolder;

const std::string kBom = "\xEF\xBB\xBF";

// The header block as the file shows it; the last line is empty.
const TextPattern kHeader(
    "APIVersion:    [^\n]+\n"
    "OS:            [^\n]+ on [^\n]+\n"
    "CPU:           [^\n]* \\(\\d+ cores\\)\n"
    "CPU Flags:     [^\n]*\n"
    "Built by:      [^\n]+\n"
    "Using:         GCC \\d+\\.\\d+\\.\\d+ targeting system version glibc \\d+\\.\\d+\n"
    "API uptime:    [^\n]+\n"
    "System uptime: [^\n]+\n"
    "(Logging:       [^\n]+\n)?"
    "(Arguments:     [^\n]+\n)?"
    "\n");

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_previousFolder = Settings::m_loggingPath;
        Settings::m_loggingPath = m_folder.Path();
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override { Settings::m_loggingPath = m_previousFolder; }

    fs::path Generation(int n, const char* extension = "log") const {
        std::string name = "ut-logfile";
        if (n > 0) name += "-" + std::to_string(n);
        return m_folder / (name + "." + extension);
    }
    static std::string Read(const fs::path& path) { return TempFolder::Read(path); }
    static void Log(LoggingAppender_file& sink, const std::string& line) { sink.Output(Info, line, line); }

    // Checks the mark and the header and returns what follows them.
    static std::string Body(const std::string& content) {
        EXPECT_EQ(content.substr(0, 3), kBom);
        const std::string afterMark = content.substr(std::min<std::size_t>(3, content.size()));
        const auto match = kHeader.Search(afterMark, true);
        if (!match) {
            ADD_FAILURE() << "no header in:\n" << content;
            return {};
        }
        return match->suffix;
    }

    TempFolder m_folder;
    fs::path m_previousFolder;
};

// A held sink moves no file until it is released, then writes what it kept first; a
// discarded one never touches the files.
TEST_F(LogFile, AHeldSinkTouchesNoFileUntilReleasedAndNoneWhenDiscarded) {
    m_folder.Write(Generation(0).filename(), "running instance\n");
    {
        LoggingAppender_file sink(All);
        sink.Hold();
        for (int i = 0; i < 3; ++i) Log(sink, "refused start " + std::to_string(i) + "\n");
        sink.Discard();
        Log(sink, "after\n");
        sink.Flush(true);
    }
    EXPECT_EQ(Read(Generation(0)), "running instance\n");
    EXPECT_FALSE(fs::exists(Generation(1)));
    {
        LoggingAppender_file sink(All);
        sink.Hold();
        for (std::size_t i = 0; i < LoggingAppender_file::kHeldLines + 2; ++i) Log(sink, "kept\n");
        EXPECT_FALSE(fs::exists(Generation(1)));
        sink.Release();
        Log(sink, "later\n");
        sink.Flush(true);
    }
    EXPECT_EQ(Read(Generation(1)), "running instance\n");
    std::string kept;
    for (std::size_t i = 0; i < LoggingAppender_file::kHeldLines; ++i) kept += "kept\n";
    EXPECT_EQ(Body(Read(Generation(0))), kept + "(2 lines of the start were not kept)\nlater\n");
}

// A program that ends with its log still held never learned that the log is its own (a
// start that waited for another instance's folder and was stopped): however many lines
// it held, destroying the sink writes none and moves no file.
TEST_F(LogFile, ASinkDestroyedWhileHeldTouchesNoFile) {
    m_folder.Write(Generation(0).filename(), "running instance\n");
    {
        LoggingAppender_file sink(All);
        sink.Hold();
        // More than the writer's queue: a release would have to wait for the writer.
        for (std::size_t i = 0; i < 4 * LoggingAppender_file::kQueueLines; ++i)
            Log(sink, "waiting start " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(Read(Generation(0)), "running instance\n");
    EXPECT_FALSE(fs::exists(Generation(1)));
}

// A start's held lines, released while the writer's thread is still to begin, fill the
// writer's queue before the thread logs its own first line (as it does when the thread
// section is shown): neither that line nor the release waits for a writer that is the
// waiting thread. Run in a child of its own, which the alarm ends should it hang.
TEST_F(LogFile, LinesLoggedBeforeANewWriterBeginsNeverWaitForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(30);
            auto* sink = qdrm::lib::logger::default_logger()->AddAppender<LoggingAppender_file>(All);
            sink->SetPaused(true);
            sink->Hold();
            for (std::size_t i = 0; i < 4 * LoggingAppender_file::kQueueLines; ++i)
                Log(*sink, "held " + std::to_string(i) + "\n");
            std::thread releasing([sink] { sink->Release(); });
            // The release has filled the queue and waits for room.
            std::this_thread::sleep_for(200ms);
            sink->SetPaused(false);
            releasing.join();
            sink->Flush(true);
            std::_Exit(Read(Generation(0)).find("held 127\n") != std::string::npos ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A sink that goes at once after its first line (a short program's log) writes it, even when
// its writer's thread had not begun before the sink went.
TEST_F(LogFile, ALineLoggedJustBeforeTheSinkGoesIsWritten) {
    for (int round = 0; round < 20; ++round) {
        for (int n = 0; n <= 10; ++n) fs::remove(Generation(n));
        {
            LoggingAppender_file sink(All);
            Log(sink, "last words\n");
        }
        ASSERT_TRUE(fs::exists(Generation(0))) << "round " << round << ": the line was never written";
        ASSERT_EQ(Body(Read(Generation(0))), "last words\n") << "round " << round;
    }
}

TEST_F(LogFile, FirstFileHoldsTheMarkTheHeaderAndTheLinesInOrder) {
    {
        LoggingAppender_file sink(All);
        Log(sink, "first\n");
        Log(sink, "second\n");
        sink.Flush(true);
        EXPECT_EQ(sink.GetCurrentPath(), Generation(0));
    }
    const std::string content = Read(Generation(0));
    EXPECT_EQ(Body(content), "first\nsecond\n");
    // No configuration read and no arguments recorded: neither line is in the header.
    EXPECT_EQ(content.find("Logging:"), std::string::npos);
    EXPECT_EQ(content.find("Arguments:"), std::string::npos);
    EXPECT_FALSE(fs::exists(Generation(1)));

    struct stat status {};
    ASSERT_EQ(::stat(Generation(0).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST_F(LogFile, HeaderShowsTheLoggingConfigurationAndTheArgumentsWhenThereAreAny) {
    auto* logger = qdrm::lib::logger::default_logger();
    const char* argv[] = {"ut-logfile", "--port=43500", "--bundled"};
    qdrm::lib::SetProgramCommandLine(3, argv);
    logger->SetConfigSummary("api.core, lib.task");
    std::string header;
    logger->GetLogHeader(header);
    logger->SetConfigSummary("");
    qdrm::lib::SetProgramCommandLine(1, argv);

    EXPECT_TRUE(kHeader.Matches(header)) << header;
    EXPECT_NE(header.find("\nLogging:       api.core, lib.task\nArguments:     --port=43500 --bundled\n\n"),
              std::string::npos)
        << header;
}

TEST_F(LogFile, EachStartMovesTheOlderFilesUpAndDropsTheOldest) {
    for (int n = 0; n <= LoggingAppender_file::kGenerations; ++n)
        m_folder.Write(Generation(n).filename(), "generation " + std::to_string(n) + "\n");
    {
        LoggingAppender_file sink(All);
        Log(sink, "new run\n");
        sink.Flush(true);
    }
    EXPECT_EQ(Body(Read(Generation(0))), "new run\n");
    for (int n = 1; n <= LoggingAppender_file::kGenerations; ++n)
        EXPECT_EQ(Read(Generation(n)), "generation " + std::to_string(n - 1) + "\n") << n;
    EXPECT_FALSE(fs::exists(Generation(LoggingAppender_file::kGenerations + 1)));
}

TEST_F(LogFile, AFileThatCannotBeMovedAsideIsContinuedWithoutAMark) {
    m_folder.Write(Generation(0).filename(), "earlier run\n");
    fs::create_directories(Generation(1) / "in-the-way");
    {
        LoggingAppender_file sink(All);
        Log(sink, "new run\n");
        sink.Flush(true);
    }
    const std::string content = Read(Generation(0));
    ASSERT_EQ(content.rfind("earlier run\n", 0), 0u) << content;
    const auto match = kHeader.Search(content.substr(12), true);
    ASSERT_TRUE(match) << content;
    EXPECT_EQ(match->suffix, "new run\n");
}

TEST_F(LogFile, AFullFileEndsWithAMarkerAndTheNextContinuesIt) {
    constexpr std::uint64_t kLimit = 2000;
    const std::string line = std::string(99, 'x') + "\n";
    {
        LoggingAppender_file sink(All, kLimit);
        for (int i = 0; i < 25; ++i) {
            Log(sink, std::to_string(i % 10) + line.substr(1));
            sink.Flush(true);
        }
    }
    // Lines 0..20 (2100 bytes) pass the limit; the mark and the header are not counted.
    const std::string full = Body(Read(Generation(1)));
    EXPECT_EQ(full.size(), 21 * line.size() + LoggingAppender_file::kContinuedInNext.size());
    EXPECT_TRUE(full.ends_with(std::string(LoggingAppender_file::kContinuedInNext)));
    const std::string next = Body(Read(Generation(0)));
    ASSERT_TRUE(next.starts_with(std::string(LoggingAppender_file::kContinuedFromPrevious))) << next;
    EXPECT_EQ(next.size(), LoggingAppender_file::kContinuedFromPrevious.size() + 4 * line.size());
    EXPECT_EQ(next.substr(LoggingAppender_file::kContinuedFromPrevious.size(), 1), "1");
}

TEST_F(LogFile, ALineLongerThanTheBatchIsWrittenWholeInOrderAndCounted) {
    const std::string longLine = std::string(20000, 'L') + "\n";
    {
        // The long line alone passes this limit.
        LoggingAppender_file sink(All, 19000);
        Log(sink, "before 1\n");
        Log(sink, "before 2\n");
        Log(sink, longLine);
        Log(sink, "after\n");
        sink.Flush(true);
    }
    EXPECT_EQ(Body(Read(Generation(1))),
              "before 1\nbefore 2\n" + longLine + std::string(LoggingAppender_file::kContinuedInNext));
    EXPECT_EQ(Body(Read(Generation(0))), std::string(LoggingAppender_file::kContinuedFromPrevious) + "after\n");
}

TEST_F(LogFile, ANewFileOnRequestAndNothingAfterClosing) {
    {
        LoggingAppender_file sink(All);
        Log(sink, "one\n");
        sink.Flush(true);
        sink.StartNewFile();
        Log(sink, "two\n");
        sink.Flush(true);
        sink.CloseAndDisable();
        Log(sink, "dropped\n");
        sink.Flush(true);
        EXPECT_FALSE(sink.IsEnabled());
    }
    EXPECT_EQ(Body(Read(Generation(1))), "one\n" + std::string(LoggingAppender_file::kContinuedInNext));
    EXPECT_EQ(Body(Read(Generation(0))), std::string(LoggingAppender_file::kContinuedFromPrevious) + "two\n");
}

TEST_F(LogFile, LinesFromManyThreadsAreAllWrittenEachInItsThreadsOrder) {
    constexpr int kThreads = 8, kLines = 400;
    {
        LoggingAppender_file sink(All);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&sink, t] {
                for (int i = 0; i < kLines; ++i) Log(sink, "t" + std::to_string(t) + " " + std::to_string(i) + "\n");
            });
        for (auto& thread : threads) thread.join();
    }
    const std::string body = Body(Read(Generation(0)));
    std::vector<int> next(kThreads, 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = body.substr(at, end - at);
        const int t = std::stoi(line.substr(1));
        const int i = std::stoi(line.substr(line.find(' ') + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogFile, AFolderThatCannotBeCreatedDisablesTheSinkAndNothingWaits) {
    const fs::path notAFolder = m_folder.Write("plain-file", "x");
    Settings::m_loggingPath = notAFolder / "logs";
    LoggingAppender_file sink(All);
    Log(sink, "lost\n");
    ASSERT_TRUE(WaitFor([&] { return !sink.IsEnabled(); }));
    // Far more lines than the queue holds: a disabled sink drops them.
    for (int i = 0; i < 200; ++i) Log(sink, "dropped\n");
    sink.Flush(true);

    auto& capture = CapturingAppender::Instance();
    const std::string primary = (notAFolder / "logs" / "ut-logfile.log").string();
    const std::string alternate = (notAFolder / "logs" / "ut-logfile.alt-log").string();
    EXPECT_EQ(capture
                  .Matching("Could not open the logging file '" + primary +
                            "' : Not a directory - retrying with alternate extension")
                  .size(),
              1u);
    EXPECT_EQ(capture.Matching("Could not open the logging file '" + alternate + "' : Not a directory").size(), 1u);
}

TEST_F(LogFile, AFailedWriteIsReportedAlsoForALineLongerThanTheBatch) {
    fs::create_symlink("/dev/full", Generation(0));
    auto& capture = CapturingAppender::Instance();
    const std::string report = "Could not write to file appender : No space left on device";
    LoggingAppender_file sink(All);

    Log(sink, "short\n");
    ASSERT_TRUE(WaitFor([&] { return capture.Matching(report).size() >= 1; }));
    // The writer ended with the failure; the next line starts another, which meets the
    // same full device with a line that goes straight to the file.
    capture.Clear();
    Log(sink, std::string(20000, 'L') + "\n");
    EXPECT_TRUE(WaitFor([&] { return capture.Matching(report).size() >= 1; }));
    EXPECT_TRUE(sink.IsEnabled());
}

}  // namespace
