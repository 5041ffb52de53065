#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "ChildProcess.h"
#include "NotifyListener.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

constexpr const char* kConsoleLine = "Running service as console application - Press Ctrl-C to quit";
const std::string kBom = "\xEF\xBB\xBF";
const std::regex kLogStart(
    "^\xEF\xBB\xBF"
    "APIVersion:    3\\.24\\.0-beta\\+110\n"
    "OS:            [^\n]+\n"
    "CPU:           [^\n]*\n"
    "CPU Flags:     [^\n]*\n"
    "Built by:      [^\n]+\n"
    "Using:         [^\n]+ targeting system version [^\n]+\n"
    "API uptime:    [^\n]+\n"
    "System uptime: [^\n]+\n"
    "(Arguments:     [^\n]+\n)?"
    "\n[^\n]+\n");

// The service runs from a private folder of its own, where it keeps its log files.
class ApiService : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_folder / "bin");
        fs::copy_file(QDRM_API_SERVICE_PATH, Executable());
    }
    fs::path Executable() const { return m_folder / "bin" / "QuendariumApiService"; }
    fs::path LogFile(int generation = 0) const {
        return m_folder / "bin" /
               (generation == 0 ? "QuendariumApiService.log"
                                : "QuendariumApiService-" + std::to_string(generation) + ".log");
    }
    // Waits for the end and checks that it was a clean one.
    static void ExpectCleanExit(ChildProcess& service) {
        const int status = service.Wait(10s);
        ASSERT_NE(status, -1) << "the service did not stop";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << service.Output();
    }
    // Runs the service as a console program and stops it with `signal`.
    void RunOnce(int signal) {
        ChildProcess service({Executable().string()});
        ASSERT_GT(service.Pid(), 0);
        ASSERT_TRUE(service.WaitForOutput(kConsoleLine, 10s)) << service.Output();
        ASSERT_EQ(::kill(service.Pid(), signal), 0);
        ExpectCleanExit(service);
        m_pids.push_back(service.Pid());
        m_outputs.push_back(service.Output());
    }
    static std::string Tag(pid_t pid) { return "[" + std::to_string(pid) + ":Main]"; }

    TempFolder m_folder;
    std::vector<pid_t> m_pids;
    std::vector<std::string> m_outputs;
};

class StopSignal : public ApiService, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, RunsAsAConsoleProgramLogsToItsFileAndStopsCleanly) {
    RunOnce(GetParam());
    ASSERT_EQ(m_outputs.size(), 1u);
    EXPECT_EQ(m_outputs[0].rfind("\nQuendariumApiService 3.24.0\n", 0), 0u) << m_outputs[0];
    EXPECT_NE(m_outputs[0].find("Stopped."), std::string::npos);

    const std::string log = TempFolder::Read(LogFile());
    EXPECT_TRUE(std::regex_search(log, kLogStart)) << log;
    const std::size_t started = log.find(Tag(m_pids[0]) + " QuendariumApiService 3.24.0-beta+110 starting\n");
    const std::size_t stopped = log.find(Tag(m_pids[0]) + " QuendariumApiService stopped\n");
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, stopped);

    struct stat status {};
    ASSERT_EQ(::stat(LogFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(ConsoleStop, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(ApiService, ASecondStartMovesTheFirstLogAside) {
    RunOnce(SIGTERM);
    RunOnce(SIGINT);
    ASSERT_EQ(m_pids.size(), 2u);
    const std::string older = TempFolder::Read(LogFile(1));
    const std::string current = TempFolder::Read(LogFile(0));
    for (const std::string* log : {&older, &current}) EXPECT_TRUE(std::regex_search(*log, kLogStart)) << *log;
    EXPECT_NE(older.find(Tag(m_pids[0]) + " QuendariumApiService stopped"), std::string::npos) << older;
    EXPECT_EQ(older.find(Tag(m_pids[1])), std::string::npos);
    EXPECT_NE(current.find(Tag(m_pids[1]) + " QuendariumApiService stopped"), std::string::npos) << current;
    EXPECT_EQ(current.find(Tag(m_pids[0])), std::string::npos);
    EXPECT_FALSE(fs::exists(LogFile(2)));
}

TEST_F(ApiService, StartedBySystemdItReportsReadinessAndStopping) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    ChildProcess service({Executable().string(), "--ignored"}, &environment);
    ASSERT_GT(service.Pid(), 0);
    EXPECT_EQ(systemd.Receive(), "READY=1");
    ASSERT_EQ(::kill(service.Pid(), SIGTERM), 0);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    ExpectCleanExit(service);
    EXPECT_EQ(service.Output().find(kConsoleLine), std::string::npos) << service.Output();

    const std::string log = TempFolder::Read(LogFile());
    EXPECT_TRUE(std::regex_search(log, kLogStart)) << log;
    EXPECT_NE(log.find(Tag(service.Pid()) + " QuendariumApiService stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("Probably running on command line"), std::string::npos) << log;
}

TEST(ApiServiceProgram, RefusesToStartInAFolderEveryUserMayWriteTo) {
    TempFolder root;
    const auto shared = root / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    fs::copy_file(QDRM_API_SERVICE_PATH, shared / "QuendariumApiService");

    ChildProcess service({(shared / "QuendariumApiService").string()});
    ASSERT_GT(service.Pid(), 0);
    const int status = service.Wait(10s);
    ASSERT_NE(status, -1) << "the service kept running";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(service.Output().find("cannot use the folder " + shared.string() + ": the folder is writable by every user"),
              std::string::npos)
        << service.Output();
    EXPECT_FALSE(fs::exists(shared / "crash-reports"));
}

}  // namespace
