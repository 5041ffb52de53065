/*
 * Checks how ServiceUserManager follows the users of a service and what it does when the last one
 * leaves. A user is counted for as long as the object from AddImpl lives; dropping the last one
 * leads to a check-up. In a console run that reports NoUsers, while a service that ends itself
 * gets a delayed stop timer, which a new user cancels. The tests watch this through recorded
 * events, pending timers, captured log lines and a fake service that counts stop requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using qdrm::lib::TaskManager;
using qdrm::lib::TimerManager;
using qdrm::service::Service;
using qdrm::service::ServiceUser;
using qdrm::service::ServiceUserManager;
using Event = qdrm::service::ServiceUserManagerEvent;

using qdrm::test::Eventually;

// A service that only records that it was asked to end for want of users.
class FakeService : public Service {
public:
    using Service::Service;
    // The stubs satisfy the interface without running anything. IsServiceImpl simply returns
    // m_checkedIn, so a test decides by that field whether the service counts as started by a
    // service manager.
    bool Run(boost::system::error_code&) override { return false; }
    bool Start(int, char**) override { return true; }
    bool RunOrDoConsole(int, char**, bool, boost::system::error_code&) override { return false; }
    void EndRunLoop() override {}
    void Restart() override {}
    void NoCurrentUsers() override { ++m_noCurrentUsers; }
    void Stop() override {}
    void Shutdown() override {}
    void Pause() override {}
    void Continue() override {}
    bool IsServiceImpl() override { return m_checkedIn; }

    // Atomic because the stop timer can raise it on another thread while a test polls it.
    std::atomic<int> m_noCurrentUsers{0};
};

class ServiceUsers : public ::testing::Test {
protected:
    // The appender is shared by all tests, so lines left by an earlier one would spoil the checks
    // for matching or absent messages.
    void SetUp() override {
        qdrm::test::CapturingAppender::Instance().Clear();
        TaskManager::Create(2);
        TimerManager::CreateOnce();
    }
    // The user manager goes first, while the timers and tasks behind its pending stop still exist.
    // The static service pointer would outlive the fixture, so it is reset here, before the
    // m_installer it was built with is destroyed.
    void TearDown() override {
        ServiceUserManager::Destroy();
        TimerManager::Destroy();
        TaskManager::Destroy();
        qdrm::lib::Watchdog::Destroy();
        Service::m_apiService.reset();
    }

    // Call InstallSelfEndingService first if the test needs a service that ends itself. Tests pass
    // a short delay to see the stop happen and a long one to keep it pending.
    ServiceUserManager& CreateManager(std::chrono::nanoseconds stopDelay = 10s) {
        ServiceUserManager& manager = ServiceUserManager::Create(stopDelay);
        // Events may arrive on another thread, hence the lock here and in Events.
        m_eventHandle = manager.RegisterEventCallback([this](Event event) {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(event);
        });
        return manager;
    }
    // A service that the service manager started and whose installer ends it when idle.
    FakeService& InstallSelfEndingService() {
        // Both flags matter: this one asks for the stop when idle, and m_checkedIn makes the fake
        // pass for a managed service.
        m_installer.m_stopWhenUnused = true;
        auto service = std::make_unique<FakeService>(m_installer, true, true, false);
        service->m_checkedIn = true;
        FakeService& raw = *service;
        Service::m_apiService = std::move(service);
        return raw;
    }
    // Returns a copy, so a test can inspect it while further events arrive.
    std::vector<Event> Events() {
        std::lock_guard lock(m_eventsMutex);
        return m_events;
    }
    // Finds the stop timers by name among all pending ones, so renaming SignalServiceStop would
    // make this count 0.
    static std::size_t PendingStops() {
        std::vector<TimerManager::GetPendingTimerInfoEntry> timers;
        TimerManager::Instance()->GetPendingTimerInfo(timers);
        std::size_t stops = 0;
        for (const auto& timer : timers)
            stops += timer.name.find("ServiceUserManager::SignalServiceStop") != std::string_view::npos;
        return stops;
    }

    boost::system::error_code m_ec;
    qdrm::service::ServiceInstaller m_installer{"ut-service", m_ec};
    std::mutex m_eventsMutex;
    std::vector<Event> m_events;
    // Declared last and so released first, before the mutex and the list its callback uses.
    std::shared_ptr<qdrm::lib::CallbackHandleImplBase> m_eventHandle;
};

TEST_F(ServiceUsers, AddingAndLosingUsersInAConsoleRunOnlyReportsEvents) {
    ServiceUserManager& manager = CreateManager();
    // The count is static and may include users from elsewhere, so the checks compare with this
    // starting value.
    const int liveBefore = ServiceUser::m_serviceUserInstanceCount.load();
    auto first = manager.AddImpl("DaemonClientConnection from 127.0.0.1:1");
    auto second = manager.AddImpl("DaemonClientConnection from 127.0.0.1:2");
    EXPECT_EQ(ServiceUser::m_serviceUserInstanceCount.load(), liveBefore + 2);
    first.reset();  // another user remains: no check-up
    auto third = manager.AddImpl("third");
    // Three additions give three events; dropping the first user added none, as the second was
    // still there.
    EXPECT_EQ(Events(), (std::vector<Event>{Event::FirstUser, Event::UserAdded, Event::UserAdded}));
    EXPECT_TRUE(manager.AnyActiveUsers());

    second.reset();
    third.reset();
    const std::vector<Event> events = Events();
    EXPECT_EQ(events.back(), Event::NoUsers);
    // Dropping the second user left the third, so only the last departure may report NoUsers.
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::NoUsers), 1);
    EXPECT_FALSE(manager.AnyActiveUsers());
    EXPECT_EQ(PendingStops(), 0u) << "a console run never ends itself";
    EXPECT_EQ(ServiceUser::m_serviceUserInstanceCount.load(), liveBefore);

    // The check-up emptied the list: the next user is a first user again.
    auto again = manager.AddImpl("again");
    EXPECT_EQ(Events().back(), Event::FirstUser);
    EXPECT_FALSE(qdrm::test::CapturingAppender::Instance().Matching("delete ServiceUser(third) : count = ").empty());
}

// Creating and destroying the manager without a user must not pass for the last user leaving.
TEST_F(ServiceUsers, NoCheckupBeforeTheFirstUser) {
    CreateManager();
    ServiceUserManager::Destroy();
    EXPECT_TRUE(qdrm::test::CapturingAppender::Instance().Matching("ServiceUserManager::Checkup").empty());
    EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceUsers, AServiceThatEndsItselfWaitsAndANewUserCancelsTheStop) {
    FakeService& service = InstallSelfEndingService();
    // An hour keeps the timer from firing during the test, so the pending stop can be counted.
    ServiceUserManager& manager = CreateManager(1h);
    auto user = manager.AddImpl("first");
    user.reset();
    EXPECT_EQ(PendingStops(), 1u);
    // A second check-up moves the pending stop instead of adding another.
    manager.CheckupImpl();
    EXPECT_EQ(PendingStops(), 1u);
    // NoUsers is missing here, unlike in a console run: the stop is still pending and may yet be
    // cancelled.
    EXPECT_EQ(Events(), (std::vector<Event>{Event::FirstUser}));

    auto next = manager.AddImpl("next");
    // Polled, as the timer need not be gone the moment AddImpl returns.
    EXPECT_TRUE(Eventually([] { return PendingStops() == 0; }));
    EXPECT_EQ(service.m_noCurrentUsers.load(), 0);
    EXPECT_EQ(ServiceUserManager::Instance(), &manager);
}

TEST_F(ServiceUsers, TheStopTimerRechecksAndKeepsAServiceThatHasUsers) {
    FakeService& service = InstallSelfEndingService();
    ServiceUserManager& manager = CreateManager();
    auto user = manager.AddImpl("client");
    // Calls directly what the timer would call, as if it fired just after a user had arrived; the
    // stop must then be dropped.
    manager.SignalServiceStop();
    EXPECT_EQ(qdrm::test::CapturingAppender::Instance()
                  .Matching("ServiceUserManager::SignalServiceStop: There are active users")
                  .size(),
              1u);
    EXPECT_EQ(service.m_noCurrentUsers.load(), 0);
    EXPECT_EQ(ServiceUserManager::Instance(), &manager);
}

TEST_F(ServiceUsers, AnIdleSelfEndingServiceEndsAndTheManagerGoes) {
    FakeService& service = InstallSelfEndingService();
    ServiceUserManager& manager = CreateManager(20ms);
    // The returned user is a temporary, destroyed at the end of this statement, which starts the
    // 20 ms delay.
    manager.AddImpl("short-lived");  // dropped at once: the last user left
    ASSERT_TRUE(Eventually([&] { return service.m_noCurrentUsers.load() == 1; }));
    // Waited for separately, since the manager may go after the service was told. From here on the
    // reference above dangles and must not be used.
    EXPECT_TRUE(Eventually([] { return ServiceUserManager::Instance() == nullptr; }));
    EXPECT_FALSE(qdrm::test::CapturingAppender::Instance()
                     .Matching("ServiceUserManager::SignalServiceStop: Still no users, signalling quit")
                     .empty());
}

TEST_F(ServiceUsers, UsersOutlivingTheManagerOnlyCountDown) {
    ServiceUserManager& manager = CreateManager();
    auto user = manager.AddImpl("late");
    const int live = ServiceUser::m_serviceUserInstanceCount.load();
    ServiceUserManager::Destroy();
    // Cleared after Destroy, so the last check sees only what dropping the user logs.
    qdrm::test::CapturingAppender::Instance().Clear();
    user.reset();
    // The user's destructor must still lower the count, but without a check-up, because its
    // manager is gone.
    EXPECT_EQ(ServiceUser::m_serviceUserInstanceCount.load(), live - 1);
    EXPECT_TRUE(qdrm::test::CapturingAppender::Instance().Matching("ServiceUserManager::Checkup").empty());
}

}  // namespace
