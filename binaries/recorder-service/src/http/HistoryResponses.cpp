// The paging links, the identities of devices and hubs, and the health objects.
#include "qdrmrecorder/http/HistoryResponses.h"

#include <cmath>
#include <limits>

#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"
#include "qdrmrecorder/Recorder.h"

namespace qdrm::history {

namespace {

// "unit", "measured", and "min" and "max" when a range is known: one reading of the
// version 1 health object.
template <typename Reading>
void AddReadingV1(json::ValueReference value, const char* unit, const Reading& reading) {
    value["unit"] = unit;
    value["measured"] = RoundTwoDecimals(reading.m_current());
    if (reading.has_m_range()) {
        value["min"] = RoundTwoDecimals(reading.m_range().m_min());
        value["max"] = RoundTwoDecimals(reading.m_range().m_max());
    }
}

}  // namespace

std::int64_t Milliseconds(std::int64_t seconds) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > kMost) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -kMost) return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

double RoundTwoDecimals(double value) { return std::round(value * 100.0) / 100.0; }

void AddLinks(json::ValueReference links, std::int64_t offset, std::int64_t limit, std::int64_t total,
              const PageRequest& page) {
    links["self"] = page.m_self;
    if (offset + limit < total && page.m_reform) links["next"] = page.m_reform(offset + limit, limit);
    if (offset != 0 && page.m_reform) links["prev"] = page.m_reform(std::max<std::int64_t>(0, offset - limit), limit);
}

void AddDeviceDetailsEntry(json::ValueReference value, const std::string& deviceSerial) {
    json::ValueReference device = value["device"];
    device["id"] = deviceSerial;
    query::FetchDeviceInformation details;
    auto* recorder = Recorder::Instance();
    if (!recorder || !recorder->FetchDeviceDetails(details, deviceSerial)) return;
    device["vid"] = details.m_vid;
    device["pid"] = details.m_pid;
    device["manufacturer"] = details.m_manufacturer;
    device["description"] = details.m_description;
    detail::AddSystem(device, details.m_phoneIdentity, details.m_phoneSerialNumber);
}

void AddHubEntryDetails(json::ValueReference value, const std::string& hubSerial) {
    json::ValueReference hub = value["hub"];
    hub["id"] = hubSerial;
    query::FetchHubInformation details;
    auto* recorder = Recorder::Instance();
    if (!recorder || !recorder->FetchHubDetails(details, hubSerial)) return;
    json::ValueReference system = hub["system"];
    system["manufacturer"] = details.m_manufacturer;
    system["description"] = details.m_model;
    system["firmware"]["version"] = details.m_firmwareRevision;
    system["firmware"]["type"] = details.m_formFactor;
    system["bootloader"]["version"] = details.m_bootloaderRevision;
    system["bootloader"]["type"] = details.m_formFactor;
}

void AddSingleVoltageFlags(json::ValueReference value, const char* name, std::uint32_t flags) {
    switch (flags) {
        case 1: value[name] = "UV"; break;
        case 2: value[name] = "OV"; break;
        case 3: value[name] = "OV UV"; break;
        default: break;
    }
}

void AddHubHealthDataHelper(json::ValueReference value, const pbs::Health& health) {
    if (health.has_m_5vone()) {
        value["5V"] = health.m_5vone().m_current();
        AddSingleVoltageFlags(value, "5VFlags", health.m_5vone().m_flags());
    }
    if (health.has_m_5vtwo()) {
        value["5V2"] = health.m_5vtwo().m_current();
        AddSingleVoltageFlags(value, "5V2Flags", health.m_5vtwo().m_flags());
    }
    if (health.has_m_12v()) {
        value["12V"] = health.m_12v().m_current();
        AddSingleVoltageFlags(value, "12VFlags", health.m_12v().m_flags());
    }
    if (health.has_m_temperature()) {
        value["Temp"] = health.m_temperature().m_current();
        if (health.m_temperature().m_flags() == pbs::TemperatureFlags_OverTemperature) value["TemperatureFlags"] = "OT";
    }
}

void AddHubHealthDataHelperPaginated(json::ValueReference value, const pbs::Health& health) {
    if (health.has_m_5vone() || health.has_m_5vtwo()) {
        json::ValueReference rails = value["internalRails"];
        rails.GetValue().SetArray();
        for (const pbs::VoltageRail* rail : {health.has_m_5vone() ? &health.m_5vone() : nullptr,
                                             health.has_m_5vtwo() ? &health.m_5vtwo() : nullptr}) {
            if (!rail) continue;
            json::ValueReference entry = rails.push_back();
            AddReadingV1(entry, "volts", *rail);
            AddSingleVoltageFlags(entry, "flags", rail->m_flags());
        }
    }
    if (health.has_m_12v()) {
        json::ValueReference rails = value["inputRails"];
        rails.GetValue().SetArray();
        json::ValueReference entry = rails.push_back();
        AddReadingV1(entry, "volts", health.m_12v());
        AddSingleVoltageFlags(entry, "flags", health.m_12v().m_flags());
    }
    if (health.has_m_temperature()) {
        json::ValueReference temperature = value["temperature"];
        AddReadingV1(temperature, "celsius", health.m_temperature());
        if (health.m_temperature().m_flags() != 0) temperature["flags"] = "OT";
    }
}

}  // namespace qdrm::history
