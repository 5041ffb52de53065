#pragma once
// The first section of the status page: every hub discovery knows, with its state and
// serial traffic, and a line per port with its USB locations, power and attached
// device. Letters set port modes ("b", "c", "o", "s") or lock a hub ("l"); Enter on a
// local hub's line opens the hub's command line in place until ESC.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/console/CoreStatusConsoleItem.h"
#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmcommon/ConnectionDescriptor.h"

namespace qdrm::api {

class Device;
class SimpleSerialTransport;
class USBNode;

class CoreStatusConsoleItemDiscoveredHubs : public CoreStatusConsoleItem, public IDataTransportInterface {
public:
    // What a content line addresses: a hub on a serial port (`port` 0), one of its
    // ports, or nothing (both texts empty).
    struct RowIdentifier {
        std::string path;
        std::string serialNumber;
        std::uint64_t port = 0;
    };
    // Text from the hub kept for the terminal at most; beyond it the oldest goes.
    static constexpr std::size_t kMaxReceived = 256 * 1024;

    explicit CoreStatusConsoleItemDiscoveredHubs(CoreStatusConsole& console);
    ~CoreStatusConsoleItemDiscoveredHubs() override;

    bool IsExpandable() const override;
    bool IsExclusiveCapable() const override;
    void OnReceived(std::string_view text) override;
    void UpdateContent() override;

    // The link's callbacks, on the link's thread: they only queue for the console thread.
    void OnSerialReceived(std::string_view text) override;
    void OnSerialConnected() override;
    void OnSerialDisconnected(const boost::system::error_code& error) override;
    void OnSerialConnectFailed(const boost::system::error_code& error) override;

private:
    void SetCurrentPortMode(char mode);
    void ToggleLockOfSelectedHub();
    void DoExclusive(const RowIdentifier& row);
    void EndExclusive();
    void Populate(const std::map<common::ConnectionDescriptor, Device*>& hubs);
    // `connected`: the hub's own port readings are shown, else the attached devices' power.
    void AddPortLines(Device& hub, bool connected, const std::string& address, const std::string& serialNumber);
    void AddRow(RowIdentifier row, std::string_view key, std::string_view text);
    // The tree's node at a USB location, from an index of the tree made again when the
    // tree changes and at least once a second (every port line looks up two locations).
    std::shared_ptr<USBNode> NodeAt(LocationID location);

    std::vector<RowIdentifier> m_rows;
    // The hubs discovery had at this pass's update (the page asks after it).
    std::size_t m_hubCount = 0;
    std::unique_ptr<SimpleSerialTransport> m_transport;
    // The command line's screen is shown (its port open, or refused as locked).
    bool m_inExclusive = false;
    std::map<LocationID, std::shared_ptr<USBNode>> m_nodes;
    std::uint64_t m_nodesHash = 0;
    std::chrono::steady_clock::time_point m_nodesTime{};

    // Filled by the link's callbacks, taken by the console thread.
    std::mutex m_serialMutex;
    std::string m_serialReceived;
    bool m_serialConnected = false;
    bool m_serialDisconnected = false;
};

}  // namespace qdrm::api
