#pragma once
// The recorder's one raw JSON connection to the hub API service on this machine: it
// subscribes to device, card and certificate notifications and hands device and card
// events, stamped as they arrive, to the database's event queue: it never waits for the
// database. A failed or dropped connection is made again after a short
// delay, for as long as the recorder runs; notifications sent meanwhile are lost. A peer
// that takes the connection and closes it before answering is tried again after a wait
// that doubles each time, up to kMaxReconnectDelay, until the service answers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>


namespace qdrm {

class RecorderDB;
namespace json {
class ConstValueReference;
}

class NotificationWatcher {
public:
    static constexpr std::chrono::milliseconds kReconnectDelay{100};
    static constexpr std::chrono::milliseconds kMaxReconnectDelay{5000};
    // What may wait for the end of one text: more drops the connection.
    static constexpr std::size_t kMaxPendingText = 4 * 1024 * 1024;

    // Connects nothing yet. The database stays in use until Shutdown has returned.
    NotificationWatcher(std::shared_ptr<RecorderDB> database, std::uint16_t apiPort,
                        std::chrono::milliseconds reconnectDelay = kReconnectDelay,
                        std::size_t maxPendingText = kMaxPendingText);
    ~NotificationWatcher();
    NotificationWatcher(const NotificationWatcher&) = delete;
    NotificationWatcher& operator=(const NotificationWatcher&) = delete;

    // Starts the watcher's thread and its first connection.
    void InitialiseApiNotification();
    // Closes the connection and ends the thread; no database call is made from its return on.
    void Shutdown();

    // The stream side: takes bytes as they were read and dispatches every complete text
    // in them. A text that can never be complete is dropped; false when the pending text
    // outgrew its limit and the connection must be dropped.
    bool OnReceived(std::string_view bytes);
    // One complete text: a notification is queued, anything else is ignored.
    void OnNotificationReceived(json::ConstValueReference message);

    // Connections made so far, and tried (tests follow reconnects by them).
    std::uint64_t Connections() const noexcept { return m_connections.load(); }
    std::uint64_t ConnectionAttempts() const noexcept { return m_attempts.load(); }
    // The wait the last reconnect was armed with.
    std::chrono::milliseconds ReconnectWait() const noexcept { return std::chrono::milliseconds(m_reconnectWait.load()); }

private:
    class Connection;

    std::shared_ptr<RecorderDB> m_database;
    std::unique_ptr<Connection> m_connection;
    std::atomic<std::uint64_t> m_connections{0};
    std::atomic<std::uint64_t> m_attempts{0};
    std::atomic<std::int64_t> m_reconnectWait{0};
};

}  // namespace qdrm
