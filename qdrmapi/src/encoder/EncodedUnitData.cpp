#include "qdrmapi/encoder/EncodedUnitData.h"

#include <utility>

#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/encoder/EncodedUnitDataProtobuf.h"
#include "qdrmlib/Log.h"

namespace qdrm::api {

std::unique_ptr<EncodedUnitData> EncodedUnitData::Create(DeviceHandle handle, DataCommunicationMode mode) {
    if (mode == DataCommunicationMode::Protobuf) return std::make_unique<EncodedUnitDataProtobuf>(std::move(handle));
    return nullptr;
}

EncodedUnitData::EncodedUnitData(DeviceHandle handle) : m_handle(std::move(handle)) {}

EncodedUnitData::~EncodedUnitData() = default;

void EncodedUnitData::Save(SaveType type) {
    // Any other value, also on a fresh encoder, leaves everything as it was.
    if (type != SaveType::Full && type != SaveType::FullDynamic && type != SaveType::Delta) return;
    data::DeviceData& source = m_handle->GetDeviceData();
    if (type != SaveType::Delta || m_firstSave) {
        QDRM_LOG_DEBUG("api.encoder", "EncodedUnitData::SaveAll");
        SaveFull(source, m_firstSave || type == SaveType::Full);
    } else {
        QDRM_LOG_DEBUG("api.encoder", "EncodedUnitData::SaveDelta");
        SaveChanges(source);
    }
}

void EncodedUnitData::SaveAll(const DeviceHandle& handle, bool includeStatic) {
    SaveFull(handle->GetDeviceData(), includeStatic);
}

void EncodedUnitData::SaveDelta(const DeviceHandle& handle) { SaveChanges(handle->GetDeviceData()); }

void EncodedUnitData::SaveFull(data::DeviceData& source, bool includeStatic) {
    m_buffer.clear();
    SaveImpl(m_buffer, source, includeStatic);
    Remember(source);
}

void EncodedUnitData::SaveChanges(data::DeviceData& source) {
    m_buffer.clear();
    SaveImpl(m_buffer, source, m_previous);
    Remember(source);
}

void EncodedUnitData::Remember(data::DeviceData& source) {
    // Copied after the encoding, block by block: a poll in between is remembered
    // here without being in the bytes just written.
    m_previous = source;
    // Health left out is no health sent: a delta that carries it again sends it whole.
    if (!m_withHealth) m_previous.health = data::health();
    m_firstSave = false;
}

bool EncodedUnitData::Restore() { return RestoreImpl(m_handle->GetDeviceData()); }

bool EncodedUnitData::Restore(data::PlainDeviceData& target) { return RestoreImpl(target); }

}  // namespace qdrm::api
