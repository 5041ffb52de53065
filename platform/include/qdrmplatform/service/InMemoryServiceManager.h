#pragma once
// A service manager for tests: it started the process or not, as told, and keeps the
// notifications it was sent.
#include <mutex>
#include <string>
#include <vector>

#include "qdrmplatform/service/ServiceManager.h"

namespace qdrm::platform {

class InMemoryServiceManager : public IServiceManager {
public:
    explicit InMemoryServiceManager(bool startedUs) : m_startedUs(startedUs) {}

    bool CheckIn(boost::system::error_code& ec) override {
        ec.clear();
        return m_startedUs;
    }
    bool Notify(std::string_view state, boost::system::error_code& ec) override {
        ec.clear();
        std::lock_guard lock(m_mutex);
        m_notifications.emplace_back(state);
        return true;
    }
    std::vector<std::string> Notifications() {
        std::lock_guard lock(m_mutex);
        return m_notifications;
    }

private:
    const bool m_startedUs;
    std::mutex m_mutex;
    std::vector<std::string> m_notifications;
};

}  // namespace qdrm::platform
