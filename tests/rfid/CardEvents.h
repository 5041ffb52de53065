#pragma once
// The card events of the RFID manager, as a subscriber records them.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/rfid/RFIDManager.h"

namespace qdrm::test {

class CardEvents {
public:
    explicit CardEvents(api::RFIDManager& manager)
        : m_handle(manager.m_cardCallbacks.Register([this](const char* card, api::RFIDCardStatus status) {
              {
                  std::lock_guard lock(m_mutex);
                  m_events.push_back((status == api::RFIDCardStatus::Present ? "present " : "removed ") +
                                     std::string(card));
              }
              m_changed.notify_all();
          })) {}

    // Waits until `count` events came; all of them so far.
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::shared_ptr<lib::CallbackHandleImplBase> m_handle;
};

}  // namespace qdrm::test
