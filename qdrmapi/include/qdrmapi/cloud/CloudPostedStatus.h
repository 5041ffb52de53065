#pragma once
// What the cloud service keeps of its posts: per organisation what it sent, and per hub
// or device the last state it posted. Small on purpose: the status console reads copies.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qdrm::api {

class USBNode;

// What was sent to one organisation.
struct CloudSentItems {
    std::int32_t hubsPosted = 0;
    std::int32_t devicesPosted = 0;
    std::chrono::system_clock::time_point lastPing{};  // the epoch: never
};

// The last state posted for one hub or device of one organisation.
struct CloudPostedStatus {
    std::weak_ptr<USBNode> node;
    std::string organization;
    std::string serialNumber;
    std::string name;  // hubs only: the "name" posted
    std::chrono::system_clock::time_point lastPosted{};
    std::int32_t locationId = -1;
    std::int32_t postCount = 0;
    bool isHub = false;
    std::string connectionStatus;  // as the cloud answered
};

}  // namespace qdrm::api
