#include "qdrmapi/encoder/ConnectionData.h"

#include "qdrmlib/CompressedText.h"

namespace qdrm::api {

DataCommunicationMode detail::GetDataCommunicationModeFromString(std::string_view mode) {
    return mode == "protobuf" ? DataCommunicationMode::Protobuf : DataCommunicationMode::None;
}

bool EncodeConnectionData(const DeviceHandle& hub, DataCommunicationMode mode, std::string& text) {
    auto encoder = EncodedUnitData::Create(hub, mode);
    if (!encoder) return false;
    // Health readings that are not current are no readings: the snapshot has no health.
    encoder->IncludeHealth(hub->IsReadingCurrent(HeldReading::Health));
    encoder->Save(SaveType::Full);
    text.clear();
    if (!encoder->GetBuffer().empty()) base64::CompressAndEncode(text, encoder->GetBuffer().view());
    return true;
}

}  // namespace qdrm::api
