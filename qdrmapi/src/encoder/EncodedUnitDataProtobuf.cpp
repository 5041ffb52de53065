/*
 * Turns the data blocks of a hub into a protobuf message and back. A full save writes the blocks
 * whatever they held before, while a delta save compares them with the copy remembered from the
 * previous save and leaves the buffer empty when nothing differs. Blocks are locked one after
 * another, so a message may combine blocks from slightly different moments. A restore checks the
 * whole message first, then applies the blocks it contains to a live hub or a plain copy through
 * the same template.
 */
#include "qdrmapi/encoder/EncodedUnitDataProtobuf.h"

#include <utility>

#include <gsl/narrow>

#include "encoder/ProtobufMapping.h"
#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/encoder/PBLogHandler.h"

namespace qdrm::api {

namespace {

// Runs `work` on the record of one block while holding that block's lock alone.
template <typename T, typename Work>
void WithBlock(IDataInterfaceAccessor<T>& block, Work&& work) {
    // The view lives until this function returns, so the work must not keep a reference to the
    // record.
    IDataAccessorInstance<T> view(block);
    work(*view);
}

// Where a restore writes: the blocks of a hub, each under its own lock in turn,
// or the records of a plain copy.
class LockedBlocks {
public:
    // Keeps a reference alone, so passing it by value copies no hub data. Its methods match those
    // of PlainRecords, which lets RestoreSnapshot serve both.
    explicit LockedBlocks(data::DeviceData& data) : m_data(data) {}
    template <typename Work> void Identity(Work&& work) { WithBlock(m_data.m_id, work); }
    template <typename Work> void Limits(Work&& work) { WithBlock(m_data.m_limits, work); }
    template <typename Work> void System(Work&& work) { WithBlock(m_data.m_system, work); }
    template <typename Work> void Board(Work&& work) { WithBlock(m_data.m_bd, work); }
    template <typename Work> void Health(Work&& work) { WithBlock(m_data.m_health, work); }
    template <typename Work> void Ports(Work&& work) { WithBlock(m_data.m_state, work); }

private:
    data::DeviceData& m_data;
};

// Takes no locks: the caller must see to it that nobody else uses the plain copy meanwhile.
class PlainRecords {
public:
    explicit PlainRecords(data::PlainDeviceData& data) : m_data(data) {}
    template <typename Work> void Identity(Work&& work) { work(m_data.id); }
    template <typename Work> void Limits(Work&& work) { work(m_data.limits); }
    template <typename Work> void System(Work&& work) { work(m_data.system); }
    template <typename Work> void Board(Work&& work) { work(m_data.bd); }
    template <typename Work> void Health(Work&& work) { work(m_data.health); }
    template <typename Work> void Ports(Work&& work) { work(m_data.state); }

private:
    data::PlainDeviceData& m_data;
};

// Blocks absent from the message leave the target as it was, so a delta can be laid over an
// earlier state.
template <typename Target>
bool RestoreSnapshot(const EncodedUnitDataBuffer& buffer, Target target) {
    pbs::Device message;
    // The parser takes an int length; gsl::narrow throws if the size does not fit, instead of
    // passing on a wrapped value.
    if (!message.ParseFromArray(buffer.data(), gsl::narrow<int>(buffer.size()))) return false;
    // Everything is checked before anything is applied: a damaged file changes nothing.
    if (!detail::IsRestorable(message)) return false;

    if (message.has_m_hardwareinfo())
        target.Identity([&](data::id& r) { detail::Restore(r, message.m_hardwareinfo()); });
    if (message.has_m_systemlimits())
        target.Limits([&](data::limits& r) { detail::Restore(r, message.m_systemlimits()); });
    if (message.has_m_systemparameters())
        target.System([&](data::system& r) { detail::Restore(r, message.m_systemparameters()); });
    if (message.has_m_hardwarecapability())
        target.Board([&](data::bd& r) { detail::Restore(r, message.m_hardwarecapability()); });
    // Takes the time from this process's own monotonic clock, as readings of such a clock mean
    // nothing in another process's terms.
    if (message.has_m_health())
        target.Health([&](data::health& r) { detail::Restore(r, message.m_health(), data::MonotonicNanoseconds()); });
    if (message.has_m_slots()) target.Ports([&](data::state& r) { detail::Restore(r, message.m_slots()); });
    return true;
}

}  // namespace

// Installed here so that the handler is in place before this encoder parses or writes its first
// message.
EncodedUnitDataProtobuf::EncodedUnitDataProtobuf(DeviceHandle handle) : EncodedUnitData(std::move(handle)) {
    InstallPBLogHandler();
}

// Without includeStatic, identity, limits, system and board are left out, and the message carries
// the ports and, if wanted, health.
void EncodedUnitDataProtobuf::SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source, bool includeStatic) {
    pbs::Device message;
    if (includeStatic) {
        WithBlock(source.m_id, [&](const data::id& r) { detail::Populate(*message.mutable_m_hardwareinfo(), r); });
        WithBlock(source.m_limits,
                  [&](const data::limits& r) { detail::Populate(*message.mutable_m_systemlimits(), r); });
        WithBlock(source.m_system,
                  [&](const data::system& r) { detail::Populate(*message.mutable_m_systemparameters(), r); });
        WithBlock(source.m_bd, [&](const data::bd& r) { detail::Populate(*message.mutable_m_hardwarecapability(), r); });
    }
    if (m_withHealth) {
        WithBlock(source.m_health, [&](const data::health& r) {
            detail::Populate(*message.mutable_m_health(), r, data::MonotonicNanoseconds());
        });
    }
    // The port map is copied under the lock and encoded afterwards, so the block is not held
    // during the port lookups.
    data::state::SlotMap slots;
    WithBlock(source.m_state, [&](const data::state& r) { slots = r.GetSlotStates(); });
    detail::Populate(*message.mutable_m_slots(), slots, detail::PortLookups::Current());

    // Measured before the key frame mark and the time are set, because those alone would give the
    // message a size.
    if (message.ByteSizeLong() == 0) return;
    // Set in full saves and not in deltas, which tells a reader the two apart.
    message.set_m_keyframe(true);
    message.set_m_timestamp(data::MonotonicNanoseconds());
    detail::AppendProtobufData(buffer, message);
}

// Identity, system and board are sent whole as soon as anything in them differs; limits, health
// and ports are encoded against their previous values.
void EncodedUnitDataProtobuf::SaveImpl(EncodedUnitDataBuffer& buffer, data::DeviceData& source,
                                       const data::PlainDeviceData& previous) {
    pbs::Device message;
    bool changed = false;
    WithBlock(source.m_id, [&](const data::id& r) {
        if (r == previous.id) return;
        detail::Populate(*message.mutable_m_hardwareinfo(), r);
        changed = true;
    });
    WithBlock(source.m_limits, [&](const data::limits& r) {
        if (!detail::LimitsDiffer(r, previous.limits)) return;
        // The block is created in the message before its result is known, so the message's size
        // cannot show whether anything changed; the flag does.
        changed |= detail::Populate(*message.mutable_m_systemlimits(), r, previous.limits);
    });
    WithBlock(source.m_system, [&](const data::system& r) {
        if (r == previous.system) return;
        detail::Populate(*message.mutable_m_systemparameters(), r);
        changed = true;
    });
    WithBlock(source.m_bd, [&](const data::bd& r) {
        if (r == previous.bd) return;
        detail::Populate(*message.mutable_m_hardwarecapability(), r);
        changed = true;
    });
    if (m_withHealth) {
        WithBlock(source.m_health, [&](const data::health& r) {
            // After a save without health the remembered record is a blank one, so readings that
            // return are compared with nothing and sent.
            if (r == previous.health) return;
            detail::Populate(*message.mutable_m_health(), r, previous.health, data::MonotonicNanoseconds());
            changed = true;
        });
    }

    // The common case, no poll since the previous save, is settled in place
    // without copying either port map.
    data::state::SlotMap slots;
    bool samePorts = false;
    WithBlock(source.m_state, [&](const data::state& r) {
        samePorts = r.HasSameSlotStates(previous.state);
        if (!samePorts) slots = r.GetSlotStates();
    });
    if (!samePorts) {
        // Built aside because a difference in the maps need not yield anything to send; creating
        // the field in the message first would leave an empty block there. The swap then moves the
        // result in without a copy.
        pbs::SlotStates ports;
        if (detail::Populate(ports, slots, previous.state.GetSlotStates(), detail::PortLookups::Current())) {
            message.mutable_m_slots()->Swap(&ports);
            changed = true;
        }
    }

    // An empty buffer tells the caller that nothing changed.
    if (!changed || message.ByteSizeLong() == 0) return;
    // Set after the test above, so that the passing of time does not count as a change.
    message.set_m_timestamp(data::MonotonicNanoseconds());
    detail::AppendProtobufData(buffer, message);
}

// Each block is locked by itself, so another thread may see some blocks restored and others not
// yet.
bool EncodedUnitDataProtobuf::RestoreImpl(data::DeviceData& target) {
    return RestoreSnapshot(m_buffer, LockedBlocks(target));
}

bool EncodedUnitDataProtobuf::RestoreImpl(data::PlainDeviceData& target) {
    return RestoreSnapshot(m_buffer, PlainRecords(target));
}

}  // namespace qdrm::api
