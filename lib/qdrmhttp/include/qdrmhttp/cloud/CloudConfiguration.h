#pragma once
// The API registrations of the cloud's identity provider that tokens are asked for.
#include <string_view>

namespace qdrm::http::cloud {

struct CloudConfiguration {
    // The organisation and computer services.
    static constexpr std::string_view AUDIENCE_AUTHENTICATION = "3b3b9bc4-42be-46b3-9cdf-4fde385ae72a";
    // The hub, device and service inventory.
    static constexpr std::string_view AUDIENCE_HARDWARE = "febdefec-15cc-4302-b136-a1600003bdc7";
};

}  // namespace qdrm::http::cloud
