/*
 * Runs a small helper program that crashes on purpose and checks what is left behind: its wait
 * status, its output, its log file and its crash report folder. Each test picks a way to crash by
 * the mode string and, where it matters, a program name or an environment. Run returns the raw
 * wait status, so a test must check WIFEXITED or WIFSIGNALED before it reads an exit code or a
 * signal. Files stay in the fixture's folder from one run to the next within a test, while
 * m_output holds the last run's output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "NotifyListener.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

// The helper runs from a copy in a private folder, under the name a test gives it;
// its log file and crash reports go there too.
class CrashingProgram : public ::testing::Test {
protected:
    fs::path Install(const std::string& name) {
        const fs::path path = m_folder / name;
        // Overwriting is needed because a test may run the helper twice under one name; without it
        // the second copy would throw.
        fs::copy_file(QDRM_CRASH_HELPER_PATH, path, fs::copy_options::overwrite_existing);
        return path;
    }
    // Runs the helper to its end and returns its wait status (-1: it did not end).
    int Run(const std::string& mode, const std::string& name = "crash-helper",
            const std::vector<std::string>* environment = nullptr) {
        ChildProcess child({Install(name).string(), m_folder.Path().string(), mode}, environment);
        // On Linux -1 fits neither WIFEXITED nor WIFSIGNALED, since its low seven bits are 0x7f,
        // the mark of a stopped process. A helper that never started therefore fails the first
        // assertion of a test.
        if (child.Pid() <= 0) return -1;
        const int status = child.Wait(30s);
        m_output = child.Output();
        return status;
    }
    std::vector<fs::path> Reports(const std::string& extension) const {
        std::vector<fs::path> found;
        std::error_code ec;
        // With the error code, a missing folder gives an empty list instead of an exception, so a
        // run that wrote no report shows up as a count of 0.
        for (const auto& entry : fs::directory_iterator(m_folder / "crash-reports", ec))
            if (entry.path().extension() == extension) found.push_back(entry.path());
        return found;
    }
    std::string Log(const std::string& name = "crash-helper") const { return TempFolder::Read(m_folder / (name + ".log")); }

    TempFolder m_folder;
    std::string m_output;
};

TEST_F(CrashingProgram, ACrashInAPoolJobIsReportedOnceCountedAndSurvived) {
    const int first = Run("pool");
    ASSERT_TRUE(WIFEXITED(first)) << first << "\n" << m_output;
    // The helper returns 0 only if a second job ran on the same single worker after the crash; it
    // returns 3 if that job never ran.
    EXPECT_EQ(WEXITSTATUS(first), 0) << m_output;
    EXPECT_NE(m_output.find("survived"), std::string::npos) << m_output;
    EXPECT_EQ(m_output.find("*** FATAL ***"), std::string::npos) << "only ut- programs print it";

    auto reports = Reports(".log");
    auto counters = Reports(".count");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(TempFolder::Read(counters[0]), "1\n");
    const std::string report = TempFolder::Read(reports[0]);
    EXPECT_EQ(report.rfind("signal 11 (Segmentation fault), address is (nil)\n┌", 0), 0u) << report;
    // The stack begins where the fault happened.
    EXPECT_NE(report.find("\n│ "), std::string::npos);
    // The offset pins the function to the first frame: the line break, the three-byte bar and a
    // space take 5 bytes, and 12 more stand before " : ", which makes 17. A match in a later frame
    // would be found further on.
    EXPECT_EQ(report.substr(report.find("\n│ ")).find(" : crash-helper!WriteThroughNull + "), 17u) << report;
    EXPECT_NE(reports[0].filename().string().find("_TaskManager-"), std::string::npos) << reports[0];

    const std::string log = Log();
    const std::size_t fatal = log.find("[ERROR]");
    ASSERT_NE(log.find("*** FATAL ***\nsignal 11 (Segmentation fault), address is (nil)\n┌"), std::string::npos) << log;
    EXPECT_NE(log.find("crash-helper!WriteThroughNull + "), std::string::npos) << log;
    EXPECT_NE(log.find("SEH Exception in task "), std::string::npos) << log;
    EXPECT_NE(fatal, std::string::npos);

    // The same crash in a new run only counts.
    const int second = Run("pool");
    ASSERT_TRUE(WIFEXITED(second)) << second << "\n" << m_output;
    EXPECT_EQ(WEXITSTATUS(second), 0) << m_output;
    // Report names carry the time of the crash, so an equal list means that the first file is
    // still there and no second one was written. The stack must be recognised as the same across
    // two processes for this to hold.
    EXPECT_EQ(Reports(".log"), reports);
    counters = Reports(".count");
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(TempFolder::Read(counters[0]), "2\n");
}

TEST_F(CrashingProgram, UnderTheServiceManagerACrashAborts) {
    // The listener has to be bound before the helper starts, because the helper checks in with the
    // service manager early in main when NOTIFY_SOCKET is set.
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string()};
    const int status = Run("pool", "crash-helper", &environment);
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << m_output;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(m_output.find("survived"), std::string::npos);

    const std::string log = Log();
    const std::size_t fatal = log.find("*** FATAL ***");
    const std::size_t restarting = log.find("Restarting service - exiting with 1\n");
    ASSERT_NE(fatal, std::string::npos) << log;
    ASSERT_NE(restarting, std::string::npos) << log;
    // The crash must be in the log before the restart is announced, as the process ends soon
    // after.
    EXPECT_LT(fatal, restarting);
    EXPECT_EQ(Reports(".log").size(), 1u);
    EXPECT_EQ(Reports(".count").size(), 1u);
}

TEST_F(CrashingProgram, AThreadWithoutARecoveryPointEndsTheConsoleProgram) {
    const int status = Run("thread");
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << m_output;
    // The 1 comes from the crash path: had the thread returned and been joined, the helper would
    // have ended with 4.
    EXPECT_EQ(WEXITSTATUS(status), 1) << m_output;
    EXPECT_EQ(Reports(".log").size(), 1u);
    EXPECT_NE(Log().find("*** FATAL ***"), std::string::npos);
}

TEST_F(CrashingProgram, AStackOverflowInAPoolJobStillReachesTheHandler) {
    // The faulting thread has no stack left, so a handler running on that same stack would fault
    // again and the kernel would kill the process. A normal exit with a report shows that the
    // handler had other memory to run on.
    const int status = Run("overflow");
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << m_output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << m_output;
    EXPECT_NE(m_output.find("survived"), std::string::npos);
    const auto reports = Reports(".log");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(TempFolder::Read(reports[0]).find("crash-helper!RecurseForever + "), std::string::npos);
}

TEST_F(CrashingProgram, AUnitTestProgramAlsoPrintsTheFatalText) {
    // The "ut-" prefix of the program name is what turns on the printing; the same crash under the
    // plain name keeps the text out of the output.
    const int status = Run("thread", "ut-crash-helper");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(m_output.find("*** FATAL ***\nsignal 11 (Segmentation fault), address is (nil)\n┌"), std::string::npos)
        << m_output;
    EXPECT_NE(m_output.find("ut-crash-helper!WriteThroughNull + "), std::string::npos) << m_output;
}

TEST_F(CrashingProgram, AnAssertionSavesAReport) {
    const int status = Run("assert");
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << m_output;
    const auto reports = Reports(".log");
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = TempFolder::Read(reports[0]);
    // The failed condition takes the place of the signal line, and the stack follows it. main is
    // among the frames because the assertion stands in main itself.
    EXPECT_EQ(report.rfind("Assertion failed: mode == \"no assertion\"\n┌", 0), 0u) << report;
    EXPECT_NE(report.find("crash-helper!main + "), std::string::npos) << report;
    EXPECT_NE(Log().find("[ASSERT]"), std::string::npos);
}

}  // namespace
