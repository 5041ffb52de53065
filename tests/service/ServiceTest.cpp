/*
 * Runs Service_Linux against an in-memory service manager and checks which operations reach the
 * implementation, on which thread, and what is reported to the manager. RunOrDoConsole blocks the
 * test's thread, so each full run plants a hook in OnStart that starts a worker, and the worker
 * ends the run by Restart or SIGTERM. The worker is joined before the recorded state is judged.
 * The last test instead starts a helper program, because a relaunch replaces the whole process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <gsl/narrow>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"
#include "qdrmplatform/service/InMemoryServiceManager.h"

namespace {

using namespace std::chrono_literals;
using qdrm::platform::InMemoryServiceManager;
using qdrm::service::Service;
using qdrm::service::Service_Linux;

// Records what the framework asked of it and on which thread.
class RecordingImplementation : public qdrm::service::ServiceImplementation {
public:
    // Copies the arguments into strings so the checks need no argv later. The hook runs before
    // this returns, which lets a test act while the start is still under way.
    bool OnStart(int argc, char** argv) override {
        m_calls.push_back("OnStart");
        m_startArgc = argc;
        // Kept apart from the count, since an argc of 0 alone would not tell a null argv from an
        // empty array.
        m_startArgvNull = argv == nullptr;
        for (int i = 0; i < argc; ++i) m_startArgs.emplace_back(argv[i]);
        if (m_onStart) m_onStart();
        return true;
    }
    void OnStop() override {
        m_calls.push_back("OnStop");
        m_stopThread = std::this_thread::get_id();
    }
    void OnPause() override { m_calls.push_back("OnPause"); }
    void OnContinue() override { m_calls.push_back("OnContinue"); }
    void OnShutdown() override { m_calls.push_back("OnShutdown"); }

    std::vector<std::string> m_calls;
    int m_startArgc = -1;
    bool m_startArgvNull = false;
    std::vector<std::string> m_startArgs;
    std::thread::id m_stopThread;
    // Empty unless a test sets it; OnStart checks before calling, as an empty std::function would
    // throw.
    std::function<void()> m_onStart;
};

class ServiceFramework : public ::testing::Test {
protected:
    // Service::m_implementation is static and takes ownership; the raw pointer stays usable for
    // the checks until TearDown resets it.
    void SetUp() override {
        auto implementation = std::make_unique<RecordingImplementation>();
        m_implementation = implementation.get();
        Service::m_implementation = std::move(implementation);
    }
    // Joins first: a worker may still be calling into the service, and destroying a joinable
    // std::thread ends the program. After a test's own join this does nothing.
    void TearDown() override {
        if (m_worker.joinable()) m_worker.join();
        Service::m_implementation.reset();
    }
    // The manager moves into the service, so m_manager is to be used only while the returned
    // service lives. A second call points it at the new manager.
    std::unique_ptr<Service_Linux> MakeService(bool startedByServiceManager) {
        auto manager = std::make_unique<InMemoryServiceManager>(startedByServiceManager);
        m_manager = manager.get();
        return std::make_unique<Service_Linux>(m_installer, true, true, false, std::move(manager));
    }

    // Must stay declared before m_installer, whose initializer takes it.
    boost::system::error_code m_ec;
    qdrm::service::ServiceInstaller m_installer{"ut-service", m_ec};
    RecordingImplementation* m_implementation = nullptr;
    InMemoryServiceManager* m_manager = nullptr;
    std::thread m_worker;
};

TEST_F(ServiceFramework, AsAConsoleProgramItStartsWithTheArgumentsAndARestartFromAnyThreadStopsIt) {
    auto service = MakeService(false);
    Service_Linux* raw = service.get();
    // Like a pool job asking for a restart while the main loop runs.
    m_implementation->m_onStart = [&] { m_worker = std::thread([raw] { raw->Restart(); }); };
    char program[] = "prog", option[] = "--port=1";
    char* argv[] = {program, option, nullptr};

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(service->RunOrDoConsole(2, argv, false, m_ec));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    m_worker.join();

    EXPECT_EQ(printed, std::string(Service_Linux::kConsoleLine) + "\n");
    EXPECT_EQ(m_implementation->m_calls, (std::vector<std::string>{"OnStart", "OnStop"}));
    EXPECT_EQ(m_implementation->m_startArgs, (std::vector<std::string>{"prog", "--port=1"}));
    // Restart was called on the worker, yet OnStop has to run on the thread that called
    // RunOrDoConsole.
    EXPECT_EQ(m_implementation->m_stopThread, std::this_thread::get_id());
    EXPECT_FALSE(service->m_checkedIn);
    EXPECT_FALSE(service->IsServiceImpl());
    EXPECT_TRUE(m_manager->Notifications().empty());
}

TEST_F(ServiceFramework, UnderTheServiceManagerItStartsWithoutArgumentsReportsReadinessAndStopsOnSigterm) {
    auto service = MakeService(true);
    bool serviceWhileRunning = false;
    m_implementation->m_onStart = [&] {
        serviceWhileRunning = service->IsServiceImpl();
        // Sent to the whole process: if the service did not handle it, the default action would
        // end the test program itself.
        m_worker = std::thread([] { ::kill(::getpid(), SIGTERM); });
    };
    char program[] = "prog";
    char* argv[] = {program, nullptr};

    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(service->RunOrDoConsole(1, argv, false, m_ec));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    m_worker.join();

    // The run was given one argument, but under the service manager OnStart gets 0 and a null
    // argv.
    EXPECT_EQ(m_implementation->m_startArgc, 0);
    EXPECT_TRUE(m_implementation->m_startArgvNull);
    EXPECT_EQ(m_implementation->m_calls, (std::vector<std::string>{"OnStart", "OnStop"}));
    EXPECT_EQ(m_implementation->m_stopThread, std::this_thread::get_id());
    EXPECT_TRUE(serviceWhileRunning);
    // m_checkedIn outlasts the run while IsServiceImpl turns false again, so the two are not
    // interchangeable; hence the sample taken inside OnStart.
    EXPECT_TRUE(service->m_checkedIn);
    EXPECT_FALSE(service->IsServiceImpl());
    EXPECT_EQ(m_manager->Notifications(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));

    // The service's end gives SIGTERM back to its former handler.
    service.reset();
    // A null new action makes sigaction only report the current one.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// A start that takes long asks the service manager for more time from a thread of its own,
// with what it does, in one message; a status alone asks for none. A line break in a status
// (a file's name may hold one) ends it: it would begin another assignment. From the console
// nothing is sent.
TEST_F(ServiceFramework, AStartAsksForTimeWithItsStatusInOneMessageOnlyUnderTheServiceManager) {
    for (const bool managed : {true, false}) {
        SCOPED_TRACE(managed);
        auto service = MakeService(managed);
        Service_Linux* raw = service.get();
        std::string longName;
        // Each character is two bytes in UTF-8, so the name comes to 4000 bytes.
        for (int i = 0; i < 2000; ++i) longName += "\u00e9";
        m_implementation->m_onStart = [&] {
            std::thread asker([raw, &longName] {
                raw->ExtendStart(std::chrono::seconds(30), "Checking /data/history.db");
                raw->ExtendStart(std::chrono::microseconds(0), "Waiting for /data/odd\nREADY=1");
                // A path of thousands of bytes, cut where no character is split.
                raw->ExtendStart(std::chrono::seconds(30), "Checking /d" + longName);
            });
            // Joined inside OnStart, so all three requests are sent before the start completes and
            // must come ahead of READY=1.
            asker.join();
            m_worker = std::thread([raw] { raw->Restart(); });
        };
        char program[] = "prog";
        char* argv[] = {program, nullptr};
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(service->RunOrDoConsole(1, argv, false, m_ec));
        ::testing::internal::GetCapturedStdout();
        m_worker.join();
        // 30 seconds become 30000000 microseconds, and a zero duration leaves the first assignment
        // out. In the long status, "Checking /d" takes 11 bytes and 500 bytes of the name follow,
        // 511 in all; 500 is even, so it ends after 250 whole characters.
        const std::vector<std::string> sent =
            managed ? std::vector<std::string>{"EXTEND_TIMEOUT_USEC=30000000\nSTATUS=Checking /data/history.db",
                                               "STATUS=Waiting for /data/odd",
                                               "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=Checking /d" + longName.substr(0, 500),
                                               "READY=1", "STOPPING=1"}
                    : std::vector<std::string>{};
        EXPECT_EQ(m_manager->Notifications(), sent);
    }
}

TEST_F(ServiceFramework, DaemonOnlyWithoutAServiceManagerStartsNothing) {
    auto service = MakeService(false);
    char program[] = "prog";
    char* argv[] = {program, nullptr};
    // The third argument demands a service manager; without one the call returns false at once, so
    // no worker is needed to end a run.
    EXPECT_FALSE(service->RunOrDoConsole(1, argv, true, m_ec));
    EXPECT_TRUE(m_implementation->m_calls.empty());
}

TEST_F(ServiceFramework, EachControlCallsExactlyItsOperation) {
    auto service = MakeService(false);
    const std::vector<std::pair<void (Service::*)(), std::string>> controls{
        {&Service::Pause, "OnPause"}, {&Service::Continue, "OnContinue"}, {&Service::Shutdown, "OnShutdown"},
        {&Service::Stop, "OnStop"}};
    // Calls go through pointers to Service's members, so virtual dispatch picks the override.
    // Clearing the list each round makes the comparison catch extra calls as well as missing ones.
    for (const auto& [control, expected] : controls) {
        m_implementation->m_calls.clear();
        (service.get()->*control)();
        EXPECT_EQ(m_implementation->m_calls, std::vector<std::string>{expected});
    }
    // A negative count is refused by a checked conversion, which throws instead of wrapping to a
    // huge value.
    EXPECT_THROW(service->Start(-1, nullptr), gsl::narrowing_error);
}

TEST(ServiceRelaunch, ReplacesTheProcessWithTheExecutableAndTheRecordedArguments) {
    const std::string helper = QDRM_RELAUNCH_HELPER_PATH;
    qdrm::test::ChildProcess child({helper, "first", "with space"});
    const int status = child.Wait(10s);
    // The exit code has meaning only after a normal exit, so this check has to stop the test
    // first.
    ASSERT_TRUE(WIFEXITED(status)) << status << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string pid = std::to_string(child.Pid());
    // Both ids are the child's own, which shows that the process was replaced and no new one
    // started. The brackets show that "with space" stayed one argument.
    EXPECT_EQ(child.Output(), "relaunched from " + pid + " as " + pid + ": [" + helper + "] [first] [with space]\n");
}

}  // namespace
