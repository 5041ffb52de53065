#pragma once
// Encodes the state of one hub as snapshots (full ones and deltas against the
// previous save) and restores hub state from them. An encoder serves one request
// on one thread and holds a handle to its hub for as long as it lives, which keeps the
// hub active meanwhile.
#include <cstdint>
#include <memory>

#include "qdrmapi/data/PlainDeviceData.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/encoder/EncodedUnitDataBuffer.h"

namespace qdrm::api {

namespace data {
class DeviceData;
}

enum class SaveType : std::int32_t {
    // Full snapshot with the static blocks (identity, limits, system, board).
    Full = 1,
    // Full snapshot; the static blocks only at the encoder's first save.
    FullDynamic = 2,
    // What changed since the previous save; the first save is Full instead.
    Delta = 3,
};

enum class DataCommunicationMode : std::int32_t {
    None = 0,
    Protobuf = 1,
};

class EncodedUnitData {
public:
    // An encoder for the mode; none for a mode without an encoding.
    static std::unique_ptr<EncodedUnitData> Create(DeviceHandle handle, DataCommunicationMode mode);

    explicit EncodedUnitData(DeviceHandle handle);
    virtual ~EncodedUnitData();
    EncodedUnitData(const EncodedUnitData&) = delete;
    EncodedUnitData& operator=(const EncodedUnitData&) = delete;

    virtual DataCommunicationMode GetEncodingType() const = 0;

    // Encodes the encoder's hub into the buffer and remembers its state for the
    // next delta. An unknown type changes nothing. An empty buffer after a delta
    // means nothing changed.
    void Save(SaveType type);
    // As Save, of the hub of `handle`, without the log line.
    void SaveAll(const DeviceHandle& handle, bool includeStatic);
    void SaveDelta(const DeviceHandle& handle);
    // Whether the saves that follow carry the health block; a save without it leaves the
    // message's health out, and the next save with it carries it whole.
    void IncludeHealth(bool include) { m_withHealth = include; }

    // Decodes the buffer into the encoder's hub, or into a plain copy. A buffer that
    // is not one well-formed snapshot, or holds a value out of range, gives false and
    // changes nothing.
    bool Restore();
    bool Restore(data::PlainDeviceData& target);

    EncodedUnitDataBuffer& GetBuffer() { return m_buffer; }
    const EncodedUnitDataBuffer& GetBuffer() const { return m_buffer; }

protected:
    virtual void SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source, bool includeStatic) = 0;
    virtual void SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source,
                          const data::PlainDeviceData& previous) = 0;
    virtual bool RestoreImpl(data::DeviceData& target) = 0;
    virtual bool RestoreImpl(data::PlainDeviceData& target) = 0;

    data::PlainDeviceData m_previous;
    bool m_firstSave = true;
    bool m_withHealth = true;
    EncodedUnitDataBuffer m_buffer;
    DeviceHandle m_handle;

private:
    void SaveFull(data::DeviceData& source, bool includeStatic);
    void SaveChanges(data::DeviceData& source);
    void Remember(data::DeviceData& source);
};

}  // namespace qdrm::api
