#pragma once
// The owner side of a serial link for tests: records every callback and drives a
// connection state as a hub device does.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/device/DeviceState.h"
#include "qdrmapi/device/IDataTransportInterface.h"

namespace qdrm::test {

class RecordingOwner : public api::IDataTransportInterface {
public:
    explicit RecordingOwner(const common::ConnectionDescriptor& descriptor)
        : m_descriptor(descriptor), m_state(m_descriptor) {}

    void OnSerialReceived(std::string_view line) override { Record([&] { m_lines.emplace_back(line); }); }
    // The state is set first, so that a test that saw the callback sees the state too.
    void OnSerialConnected() override {
        m_state.SetDeviceState(common::DeviceConnectionState::Connected);
        Record([&] { ++m_connected; });
    }
    void OnSerialDisconnected(const boost::system::error_code& error) override {
        m_state.SetDeviceState(common::DeviceConnectionState::Disconnected);
        Record([&] { m_disconnects.push_back(error); });
    }
    void OnSerialConnectFailed(const boost::system::error_code& error) override {
        Record([&] { m_failures.push_back(error); });
    }

    // Waits until `condition` (called under the lock) holds.
    template <typename Condition>
    bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return condition(); });
    }
    bool WaitForConnected(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return WaitFor([&] { return m_connected >= count; }, limit);
    }
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return WaitFor([&] {
            for (const std::string& received : m_lines)
                if (received == line) return true;
            return false;
        }, limit);
    }
    template <typename T>
    T Read(T RecordingOwner::*member) {
        std::lock_guard lock(m_mutex);
        return this->*member;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    int m_connected = 0;
    std::vector<boost::system::error_code> m_disconnects;
    std::vector<boost::system::error_code> m_failures;
    // The state names the descriptor by reference: the owner keeps its own copy, so that a
    // caller may pass a temporary.
    common::ConnectionDescriptor m_descriptor;
    common::DeviceState m_state;

private:
    template <typename Change>
    void Record(Change change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
};

}  // namespace qdrm::test
