#pragma once
// The optional capabilities of the API and the encodings of hub data a client may ask
// for (DataCommunicationMode, with the encoder), with their texts.
#include <cstdint>
#include <string_view>

#include "qdrmapi/encoder/ConnectionData.h"
#include "qdrmapi/encoder/EncodedUnitData.h"

namespace qdrm::api {

enum class APICapabilities : std::uint32_t {
    None = 0,
    Protobuf = 1,
    CrashReport = 2,
    Notification = 4,
};

namespace detail {

// The capability whose text is exactly `text`; None for any other text.
APICapabilities GetAPICapabilityFromString(std::string_view text);
// "protobuf", "crash-report", "notification"; empty for any other value.
std::string_view GetAPICapabilityString(APICapabilities capability);
std::string_view GetDataCommunicationModeString(DataCommunicationMode mode);

}  // namespace detail
}  // namespace qdrm::api
