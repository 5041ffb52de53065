/*
 * Calls the crash handler's Save directly, without a real crash, and checks the files it writes. A
 * stack is captured at one of two call sites and saved with a message; a new stack gives a ".log"
 * report and a ".count" file, and a known one only raises the count. The fixture redirects the
 * process-wide report folder setting into a private folder and puts the old value back afterwards.
 * Failures are looked for in the captured log, since Save does not throw them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "TextPattern.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/ThreadNames.h"

namespace fs = std::filesystem;
using namespace qdrm::lib;
using qdrm::test::CapturingAppender;
using qdrm::test::TempFolder;
using qdrm::test::TextPattern;

// Two call sites, so that their stacks differ. The write after the capture keeps each
// in a frame of its own.
volatile int g_afterCapture = 0;
__attribute__((noinline)) void CaptureHere(Callstack& stack) {
    stack.CaptureBacktrace(0);
    g_afterCapture = 1;
}
__attribute__((noinline)) void CaptureThere(Callstack& stack) {
    stack.CaptureBacktrace(0);
    g_afterCapture = 2;
}

namespace {

class CrashReports : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = Settings::m_crashReportFolder;
        // The folder is named but not made: Save has to create it, and the listing test relies on
        // it being absent at first.
        Settings::m_crashReportFolder = m_folder / "crash-reports";
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override { Settings::m_crashReportFolder = m_previous; }

    std::vector<fs::path> Files(const std::string& extension) const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Settings::m_crashReportFolder, ec))
            if (entry.path().extension() == extension) found.push_back(entry.path());
        return found;
    }
    static unsigned Mode(const fs::path& path) {
        struct stat status {};
        // The mask drops the file type bits and keeps the permissions. A failed stat gives 0,
        // which matches none of the expected modes.
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
    }

    TempFolder m_folder;
    fs::path m_previous;
};

TEST_F(CrashReports, AStackIsReportedOnceAndCountedEveryTime) {
    CallstackFixed<256> stack;
    CaptureHere(stack);
    // One captured stack is passed to both calls, so the frames are identical and only the message
    // differs. The message must not count towards telling stacks apart.
    CrashHandler::Save(stack, "signal 11 (Segmentation fault), address is 0x8");
    CrashHandler::Save(stack, "the same stack again");

    const auto reports = Files(".log");
    const auto counters = Files(".count");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(TempFolder::Read(counters[0]), "2\n");
    // The counter is named by the hash alone, and the report's name starts with the same hash,
    // which ties the two files together.
    const std::string hash = counters[0].stem().string();
    EXPECT_TRUE(TextPattern("[0-9a-f]{8,16}").Matches(hash)) << hash;
    EXPECT_TRUE(TextPattern(hash + "-ut-crashhandler-crash-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d-"
                                   "\\d{3},\\d{3}_[^.:/]+\\.log")
                    .Matches(reports[0].filename().string()))
        << reports[0];
    const std::string report = TempFolder::Read(reports[0]);
    EXPECT_EQ(report.rfind("signal 11 (Segmentation fault), address is 0x8\n┌", 0), 0u) << report;
    EXPECT_NE(report.find("!CaptureHere + "), std::string::npos) << report;
    // The second call raised the counter to 2 but left the report as first written, so its message
    // appears nowhere.
    EXPECT_EQ(report.find("the same stack again"), std::string::npos);
    // 0640 lets the owner read and write, the group read, and others do nothing.
    EXPECT_EQ(Mode(reports[0]), 0640u);
    EXPECT_EQ(Mode(counters[0]), 0640u);
    EXPECT_TRUE(Files(".tmp").empty());
    EXPECT_TRUE(CapturingAppender::Instance().Matching("Could not generate crash log").empty());

    CallstackFixed<256> other;
    CaptureThere(other);
    CrashHandler::Save(other, "another place");
    EXPECT_EQ(Files(".log").size(), 2u);
    EXPECT_EQ(Files(".count").size(), 2u);
}

TEST_F(CrashReports, AMessageThatHoldsAStackIsWrittenAlone) {
    for (const std::string message : {"Assertion failed\n┌──\n│ 0000 : x\n└──", "old form\n+--- frame\n"}) {
        // Both rounds capture at the same place and so give the same stack. If the first round's
        // files stayed, the second would only be counted and the report would still hold the first
        // message.
        fs::remove_all(Settings::m_crashReportFolder);
        CallstackFixed<256> stack;
        CaptureHere(stack);
        CrashHandler::Save(stack, message);
        const auto reports = Files(".log");
        ASSERT_EQ(reports.size(), 1u);
        // A message that already has a frame, in the box form or the older "+---" form, gets just
        // a line break added, even where it ends with one already; the captured stack is left out.
        EXPECT_EQ(TempFolder::Read(reports[0]), message + "\n");
    }
}

TEST_F(CrashReports, TheCrashingThreadNamesTheReportInAFileNameSafeForm) {
    // A thread of its own carries the name, so the test's main thread keeps its own. The join
    // makes sure the report is complete before the folder is read.
    std::thread([] {
        ThreadNameScope name("a/b.c:d");
        CallstackFixed<256> stack;
        CaptureHere(stack);
        CrashHandler::Save(stack, "from a named thread");
    }).join();
    const auto reports = Files(".log");
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    // The slash, the dot and the colon each become a dash: "a/b.c:d" gives "a-b-c-d". The
    // underscore before it and ".log" after it show that nothing else was added to the name.
    EXPECT_NE(name.find("_a-b-c-d.log"), std::string::npos) << name;
}

TEST_F(CrashReports, FailuresAreLoggedAndNeverThrown) {
    // A folder below a regular file can never be made, not even by root.
    const fs::path file = m_folder.Write("plain-file", "x");
    Settings::m_crashReportFolder = file / "crash-reports";
    CallstackFixed<256> stack;
    CaptureHere(stack);
    EXPECT_NO_THROW(CrashHandler::Save(stack, "nowhere to go"));
    EXPECT_EQ(CapturingAppender::Instance().Matching("Could not generate crash log : Not a directory").size(), 1u);

    // A counter that is not a number is left as it is.
    Settings::m_crashReportFolder = m_folder / "crash-reports";
    // The same stack still counts as new here, because the attempt above could not store anything.
    CrashHandler::Save(stack, "first");
    const auto counters = Files(".count");
    ASSERT_EQ(counters.size(), 1u);
    // Write takes a path below the test's folder, so the counter's full path is made relative
    // first, giving "crash-reports/" and the file name.
    m_folder.Write(fs::relative(counters[0], m_folder.Path()), "many");
    CapturingAppender::Instance().Clear();
    CrashHandler::Save(stack, "second");
    EXPECT_EQ(TempFolder::Read(counters[0]), "many");
    EXPECT_EQ(CapturingAppender::Instance().Matching("Could not generate crash log : ").size(), 1u);
    // The unreadable counter still marks the stack as known: the second save logs one failure and
    // adds no report.
    EXPECT_EQ(Files(".log").size(), 1u);
}

TEST_F(CrashReports, TheFolderListingHasEveryEntry) {
    std::vector<fs::path> listed;
    CrashHandler::GetCrashReportFilenames(listed);
    EXPECT_TRUE(listed.empty()) << "a missing folder lists nothing";

    m_folder.Write("crash-reports/a.log", "a");
    // The nested file shows that the listing stays on one level: "sub" itself is expected below,
    // but not "b.log" inside it.
    m_folder.Write("crash-reports/sub/b.log", "b");
    CrashHandler::GetCrashReportFilenames(listed);
    // Directory order is unspecified, so the list is sorted before it is compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{Settings::m_crashReportFolder / "a.log",
                                             Settings::m_crashReportFolder / "sub"}));
}

}  // namespace
