#include "qdrmapi/console/CloudConsoleSource.h"

#include <mutex>
#include <utility>

#include "qdrmapi/cloud/CloudNotificationService.h"

namespace qdrm::api {

namespace {

// What the cloud service returns, or nothing without one. The service is looked up on
// every call; the core stops the console before the service goes.
template <typename Copy>
Copy Read(Copy (CloudNotificationService::*get)() const) {
    const auto* service = CloudNotificationService::Instance();
    return service ? (service->*get)() : Copy();
}

// The cloud service's own copies, each taken under the service's lock of that map.
class CloudServiceSource : public CloudConsoleSource {
public:
    std::map<std::string, NodeMap> GetPendingUSBDevices() const override {
        return Read(&CloudNotificationService::GetPendingUSBDevices);
    }
    std::map<std::string, PostedStatus> GetLastPostedStatuses() const override {
        return Read(&CloudNotificationService::GetLastPostedStatuses);
    }
    std::map<std::string, SentItems> GetOrganizationDataSent() const override {
        return Read(&CloudNotificationService::GetOrganizationDataSent);
    }
    std::map<std::string, std::string> GetOrganizationErrors() const override {
        return Read(&CloudNotificationService::GetOrganizationErrors);
    }
};

std::mutex& SourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const CloudConsoleSource>& TheSource() {
    static std::shared_ptr<const CloudConsoleSource> source;
    return source;
}

}  // namespace

std::shared_ptr<const CloudConsoleSource> CloudConsoleSource::Current() {
    {
        std::lock_guard lock(SourceMutex());
        if (TheSource()) return TheSource();
    }
    if (!CloudNotificationService::Instance()) return nullptr;
    static const auto service = std::make_shared<const CloudServiceSource>();
    return service;
}

void CloudConsoleSource::SetCurrent(std::shared_ptr<const CloudConsoleSource> source) {
    std::lock_guard lock(SourceMutex());
    TheSource() = std::move(source);
}

}  // namespace qdrm::api
