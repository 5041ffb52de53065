#pragma once
// The hub snapshot that qdrm_connection_data answers with, and that the recorder
// decodes: one full snapshot with the static blocks, zlib-compressed and in Base64.
#include <string>
#include <string_view>

#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/encoder/EncodedUnitData.h"

namespace qdrm::api {

namespace detail {
// Protobuf for exactly "protobuf", None for any other text.
DataCommunicationMode GetDataCommunicationModeFromString(std::string_view mode);
}  // namespace detail

// Encodes the hub with a fresh encoder for the mode; an empty snapshot gives the
// empty text. The snapshot carries the hub's health only while its health readings are
// current. False, leaving `text` alone, when the mode has no encoder.
bool EncodeConnectionData(const DeviceHandle& hub, DataCommunicationMode mode, std::string& text);

}  // namespace qdrm::api
