// The paging links, the identities of devices and hubs, and the health objects.
#include "qdrmrecorder/http/HistoryResponses.h"

#include <cmath>
#include <limits>

#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"
#include "qdrmrecorder/Recorder.h"

namespace qdrm::history {

namespace {

// "unit", "measured", and "min" and "max" when a range is known: the members of one
// reading of the version 1 health object.
template <typename Reading>
void AddReadingV1(json::JsonWriter& out, const char* unit, const Reading& reading) {
    // The caller opens and closes the object around these members, so a reading can share it with
    // others, such as the flags of a rail.
    out.Member("unit", unit);
    // Version 1 readings are rounded here; AddHubHealthDataHelper writes the same values
    // unrounded.
    out.Member("measured", RoundTwoDecimals(reading.m_current()));
    // Without a range both members are left out, so an absent range cannot be mistaken for one
    // from 0 to 0.
    if (reading.has_m_range()) {
        out.Member("min", RoundTwoDecimals(reading.m_range().m_min()));
        out.Member("max", RoundTwoDecimals(reading.m_range().m_max()));
    }
}

// A rail object of the version 1 health object.
void AddRailV1(json::JsonWriter& out, const pbs::VoltageRail& rail) {
    out.StartObject();
    AddReadingV1(out, "volts", rail);
    // With flags of 0 this adds no member, so such a rail holds just its readings.
    AddSingleVoltageFlags(out, "flags", rail.m_flags());
    out.EndObject();
}

}  // namespace

// Scales by 1000 and clamps at the ends, since overflow of a signed integer is undefined
// behaviour. kMost is 9223372036854775: that many seconds still gives 9223372036854775000, while
// one second more gives the largest 64-bit value. Below -kMost the smallest value is returned.
std::int64_t Milliseconds(std::int64_t seconds) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > kMost) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -kMost) return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

// Scales up, rounds to a whole number and scales back: 5.0374 becomes 503.74, then 504, then 5.04.
// std::round takes halves away from zero, so 0.125 gives 0.13 and -0.125 gives -0.13.
double RoundTwoDecimals(double value) { return std::round(value * 100.0) / 100.0; }

// m_reform builds the link to another page from its offset and limit; when it is empty, "self" is
// the one link written. With offset 40, limit 20 and total 100, "next" starts at 60 and "prev" at
// 20.
void AddLinks(json::JsonWriter& out, std::int64_t offset, std::int64_t limit, std::int64_t total,
              const PageRequest& page) {
    out.StartObject();
    out.Member("self", page.m_self);
    // The last page gets no "next": offset 80, limit 20 and total 100 compare 100 < 100, which is
    // false.
    if (offset + limit < total && page.m_reform) out.Member("next", page.m_reform(offset + limit, limit));
    // An offset smaller than the limit is clamped: offset 10 with limit 20 links back to offset 0,
    // still with limit 20, so that page repeats entries 10 to 19.
    if (offset != 0 && page.m_reform)
        out.Member("prev", page.m_reform(std::max<std::int64_t>(0, offset - limit), limit));
    out.EndObject();
}

// The id comes from the caller, so it is written even when there is no recorder or the lookup
// fails; the object then holds nothing else.
void AddDeviceDetailsEntry(json::JsonWriter& out, const std::string& deviceSerial) {
    out.Key("device").StartObject();
    out.Member("id", deviceSerial);
    query::FetchDeviceInformation details;
    auto* recorder = Recorder::Instance();
    if (recorder && recorder->FetchDeviceDetails(details, deviceSerial)) {
        out.Member("vid", details.m_vid);
        out.Member("pid", details.m_pid);
        out.Member("manufacturer", details.m_manufacturer);
        out.Member("description", details.m_description);
        detail::AddSystem(out, details.m_phoneIdentity, details.m_phoneSerialNumber);
    }
    out.EndObject();
}

// As with a device, the id is kept when the lookup fails, and "system" is then left out as a
// whole.
void AddHubEntryDetails(json::JsonWriter& out, const std::string& hubSerial) {
    out.Key("hub").StartObject();
    out.Member("id", hubSerial);
    query::FetchHubInformation details;
    auto* recorder = Recorder::Instance();
    if (recorder && recorder->FetchHubDetails(details, hubSerial)) {
        out.Key("system").StartObject();
        out.Member("manufacturer", details.m_manufacturer);
        out.Member("description", details.m_model);
        out.Key("firmware").StartObject();
        // The form factor serves as "type" for both firmware and bootloader; the two objects
        // differ in their version.
        out.Member("version", details.m_firmwareRevision).Member("type", details.m_formFactor);
        out.EndObject();
        out.Key("bootloader").StartObject();
        out.Member("version", details.m_bootloaderRevision).Member("type", details.m_formFactor);
        out.EndObject();
        out.EndObject();
    }
    out.EndObject();
}

// The flags are bits: 1 is UV, 2 is OV, and 3 is both together. For 0, or a value above 3, no
// member is written at all.
void AddSingleVoltageFlags(json::JsonWriter& out, const char* name, std::uint32_t flags) {
    switch (flags) {
        case 1: out.Member(name, "UV"); break;
        case 2: out.Member(name, "OV"); break;
        case 3: out.Member(name, "OV UV"); break;
        default: break;
    }
}

// The classic form: flat members, with a key present just for the readings the message holds.
void AddHubHealthDataHelper(json::JsonWriter& out, const pbs::Health& health) {
    out.StartObject();
    if (health.has_m_5vone()) {
        out.Member("5V", health.m_5vone().m_current());
        AddSingleVoltageFlags(out, "5VFlags", health.m_5vone().m_flags());
    }
    if (health.has_m_5vtwo()) {
        out.Member("5V2", health.m_5vtwo().m_current());
        AddSingleVoltageFlags(out, "5V2Flags", health.m_5vtwo().m_flags());
    }
    if (health.has_m_12v()) {
        out.Member("12V", health.m_12v().m_current());
        AddSingleVoltageFlags(out, "12VFlags", health.m_12v().m_flags());
    }
    if (health.has_m_temperature()) {
        out.Member("Temp", health.m_temperature().m_current());
        if (health.m_temperature().m_flags() == pbs::TemperatureFlags_OverTemperature)
            out.Member("TemperatureFlags", "OT");
    }
    out.EndObject();
}

// The version 1 form groups the rails by role. An array is opened once a rail for it is known to
// exist, so no empty array is written. The rail objects carry no rail name, so keep the order
// 5vone, then 5vtwo.
void AddHubHealthDataHelperPaginated(json::JsonWriter& out, const pbs::Health& health) {
    out.StartObject();
    if (health.has_m_5vone() || health.has_m_5vtwo()) {
        out.Key("internalRails").StartArray();
        if (health.has_m_5vone()) AddRailV1(out, health.m_5vone());
        if (health.has_m_5vtwo()) AddRailV1(out, health.m_5vtwo());
        out.EndArray();
    }
    if (health.has_m_12v()) {
        out.Key("inputRails").StartArray();
        AddRailV1(out, health.m_12v());
        out.EndArray();
    }
    if (health.has_m_temperature()) {
        out.Key("temperature").StartObject();
        AddReadingV1(out, "celsius", health.m_temperature());
        // Tests for a nonzero value, where the classic form compares with the one over-temperature
        // value.
        if (health.m_temperature().m_flags() != 0) out.Member("flags", "OT");
        out.EndObject();
    }
    out.EndObject();
}

}  // namespace qdrm::history
