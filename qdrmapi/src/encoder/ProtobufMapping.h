#pragma once
// Between hub-state records and the messages of the snapshot schema, one
// function per message and direction.
#include <cstdint>
#include <memory>

#include "DataStorage_protobuf.pb.h"
#include "qdrmapi/battery/BatteryData.h"
#include "qdrmapi/battery/IBatteryRecords.h"
#include "qdrmapi/data/bd.h"
#include "qdrmapi/data/health.h"
#include "qdrmapi/data/id.h"
#include "qdrmapi/data/limits.h"
#include "qdrmapi/data/state.h"
#include "qdrmapi/data/system.h"
#include "qdrmapi/encoder/EncodedUnitDataBuffer.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"

namespace qdrm::api::detail {

// The lookups that describe the device on a port, taken once per snapshot.
struct PortLookups {
    std::shared_ptr<const IUSBTreeLookup> m_usbTree;
    std::shared_ptr<const IBatteryRecords> m_batteries;

    static PortLookups Current();
};

// Full form; each returns true.
bool Populate(pbs::HardwareInfo& message, const data::id& record);
bool Populate(pbs::SystemParameters& message, const data::system& record);
// Throws gsl::narrowing_error when a count does not fit an int32.
bool Populate(pbs::HardwareCapability& message, const data::bd& record);
bool Populate(pbs::Node& message, const data::bd::Node& record);
bool Populate(pbs::SystemLimits& message, const data::limits& record);
bool Populate(pbs::Health& message, const data::health& record, std::int64_t now);
bool Populate(pbs::VoltageRail& message, const data::VoltageRail& record);
bool Populate(pbs::Temperature& message, const data::Temperature& record);
// Throws gsl::narrowing_error when the number of ports does not fit an int32.
bool Populate(pbs::SlotStates& message, const data::state::SlotMap& slots, const PortLookups& lookups);
bool Populate(pbs::SlotState& message, const data::SlotConnectionState& record, const PortLookups& lookups);
bool Populate(pbs::ConnectedDevice& message, const USBNode& device);
bool Populate(pbs::BatteryStatus& message, const BatteryData& record);

// Delta form against the previous record; each returns whether it wrote anything.
bool Populate(pbs::SystemLimits& message, const data::limits& record, const data::limits& previous);
bool Populate(pbs::Health& message, const data::health& record, const data::health& previous, std::int64_t now);
bool Populate(pbs::VoltageRail& message, const data::VoltageRail& record, const data::VoltageRail& previous);
bool Populate(pbs::Temperature& message, const data::Temperature& record, const data::Temperature& previous);
bool Populate(pbs::SlotStates& message, const data::state::SlotMap& slots, const data::state::SlotMap& previous,
              const PortLookups& lookups);

// True when the six numbers of the limits differ (a NaN always differs).
bool LimitsDiffer(const data::limits& record, const data::limits& previous);

// A snapshot can be restored only when every count and code in it is in range and
// every reading is a number (no infinity, no NaN); a damaged one is refused whole.
bool IsRestorable(const pbs::Device& message);

// Each returns true. The caller has checked the message with IsRestorable.
bool Restore(data::id& record, const pbs::HardwareInfo& message);
bool Restore(data::limits& record, const pbs::SystemLimits& message);
bool Restore(data::system& record, const pbs::SystemParameters& message);
bool Restore(data::bd& record, const pbs::HardwareCapability& message);
bool Restore(data::bd::Node& record, const pbs::Node& message);
bool Restore(data::health& record, const pbs::Health& message, std::int64_t now);
bool Restore(data::state& record, const pbs::SlotStates& message);
bool Restore(data::SlotConnectionState& record, const pbs::SlotState& message);

// Serialises the message into exactly its size at the end of the buffer.
void AppendProtobufData(EncodedUnitDataBuffer& buffer, const google::protobuf::MessageLite& message);

}  // namespace qdrm::api::detail
