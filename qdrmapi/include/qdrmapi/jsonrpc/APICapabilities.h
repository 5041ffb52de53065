#pragma once
// The optional capabilities of the API and the encodings of hub data a client may ask
// for, with their texts.
#include <cstdint>
#include <string_view>

namespace qdrm::api {

enum class APICapabilities : std::uint32_t {
    None = 0,
    Protobuf = 1,
    CrashReport = 2,
    Notification = 4,
};

enum class DataCommunicationMode : std::uint32_t {
    None = 0,
    // Hub data as base64 text of a compressed protocol-buffer snapshot.
    Protobuf = 1,
};

namespace detail {

// The capability whose text is exactly `text`; None for any other text.
APICapabilities GetAPICapabilityFromString(std::string_view text);
// "protobuf", "crash-report", "notification"; empty for any other value.
std::string_view GetAPICapabilityString(APICapabilities capability);
// Protobuf for exactly "protobuf", else None.
DataCommunicationMode GetDataCommunicationModeFromString(std::string_view text);
std::string_view GetDataCommunicationModeString(DataCommunicationMode mode);

}  // namespace detail
}  // namespace qdrm::api
