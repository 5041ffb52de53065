/*
 * Gives the library's own errors a category and readable texts for use as boost error codes.
 * Values without a text of their own get one that contains the number.
 */
#include <cstdio>

#include "qdrmapi/device/HubErrorCategories.h"

namespace qdrm::api {

const _api_boost_error_category api_boost_error_category;

const char* _api_boost_error_category::name() const noexcept { return "api_boost_error_category"; }

std::string _api_boost_error_category::message(int value) const {
    switch (static_cast<ApiError>(value)) {
        case ApiError::UnresponsiveHub: return "Unresponsive hub";
        case ApiError::CommandLineNotResponding:
            return "The hub's command line interface is not responding - reconnect the power to the hub";
    }
    // The fixed text has 41 characters and an int adds at most 11, so 64 are enough.
    char text[64];
    std::snprintf(text, sizeof text, "FIXME: Text for api_boost_error_category %d", value);
    return text;
}

boost::system::error_code MakeErrorCode(ApiError value) {
    return {static_cast<int>(value), api_boost_error_category};
}

}  // namespace qdrm::api
