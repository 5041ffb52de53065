/*
 * Takes the process-wide Core through Init and Shutdown and checks which singletons exist before
 * and after, and which log lines each leaves. The fixture points the settings at a temporary
 * folder, empties the captured log, and afterwards removes a Core the test left behind. The first
 * tests compare the logged steps with exact lists; the later ones shut down while a job is still
 * on the pool, called from the test or from the job itself. All of this state is global to the
 * process, so a test that leaves some behind affects the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <gsl/narrow>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "CoreShutdownLines.h"
#include "Eventually.h"
#include "TempFolder.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Job.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/Service_Linux.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmplatform/registry/LinuxRegistry.h"

namespace {

using namespace std::chrono_literals;
using qdrm::api::Core;
using qdrm::api::USBTree;
using qdrm::test::CapturingAppender;
namespace lib = qdrm::lib;

using qdrm::test::kCoreShutdownLines;

class CoreLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        lib::Settings::m_settingsPath = m_folder.Path();
        // The capture is shared by the whole process, so lines of an earlier test would otherwise
        // be counted here.
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override {
        // Reached with a Core still running when an ASSERT ended the test early, and with none
        // when the test destroyed its own.
        if (Core* core = Core::Instance()) {
            core->Shutdown(false);
            Core::Destroy();
        }
        qdrm::service::Service::m_apiService.reset();
        lib::Settings::m_settingsPath.clear();
    }
    static Core& MakeCore() {
        Core& core = Core::Create(4);
        // Cleared before Init, because the tests read the log after Shutdown and later tests go on
        // logging in the same process.
        core.m_endLoggingAtShutdown = false;
        return core;
    }
    // The messages logged so far that begin with `prefix`, with the lines they are on.
    static std::vector<CapturingAppender::Entry> Logged(const std::string& prefix) {
        std::vector<CapturingAppender::Entry> found;
        // rfind from position 0 can match only at the very start, so an entry with the prefix
        // further in is dropped.
        for (auto& entry : CapturingAppender::Instance().Matching(prefix))
            if (entry.message.rfind(prefix, 0) == 0) found.push_back(entry);
        return found;
    }
    static std::vector<std::string> Messages(const std::vector<CapturingAppender::Entry>& entries) {
        std::vector<std::string> messages;
        // Keeps the first line only: "a\nb" gives "a", and without a line break find returns npos
        // and the message stays whole.
        for (const auto& entry : entries) messages.push_back(entry.message.substr(0, entry.message.find('\n')));
        return messages;
    }

    // As a member it exists before SetUp takes its path and goes after TearDown, so the folder
    // outlasts the shutdown.
    qdrm::test::TempFolder m_folder;
};

TEST_F(CoreLifeCycle, StartsTheBaseObjectsAndTearsThemDownInOrderOnce) {
    Core& core = MakeCore();
    ASSERT_TRUE(core.Init(true, false, false, true));
    EXPECT_FALSE(core.IsShuttingDown());
    EXPECT_NE(lib::TaskManager::Instance(), nullptr);
    EXPECT_EQ(lib::TaskManager::Instance()->m_numThreads, 4u);
    EXPECT_NE(lib::TimerManager::Instance(), nullptr);
    EXPECT_NE(lib::Watchdog::Instance(), nullptr);
    EXPECT_NE(qdrm::service::ServiceUserManager::Instance(), nullptr);
    ASSERT_NE(lib::GUIDManager::Instance(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_folder / "quendarium-hub-api.guid"));
    // Compares the whole list, so a step added, dropped or moved in Init fails here.
    EXPECT_EQ(Messages(Logged("Core::Init")),
              (std::vector<std::string>{"Core::Init - Start watchdog", "Core::Init - Start service user manager",
                                        "Core::Init - Start USBTree", "Core::Init - Start RFID Manager",
                                        "Core::Init - Start CoreDiscovery", "Core::Init - Start Device Discovery"}));
    ASSERT_NE(USBTree::Instance(), nullptr);
    EXPECT_NE(qdrm::api::RFIDManager::Instance(), nullptr);
    EXPECT_NE(qdrm::api::CoreDiscovery::Instance(), nullptr);
    // The tree reads this computer's sysfs, and the hot-plug source's report of the
    // devices present (none here) brings its first scan.
    EXPECT_NE(dynamic_cast<const qdrm::platform::LinuxRegistry*>(USBTree::Instance()->GetPlatform().m_registry.get()),
              nullptr);
    EXPECT_TRUE(qdrm::test::Eventually([] { return USBTree::Instance()->IsTreeProcessed(); }));

    core.Shutdown(false);
    EXPECT_TRUE(core.IsShuttingDown());
    EXPECT_EQ(lib::TaskManager::Instance(), nullptr);
    EXPECT_EQ(lib::TimerManager::Instance(), nullptr);
    EXPECT_EQ(lib::Watchdog::Instance(), nullptr);
    EXPECT_EQ(qdrm::service::ServiceUserManager::Instance(), nullptr);
    EXPECT_EQ(lib::GUIDManager::Instance(), nullptr);
    EXPECT_EQ(USBTree::Instance(), nullptr);
    EXPECT_EQ(qdrm::api::CoreDiscovery::Instance(), nullptr);
    EXPECT_EQ(qdrm::api::RFIDManager::Instance(), nullptr);
    std::vector<std::string> expected = qdrm::test::kCoreShutdownLinesWithDiscovery;
    // The two RFID lines go in at index 1, after the first shutdown line and ahead of the rest of
    // the shared list.
    expected.insert(expected.begin() + 1,
                    {"Core::Shutdown - Shutdown RFDIDManager", "Core::Shutdown - Shutdown RFDIDManager - DONE"});
    EXPECT_EQ(Messages(Logged("Core::Shutdown")), expected);

    // The capture was not cleared, so a teardown that ran again would raise the count above the
    // expected size.
    core.Shutdown(false);
    EXPECT_EQ(Logged("Core::Shutdown").size(), expected.size());
}

TEST_F(CoreLifeCycle, TheTelnetPortOfTheInstallOptionsDecidesWhetherTheConsoleStarts) {
    boost::system::error_code ec;
    qdrm::service::ServiceInstaller installer("QuendariumApiService", ec);
    qdrm::service::Service::m_apiService = std::make_unique<qdrm::service::Service_Linux>(installer, true, true, false);
    for (const std::uint16_t telnetPort : {0, 43427}) {
        // Without this the second pass would find two "Start Service" lines, its own and the first
        // pass's.
        CapturingAppender::Instance().Clear();
        // The service was built before the loop, so the test relies on it seeing a port set on the
        // installer afterwards.
        installer.m_options.m_telnetPort = telnetPort;
        Core& core = MakeCore();
        ASSERT_TRUE(core.Init(false, false, true, false));
        EXPECT_EQ(Logged("Core::Init - Start Service").size(), 1u);
        EXPECT_EQ(Logged("Core::Init - Telnet Service is disabled").size(), telnetPort == 0 ? 1u : 0u);
        core.Shutdown(false);
        Core::Destroy();
    }
}

// A job that runs until the pool asks it to stop, and then does what jobs do: reads
// the timers, adds one and drops one it made earlier.
class JobThatStopsWhenAsked : public lib::Job {
public:
    void run() override {
        m_running.store(true);
        // The limit frees the worker if the request to stop does not come.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!m_aborted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // Noted before the two timer calls below; m_finished is set last, so it stands for the
        // whole body having run.
        m_timersPresent.store(lib::TimerManager::Instance() != nullptr);
        lib::TimerManager::Add(1h, [] {}, "AddedWhileStopping");
        m_earlierTimer.reset();
        m_finished.store(true);
    }

    // Not atomic like the flags: the test sets it before handing the job over, and from then on
    // only run() changes it.
    lib::TimerHandle m_earlierTimer;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_timersPresent{false};
    std::atomic<bool> m_finished{false};
};

TEST_F(CoreLifeCycle, NoJobOutlivesTheTimerManager) {
    Core& core = MakeCore();
    ASSERT_TRUE(core.Init(false, false, false, false));
    auto job = std::make_shared<JobThatStopsWhenAsked>();
    job->m_earlierTimer = lib::TimerManager::Add(1h, [] {}, "Earlier");
    ASSERT_TRUE(job->m_earlierTimer);
    lib::TaskManager::Instance()->AddImpl(job);
    // Shutting down while the job was still queued would not show what happens to a running one.
    ASSERT_TRUE(qdrm::test::Eventually([&] { return job->m_running.load(); }, 30s));

    core.Shutdown(false);
    // Read with no waiting, so Shutdown itself must have waited for the job.
    EXPECT_TRUE(job->m_finished.load());
    EXPECT_TRUE(job->m_timersPresent.load()) << "the timer manager was gone while a job still ran";
    EXPECT_EQ(lib::TimerManager::Instance(), nullptr);
}

TEST_F(CoreLifeCycle, AShutdownAskedForByAJobRunsOnItsOwnThread) {
    Core& core = MakeCore();
    ASSERT_TRUE(core.Init(false, false, false, false));
    std::atomic<bool> returned{false};
    lib::TaskManager::Add(
        [&] {
            // This call has to return before the teardown is complete, since the teardown waits
            // for this very job.
            core.Shutdown(false);
            // Still on the pool, which cannot have gone: it waits for this job.
            returned.store(lib::TaskManager::Instance() != nullptr);
        },
        "AskForShutdown");

    // Makes sure the job's request came first; otherwise the call below could be the one that
    // starts the teardown.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!core.IsShuttingDown() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(core.IsShuttingDown());
    // A second caller waits until the teardown has finished.
    core.Shutdown(false);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(lib::TaskManager::Instance(), nullptr);

    const auto lines = Logged("Core::Shutdown");
    // An exact match also shows that two callers led to a single teardown.
    EXPECT_EQ(Messages(lines), kCoreShutdownLines);
    for (const auto& entry : lines) EXPECT_NE(entry.line.find(":Core::Shutdown]"), std::string::npos) << entry.line;
}

TEST_F(CoreLifeCycle, AForcedShutdownEndsTheProcessWithStatusZero) {
    // The threadsafe style runs the test afresh in a new process instead of only forking one that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Status 3 is reached if Init fails or the forced Shutdown returns, so 0 means that Shutdown
    // ended the process itself.
    EXPECT_EXIT(
        {
            Core& core = MakeCore();
            if (core.Init(false, false, false, false)) core.Shutdown(true);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CoreConstruction, RefusesMoreWorkersThanSixteenBitsHold) {
    // In sixteen bits 70000 would become 4464, and gsl's checked conversion throws when the value
    // changes; 65535 is the largest that fits.
    EXPECT_THROW(Core(70000), gsl::narrowing_error);
    EXPECT_EQ(Core(65535).m_numThreads, 65535);
}

}  // namespace
