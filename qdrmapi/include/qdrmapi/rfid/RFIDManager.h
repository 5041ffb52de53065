#pragma once
// The process-wide registry of RFID card readers: it follows the USB tree for rf IDEAS
// readers (0x0C27:0x232A) that have a serial port, remembers each by its location, and
// keeps a reader object (and so the reader's port) open only while some RFIDUser token
// exists. Card events of every reader reach the card callbacks.
//
// Locks: the users lock, then the information lock, then the readers lock; the card
// callbacks are never called under any of them. Every change of the user count and the
// opening or closing of readers that follows it happen under the users lock, so that a
// subscriber arriving while the last one leaves never ends with its readers closed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qdrmapi/rfid/RFIDCardStatus.h"
#include "qdrmapi/serial/SimpleSerialTransport.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Singleton.h"

namespace qdrm::api {

class RFIDReader;
class USBNode;

struct ReaderInformation {
    bool m_valid = false;
    std::string m_serialPort;
};

// How the manager opens readers; tests shorten the waits.
struct RFIDManagerTiming {
    SimpleSerialTransport::Timing m_transport{};
    std::chrono::milliseconds m_presenceQueryDelay{100};
};

class RFIDManager : public lib::Singleton<RFIDManager> {
public:
    using CardCallback = std::function<void(const char*, RFIDCardStatus)>;
    using ReaderMap = std::map<LocationID, std::shared_ptr<RFIDReader>>;

    static constexpr std::uint16_t kVendorID = 0x0C27;
    static constexpr std::uint16_t kProductID = 0x232A;

    // Follows the USB tree when there is one, starting with the readers it holds now.
    explicit RFIDManager(RFIDManagerTiming timing = {});
    // Closes every reader and lets go of the USB tree.
    ~RFIDManager() override;

    // The node's port when it is a reader with one; an invalid entry otherwise.
    static ReaderInformation GetReaderFromUSBNode(const USBNode& node);
    void OnUSBDeviceAdded(const std::shared_ptr<USBNode>& node);
    void OnUSBDeviceRemoved(const std::shared_ptr<USBNode>& node);
    // Opens the known readers that have no object yet while users exist; true when it
    // made one. Closes every reader object; true when there was one.
    bool EnableRfidReader();
    bool DisableRfidReader();
    // Opens or closes readers as the user count says.
    void AutoEnableRfidReader();

    // A copy of the open readers, by location.
    ReaderMap GetReaders() const;
    std::int32_t GetUserCount() const noexcept { return m_users.load(); }

    // Subscribers of card events: the card text and present or removed.
    lib::Callbacks<CardCallback> m_cardCallbacks;

private:
    friend class RFIDUser;
    // Changes the user count by `change` and opens or closes the readers to match.
    void ChangeUsers(std::int32_t change);
    bool EnableLocked();
    bool DisableLocked();

    const RFIDManagerTiming m_timing;
    std::mutex m_usersMutex;
    std::atomic<std::int32_t> m_users{0};
    std::map<LocationID, ReaderInformation> m_knownReaders;
    mutable std::mutex m_informationMutex;
    ReaderMap m_readers;
    mutable std::mutex m_readersMutex;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeAddedHandle;
    std::shared_ptr<lib::CallbackHandleImplBase> m_nodeRemovedHandle;
};

// Keeps the readers open while it lives. Without a manager (before start-up or after
// shutdown) it changes nothing, and a token that counted nothing takes nothing away.
class RFIDUser {
public:
    RFIDUser();
    ~RFIDUser();
    RFIDUser(const RFIDUser&) = delete;
    RFIDUser& operator=(const RFIDUser&) = delete;

private:
    bool m_counted = false;
};

}  // namespace qdrm::api
