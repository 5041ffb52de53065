#pragma once
// The hubs or the devices of each organisation whose last post did not go through, by
// serial number. A post the cloud refused, or that failed before it went out, waits a
// pause before it goes again, doubled with each failure in a row. A post that may have
// reached the cloud without its answer coming back is not sent again at all: it waits
// for the next reconcile, which looks in the cloud's list whether it took effect.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qdrm::api::cloudsync {

class CloudRetries {
public:
    CloudRetries(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause);

    // A post that failed and may go again; returns its pause.
    std::chrono::milliseconds Failed(const std::string& organisation, const std::string& serialNumber);
    // A post that may have reached the cloud unanswered.
    void Unsettled(const std::string& organisation, const std::string& serialNumber);
    // The post went through, or the item no longer waits: it is forgotten.
    void Forget(const std::string& organisation, const std::string& serialNumber);

    // How long the item must still wait before it is sent; zero when it may go now.
    std::chrono::milliseconds Wait(const std::string& organisation, const std::string& serialNumber) const;
    // The item waits for a reconcile.
    bool IsUnsettled(const std::string& organisation, const std::string& serialNumber) const;
    // The organisation's items that wait for a reconcile.
    std::vector<std::string> UnsettledOf(const std::string& organisation) const;

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<std::string, std::string>;
    struct Entry {
        int failures = 0;
        Clock::time_point notBefore{};
        bool unsettled = false;
    };

    const std::chrono::milliseconds m_firstPause;
    const std::chrono::milliseconds m_longestPause;
    mutable std::mutex m_mutex;
    std::map<Key, Entry> m_entries;
};

}  // namespace qdrm::api::cloudsync
