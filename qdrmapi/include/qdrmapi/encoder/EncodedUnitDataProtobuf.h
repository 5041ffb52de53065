#pragma once
// The snapshot encoder of the protocol-buffer schema qdrm.pbs.Device.
#include "qdrmapi/encoder/EncodedUnitData.h"

namespace qdrm::api {

class EncodedUnitDataProtobuf : public EncodedUnitData {
public:
    // Also routes the protocol-buffer runtime's own log lines into the service log.
    explicit EncodedUnitDataProtobuf(DeviceHandle handle);

    DataCommunicationMode GetEncodingType() const override { return DataCommunicationMode::Protobuf; }

protected:
    void SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source, bool includeStatic) override;
    void SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source,
                  const data::PlainDeviceData& previous) override;
    bool RestoreImpl(data::DeviceData& target) override;
    bool RestoreImpl(data::PlainDeviceData& target) override;
};

}  // namespace qdrm::api
