#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

#include "ChildProcess.h"
#include "CoreShutdownLines.h"
#include "LoopbackSocket.h"
#include "NotifyListener.h"
#include "ServiceFolder.h"
#include "TempFolder.h"
#include "TextPattern.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;
using qdrm::test::TextPattern;

constexpr const char* kConsoleLine = "Running service as console application - Press Ctrl-C to quit";
const std::string kBom = "\xEF\xBB\xBF";
const TextPattern kLogStart(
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

// The service runs from a private folder of its own, where it keeps its log files. It
// listens on a port the system picks: another run of these tests, or any program, may hold
// the default ports; only the tests of what the ports themselves decide name them.
class ApiService : public qdrm::test::ServiceFolder {
protected:
    // A start or a stop beside a loaded machine may take many seconds; only one that never
    // comes fails these waits.
    static constexpr auto kStartOrStop = kLogLineLimit;
    // Without the console, as a port the system picks has none.
    inline static const std::vector<std::string> kSystemPort{"--port=0"};

    // Waits for the end and checks that it was a clean one.
    static void ExpectCleanExit(ChildProcess& service) {
        const int status = service.Wait(kStartOrStop);
        ASSERT_NE(status, -1) << "the service did not stop";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << service.Output();
    }
    // Runs the service as a console program and stops it with `signal` once it runs.
    void RunOnce(int signal, const std::vector<std::string>& arguments = kSystemPort) {
        ChildProcess service(Command(arguments));
        ASSERT_GT(service.Pid(), 0);
        ASSERT_TRUE(service.WaitForOutput(kConsoleLine, kStartOrStop)) << service.Output();
        ASSERT_TRUE(WaitForLog(Tag(service.Pid()) + " QuendariumApiService running\n")) << TempFolder::Read(LogFile());
        ASSERT_EQ(service.Signal(signal), 0);
        ExpectCleanExit(service);
        m_pids.push_back(service.Pid());
        m_outputs.push_back(service.Output());
    }
    static std::string Tag(pid_t pid) { return "[" + std::to_string(pid) + ":Main]"; }
    static long long Now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::vector<pid_t> m_pids;
    std::vector<std::string> m_outputs;
};

class StopSignal : public ApiService, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignal, RunsAsAConsoleProgramLogsToItsFileAndStopsCleanly) {
    RunOnce(GetParam());
    ASSERT_EQ(m_outputs.size(), 1u);
    EXPECT_EQ(m_outputs[0].rfind("\nQuendariumApiService 3.24.0\n", 0), 0u) << m_outputs[0];

    const std::string log = TempFolder::Read(LogFile());
    EXPECT_TRUE(kLogStart.Occurs(log)) << log;
    const std::size_t started = log.find(Tag(m_pids[0]) + " QuendariumApiService 3.24.0-beta+110 starting\n");
    const std::size_t running = log.find(Tag(m_pids[0]) + " QuendariumApiService running\n");
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_NE(running, std::string::npos) << log;
    EXPECT_LT(started, running);
    // A clean stop says so, last: a log that ends at "running" ended in a crash.
    const std::string by = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
    const std::size_t requested = log.find(Tag(m_pids[0]) + " Stop requested by " + by + "\n");
    const std::size_t stopping = log.find(Tag(m_pids[0]) + " QuendariumApiService stopping\n");
    const std::string last = Tag(m_pids[0]) + " QuendariumApiService stopped (exit status 0)\n";
    EXPECT_LT(running, requested) << log;
    EXPECT_LT(requested, stopping) << log;
    EXPECT_NE(stopping, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(last)) << log.substr(log.size() - std::min<std::size_t>(log.size(), 400));

    struct stat status {};
    ASSERT_EQ(::stat(LogFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(ConsoleStop, StopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// The kilobytes of the process's memory that mappings of `file` take, and their size.
std::pair<long, long> MappedKiB(pid_t pid, const std::string& file) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    long resident = 0, size = 0;
    bool ours = false;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' '))
            ours = line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0;
        else if (ours && line.rfind("Rss:", 0) == 0)
            resident += std::stol(line.substr(4));
        else if (ours && line.rfind("Size:", 0) == 0)
            size += std::stol(line.substr(5));
    }
    return {resident, size};
}

// Start-up runs through much of the program once; the running service keeps less than
// two thirds of its code in memory. Without the hand-back of start-up pages close to 90 %
// stays resident, which kept the idle service's memory above 13 MiB; with it the idle
// service touches 38-46 % again, and past half on a loaded machine, where the threads
// that start with the service are still finding their feet when it says it is running.
TEST_F(ApiService, HoldsLittleOfItsCodeOnceRunning) {
    ChildProcess service(Command(kSystemPort));
    ASSERT_GT(service.Pid(), 0);
    ASSERT_TRUE(WaitForLog(Tag(service.Pid()) + " QuendariumApiService running\n")) << TempFolder::Read(LogFile());
    const auto [resident, size] = MappedKiB(service.Pid(), Executable().string());
    ASSERT_GT(size, 0);
    EXPECT_LT(resident * 3, size * 2) << resident << " of " << size << " KiB resident";
    ASSERT_EQ(service.Signal(SIGTERM), 0);
    ExpectCleanExit(service);
}

TEST_F(ApiService, ASecondStartMovesTheFirstLogAside) {
    RunOnce(SIGTERM);
    if (HasFatalFailure()) return;
    RunOnce(SIGINT);
    ASSERT_EQ(m_pids.size(), 2u);
    const std::string older = TempFolder::Read(LogFile(1));
    const std::string current = TempFolder::Read(LogFile(0));
    for (const std::string* log : {&older, &current}) EXPECT_TRUE(kLogStart.Occurs(*log)) << *log;
    EXPECT_NE(older.find(Tag(m_pids[0]) + " QuendariumApiService running"), std::string::npos) << older;
    EXPECT_EQ(older.find(Tag(m_pids[1])), std::string::npos);
    EXPECT_NE(current.find(Tag(m_pids[1]) + " QuendariumApiService running"), std::string::npos) << current;
    EXPECT_EQ(current.find(Tag(m_pids[0])), std::string::npos);
    EXPECT_FALSE(fs::exists(LogFile(2)));
}

// A port that another program holds: the service says which, in its log and on the
// console, and keeps trying.
TEST_F(ApiService, APortThatIsTakenIsNamedInTheLogAndOnTheConsole) {
    std::uint16_t port = 0;
    const int taken = qdrm::test::ListenOnLoopback(0, port);
    ASSERT_GE(taken, 0);
    ChildProcess service(Command({"--port=" + std::to_string(port), "--telnet-port=off"}));
    const std::string failure = "Error: bind: Address already in use (127.0.0.1 port " + std::to_string(port) + ")";
    EXPECT_TRUE(service.WaitForOutput(failure, kStartOrStop)) << service.Output();
    EXPECT_TRUE(WaitForLog(failure)) << TempFolder::Read(LogFile());
    ASSERT_EQ(service.Signal(SIGTERM), 0);
    ExpectCleanExit(service);
    ::close(taken);
}

TEST_F(ApiService, StartedBySystemdItReportsReadinessAndStopping) {
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    ChildProcess service(Command(kSystemPort), &environment);
    ASSERT_GT(service.Pid(), 0);
    EXPECT_EQ(systemd.Receive(), "READY=1");
    ASSERT_EQ(service.Signal(SIGTERM), 0);
    EXPECT_EQ(systemd.Receive(), "STOPPING=1");
    ExpectCleanExit(service);
    EXPECT_EQ(service.Output().find(kConsoleLine), std::string::npos) << service.Output();

    const std::string log = TempFolder::Read(LogFile());
    EXPECT_TRUE(kLogStart.Occurs(log)) << log;
    EXPECT_NE(log.find(Tag(service.Pid()) + " QuendariumApiService running"), std::string::npos) << log;
    EXPECT_EQ(log.find("Probably running on command line"), std::string::npos) << log;
}

// A debug line that only a switched-on section "lib.service" writes.
constexpr const char* kServiceDebugLine = "[DEBUG]";
constexpr const char* kServiceStopLine = "Service_Linux::Stop\n";

TEST_F(ApiService, ReadsTheLogConfigurationAgainWhenItsFileChanges) {
    m_folder.Write(ConfigFile(), "lib.task");
    ChildProcess service(Command(kSystemPort));
    ASSERT_GT(service.Pid(), 0);
    // Read at the start; watched from then on. The start ends before the file changes, so
    // that its last line is written under the first configuration.
    ASSERT_TRUE(WaitForLog("Logging config: lib.task\n")) << TempFolder::Read(LogFile());
    ASSERT_TRUE(StartLogged(service, "QuendariumApiService running\n"));

    m_folder.Write(ConfigFile(), "lib.service");
    ASSERT_TRUE(WaitForLog("Logging config: lib.service\n")) << TempFolder::Read(LogFile());
    fs::remove(ConfigFile());
    ASSERT_TRUE(WaitForLog("Logging config: none\n")) << TempFolder::Read(LogFile());
    m_folder.Write(ConfigFile(), "# switched on again\nlib.service.user lib.service=DEBUG\n");
    ASSERT_TRUE(WaitForLog("Logging config: switched, on, again, lib.service.user, lib.service\n"))
        << TempFolder::Read(LogFile());

    ASSERT_EQ(service.Signal(SIGTERM), 0);
    ExpectCleanExit(service);
    const std::string log = TempFolder::Read(LogFile());
    // Off at the start, on at the stop.
    EXPECT_EQ(log.find("Service_Linux::Start done"), std::string::npos) << log;
    EXPECT_NE(log.find(kServiceStopLine), std::string::npos) << log;
}

// The sections that the time-out limited stay off at every later start, not only the next.
TEST_F(ApiService, ATimeOutThatPassedWhileTheServiceWasDownSwitchesTheSectionsOffForGood) {
    m_folder.Write(ConfigFile(), "lib.service");
    m_folder.Write(TimeoutFile(), std::to_string(Now() - 60));
    for (int start = 1; start <= 3; ++start) {
        RunOnce(SIGTERM);
        const std::string log = TempFolder::Read(LogFile());
        EXPECT_EQ(log.find(kServiceDebugLine), std::string::npos) << "start " << start << "\n" << log;
        EXPECT_FALSE(fs::exists(TimeoutFile())) << "start " << start;
        EXPECT_FALSE(fs::exists(ConfigFile())) << "start " << start;
        if (start == 1) {
            EXPECT_NE(log.find("Logging config: lib.service\n"), std::string::npos) << log;
            EXPECT_NE(log.find("Reset logging to default\n"), std::string::npos) << log;
        }
    }
}

TEST_F(ApiService, ATimeOutStillAheadIsKeptAcrossTheStart) {
    m_folder.Write(ConfigFile(), "lib.service");
    const long long moment = Now() + 3600;
    m_folder.Write(TimeoutFile(), std::to_string(moment));
    RunOnce(SIGTERM);
    const std::string log = TempFolder::Read(LogFile());
    EXPECT_NE(log.find("Logging config time out: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Reset logging to default"), std::string::npos) << log;
    EXPECT_NE(log.find(kServiceStopLine), std::string::npos) << log;
    // Rewritten as now plus the whole seconds that were left.
    const long long rewritten = std::stoll(TempFolder::Read(TimeoutFile()));
    EXPECT_GE(rewritten, moment - 3);
    EXPECT_LE(rewritten, moment);
}

TEST(ApiServiceProgram, RefusesToStartInAFolderEveryUserMayWriteTo) {
    TempFolder root;
    const auto shared = root / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    fs::copy_file(QDRM_API_SERVICE_PATH, shared / "QuendariumApiService");

    ChildProcess service({(shared / "QuendariumApiService").string()});
    ASSERT_GT(service.Pid(), 0);
    const int status = service.Wait(20s);
    ASSERT_NE(status, -1) << "the service kept running";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(service.Output().find("cannot use the folder " + shared.string() + ": the folder is writable by every user"),
              std::string::npos)
        << service.Output();
    EXPECT_FALSE(fs::exists(shared / "crash-reports"));
}

TEST_F(ApiService, AStopTakesEveryStepOfTheShutdownInOrder) {
    m_folder.Write(ConfigFile(), "api.core");
    // With the console, which stops first.
    const std::uint16_t telnet = Hold();
    ASSERT_NE(telnet, 0);
    RunOnce(SIGTERM, {"--port=0", "--telnet-port=" + std::to_string(telnet)});
    EXPECT_EQ(qdrm::test::CoreLines(TempFolder::Read(LogFile()), "Core::Shutdown"),
              qdrm::test::kCoreShutdownLinesWithConsole);
}

// Asked for port 0, the system picks one: the log is where it is found, as is the console's.
TEST_F(ApiService, LogsThePortsItListensOn) {
    const std::uint16_t telnet = Hold();
    ASSERT_NE(telnet, 0);
    ChildProcess service(Command({"--port=0", "--telnet-port=" + std::to_string(telnet)}));
    ASSERT_TRUE(WaitForLog("Status console listening on 127.0.0.1 port " + std::to_string(telnet) + "\n"))
        << TempFolder::Read(LogFile());
    ASSERT_TRUE(WaitForLog(" QuendariumApiService running\n")) << TempFolder::Read(LogFile());
    const std::string log = TempFolder::Read(LogFile());
    const auto found = TextPattern("Listening on port ([0-9]+) \\(127\\.0\\.0\\.1 only\\)\n").Search(log);
    ASSERT_TRUE(found) << log;
    const std::string port = found->groups[1];
    EXPECT_NE(port, "0");
    EXPECT_EQ(ChildProcess::OutputOf({"/usr/bin/curl", "-s", "--max-time", "20", "http://127.0.0.1:" + port + "/version"},
                                     30s),
              "3.24.0-beta+110");
    ASSERT_EQ(service.Signal(SIGTERM), 0);
    ExpectCleanExit(service);
}

// A console port another program holds is named with its address on the console and in
// the log when the service starts, not again at each try, and once more when the console
// takes the port after all.
TEST_F(ApiService, ATakenConsolePortIsNamedOnceAndAgainWhenTheConsoleListens) {
    m_folder.Write(ConfigFile(), "lib.console");
    std::uint16_t telnet = 0;
    const int holder = qdrm::test::ListenOnLoopback(0, telnet);
    ASSERT_GE(holder, 0);
    const std::string port = std::to_string(telnet);
    ChildProcess service(Command({"--port=0", "--telnet-port=" + port}));
    const std::string taken = "Status console: bind: Address already in use (127.0.0.1 port " + port + "); trying again";
    ASSERT_TRUE(service.WaitForOutput(taken, kStartOrStop)) << service.Output();
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // Three tries, and still the one line.
    const std::string retry = "Binding port " + port + " again in 2000 ms";
    for (int i = 0; i < 6000 && count(TempFolder::Read(LogFile()), retry) < 3; ++i) std::this_thread::sleep_for(10ms);
    const std::string log = TempFolder::Read(LogFile());
    EXPECT_GE(count(log, retry), 3u) << log;
    EXPECT_EQ(count(log, taken), 1u) << log;
    EXPECT_EQ(count(service.Output(), taken), 1u) << service.Output();

    ::close(holder);
    const std::string listening = "Status console listening on 127.0.0.1 port " + port + "\n";
    EXPECT_TRUE(service.WaitForOutput(listening, 30s)) << service.Output();
    EXPECT_TRUE(WaitForLog(listening)) << TempFolder::Read(LogFile());
    EXPECT_TRUE(WaitForLog("Status console: over, after ")) << TempFolder::Read(LogFile());
    ASSERT_EQ(service.Signal(SIGTERM), 0);
    ExpectCleanExit(service);
}

struct TelnetCase {
    std::vector<std::string> arguments;
    bool disabled;
};

void PrintTo(const TelnetCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments) *out << argument << ' ';
}

// What the ports given, or none, decide for the console: these cases name their ports, the
// default ones among them, as the ports are what they are about. A port another program
// holds does not fail them: the service says so, tries again, and runs meanwhile, and
// only the start's own lines are read.
class TelnetPort : public ApiService, public ::testing::WithParamInterface<TelnetCase> {};

TEST_P(TelnetPort, DecidesWhetherTheConsoleStarts) {
    m_folder.Write(ConfigFile(), "api.core");
    RunOnce(SIGTERM, GetParam().arguments);
    const auto lines = qdrm::test::CoreLines(TempFolder::Read(LogFile()), "Core::Init - ");
    ASSERT_FALSE(lines.empty());
    const auto start = std::find(lines.begin(), lines.end(), "Core::Init - Start Service");
    ASSERT_NE(start, lines.end());
    // The telnet step follows; only a disabled console logs a line there.
    EXPECT_EQ(start + 1 != lines.end() && start[1] == "Core::Init - Telnet Service is disabled", GetParam().disabled);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, TelnetPort,
    ::testing::Values(TelnetCase{{}, false}, TelnetCase{{"--telnet-port=off"}, true},
                      TelnetCase{{"--telnet-port", "0x0"}, true}, TelnetCase{{"--port=45000"}, false},
                      TelnetCase{{"--port=45000", "--telnet-port=off"}, true},
                      // The port after the last one: off, not a wrapped low port.
                      TelnetCase{{"--port=65533"}, true}, TelnetCase{{"--port=65533", "--telnet-port=7"}, false},
                      // A port the system picks has no console three above it (not port 3).
                      TelnetCase{{"--port=0"}, true}, TelnetCase{{"--port=0", "--telnet-port=7"}, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Pool jobs reread the log configuration while the service stops; nothing they reach
// may be gone before they are.
TEST_F(ApiService, StopsCleanlyWhileItsLogConfigurationIsRewritten) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (int i = 0; writing.load(); ++i) {
                m_folder.Write(ConfigFile(), i % 2 == 0 ? "lib.task" : "lib.timer lib.watcher");
                std::this_thread::sleep_for(1ms);
            }
        });
        RunOnce(SIGTERM);
        writing.store(false);
        writer.join();
        if (HasFatalFailure()) return;
    }
}

}  // namespace
