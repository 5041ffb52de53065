#pragma once
// What the status page's cloud sections read of the cloud inventory sync: copies of
// the devices waiting to be posted, the last state posted per hub and device, the
// organisations' errors and what was sent to each. The page shows its cloud sections
// only when there is a source at the time the page is made.
#include <map>
#include <memory>
#include <string>

#include "qdrmapi/cloud/CloudPostedStatus.h"

namespace qdrm::api {

class USBNode;

class CloudConsoleSource {
public:
    using SentItems = CloudSentItems;
    using PostedStatus = CloudPostedStatus;
    // Devices by USB serial number.
    using NodeMap = std::map<std::string, std::shared_ptr<USBNode>>;

    virtual ~CloudConsoleSource() = default;
    // By organisation name.
    virtual std::map<std::string, NodeMap> GetPendingUSBDevices() const = 0;
    virtual std::map<std::string, PostedStatus> GetLastPostedStatuses() const = 0;
    virtual std::map<std::string, SentItems> GetOrganizationDataSent() const = 0;
    virtual std::map<std::string, std::string> GetOrganizationErrors() const = 0;

    // The source set, else one over the cloud service while it exists; none otherwise.
    static std::shared_ptr<const CloudConsoleSource> Current();
    // A source of the caller's in place of the cloud service; null gives it back.
    static void SetCurrent(std::shared_ptr<const CloudConsoleSource> source);
};

}  // namespace qdrm::api
