#pragma once
// What the status page's cloud sections read of the cloud inventory sync: copies of
// the devices waiting to be posted, the last state posted per hub and device, the
// organisations' errors and what was sent to each. The cloud service provides it; the
// page shows its cloud sections only when one is set at the time the page is made.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qdrm::api {

class USBNode;

class CloudConsoleSource {
public:
    struct SentItems {
        std::int32_t hubsPosted = 0;
        std::int32_t devicesPosted = 0;
        std::chrono::system_clock::time_point lastPing{};  // the epoch: never
    };
    struct PostedStatus {
        std::weak_ptr<USBNode> node;
        std::string organization;
        std::string serialNumber;
        std::string name;  // hubs only: the name posted
        std::chrono::system_clock::time_point lastPosted{};
        std::int32_t locationId = -1;
        std::int32_t postCount = 0;
        bool isHub = false;
    };
    // Devices by USB serial number.
    using NodeMap = std::map<std::string, std::shared_ptr<USBNode>>;

    virtual ~CloudConsoleSource() = default;
    // By organisation name.
    virtual std::map<std::string, NodeMap> GetPendingUSBDevices() const = 0;
    virtual std::map<std::string, PostedStatus> GetLastPostedStatuses() const = 0;
    virtual std::map<std::string, SentItems> GetOrganizationDataSent() const = 0;
    virtual std::map<std::string, std::string> GetOrganizationErrors() const = 0;

    // The source of the running cloud service; none without one.
    static std::shared_ptr<const CloudConsoleSource> Current();
    static void SetCurrent(std::shared_ptr<const CloudConsoleSource> source);
};

}  // namespace qdrm::api
