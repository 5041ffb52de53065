/*
 * Tracks who is using the service and ends it some time after the last user has left. Users share
 * one handle whose deleter runs a check-up; that check-up either sends the NoUsers event or starts
 * a stop timer, and the timer's job looks for users once more before it signals the service and
 * has the manager destroyed. m_usersMutex guards the user list, the handles and the timer, and
 * whatever could call back into the manager is released or called after unlocking.
 */
#include "qdrmlib/ServiceUserManager.h"

#include <utility>
#include <vector>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::service {

// The count serves the log lines alone. fetch_add returns the value before the addition, hence the
// + 1.
ServiceUser::ServiceUser(const char* name, std::shared_ptr<GlobalServiceUserHandle> handle)
    : m_name(name), m_handle(std::move(handle)) {
    const std::int32_t count = m_serviceUserInstanceCount.fetch_add(1) + 1;
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "new ServiceUser(%s) : count = %d", m_name.c_str(), count);
}

ServiceUser::~ServiceUser() {
    const std::int32_t count = m_serviceUserInstanceCount.fetch_sub(1) - 1;
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "delete ServiceUser(%s) : count = %d", m_name.c_str(), count);
    // When this was the last holder, the handle's deleter runs the check-up here.
    m_handle.reset();
}

ServiceUserManager::ServiceUserManager(std::chrono::nanoseconds stopDelay) : m_stopDelay(stopDelay) {
    // With no user yet, this reference keeps the first handle alive, so no check-up runs before
    // somebody has come. The first AddImpl lets it go.
    m_ownHandle = NewHandle();
    m_handle = m_ownHandle;
}

ServiceUserManager::~ServiceUserManager() {
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "delete ServiceUserManager");
    m_eventCallbacks.UnregisterAll();
}

// The handle expires exactly once, on the thread that drops its last reference: that is
// the moment the last user left.
std::shared_ptr<GlobalServiceUserHandle> ServiceUserManager::NewHandle() {
    return std::shared_ptr<GlobalServiceUserHandle>(new GlobalServiceUserHandle, [](GlobalServiceUserHandle* handle) {
        delete handle;
        // Asked for at the moment of expiry, since the manager may be gone by then; in that case
        // nothing is checked.
        if (ServiceUserManager* manager = Instance()) manager->CheckupImpl();
    });
}

std::shared_ptr<ServiceUser> ServiceUserManager::AddImpl(const char* name) {
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::Add : %s", name);
    std::shared_ptr<ServiceUser> user;
    // Declared outside the locked block so that they are released after it: a handle's end can run
    // CheckupImpl, which takes the same mutex.
    std::shared_ptr<GlobalServiceUserHandle> ownHandle;
    lib::TimerHandle cancelledStop;
    std::size_t entries = 0;
    {
        std::lock_guard lock(m_usersMutex);
        std::shared_ptr<GlobalServiceUserHandle> handle = m_handle.lock();
        // The former users have all left and their handle has expired. A new one is needed for the
        // next departure to be noticed.
        if (!handle) {
            handle = NewHandle();
            m_handle = handle;
        }
        user = std::make_shared<ServiceUser>(name, std::move(handle));
        // The user holds the handle now, so letting go of ours ends nothing.
        ownHandle = std::move(m_ownHandle);
        entries = m_users.size();
        m_users.push_back(user);
        // Takes a pending stop away from the manager. A stop job that is already running finds the
        // new user in its own re-check.
        cancelledStop = std::move(m_stopTimer);
    }
    // Sent without the lock, so that a callback can call the manager.
    m_eventCallbacks.Notify(entries == 0 ? ServiceUserManagerEvent::FirstUser : ServiceUserManagerEvent::UserAdded);
    return user;
}

// Also tidies up: entries of users that are gone are erased along the way.
bool ServiceUserManager::AnyActiveUsers() {
    // Users looked at are released after unlocking: the last reference to one may be
    // ours by then, and its end runs a check-up that takes the lock again.
    std::vector<std::shared_ptr<ServiceUser>> live;
    bool any = false;
    {
        std::lock_guard lock(m_usersMutex);
        for (auto it = m_users.begin(); it != m_users.end();) {
            std::shared_ptr<ServiceUser> user = it->lock();
            if (!user) {
                it = m_users.erase(it);
                continue;
            }
            QDRM_LOG_DEBUG(lib::kServiceUserSection, "Active Service User : %s", user->m_name.c_str());
            live.push_back(std::move(user));
            ++it;
        }
        // The expired entries are erased by now, so whatever remains was alive when looked at.
        any = !m_users.empty();
    }
    return any;
}

// Hands the old handle back, so that the caller drops it after the lock is released.
lib::TimerHandle ServiceUserManager::ExchangeStopTimer(lib::TimerHandle timer) {
    std::lock_guard lock(m_usersMutex);
    return std::exchange(m_stopTimer, std::move(timer));
}

void ServiceUserManager::CheckupImpl() {
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::Checkup");
    // A user whose destructor led here no longer counts, because its weak entry expired before the
    // destructor began.
    if (AnyActiveUsers()) return;

    Service* service = Service::m_apiService.get();
    // Without a service, without m_stopWhenUnused or without a check-in, the absence of users is
    // announced and nothing is stopped.
    if (service == nullptr || !service->m_installer.m_stopWhenUnused || !service->m_checkedIn) {
        m_eventCallbacks.Notify(ServiceUserManagerEvent::NoUsers);
        return;
    }

    QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::Checkup: No active users, waiting for 10 seconds to end service");
    lib::TimerHandle pending;
    {
        std::lock_guard lock(m_usersMutex);
        pending = m_stopTimer;
    }
    // A stop still waiting is pushed back to the full delay. With a delay of 10 seconds, check-ups
    // at 0 and at 4 seconds lead to a stop at 14.
    if (lib::TimerManager::RescheduleIfWaiting(pending, m_stopDelay)) return;

    lib::TimerHandle stop = lib::TimerManager::Add(
        m_stopDelay,
        [] {
            // Looks the manager up when the timer fires instead of capturing this, which may have
            // been destroyed meanwhile.
            if (ServiceUserManager* manager = Instance()) manager->SignalServiceStop();
        },
        "ServiceUserManager::SignalServiceStop");
    // The replaced handle is dropped here, outside the lock.
    ExchangeStopTimer(std::move(stop));
}

void ServiceUserManager::SignalServiceStop() {
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::SignalServiceStop: Re-checking users");
    // This timer has fired. Its handle is cleared first, so that a later check-up adds a new one.
    ExchangeStopTimer(nullptr);
    if (AnyActiveUsers()) {
        QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::SignalServiceStop: There are active users");
        return;
    }
    QDRM_LOG_DEBUG(lib::kServiceUserSection, "ServiceUserManager::SignalServiceStop: Still no users, signalling quit");
    if (Service* service = Service::m_apiService.get()) service->NoCurrentUsers();
    // Left to a task because this method is still running on the object that Destroy ends.
    lib::TaskManager::Add([] { ServiceUserManager::Destroy(); }, "ServiceUserManager::Destroy");
}

}  // namespace qdrm::service
