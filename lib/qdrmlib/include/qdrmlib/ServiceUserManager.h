#pragma once
// Service users: named references that mark the service as in use (one per client
// connection). When the last one goes, the manager looks again; a service started by
// the service manager whose installer asks for it ends itself after a grace period
// unless a new user arrives meanwhile.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::service {

// The token every current user shares; its expiry starts the check-up.
class GlobalServiceUserHandle {};

enum class ServiceUserManagerEvent {
    NoUsers = 0,    // a check-up found no users and the service does not end itself when idle
    FirstUser = 1,  // a user was added to an empty list
    UserAdded = 2,  // a user was added while the list had entries
};

class ServiceUser {
public:
    ServiceUser(const char* name, std::shared_ptr<GlobalServiceUserHandle> handle);
    ~ServiceUser();
    ServiceUser(const ServiceUser&) = delete;
    ServiceUser& operator=(const ServiceUser&) = delete;

    FixedString<24> m_name;
    std::shared_ptr<GlobalServiceUserHandle> m_handle;

    // Live users, for log lines only.
    static inline std::atomic<std::int32_t> m_serviceUserInstanceCount{0};
};

class ServiceUserManager : public lib::Singleton<ServiceUserManager> {
public:
    using EventCallback = std::function<void(ServiceUserManagerEvent)>;

    // `stopDelay`: how long an idle service that ends itself waits for a new user.
    explicit ServiceUserManager(std::chrono::nanoseconds stopDelay = std::chrono::seconds(10));
    ~ServiceUserManager() override;

    // Registers a user; the caller keeps it for as long as it uses the service.
    std::shared_ptr<ServiceUser> AddImpl(const char* name);
    // True when at least one user is alive; forgets the entries of users that are gone.
    bool AnyActiveUsers();
    // The look at the users after the last one left.
    void CheckupImpl();
    // The delayed stop, run by the stop timer.
    void SignalServiceStop();

    std::shared_ptr<lib::CallbackHandleImplBase> RegisterEventCallback(const EventCallback& callback) {
        return m_eventCallbacks.Register(callback);
    }

private:
    std::shared_ptr<GlobalServiceUserHandle> NewHandle();
    // Replaces the pending stop; the old one is dropped (cancelled) after unlocking.
    lib::TimerHandle ExchangeStopTimer(lib::TimerHandle timer);

    // Held until the first user, so that no check-up runs before any user existed.
    std::shared_ptr<GlobalServiceUserHandle> m_ownHandle;
    std::weak_ptr<GlobalServiceUserHandle> m_handle;
    boost::container::small_vector<std::weak_ptr<ServiceUser>, 16> m_users;
    // Guards m_handle, m_users and m_stopTimer.
    std::mutex m_usersMutex;
    lib::TimerHandle m_stopTimer;
    lib::Callbacks<EventCallback> m_eventCallbacks;
    const std::chrono::nanoseconds m_stopDelay;
};

}  // namespace qdrm::service
