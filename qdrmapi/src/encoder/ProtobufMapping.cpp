/*
 * Copies hub-state records field by field into the messages of a snapshot and back again. On the
 * way out a caller takes PortLookups::Current() once, fills messages with the Populate overloads
 * and hands the result to AppendProtobufData. The full overloads write a record on its own, while
 * the delta overloads compare it with the previous one and leave unchanged parts out. On the way
 * in IsRestorable must accept the whole message before a Restore overload runs, because the
 * Restore functions cast counts and codes without checking them again. Up-time crosses as a
 * duration, so both directions need the present time from the caller.
 */
#include "encoder/ProtobufMapping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <google/protobuf/stubs/common.h>
#include <gsl/narrow>

#include "qdrmapi/data/IDataInterface.h"
#include "qdrmapi/data/SlotConnectionState.h"
#include "qdrmapi/usb/USBNode.h"

namespace qdrm::api::detail {

namespace {

// Start times and the present time count nanoseconds, while a snapshot holds up-time in whole
// seconds.
constexpr std::int64_t NanosecondsPerSecond = 1'000'000'000;
// No hub has more ports or board nodes than this; a larger count in a snapshot is damage.
constexpr std::int32_t MaxRestoredCount = 255;
// A century. A longer up-time in a snapshot is damage, and no start time computed
// from a shorter one can overflow.
constexpr std::int64_t MaxRestoredUpTimeSeconds = 100LL * 366 * 24 * 3600;

// The runtime's check takes an int length. A text longer than an int can count makes gsl::narrow
// throw instead of being checked only in part.
bool IsUtf8(std::string_view text) {
    return google::protobuf::internal::IsStructurallyValidUTF8(text.data(), gsl::narrow<int>(text.size()));
}

// The runtime refuses a whole snapshot for one text that is not UTF-8, so such a text
// (device strings, port flags, battery texts) is written the way the records keep hub
// text: converted from Windows-1252 and marked corrupted. UTF-8 text is written as it is.
template <typename Text>
std::string Utf8(const Text& text) {
    // Anything with data() and size() is accepted, so std::string and the records' own text types
    // share this path. The length comes from size() and not from a terminating zero, so a zero
    // byte inside the text is kept.
    const std::string_view view(text.data(), text.size());
    if (IsUtf8(view)) return std::string(view);
    std::string converted;
    IDataInterface::SafeAssignWithCorruptionCheck(converted, view);
    return converted;
}

// Text that an earlier save wrote already marked: the mark around what the conversion
// makes (UTF-8 without control bytes).
bool IsMarkedCorrupted(std::string_view text) {
    const std::string_view prefix = IDataInterface::kCorruptedPrefix;
    const std::string_view suffix = IDataInterface::kCorruptedSuffix;
    // The length test comes first because the subtraction below is unsigned and would wrap, and
    // because one short text could otherwise match both marks with the same bytes. With marks of 3
    // and 2 bytes, a text of 4 is turned down, and one of 5 has an empty inner part and counts as
    // marked.
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
        return false;
    const std::string_view inner = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    // The cast matters where char is signed: the first byte of a UTF-8 "é" is 0xC3, which would
    // compare as -61 and be taken for a control byte, so marked text with accents would be marked
    // again.
    const bool control = std::any_of(inner.begin(), inner.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
    });
    return !control && IsUtf8(inner);
}

// Snapshot text is stored as hub text is, except text that is marked already: marking
// it again would grow it by one mark on every save and restore.
template <typename Destination>
void RestoreText(Destination& destination, const std::string& text) {
    if (IsMarkedCorrupted(text))
        destination.assign(text.data(), text.size());
    else
        IDataInterface::SafeAssignWithCorruptionCheck(destination, text);
}

// Hub letters travel as their character codes.
std::uint32_t CharCode(char letter) { return static_cast<unsigned char>(letter); }
// Undoes CharCode: 'C' goes out as 67 and 67 comes back as 'C'. Higher bits are dropped, so 323
// (0x143) also gives 'C'. CharCode goes through unsigned char so that a byte such as 0xFF travels
// as 255 and not as a negative number.
char LowByte(std::int64_t value) { return static_cast<char>(static_cast<std::uint8_t>(value & 0xFF)); }

void SetRange(pbs::MinMaxFloat& range, float min, float max) {
    range.set_m_min(min);
    range.set_m_max(max);
}

// Whole seconds since the start, cut towards zero: a start at 2,000,000,000 ns and a present time
// of 5,900,000,000 ns give 3. A start of 0 means none is known and gives 0. A start later than the
// present gives a negative result, which Restore raises to 0.
std::int64_t UpTimeSeconds(std::int64_t upSince, std::int64_t now) {
    if (upSince == 0) return 0;
    std::int64_t elapsed = 0;
    // A difference that does not fit is replaced by the nearest limit. Subtracting a negative
    // start can only overflow upwards and subtracting a positive one only downwards, so the sign
    // of the start alone picks the limit.
    if (__builtin_sub_overflow(now, upSince, &elapsed))
        elapsed = upSince < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return elapsed / NanosecondsPerSecond;
}

// The mode command that puts a port back into the mode its letter reports.
data::SetPortMode SetPortModeForLetter(char mode) {
    // Several letters share the Charge command, so the letter cannot be worked out again from the
    // command. A letter not listed gives None.
    switch (mode) {
        case 'B':
            return data::SetPortMode::Biased;
        case 'C':
        case 'F':
        case 'I':
        case 'P':
            return data::SetPortMode::Charge;
        case 'O':
            return data::SetPortMode::Off;
        case 'S':
            return data::SetPortMode::Sync;
        default:
            return data::SetPortMode::None;
    }
}

// The numbered ports a port map stands for: its entries less port 0.
std::int32_t ExpectedSlots(const data::state::SlotMap& slots) {
    // Looking only at the first entry relies on the map being ordered by port number. Keys 0, 1,
    // 2, 3 give 3, and so do keys 1, 2, 3; a map holding port 0 alone gives 0. The empty test must
    // come before begin() is read.
    const bool hasPortZero = !slots.empty() && slots.begin()->first == 0;
    return gsl::narrow<std::int32_t>(slots.size() - (hasPortZero ? 1 : 0));
}

// A rail or temperature of the health record to store: the hub has it (its highest
// reading is not 0) and gave its present reading in this session.
bool HasReading(const data::health& record, unsigned place, float highest) {
    return highest != 0 && record.Gave(data::health_field::Of(place, data::health_field::Now));
}

// Flags appears in no parameter, so the compiler cannot deduce it, and callers have to spell out
// all three template arguments.
template <typename Message, typename Reading, typename Flags>
void PopulateReading(Message& message, const Reading& record) {
    message.set_m_current(record.m_current);
    SetRange(*message.mutable_m_range(), record.m_min, record.m_max);
    message.set_m_flags(static_cast<Flags>(record.m_flags));
}

// Writes only what changed and tells whether that was anything. The two bounds share one
// sub-message and so travel together: when only the highest reading moves from 5.1 to 5.2, the
// unchanged lowest is sent as well. A NaN is unequal even to itself and therefore counts as a
// change each time.
template <typename Message, typename Reading, typename Flags>
bool PopulateReading(Message& message, const Reading& record, const Reading& previous) {
    bool wrote = false;
    if (record.m_current != previous.m_current) {
        message.set_m_current(record.m_current);
        wrote = true;
    }
    if (record.m_min != previous.m_min || record.m_max != previous.m_max) {
        SetRange(*message.mutable_m_range(), record.m_min, record.m_max);
        wrote = true;
    }
    if (record.m_flags != previous.m_flags) {
        message.set_m_flags(static_cast<Flags>(record.m_flags));
        wrote = true;
    }
    return wrote;
}

// A message without a range leaves the bounds in the record as they were. Reading the absent range
// would give the defaults and wipe them.
template <typename Reading, typename Message>
void RestoreReading(Reading& record, const Message& message) {
    record.m_current = message.m_current();
    if (message.has_m_range()) {
        record.m_min = message.m_range().m_min();
        record.m_max = message.m_range().m_max();
    }
    record.m_flags = message.m_flags();
}

// Shared by the full and the delta form. Both write all of the port's own fields; delta only
// decides what happens when no device is found. The record's set-port mode is not written, since
// Restore derives it from the mode letter.
void PopulatePort(pbs::SlotState& message, const data::SlotConnectionState& record, const PortLookups& lookups,
                  bool delta) {
    message.set_m_id(record.m_port);
    message.set_m_voltage10mv(record.m_voltage10mv);
    message.set_m_milliamps(record.m_milliAmps);
    message.set_m_mode(static_cast<pbs::PortMode>(CharCode(record.m_mode)));
    message.set_m_connection(static_cast<pbs::PortConnection>(CharCode(record.m_connection)));
    message.set_m_state(static_cast<pbs::PortState>(CharCode(record.m_state)));
    message.set_m_profileid(record.m_profileId);
    message.set_m_timecharging(record.m_timeCharging);
    message.set_m_timecharged(record.m_timeCharged);
    message.set_m_energyusedwatthours(record.m_energyUsedWattHours);
    message.set_m_originalflags(Utf8(record.m_originalFlags));
    message.set_m_quickchargestate(static_cast<pbs::QuickChargeState>(CharCode(record.m_quickChargeState)));
    message.set_m_voltagepresent(record.m_voltagePresent);
    message.set_m_pdcontract(record.m_pdContract);

    // The device on the port is looked up live; no block lock is held here.
    const auto node = lookups.m_usbTree ? record.GetUSBNode() : nullptr;
    // Without a device the full form still creates an empty connected-device message, so the field
    // is present, while the delta form leaves it absent. The battery is looked up by the device's
    // serial number, so a port without a device gets no battery either.
    if (!node) {
        if (!delta) message.mutable_m_connecteddevice();
        return;
    }
    Populate(*message.mutable_m_connecteddevice(), *node);
    if (const auto battery = lookups.m_batteries ? lookups.m_batteries->GetBatteryData(node->m_serialNumber, false)
                                                 : nullptr)
        Populate(*message.mutable_m_battery(), *battery);
}

}  // namespace

// Holding both lookups for a whole snapshot describes its ports from the same pair and keeps the
// two objects alive meanwhile. Either pointer may be null: PopulatePort then writes the port
// without a device or without a battery.
PortLookups PortLookups::Current() { return {IUSBTreeLookup::Current(), IBatteryRecords::Current()}; }

// The board number goes through a signed field: 0xFFFFFFFF is sent as -1, and the unsigned cast in
// Restore brings it back. The record's valid mark is not sent; Restore sets it itself.
bool Populate(pbs::HardwareInfo& message, const data::id& record) {
    message.set_m_manufacturer(Utf8(record.m_manufacturer));
    message.set_m_operatingmode(static_cast<pbs::OperatingMode>(CharCode(record.m_operatingMode)));
    message.set_m_model(Utf8(record.m_model));
    message.set_m_boardid(static_cast<std::int32_t>(record.m_boardID));
    message.set_m_firmwarerevision(Utf8(record.m_firmwareRevision));
    message.set_m_bootloaderrevision(Utf8(record.m_bootloaderRevision));
    message.set_m_serialnumber(Utf8(record.m_serialNumber));
    message.set_m_group(Utf8(record.m_group));
    message.set_m_formfactor(Utf8(record.m_formFactor));
    return true;
}

bool Populate(pbs::SystemParameters& message, const data::system& record) {
    message.set_m_fullname(Utf8(record.m_fullName));
    message.set_m_name(Utf8(record.m_name));
    message.set_m_firmware(Utf8(record.m_firmware));
    message.set_m_compiled(Utf8(record.m_compiled));
    message.set_m_group(CharCode(record.m_group));
    message.set_m_panelid(record.m_panelID);
    message.set_m_lcdsupported(record.m_lcdSupported);
    message.set_m_localname(Utf8(record.m_localName));
    return true;
}

// The message must come in without nodes, because add_m_nodes appends and a second call on the
// same message would list each node twice.
bool Populate(pbs::HardwareCapability& message, const data::bd& record) {
    message.set_m_isusb3(record.m_isUSB3);
    message.set_m_portcount(gsl::narrow<std::int32_t>(record.m_portCount));
    message.set_m_sync(record.m_sync);
    message.set_m_temperaturemonitoring(record.m_temperatureMonitoring);
    message.set_m_externalpsu(record.m_externalPSU);
    message.set_m_nodecount(gsl::narrow<std::int32_t>(record.m_nodeCount));
    message.set_m_powerdeliveryversion(record.m_powerDeliveryVersion);
    for (const auto& node : record.m_nodes) Populate(*message.add_m_nodes(), node);
    message.set_m_ledpanelpresent(record.m_ledPanelPresent);
    message.set_m_lcdpanelpresent(record.m_lcdPanelPresent);
    return true;
}

// Calls itself for the ports of a node, so the message repeats the shape of the board tree, and a
// node without ports ends the descent. The root index is not carried; Restore sets it to -1.
bool Populate(pbs::Node& message, const data::bd::Node& record) {
    message.set_m_type(static_cast<pbs::NodeType>(record.m_type));
    message.set_m_id(record.m_id);
    message.set_m_usbportid(record.m_usbPortID);
    message.set_m_locationid2(record.m_locationID2);
    message.set_m_locationid3(record.m_locationID3);
    for (const auto& child : record.m_ports) Populate(*message.add_m_ports(), child);
    return true;
}

// Calling a mutable accessor marks its range as present, even when both bounds are 0. A full
// message therefore replaces all three ranges on Restore, where a delta replaces just the ones it
// carries.
bool Populate(pbs::SystemLimits& message, const data::limits& record) {
    SetRange(*message.mutable_m_5v(), record.m_5v.m_min, record.m_5v.m_max);
    SetRange(*message.mutable_m_12v(), record.m_12v.m_min, record.m_12v.m_max);
    SetRange(*message.mutable_m_temperature(), record.m_temperature.m_min, record.m_temperature.m_max);
    return true;
}

// Storing a duration and not the start time makes the snapshot independent of the writer's clock.
// A hub started at second 10 and saved at second 70 stores 60; restored when the clock reads 1000,
// it gets a start at second 940.
bool Populate(pbs::Health& message, const data::health& record, std::int64_t now) {
    message.set_m_systemuptime(UpTimeSeconds(record.m_upSince, now));
    // A rail whose highest reading is 0 is one the hub does not have; one whose present
    // reading the hub did not give is no reading.
    if (HasReading(record, data::health_field::kFiveVolt, record.m_5vOne.m_max))
        Populate(*message.mutable_m_5vone(), record.m_5vOne);
    if (HasReading(record, data::health_field::kFiveVoltTwo, record.m_5vTwo.m_max))
        Populate(*message.mutable_m_5vtwo(), record.m_5vTwo);
    if (HasReading(record, data::health_field::kInput, record.m_12v.m_max)) Populate(*message.mutable_m_12v(), record.m_12v);
    if (HasReading(record, data::health_field::kTemperature, record.m_temperature.m_max))
        Populate(*message.mutable_m_temperature(), record.m_temperature);
    message.set_m_pulsewidthmodulation(record.m_pulseWidthModulation);
    message.set_m_rebooted(record.m_rebooted);
    return true;
}

bool Populate(pbs::VoltageRail& message, const data::VoltageRail& record) {
    PopulateReading<pbs::VoltageRail, data::VoltageRail, pbs::VoltageFlags>(message, record);
    return true;
}

bool Populate(pbs::Temperature& message, const data::Temperature& record) {
    PopulateReading<pbs::Temperature, data::Temperature, pbs::TemperatureFlags>(message, record);
    return true;
}

// An empty map writes nothing, not even a count, and still returns true. The count covers ports
// whose record is null, although no entry is written for them, so it can be larger than the number
// of entries sent.
bool Populate(pbs::SlotStates& message, const data::state::SlotMap& slots, const PortLookups& lookups) {
    if (slots.empty()) return true;
    const std::int32_t expected = ExpectedSlots(slots);
    message.set_m_expectedslots(expected);
    for (const auto& [port, record] : slots) {
        // Ports are numbered up to the count, and the map's order lets the loop stop at the first
        // one beyond it. Keys 1, 2 and 7 give a count of 3, so 1 and 2 are written and 7 ends the
        // loop. Port 0, when the map has it, is written too.
        if (port > static_cast<std::size_t>(expected)) break;
        if (record) Populate(*message.add_m_slots(), *record, lookups);
    }
    return true;
}

bool Populate(pbs::SlotState& message, const data::SlotConnectionState& record, const PortLookups& lookups) {
    PopulatePort(message, record, lookups, false);
    return true;
}

bool Populate(pbs::ConnectedDevice& message, const USBNode& device) {
    message.set_m_vid(device.m_vidPid.m_vendorID);
    message.set_m_pid(device.m_vidPid.m_productID);
    message.set_m_manufacturer(Utf8(device.m_manufacturer));
    message.set_m_description(Utf8(device.m_description));
    message.set_m_serial(Utf8(device.m_serialNumber));
    message.set_m_usbversion(device.m_usbVersion.m_version);
    return true;
}

bool Populate(pbs::BatteryStatus& message, const BatteryData& record) {
    // The values are fetched once into a local copy, so level, capacity, temperature and health
    // all come from the same call.
    const BatteryValues reading = record.Values();
    message.set_m_datasource(static_cast<pbs::BatteryDataSource>(record.GetBatteryDataSource()));
    message.set_m_level(reading.m_currentLevel);
    message.set_m_capacity(reading.m_capacity);
    message.set_m_designcapacity(reading.m_capacityNew);
    message.set_m_temperature(reading.m_temperature);
    message.set_m_chargingstatus(static_cast<pbs::BatteryChargingStatus>(reading.m_chargingStatus));
    message.set_m_health(static_cast<pbs::BatteryHealth>(reading.m_health));
    // The two phone texts are set only when there is something to send, so a battery that reports
    // neither leaves both fields unset.
    if (!reading.m_phoneSerialNumber.empty()) message.set_m_internalserialnumber(Utf8(reading.m_phoneSerialNumber));
    if (!reading.m_phoneIdentity.empty()) message.set_m_identity(Utf8(reading.m_phoneIdentity));
    message.set_m_trustlevel(static_cast<pbs::TrustLevel>(reading.m_trustLevel));
    message.set_m_datatype(static_cast<pbs::BatteryDataType>(record.GetType()));
    return true;
}

// Uses the same comparison as the delta Populate for limits, so it tells beforehand whether that
// function would write anything. The two have to change together.
bool LimitsDiffer(const data::limits& record, const data::limits& previous) {
    auto differ = [](const data::limits::Range& a, const data::limits::Range& b) {
        return a.m_min != b.m_min || a.m_max != b.m_max;
    };
    return differ(record.m_5v, previous.m_5v) || differ(record.m_12v, previous.m_12v) ||
           differ(record.m_temperature, previous.m_temperature);
}

bool Populate(pbs::SystemLimits& message, const data::limits& record, const data::limits& previous) {
    bool wrote = false;
    // The accessor is passed as a member pointer and called only after a difference is found,
    // because calling it already creates the field. If only the upper 12 V limit moves from 12.6
    // to 13.0, the message carries that one range, with both its bounds.
    auto pair = [&wrote](pbs::MinMaxFloat* (pbs::SystemLimits::*field)(), pbs::SystemLimits& m,
                         const data::limits::Range& now, const data::limits::Range& before) {
        if (now.m_min == before.m_min && now.m_max == before.m_max) return;
        SetRange(*(m.*field)(), now.m_min, now.m_max);
        wrote = true;
    };
    pair(&pbs::SystemLimits::mutable_m_5v, message, record.m_5v, previous.m_5v);
    pair(&pbs::SystemLimits::mutable_m_12v, message, record.m_12v, previous.m_12v);
    pair(&pbs::SystemLimits::mutable_m_temperature, message, record.m_temperature, previous.m_temperature);
    return wrote;
}

// Up-time, pulse width and the reboot mark are written without comparison, so this form returns
// true even when no rail or temperature has changed.
bool Populate(pbs::Health& message, const data::health& record, const data::health& previous, std::int64_t now) {
    namespace field = data::health_field;
    message.set_m_systemuptime(UpTimeSeconds(record.m_upSince, now));
    // Inside this lambda "now" is the present reading and hides the time of the same name. The
    // test runs before any mutable accessor, so an unchanged rail, or one whose present reading
    // the hub did not give, stays absent from the message.
    const auto changed = [&](unsigned place, const auto& now, const auto& before) {
        return !(now == before) && record.Gave(field::Of(place, field::Now));
    };
    if (changed(field::kFiveVolt, record.m_5vOne, previous.m_5vOne))
        Populate(*message.mutable_m_5vone(), record.m_5vOne, previous.m_5vOne);
    if (changed(field::kFiveVoltTwo, record.m_5vTwo, previous.m_5vTwo))
        Populate(*message.mutable_m_5vtwo(), record.m_5vTwo, previous.m_5vTwo);
    if (changed(field::kInput, record.m_12v, previous.m_12v)) Populate(*message.mutable_m_12v(), record.m_12v, previous.m_12v);
    if (changed(field::kTemperature, record.m_temperature, previous.m_temperature))
        Populate(*message.mutable_m_temperature(), record.m_temperature, previous.m_temperature);
    message.set_m_pulsewidthmodulation(record.m_pulseWidthModulation);
    message.set_m_rebooted(record.m_rebooted);
    return true;
}

bool Populate(pbs::VoltageRail& message, const data::VoltageRail& record, const data::VoltageRail& previous) {
    return PopulateReading<pbs::VoltageRail, data::VoltageRail, pbs::VoltageFlags>(message, record, previous);
}

bool Populate(pbs::Temperature& message, const data::Temperature& record, const data::Temperature& previous) {
    return PopulateReading<pbs::Temperature, data::Temperature, pbs::TemperatureFlags>(message, record, previous);
}

// No count is written here, and Restore takes its absence as a sign to keep the slots it has. The
// count is still worked out, as it bounds the loop just as in the full form.
bool Populate(pbs::SlotStates& message, const data::state::SlotMap& slots, const data::state::SlotMap& previous,
              const PortLookups& lookups) {
    if (slots.empty()) return false;
    const std::int32_t expected = ExpectedSlots(slots);
    bool wrote = false;
    for (const auto& [port, record] : slots) {
        if (port > static_cast<std::size_t>(expected)) break;
        if (!record) continue;
        // Every poll enters new records, so an unchanged instance is an unpolled port.
        const auto before = previous.find(port);
        // This compares instances and not values: a port polled again with the same numbers is
        // sent, and a record changed in place would be missed. A port that the previous map lacks
        // is sent as new.
        if (before != previous.end() && before->second == record) continue;
        PopulatePort(*message.add_m_slots(), *record, lookups, true);
        wrote = true;
    }
    return wrote;
}

namespace {

// Every float of a range is a number (not infinity, not NaN).
bool IsFinite(const pbs::MinMaxFloat& range) { return std::isfinite(range.m_min()) && std::isfinite(range.m_max()); }

// Needs no presence check: protobuf reads an absent sub-message through its default instance,
// whose numbers are 0 and so pass as finite.
template <typename Reading>
bool IsFiniteReading(const Reading& reading) {
    return std::isfinite(reading.m_current()) && IsFinite(reading.m_range());
}

// A reading no number holds would reach every client's JSON as null, and the hub's
// next save: it is damage.
bool HasOnlyFiniteReadings(const pbs::Device& message) {
    if (message.has_m_systemlimits()) {
        const auto& limits = message.m_systemlimits();
        if (!IsFinite(limits.m_5v()) || !IsFinite(limits.m_12v()) || !IsFinite(limits.m_temperature())) return false;
    }
    if (message.has_m_health()) {
        const auto& health = message.m_health();
        if (!IsFiniteReading(health.m_5vone()) || !IsFiniteReading(health.m_5vtwo()) ||
            !IsFiniteReading(health.m_12v()) || !IsFiniteReading(health.m_temperature()) ||
            !std::isfinite(health.m_pulsewidthmodulation()))
            return false;
    }
    for (const auto& slot : message.m_slots().m_slots())
        if (!std::isfinite(slot.m_energyusedwatthours())) return false;
    return true;
}

}  // namespace

// Looks at the message without touching a record, so a refusal leaves the hub's state as it was.
// Sections that are absent are not held against it.
bool IsRestorable(const pbs::Device& message) {
    // The lower bound matters as much as the upper one: Restore casts counts to std::size_t, where
    // -1 would become an enormous number of ports. 0 and 255 pass, 256 does not.
    auto isCount = [](std::int32_t count) { return count >= 0 && count <= MaxRestoredCount; };
    if (!HasOnlyFiniteReadings(message)) return false;
    // Codes up to 127 mean the same in a signed and an unsigned char, so Restore's plain cast
    // keeps the letter: 65 comes back as 'A', while 200 refuses the snapshot.
    if (message.has_m_systemparameters() && message.m_systemparameters().m_group() > 127) return false;
    if (message.has_m_hardwarecapability()) {
        const auto& board = message.m_hardwarecapability();
        if (!isCount(board.m_portcount()) || !isCount(board.m_nodecount())) return false;
    }
    if (message.has_m_slots() && !isCount(message.m_slots().m_expectedslots())) return false;
    return true;
}

bool Restore(data::id& record, const pbs::HardwareInfo& message) {
    RestoreText(record.m_manufacturer, message.m_manufacturer());
    record.m_operatingMode = LowByte(message.m_operatingmode());
    RestoreText(record.m_model, message.m_model());
    record.m_boardID = static_cast<std::uint32_t>(message.m_boardid());
    RestoreText(record.m_firmwareRevision, message.m_firmwarerevision());
    RestoreText(record.m_bootloaderRevision, message.m_bootloaderrevision());
    RestoreText(record.m_serialNumber, message.m_serialnumber());
    RestoreText(record.m_group, message.m_group());
    RestoreText(record.m_formFactor, message.m_formfactor());
    record.m_valid = true;
    return true;
}

// A range the message leaves out keeps its value in the record, so the same function serves full
// and delta messages.
bool Restore(data::limits& record, const pbs::SystemLimits& message) {
    auto pair = [](data::limits::Range& range, bool present, const pbs::MinMaxFloat& values) {
        if (!present) return;
        range.m_min = values.m_min();
        range.m_max = values.m_max();
    };
    pair(record.m_5v, message.has_m_5v(), message.m_5v());
    pair(record.m_12v, message.has_m_12v(), message.m_12v());
    pair(record.m_temperature, message.has_m_temperature(), message.m_temperature());
    return true;
}

bool Restore(data::system& record, const pbs::SystemParameters& message) {
    RestoreText(record.m_fullName, message.m_fullname());
    RestoreText(record.m_name, message.m_name());
    RestoreText(record.m_firmware, message.m_firmware());
    RestoreText(record.m_compiled, message.m_compiled());
    RestoreText(record.m_localName, message.m_localname());
    record.m_group = static_cast<char>(message.m_group());  // 0..127, checked before
    record.m_panelID = message.m_panelid();
    record.m_lcdSupported = message.m_lcdsupported();
    record.m_valid = true;
    return true;
}

bool Restore(data::bd& record, const pbs::HardwareCapability& message) {
    record.m_isUSB3 = message.m_isusb3();
    record.m_portCount = static_cast<std::size_t>(message.m_portcount());  // in range, checked before
    record.m_sync = message.m_sync();
    record.m_temperatureMonitoring = message.m_temperaturemonitoring();
    record.m_externalPSU = message.m_externalpsu();
    record.m_nodeCount = static_cast<std::size_t>(message.m_nodecount());
    record.m_powerDeliveryVersion = message.m_powerdeliveryversion();
    // Clearing before resizing makes each node start from its defaults, so nothing of an earlier
    // board remains. The size is set before the loop because the nodes are then filled in place by
    // index.
    record.m_nodes.clear();
    record.m_nodes.resize(static_cast<std::size_t>(message.m_nodes_size()));
    for (int i = 0; i < message.m_nodes_size(); ++i) Restore(record.m_nodes[i], message.m_nodes(i));
    record.m_ledPanelPresent = message.m_ledpanelpresent();
    record.m_lcdPanelPresent = message.m_lcdpanelpresent();
    record.m_valid = true;
    return true;
}

bool Restore(data::bd::Node& record, const pbs::Node& message) {
    record.m_type = static_cast<data::bd::NodeType>(message.m_type());
    record.m_id = message.m_id();
    record.m_usbPortID = message.m_usbportid();
    // The message has no root index, so -1 replaces whatever the record held.
    record.m_rootIndex = -1;
    record.m_locationID2 = message.m_locationid2();
    record.m_locationID3 = message.m_locationid3();
    record.m_ports.clear();
    record.m_ports.resize(static_cast<std::size_t>(message.m_ports_size()));
    for (int i = 0; i < message.m_ports_size(); ++i) Restore(record.m_ports[i], message.m_ports(i));
    return true;
}

bool Restore(data::health& record, const pbs::Health& message, std::int64_t now) {
    namespace field = data::health_field;
    // What a snapshot stores the hub gave; a rail it left out was not given.
    constexpr std::uint32_t kWhole = field::Now | field::Min | field::Max | field::Flags;
    // A stored rail is marked as given in full, its present reading included. HasReading then
    // accepts it, and the next full save writes it again if its highest reading is not 0. The bits
    // are added with |=, so marks already in the record stay.
    const auto restore = [&](bool has, unsigned place, auto& reading, const auto& stored) {
        if (!has) return;
        RestoreReading(reading, stored);
        record.m_given |= field::Of(place, kWhole);
    };
    restore(message.has_m_5vone(), field::kFiveVolt, record.m_5vOne, message.m_5vone());
    restore(message.has_m_5vtwo(), field::kFiveVoltTwo, record.m_5vTwo, message.m_5vtwo());
    restore(message.has_m_12v(), field::kInput, record.m_12v, message.m_12v());
    restore(message.has_m_temperature(), field::kTemperature, record.m_temperature, message.m_temperature());
    record.m_given |= field::kPulseWidthModulation | field::kRebootedFlag | field::kUpTime;
    record.m_pulseWidthModulation = message.m_pulsewidthmodulation();
    record.m_rebooted = message.m_rebooted();
    // A negative up-time becomes 0, which puts the start at the present. The upper bound is
    // 3,162,240,000 s, or about 3.16e18 ns, well under the int64 limit of about 9.22e18, so the
    // multiplication on the next line fits.
    const std::int64_t upTime = std::clamp<std::int64_t>(message.m_systemuptime(), 0, MaxRestoredUpTimeSeconds);
    record.m_upSince = now - upTime * NanosecondsPerSecond;
    record.m_valid = true;
    return true;
}

// The slots have to be set up before the loop, because a port without an entry in the map is
// dropped. On a fresh hub with a count of 4, port 2 finds its place and port 6 does not.
bool Restore(data::state& record, const pbs::SlotStates& message) {
    // Deltas leave the count out (0 on the wire); the hub keeps the count it has.
    if (message.m_expectedslots() != 0)
        record.InitialiseSlots(static_cast<std::size_t>(message.m_expectedslots()));  // in range, checked before
    for (const auto& slot : message.m_slots()) {
        // Cast to std::size_t, a negative number would turn into a huge port number.
        if (slot.m_id() < 0) continue;  // no port has a negative number
        // Each slot gets a new record and the old one is not edited. The delta Populate recognises
        // a changed port by its new instance, so an edit in place would go unnoticed there.
        auto port = std::make_shared<data::SlotConnectionState>();
        Restore(*port, slot);
        // A port the map has no entry for (port 0 of a fresh hub, or beyond the count) is dropped.
        record.ReplaceSlotState(static_cast<std::size_t>(slot.m_id()), std::move(port));
    }
    record.m_valid = true;
    return true;
}

// The connected device and the battery in the message are not read back, since PopulatePort looks
// them up live for each snapshot.
bool Restore(data::SlotConnectionState& record, const pbs::SlotState& message) {
    record.m_port = message.m_id();
    record.m_voltage10mv = message.m_voltage10mv();
    record.m_milliAmps = message.m_milliamps();
    record.m_profileId = message.m_profileid();
    record.m_timeCharging = message.m_timecharging();
    record.m_timeCharged = message.m_timecharged();
    record.m_energyUsedWattHours = message.m_energyusedwatthours();
    record.m_originalFlags = message.m_originalflags();
    record.m_pdContract = message.m_pdcontract();
    record.m_voltagePresent = message.m_voltagepresent();
    record.m_mode = LowByte(message.m_mode());
    record.m_connection = LowByte(message.m_connection());
    record.m_state = LowByte(message.m_state());
    record.m_quickChargeState = LowByte(message.m_quickchargestate());
    // Has to follow the line that restores the mode letter, as it is worked out from it: code 70
    // becomes 'F', and 'F' gives Charge.
    record.m_setPortMode = SetPortModeForLetter(record.m_mode);
    return true;
}

// ByteSizeLong also stores the sizes of nested messages, and the serialising call relies on them.
// It must therefore run first, and the message must not change between the two calls. Extend has
// to provide room for exactly that many bytes, since the array writer does no bounds check of its
// own.
void AppendProtobufData(EncodedUnitDataBuffer& buffer, const google::protobuf::MessageLite& message) {
    const std::size_t size = message.ByteSizeLong();
    message.SerializeWithCachedSizesToArray(buffer.Extend(size));
}

}  // namespace qdrm::api::detail
