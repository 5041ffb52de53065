/*
 * Translates API capabilities and the data communication mode to the text names used for them, and
 * capability names back to values.
 */
#include "qdrmapi/jsonrpc/APICapabilities.h"

namespace qdrm::api::detail {

APICapabilities GetAPICapabilityFromString(std::string_view text) {
    // Compares with the names from the switch below, so each spelling exists once; a new
    // capability must join both this list and that switch.
    for (const auto capability : {APICapabilities::Protobuf, APICapabilities::CrashReport, APICapabilities::Notification})
        if (text == GetAPICapabilityString(capability)) return capability;
    // Unknown text is no error, just no capability.
    return APICapabilities::None;
}

std::string_view GetAPICapabilityString(APICapabilities capability) {
    switch (capability) {
        case APICapabilities::Protobuf: return "protobuf";
        case APICapabilities::CrashReport: return "crash-report";
        case APICapabilities::Notification: return "notification";
        default: return {};
    }
}

std::string_view GetDataCommunicationModeString(DataCommunicationMode mode) {
    return mode == DataCommunicationMode::Protobuf ? std::string_view("protobuf") : std::string_view();
}

}  // namespace qdrm::api::detail
