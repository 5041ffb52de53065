// The recorder program as it is run: its command line, a console run with its database
// in the settings folder, and the stop in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <thread>

#include "Eventually.h"
#include "FakeApiPeer.h"
#include "HttpTestClient.h"
#include "NotifyListener.h"
#include "PipeliningClients.h"
#include "ProcessUsage.h"
#include "RecorderTestSupport.h"
#include "RunningRecorder.h"
#include "SeedMonth.h"
#include "TempFolder.h"
#include "qdrmrecorder/http/HistoryWork.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;

const std::string kBanner =
    "\nQuendariumRecorderService 3.24.0\nCopyright (c) Quendarium. All rights reserved.\nhttps://quendarium.example/\n";

class RecorderProgram : public qdrm::test::RecorderFolder {
protected:
    // The start after a crash took the database whole: the log says so, /validate answers
    // OK, and a stop tells the service manager and ends with status 0.
    void ExpectTakenWholeAndStoppedCleanly(qdrm::test::ChildProcess& recorder, qdrm::test::NotifyListener& systemd,
                                           std::uint16_t port) {
        EXPECT_TRUE(WaitForLog("RecorderDB: the database file " + Database().string() + " is whole (checked in "))
            << qdrm::test::TempFolder::Read(LogFile());
        EXPECT_EQ(CurlBody(port, "/validate"), "OK");
        recorder.Signal(SIGTERM);
        EXPECT_EQ(systemd.Receive(), "STOPPING=1");
        EXPECT_EQ(ExitStatus(recorder), 0) << recorder.Output();
    }
};

TEST_F(RecorderProgram, VersionPrintsTheBranchAndTheFullVersion) {
    const Outcome version = RunToEnd({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, kBanner + "\nDevelopment branch : beta\nFull Version : 3.24.0-beta+110\n");
    EXPECT_FALSE(std::filesystem::exists(Database()));
}

TEST_F(RecorderProgram, HelpListsTheOptionsAlsoWhenInstallAndRemoveAreBothAsked) {
    for (const auto& arguments : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--install", "--remove"}}) {
        const Outcome help = RunToEnd(arguments);
        EXPECT_EQ(help.status, 0);
        ASSERT_EQ(help.output.rfind(kBanner + "\n\nOptions:\n", 0), 0u) << help.output;
        std::size_t at = 0;
        for (const char* option : {"--install", "--remove", "--help", "--bundled", "--port port", "--api-port port",
                                   "--version"}) {
            at = help.output.find(std::string("\n  ") + option, at);
            EXPECT_NE(at, std::string::npos) << option << "\n" << help.output;
        }
        EXPECT_EQ(help.output.find("Service successfully"), std::string::npos);
    }
}

TEST_F(RecorderProgram, APortThatIsNotOneTo65535EndsWithStatusTwoAndTheApiPortIsCheckedFirst) {
    const std::string port = "QuendariumRecorderService: Invalid --port option. Must be 1-65535 (see --help)\n";
    const std::string apiPort = "QuendariumRecorderService: Invalid --api-port option. Must be 1-65535 (see --help)\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--port=0"}, port},
        {{"--port=0", "--api-port=0"}, apiPort},
        {{"--api-port=0", "--port=1"}, apiPort},
        {{"--port=65536"}, port},
        {{"--port=abc"}, port},
        {{"--port=-1"}, port},
        {{"--api-port=12x", "--version"}, apiPort},
    };
    for (const auto& [arguments, text] : cases) {
        const Outcome outcome = RunToEnd(arguments);
        EXPECT_EQ(outcome.status, 2) << arguments[0];
        EXPECT_EQ(outcome.output, kBanner + text) << arguments[0];
    }
    EXPECT_EQ(RunToEnd({"--port=65535", "--api-port=1", "--version"}).status, 0);
}

// A command line the recorder does not take starts nothing, and no database.
TEST_F(RecorderProgram, UnknownOptionsAndArgumentsEndWithStatusTwo) {
    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } cases[] = {
        {{"--prot", "43436"}, "unrecognised option '--prot'"},
        {{"--version", "stray"}, "unexpected argument 'stray'"},
        {{"--port"}, "the required argument for option '--port' is missing"},
        {{"--bundled=yes"}, "option '--bundled' does not take any arguments"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = RunToEnd(c.arguments);
        EXPECT_EQ(outcome.status, 2) << c.arguments[0];
        EXPECT_EQ(outcome.output, kBanner + "QuendariumRecorderService: " + c.said + " (see --help)\n") << c.arguments[0];
        EXPECT_FALSE(std::filesystem::exists(Database())) << c.arguments[0];
    }
}

TEST_F(RecorderProgram, AConsoleRunCreatesItsDatabaseInTheSettingsFolderAndStopsInOrder) {
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());
    EXPECT_TRUE(recorder->WaitForOutput(qdrm::test::kRecorderConsoleLine, 10s)) << recorder->Output();
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    EXPECT_EQ(CurlBody(port, "/version"), "3.24.0-beta+110");

    const std::string events = ChildProcess::OutputOf({"/usr/bin/sqlite3", Database().string(),
                                                       "select ID,Name from event_id"});
    EXPECT_EQ(events,
              "1|usb-device-attached\n2|usb-device-detached\n3|over-temperature\n4|over-voltage\n5|under-voltage\n"
              "6|rfid-received\n7|rfid-removed");

    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
    const std::string log = TempFolder::Read(LogFile());
    std::size_t at = 0;
    for (const char* step : {"RecorderService::OnStop\n", "Shutdown SocketConnection\n", "Shutdown SocketConnection - DONE",
                             "Shutdown Recorder\n", "Recorder::Shutdown OK", "Shutdown Recorder - DONE",
                             "Shutdown TimerManager\n", "Shutdown TaskManager\n", "Save settings\n",
                             "Save settings - DONE", "Shutdown Watchdog\n", "Shutdown Watchdog - DONE",
                             "RecorderService::OnStop - STOPPED"}) {
        const std::size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << log;
        if (found != std::string::npos) at = found;
    }
}

// The history names devices, phones and badges: its files are for the service's user and
// group alone, as the log is.
TEST_F(RecorderProgram, ItsDatabaseFilesAreReadableByNoOneOutsideItsGroup) {
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = Database().string() + suffix;
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const auto permissions = std::filesystem::status(file).permissions();
        EXPECT_EQ(permissions & std::filesystem::perms::others_all, std::filesystem::perms::none) << file;
        EXPECT_EQ(permissions & std::filesystem::perms::owner_read, std::filesystem::perms::owner_read) << file;
    }
    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
}

// An API service that takes the recorder's request and never answers does not hold up
// its stop.
TEST_F(RecorderProgram, AStopDoesNotWaitForTheApiServiceToAnswer) {
    qdrm::test::FakeApiPeer hung([](const std::string&) { return qdrm::test::FakeApiPeer::Answer{200, "", true}; });
    auto recorder = Start(Hold(), hung.Port());
    for (int i = 0; i < 1000 && hung.HttpRequests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hung.HttpRequests(), 1u);
    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
}

// A file in the database's place that is not the recorder's stops the start, says why,
// and is left as it was.
TEST_F(RecorderProgram, AFileThatIsNotItsDatabaseStopsTheStartAndIsLeftAsItWas) {
    const std::string notes = "Somebody's notes, not a database.\n";
    m_folder.Write(std::filesystem::path("bin") / "QuendariumRecorderService.db", notes);
    const Outcome outcome =
        RunToEnd({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("\n*** ERROR: " + Database().string() +
                                  " is not the recorder's database: file is not a database\n"),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(TempFolder::Read(Database()), notes);
    EXPECT_FALSE(std::filesystem::exists(Database().string() + "-wal"));
}

// A page damaged where reading the header and the schema does not look, in each form the
// check meets it: after a clean stop the start goes on and the check of the whole file
// names the fault in the health route and the log; after a stop that was not clean (its
// log left beside the file) the check comes first and stops the start, with the reason and
// status 1, and the file is left as it was.
TEST_F(RecorderProgram, ADamagedFileIsReportedAfterACleanStopAndStopsAStartAfterACrash) {
    for (const auto& [damage, name, said] : qdrm::test::PageDamageCases()) {
        SCOPED_TRACE(name);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Database().string() + suffix);
        std::filesystem::remove(LogFile());
        {
            auto recorder = Start(Hold(), Hold());
            ASSERT_EQ(Stop(*recorder), 0) << recorder->Output();
        }
        qdrm::test::DamageCardEvents(Database(), damage);
        const std::string damaged = Database().string() + " is damaged: ";
        {
            const std::uint16_t port = Hold();
            auto recorder = Start(port, Hold());
            std::string answer;
            EXPECT_TRUE(qdrm::test::Eventually(
                [&] { return (answer = Curl(port, "/validate")).find(damaged) != std::string::npos; }))
                << answer;
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
            EXPECT_NE(answer.find(said), std::string::npos) << answer;
            // The fault on the line of the check that found it.
            EXPECT_TRUE(qdrm::test::Eventually([&] {
                const std::string log = TempFolder::Read(LogFile());
                const std::size_t line = log.find("RecorderDB: the database file " + damaged);
                return line != std::string::npos && log.substr(line, log.find('\n', line) - line).find(said) !=
                                                        std::string::npos;
            })) << TempFolder::Read(LogFile());
            recorder->Signal(SIGKILL);
            recorder->Wait(20s);
        }
        ASSERT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
        const std::string before = TempFolder::Read(Database());
        const Outcome outcome =
            RunToEnd({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find("\n*** ERROR: " + damaged), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find(said), std::string::npos) << outcome.output;
        EXPECT_NE(outcome.output.find("; it is left as it is\n"), std::string::npos) << outcome.output;
        EXPECT_EQ(TempFolder::Read(Database()), before);
        EXPECT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
    }
}

// A stop asked while the start checks a large file that a crash left (the service manager
// waits only so long): the check ends at once, the program ends with status 0 long before
// the check would have (past what its exit costs anyway), and says why; the file is
// checked at the next start, its log still beside it. The file is in memory, reached
// through a link at the database's path.
TEST_F(RecorderProgram, AStopDuringTheStartsCheckAfterACrashEndsTheCheckAtOnce) {
    const TempFolder memory{TempFolder::InMemory{}};
    const std::filesystem::path file = memory / "history.db";
    std::filesystem::create_symlink(file, Database());
    // What a stop costs with no check to end (the program's exit, which a sanitizer's leak
    // check at the exit and a loaded machine make last hundreds of milliseconds).
    std::chrono::steady_clock::duration exiting{};
    {
        auto recorder = Start(Hold(), Hold());
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(Stop(*recorder), 0) << recorder->Output();
        exiting = std::chrono::steady_clock::now() - asked;
    }
    qdrm::test::FillWithLargeRecords(file);
    ASSERT_FALSE(HasFatalFailure());
    const auto checked = qdrm::test::UninterruptedCheckTime(file);
    // At most a quarter of the check: a stop that waits for the whole check still takes
    // half as long again as the bound, however slow the one stop without a check was.
    const auto allowance = std::min<std::chrono::steady_clock::duration>(exiting, checked / 4);
    {
        auto recorder = Start(Hold(), Hold());
        recorder->Signal(SIGKILL);
        recorder->Wait(20s);
    }
    // The quickest of three stops counts, as a loaded machine may hold up any one of them:
    // one that waits for the check waits each time.
    auto stopped = std::chrono::steady_clock::duration::max();
    for (int tries = 0; tries < 3; ++tries) {
        ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));
        std::filesystem::remove(LogFile());
        ChildProcess recorder(
            Command({"--port=" + std::to_string(Hold()), "--api-port=" + std::to_string(Hold())}));
        ASSERT_TRUE(WaitForLog("RecorderDB: the database file " + Database().string() +
                               " is checked whole before it is taken"))
            << recorder.Output();
        const auto asked = std::chrono::steady_clock::now();
        recorder.Signal(SIGTERM);
        EXPECT_EQ(ExitStatus(recorder), 0) << recorder.Output();
        stopped = std::min(stopped, std::chrono::steady_clock::now() - asked);
        EXPECT_TRUE(WaitForLog("RecorderService: stopped during the start: " + Database().string() +
                               " is not taken: the check was cut short by the stop, and it is checked at the next "
                               "start"))
            << TempFolder::Read(LogFile());
        EXPECT_EQ(recorder.Output().find("*** ERROR"), std::string::npos) << recorder.Output();
        if ((stopped - allowance) * 2 < checked) break;
    }
    // Unmended, the check runs to its end first: the whole of `checked` past the exit's cost.
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_LT((stopped - allowance) * 2, checked)
        << ms(stopped) << " ms to stop, " << ms(allowance) << " ms of it allowed for the exit (" << ms(exiting)
        << " ms to stop without a check), " << ms(checked) << " ms to check";
    EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
}

// What the service manager was told, and when it came.
struct Told {
    std::chrono::steady_clock::time_point at;
    std::string text;
};

// Everything told up to READY=1; up to what came last when the program ended first, or when
// nothing came for a minute (a start on a loaded machine takes many seconds).
std::vector<Told> ToldUntilReady(qdrm::test::NotifyListener& systemd, ChildProcess& program) {
    std::vector<Told> told;
    auto quietUntil = std::chrono::steady_clock::now() + 60s;
    while ((told.empty() || told.back().text != "READY=1") && std::chrono::steady_clock::now() < quietUntil) {
        std::string text = systemd.Receive(200ms);
        if (text.empty() && program.Wait(10ms) != -1) break;
        if (text.empty()) continue;
        told.push_back({std::chrono::steady_clock::now(), std::move(text)});
        quietUntil = told.back().at + 60s;
    }
    return told;
}

// Started by the service manager after a crash, the recorder checks the whole file before it
// takes it, which takes minutes for a large file: it asks the service manager for more time
// while the check reads on, each ask well within the time the one before granted, and says
// what it checks; it says that it is ready only once it has said that the file is whole.
TEST_F(RecorderProgram, AStartsCheckAfterACrashAsksTheServiceManagerForTimeWhileItReadsOn) {
    const TempFolder memory{TempFolder::InMemory{}};
    const std::filesystem::path file = memory / "history.db";
    std::filesystem::create_symlink(file, Database());
    {
        auto recorder = Start(Hold(), Hold());
        ASSERT_EQ(Stop(*recorder), 0) << recorder->Output();
    }
    // About 1 GB, whose check takes a second or more.
    qdrm::test::FillWithLargeRecords(file, 250000);
    ASSERT_FALSE(HasFatalFailure());
    {
        auto recorder = Start(Hold(), Hold());
        recorder->Signal(SIGKILL);
        recorder->Wait(20s);
    }
    ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    const std::uint16_t port = Hold();
    ChildProcess recorder(Command({"--port=" + std::to_string(port), "--api-port=" + std::to_string(Hold())}),
                          &environment);
    const std::vector<Told> told = ToldUntilReady(systemd, recorder);
    ASSERT_FALSE(told.empty()) << recorder.Output();
    ASSERT_EQ(told.back().text, "READY=1") << recorder.Output();

    const std::string extend = "EXTEND_TIMEOUT_USEC=";
    const std::string checking = "\nSTATUS=Checking the database file " + Database().string() +
                                 " whole before it is taken, as the stop before was not clean: ";
    const std::string whole = "STATUS=The database file " + Database().string() + " is whole (checked in ";
    std::size_t asks = 0;
    std::optional<std::chrono::steady_clock::time_point> asked;
    std::chrono::microseconds granted{0};
    bool wholeSaid = false;
    for (const Told& one : told) {
        SCOPED_TRACE(one.text);
        if (asked) {
            EXPECT_LT(one.at - *asked, granted);
        }
        if (one.text.rfind(extend, 0) == 0) {
            ++asks;
            EXPECT_FALSE(wholeSaid);
            EXPECT_NE(one.text.find(checking), std::string::npos);
            EXPECT_EQ(one.text.substr(one.text.size() - 8), " MB read");
            granted = std::chrono::microseconds(std::stoll(one.text.substr(extend.size())));
            EXPECT_GE(granted, std::chrono::seconds(10));
            asked = one.at;
        } else if (one.text.rfind(whole, 0) == 0) {
            wholeSaid = true;
            asked.reset();
        }
    }
    // Asked again as the check went on: it reads for a second and more.
    EXPECT_GE(asks, 2u);
    EXPECT_TRUE(wholeSaid);
    ExpectTakenWholeAndStoppedCleanly(recorder, systemd, port);
}

// Another program's lock on the file when a start after a crash reads it: the log index's
// byte 128 held past SQLite's own tries (SQLite then gives up with its protocol error), or
// the file's exclusive lock. The start waits until it is let go, says so in the log and to
// the service manager, asks for no time meanwhile (a wait makes no progress), and then
// takes the file whole; or the stop comes while it waits, and the start ends at once (it
// looks for byte 128 itself before its first read and waits there, where SQLite's own tries
// would not hear the stop), leaving the file as it was for the next start.
TEST_F(RecorderProgram, ALockMetByAStartAfterACrashIsWaitedForAndTheFileTaken) {
    struct Lock {
        const char* name;
        const char* suffix;
        std::uint64_t start;
        std::uint64_t length;
        bool stopped;
    };
    const std::vector<Lock> locks = {
        {"the log index's byte 128", "-shm", 128, 1, false},
        {"the file's exclusive lock", "", 0x40000000, 512, false},
        {"the log index's byte 128, and the stop", "-shm", 128, 1, true},
    };
    qdrm::test::NotifyListener systemd((m_folder / "notify").string());
    ASSERT_TRUE(systemd.Bound());
    const std::vector<std::string> environment{"NOTIFY_SOCKET=" + (m_folder / "notify").string(), "PATH=/usr/bin:/bin"};
    const std::string waits = "RecorderDB: another program holds a lock on the database file " + Database().string() +
                              ": the start waits until it is let go";
    for (const Lock& lock : locks) {
        SCOPED_TRACE(lock.name);
        {
            auto recorder = Start(Hold(), Hold());
            recorder->Signal(SIGKILL);
            recorder->Wait(20s);
        }
        ASSERT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
        std::filesystem::remove(LogFile());
        auto holder = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", "-c",
            "import fcntl, os, sys, time\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX, int(sys.argv[3]), int(sys.argv[2]), os.SEEK_SET)\n"
            "print('held', flush=True)\n"
            "time.sleep(3600)\n",
            Database().string() + lock.suffix, std::to_string(lock.start), std::to_string(lock.length)});
        ASSERT_TRUE(holder->WaitForOutput("held", ChildProcess::kToolLimit)) << holder->Output();
        const std::uint16_t port = Hold();
        ChildProcess recorder(Command({"--port=" + std::to_string(port), "--api-port=" + std::to_string(Hold())}),
                              &environment);
        // Until the start says it waits (SQLite tries the index's lock for about ten seconds
        // first), or ends.
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (TempFolder::Read(LogFile()).find(waits) == std::string::npos && recorder.Wait(20ms) == -1 &&
               std::chrono::steady_clock::now() < until) {
        }
        ASSERT_NE(TempFolder::Read(LogFile()).find(waits), std::string::npos)
            << recorder.Output() << TempFolder::Read(LogFile());
        std::this_thread::sleep_for(2s);
        // From the status that says it waits; time asked for before it went with the reads of
        // the log's check, which a loaded machine may take long over.
        const std::string waitingStatus = "STATUS=Waiting for another program to let go of its lock on " +
                                          Database().string();
        std::vector<std::string> toldWhileHeld;
        for (std::string text; !(text = systemd.Receive(0ms)).empty();)
            if (text == waitingStatus || !toldWhileHeld.empty()) toldWhileHeld.push_back(text);
        EXPECT_EQ(toldWhileHeld, std::vector<std::string>{waitingStatus});
        if (lock.stopped) {
            // Well within SQLite's own ten seconds of tries, which the wait (two seconds in) would be in.
            recorder.Signal(SIGTERM);
            EXPECT_EQ(ExitStatus(recorder, 5s), 0) << recorder.Output();
            holder.reset();
            EXPECT_NE(TempFolder::Read(LogFile()).find(Database().string() +
                                                       " is not taken: the stop came while the start waited for "
                                                       "another program's lock"),
                      std::string::npos)
                << TempFolder::Read(LogFile());
            EXPECT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
            continue;
        }
        holder.reset();
        const std::vector<Told> told = ToldUntilReady(systemd, recorder);
        ASSERT_FALSE(told.empty()) << recorder.Output();
        EXPECT_EQ(told.back().text, "READY=1") << recorder.Output();
        ExpectTakenWholeAndStoppedCleanly(recorder, systemd, port);
    }
}

// A text file copied over the running database in place (the same file, as cp writes it)
// while its write-ahead log holds the schema: /validate says why nothing is recorded, and
// the stop writes nothing back into it; it is left byte for byte as it was copied, its log
// beside it, and the log of the program names the loss.
TEST_F(RecorderProgram, ATextFileCopiedOverTheRunningDatabaseIsLeftAsItWasAndValidateSaysWhy) {
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");
    ASSERT_GT(std::filesystem::file_size(Database().string() + "-wal"), 0u);
    std::string notes;
    while (notes.size() < 64 * 1024) notes += "Somebody's notes, not a database.\n";
    {
        std::ofstream over(Database(), std::ios::binary | std::ios::trunc);
        over << notes;
    }
    const std::string answer = Curl(port, "/validate");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("The database file " + Database().string() + " was overwritten while the recorder had it open (" +
                          Database().string() + " is not the recorder's database: file is not a database)"),
              std::string::npos)
        << answer;
    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
    EXPECT_TRUE(TempFolder::Read(Database()) == notes);
    EXPECT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
    EXPECT_NE(TempFolder::Read(LogFile()).find("RecorderDB: the latest history of " + Database().string() +
                                               ", in its write-ahead log, could not be written back"),
              std::string::npos)
        << TempFolder::Read(LogFile());
}

// A good database on a full disk stops the start with the disk's error, not as a file of
// another program (which an operator might delete), and is left as it was.
TEST_F(RecorderProgram, ADatabaseOnAFullDiskStopsTheStartNamingTheErrorAndIsLeftAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs root";
    {
        auto recorder = Start(Hold(), Hold());
        ASSERT_EQ(Stop(*recorder), 0) << recorder->Output();
    }
    // The program and its database on a small file system of their own, filled up.
    const std::string full = (m_folder / "full").string();
    std::filesystem::create_directories(full);
    const std::uintmax_t room =
        std::filesystem::file_size(Executable()) + std::filesystem::file_size(Database()) + 64 * 1024;
    const std::string script = "mount -t tmpfs -o mode=0755,size=" + std::to_string(room) + " none '" + full + "' || exit 3\n" +
                               "cp '" + Executable().string() + "' '" + Database().string() + "' '" + full +
                               "/' || exit 3\n"
                               "dd if=/dev/zero of='" + full + "/filler' bs=4096 2>/dev/null\n'" + full +
                               "/QuendariumRecorderService' --port=" + std::to_string(Hold()) +
                               " --api-port=" + std::to_string(Hold()) + "\necho \"status $?\"\n" +
                               "cmp '" + full + "/QuendariumRecorderService.db' '" + Database().string() +
                               "' && echo unchanged\n";
    ChildProcess run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    const int status = run.Wait(60s);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no file system of its own: " << run.Output();
    const std::string& out = run.Output();
    EXPECT_NE(out.find("\n*** ERROR: " + full +
                       "/QuendariumRecorderService.db could not be read: disk I/O error (No space left on device); "
                       "it is left as it is\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("is not the recorder's database"), std::string::npos) << out;
    EXPECT_NE(out.find("\nstatus 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nunchanged\n"), std::string::npos) << out;
}

TEST_F(RecorderProgram, ExitEndsTheRunForThisComputerButNotForAnotherSite) {
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());
    const std::string refused = Curl(port, "/exit", {"-H", "Origin: http://pages.example"});
    EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
    EXPECT_EQ(CurlBody(port, "/validate"), "OK");

    const std::string answer = Curl(port, "/exit");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_EQ(ExitStatus(*recorder), 0) << recorder->Output();
}

// A request target may carry bytes from 0x80 on (HTTP lets them through): a C1 control,
// alone or in UTF-8, reaches the log escaped from every line that quotes the target.
TEST_F(RecorderProgram, ARequestTargetReachesTheLogEscapedOnEveryLine) {
    const std::uint16_t port = Hold();
    m_folder.Write(ConfigFile(), "recorder.connection\n");
    auto recorder = Start(port, Hold());
    {
        qdrm::test::HttpTestClient client(port);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.SendRaw("GET /?device=C1\x9b" "2J\xc2\x9b" "31mEVIL&type=events&start=1&end=2 HTTP/1.1\r\n"
                                   "Host: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(client.Read(20s).has_value());
    }
    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
    const std::string log = TempFolder::Read(LogFile());
    ASSERT_NE(log.find("OnHttpGetReceived: /?device=C1\\x9B2J\\x9B31mEVIL"), std::string::npos) << log;
    ASSERT_NE(log.find("Answering on its turn: "), std::string::npos) << log;
    for (const char* raw : {"C1\x9b", "\xc2\x9b"}) {
        const std::size_t at = log.find(raw);
        EXPECT_EQ(at, std::string::npos) << ::testing::PrintToString(
            at == std::string::npos ? std::string() : log.substr(at - std::min<std::size_t>(at, 100), 200));
    }
}

// Answers a client leaves unread count against the memory budget the clients share, as
// in the API service.
TEST_F(RecorderProgram, UnreadAnswersPastTheMemoryBudgetAreRefusedWhileASmallRequestPasses) {
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());
    if (Curl(port, "/swagger/swagger-ui-bundle.js", {"-o", "/dev/null", "-w", "%{http_code}"}) != "200")
        GTEST_SKIP() << "The build holds no Swagger UI (no npm registry)";
    qdrm::test::ExpectUnreadAnswersRefusedPastTheBudget(port, [this] { return TempFolder::Read(LogFile()); });
    EXPECT_EQ(Stop(*recorder), 0) << recorder->Output();
}

// A month of a 16-port hub (4 under the sanitizers, which are as slow with it), seeded
// once for the tests that read it, whose histories take seconds each while a small page
// or a health answer takes far less. Ten days: a month's six histories outlasted the
// test's time on a loaded machine.
class RecorderLongHistories : public qdrm::test::RecorderFolder {
protected:
    static void SetUpTestSuite() {
        s_seeded = new TempFolder;
        qdrm::test::SeededMonth month;
        month.m_ports = qdrm::test::kSanitizedAllocator ? 4 : 16;
        month.m_days = 10;
        qdrm::test::SeedMonth(*s_seeded / "month.db", "MONTH1", month);
    }
    static void TearDownTestSuite() {
        delete s_seeded;
        s_seeded = nullptr;
    }

    // The recorder over the month, with `environment` added to its own; its requests are
    // logged.
    std::unique_ptr<ChildProcess> StartOverTheMonth(std::uint16_t port, std::vector<std::string> environment) {
        std::filesystem::copy_file(*s_seeded / "month.db", Database());
        m_folder.Write(ConfigFile(), "recorder.connection\n");
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        return Start(port, Hold(), &environment);
    }
    // How often the log says `text` of the month's hub.
    int Logged(const std::string& text) {
        const std::string log = TempFolder::Read(LogFile());
        int count = 0;
        for (std::size_t at = log.find(text + "/?hub=MONTH1"); at != std::string::npos;
             at = log.find(text + "/?hub=MONTH1", at + 1))
            ++count;
        return count;
    }
    // `count` histories that each read every sample of the month (one bucket a port), asked
    // at once; once the recorder has them all, and as many as have turns have begun, it is
    // held (SIGSTOP) where it is, until AskWhileHeld lets it go on.
    std::vector<std::unique_ptr<ChildProcess>> AskLongHistoriesAndHold(ChildProcess& recorder, std::uint16_t port,
                                                                      int count) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                                "/?hub=MONTH1&type=history&step=9223372036854775&start=1";
        std::vector<std::unique_ptr<ChildProcess>> histories;
        for (int i = 0; i < count; ++i)
            histories.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
                "/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "90", url}));
        // Looked at every few milliseconds, so that the histories are held soon after they
        // begin, with most of their reading ahead of them.
        EXPECT_TRUE(qdrm::test::Eventually(
            [&] {
                return Logged("OnHttpGetReceived: ") >= count &&
                       Logged("Answering on its turn: ") >=
                           std::min(count, static_cast<int>(qdrm::recorderhttp::HistoryWork::kAtOnce));
            },
            60s, 2ms))
            << TempFolder::Read(LogFile());
        recorder.Signal(SIGSTOP);
        EXPECT_EQ(Answered(histories), 0u) << "a history ended before the recorder was held";
        return histories;
    }
    // curl's whole answer to `target`, asked while the recorder is held: it goes on only once
    // the request waits in its connection, so that it meets the request with its histories
    // where they were held, however quick they are and however slow this test is to ask.
    std::string AskWhileHeld(ChildProcess& recorder, std::uint16_t port, const std::string& target) {
        ChildProcess ask(
            {"/usr/bin/curl", "-s", "-i", "--max-time", "30", "http://127.0.0.1:" + std::to_string(port) + target});
        EXPECT_TRUE(qdrm::test::Eventually([&] { return UnreadBytesTo(port) > 0; }, 30s))
            << "the request never reached the recorder's port";
        recorder.Signal(SIGCONT);
        ask.Wait(40s);
        return ask.Output();
    }
    // What the connections to `port` on the loopback hold that their reader has not read
    // (the kernel's count, /proc/net/tcp).
    static unsigned long UnreadBytesTo(std::uint16_t port) {
        std::istringstream table(TempFolder::Read("/proc/net/tcp"));
        std::string line;
        std::getline(table, line);
        unsigned long unread = 0;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.find(':');
            const std::size_t queueColon = queues.find(':');
            if (colon == std::string::npos || queueColon == std::string::npos || state != "01") continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                unread += std::stoul(queues.substr(queueColon + 1), nullptr, 16);
        }
        return unread;
    }
    static std::size_t Answered(std::vector<std::unique_ptr<ChildProcess>>& histories) {
        std::size_t done = 0;
        for (auto& history : histories) done += history->Wait(1ms) != -1 ? 1 : 0;
        return done;
    }
    void ExpectAnsweredWholeAndStop(std::vector<std::unique_ptr<ChildProcess>>& histories, ChildProcess& recorder) {
        for (auto& history : histories) {
            history->Wait(90s);
            EXPECT_EQ(history->Output(), "200");
        }
        EXPECT_EQ(Stop(recorder), 0);
    }

    // Whatever the machine's pace, the last ones to get their turn are answered whole.
    const std::vector<std::string> m_patient{"QUENDARIUM_RECORDER_HISTORY_LIMIT=600000",
                                             "QUENDARIUM_RECORDER_HISTORY_WAIT=600000"};

private:
    static inline TempFolder* s_seeded = nullptr;
};

// Long histories are read off the network threads, a few at once: while as many are read
// as there are network threads, the health route is answered, before any of them.
TEST_F(RecorderLongHistories, WhileLongHistoriesAreReadTheHealthRouteIsAnsweredFirst) {
    const std::uint16_t port = Hold();
    auto recorder = StartOverTheMonth(port, m_patient);
    auto histories = AskLongHistoriesAndHold(*recorder, port, 4);
    const std::string health = AskWhileHeld(*recorder, port, "/validate");
    EXPECT_EQ(Answered(histories), 0u) << "histories answered before the health route";
    EXPECT_EQ(health.substr(health.find("\r\n\r\n") + 4), "OK") << health;
    ExpectAnsweredWholeAndStop(histories, *recorder);
}

// A small page never waits for the long windows: with both their turns taken and more
// of them waiting, a page of ten is answered before any of them.
TEST_F(RecorderLongHistories, ASmallPageIsAnsweredBeforeTheLongWindowsAskedFirst) {
    const std::uint16_t port = Hold();
    auto recorder = StartOverTheMonth(port, m_patient);
    auto histories = AskLongHistoriesAndHold(*recorder, port, 4);
    const std::string page = AskWhileHeld(*recorder, port, "/api/v1/hubs/MONTH1/history?limit=10");
    EXPECT_EQ(Answered(histories), 0u) << "long windows answered before the small page";
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("\"_metadata\""), std::string::npos) << page;
    ExpectAnsweredWholeAndStop(histories, *recorder);
}

// The wait for a turn has a bound of its own: past it, the answer is 503, busy, with when
// to ask again.
TEST_F(RecorderLongHistories, AHistoryThatGetsNoTurnInTimeIsAnsweredBusy) {
    const std::uint16_t port = Hold();
    auto recorder =
        StartOverTheMonth(port, {"QUENDARIUM_RECORDER_HISTORY_LIMIT=600000", "QUENDARIUM_RECORDER_HISTORY_WAIT=1"});
    auto histories = AskLongHistoriesAndHold(*recorder, port, 2);
    // Both turns are taken: a third long window finds none.
    const std::string busy = AskWhileHeld(*recorder, port, "/?hub=MONTH1&type=history&step=9223372036854775&start=1");
    EXPECT_EQ(Answered(histories), 0u) << "long windows answered before the third was refused";
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("busy answering other histories"), std::string::npos) << busy;
    ExpectAnsweredWholeAndStop(histories, *recorder);
}

}  // namespace
