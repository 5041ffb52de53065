/*
 * Turns a JSON text into one of the service's records, or into an error that says what went wrong
 * and where. Decode checks the encoding, parses the text and hands the root value to a
 * RecordReader, whose catch-all Read calls the Members overload for the record's type; Members
 * calls back into the reader for each member, so nested records recurse. The reader tracks its
 * position in one path and writes failures into the one DecodeResult. A failure stops the
 * decoding, except inside Entries, which notes the failed entry and carries on.
 */
#include <cmath>
#include <string>

#include "qdrmintents/records/RecordCoding.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "records/Utf8.h"

namespace qdrm::intents {

namespace {

using Kind = DecodeError::Kind;
using Value = rapidjson::Value;

// Reads JSON values into record members, keeping the path to the value being read so
// that a failure says where it happened.
class RecordReader {
public:
    // Keeps a reference, so result must outlive the reader.
    explicit RecordReader(DecodeResult& result) : m_result(result) {}

    // Fails when the member is missing or null, as well as when its value does not decode.
    template <typename T>
    bool Required(const Value& object, const char* name, T& out);
    // Accepts a missing or null member as no value; a value of the wrong type still fails.
    template <typename T>
    bool Optional(const Value& object, const char* name, std::optional<T>& out);
    // A map whose entries that do not decode are left out (and noted) instead of failing.
    template <typename T>
    bool Entries(const Value& object, const char* name, std::map<std::string, T>& out, const char* ignored = nullptr);

    // The C++ type of out picks the overload: the four plain types, then lists and maps, and the
    // record template for what is left.
    bool Read(const Value& value, std::string& out);
    bool Read(const Value& value, std::int64_t& out);
    bool Read(const Value& value, double& out);
    bool Read(const Value& value, bool& out);
    template <typename T>
    bool Read(const Value& value, std::vector<T>& out);
    template <typename T>
    bool Read(const Value& value, std::map<std::string, T>& out);
    template <typename Record>
    bool Read(const Value& value, Record& out);

    // Stores the path as it stands now, so it has to be called while the Steps of the failing
    // value are alive. The constant false lets a reader note a failure and return in one
    // statement.
    bool Fail(Kind kind, std::string detail) {
        m_result.error = DecodeError{kind, Path(), std::move(detail)};
        return false;
    }

private:
    // Names the member or key being read until it goes out of scope.
    class Step {
    public:
        Step(RecordReader& reader, std::string name) : m_reader(reader) { m_reader.m_path.push_back(std::move(name)); }
        ~Step() { m_reader.m_path.pop_back(); }
        // A copy would pop the path a second time on destruction.
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        RecordReader& m_reader;
    };

    // Joins the steps with dots: "result", "AB12" and "Uptime_sec" give "result.AB12.Uptime_sec".
    // A list position appears as its number, and the root has an empty path.
    std::string Path() const {
        std::string path;
        for (const std::string& step : m_path) path += (path.empty() ? "" : ".") + step;
        return path;
    }
    // The member's value, or null when it is missing or null (the failure noted).
    const Value* Present(const Value& object, const char* name) {
        // FindMember needs an object, which the record Read has checked before Members runs. The
        // pointer handed back points into the parsed document and is valid only as long as that
        // is.
        const auto member = object.FindMember(name);
        if (member == object.MemberEnd()) {
            Fail(Kind::KeyNotFound, "No value associated with the key");
            return nullptr;
        }
        if (member->value.IsNull()) {
            Fail(Kind::ValueNotFound, "Expected a value but found null instead");
            return nullptr;
        }
        return &member->value;
    }
    bool Mismatch(const char* expected, const Value& value) {
        return Fail(Kind::TypeMismatch, std::string("Expected ") + expected + " but found " +
                                            json::TypeString(value.GetType()) + " instead");
    }

    DecodeResult& m_result;
    // The steps from the root to the value being read, outermost first; each Step adds one and
    // removes it again.
    std::vector<std::string> m_path;
};

// The members of each record, in their declared order.
bool Members(RecordReader& r, const Value& v, JsonRpcErrorContent& out) {
    // The && chains stop at the first member that fails, so the error names that one. JSON members
    // that a chain does not ask for are ignored.
    return r.Required(v, "code", out.code) && r.Required(v, "message", out.message);
}
bool Members(RecordReader& r, const Value& v, JsonRpcError& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) && r.Required(v, "error", out.error);
}
bool Members(RecordReader& r, const Value& v, JsonRpcResponse_Bool& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) && r.Required(v, "result", out.result);
}
bool Members(RecordReader& r, const Value& v, JsonRpcResponse_cli_error& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) && r.Required(v, "result", out.result);
}
bool Members(RecordReader& r, const Value& v, JSON_USBSpeedCaps& out) {
    return r.Required(v, "Speed", out.Speed) && r.Required(v, "Description", out.Description);
}
bool Members(RecordReader& r, const Value& v, JSON_USBSpeed& out) {
    return r.Required(v, "Speed", out.Speed) && r.Required(v, "Description", out.Description) &&
           r.Optional(v, "Capability", out.Capability);
}
bool Members(RecordReader& r, const Value& v, JSON_USBPower& out) {
    return r.Required(v, "State", out.State) && r.Required(v, "Description", out.Description);
}
bool Members(RecordReader& r, const Value& v, JSON_USBEndpoints& out) {
    return r.Required(v, "Active", out.Active) && r.Optional(v, "Maximum", out.Maximum) &&
           r.Optional(v, "Memory", out.Memory);
}
bool Members(RecordReader& r, const Value& v, JSON_Battery& out) {
    return r.Required(v, "DataSource", out.DataSource) && r.Optional(v, "TrustLevel", out.TrustLevel) &&
           r.Optional(v, "PairingSupported", out.PairingSupported) && r.Optional(v, "CurrentLevel", out.CurrentLevel) &&
           r.Optional(v, "CurrentTime", out.CurrentTime) && r.Optional(v, "StartingLevel", out.StartingLevel) &&
           r.Optional(v, "StartingTime", out.StartingTime) && r.Optional(v, "CapacityNew", out.CapacityNew) &&
           r.Optional(v, "Capacity", out.Capacity) && r.Optional(v, "ChargingStatus", out.ChargingStatus) &&
           r.Optional(v, "Health", out.Health) && r.Optional(v, "HealthPercent", out.HealthPercent) &&
           r.Optional(v, "Temperature", out.Temperature);
}
bool Members(RecordReader& r, const Value& v, JSON_Device_DiskUsage& out) {
    // With optional members only, an empty object decodes too; a wrongly typed member still fails.
    return r.Optional(v, "AmountDataAvailable", out.AmountDataAvailable) &&
           r.Optional(v, "AmountDataReserved", out.AmountDataReserved) &&
           r.Optional(v, "AmountRestoreAvailable", out.AmountRestoreAvailable) &&
           r.Optional(v, "TotalDataAvailable", out.TotalDataAvailable) &&
           r.Optional(v, "TotalDataCapacity", out.TotalDataCapacity) &&
           r.Optional(v, "TotalDiskCapacity", out.TotalDiskCapacity) &&
           r.Optional(v, "TotalSystemAvailable", out.TotalSystemAvailable) &&
           r.Optional(v, "TotalSystemCapacity", out.TotalSystemCapacity);
}
bool Members(RecordReader& r, const Value& v, JSON_Device_Memory& out) {
    return r.Optional(v, "TotalMemory", out.TotalMemory) && r.Optional(v, "FreeMemory", out.FreeMemory);
}
bool Members(RecordReader& r, const Value& v, JSON_Device& out) {
    // Only VID, PID, LocationID and USBVersion are demanded, so a device without a serial number
    // or type still decodes.
    return r.Required(v, "VID", out.VID) && r.Required(v, "PID", out.PID) &&
           r.Optional(v, "Manufacturer", out.Manufacturer) && r.Optional(v, "Description", out.Description) &&
           r.Optional(v, "SerialNumber", out.SerialNumber) && r.Optional(v, "VirtualSerialPort", out.VirtualSerialPort) &&
           r.Optional(v, "DeviceType", out.DeviceType) && r.Required(v, "LocationID", out.LocationID) &&
           r.Optional(v, "DevicePath", out.DevicePath) && r.Required(v, "USBVersion", out.USBVersion) &&
           r.Optional(v, "USBPower", out.USBPower) && r.Optional(v, "USBSpeed", out.USBSpeed) &&
           r.Optional(v, "Endpoints", out.Endpoints) && r.Optional(v, "Battery", out.Battery) &&
           r.Optional(v, "PhoneSerialNumber", out.PhoneSerialNumber) &&
           r.Optional(v, "PhoneIdentity", out.PhoneIdentity) && r.Optional(v, "IMEI", out.IMEI) &&
           r.Optional(v, "PhoneSoftwareVersion", out.PhoneSoftwareVersion) &&
           r.Optional(v, "PhoneModel", out.PhoneModel) && r.Optional(v, "PhoneECID", out.PhoneECID) &&
           r.Optional(v, "PhoneProductType", out.PhoneProductType) && r.Optional(v, "PhoneOSType", out.PhoneOSType) &&
           r.Optional(v, "PhoneColour", out.PhoneColour) && r.Optional(v, "PhoneDiskUsage", out.PhoneDiskUsage) &&
           r.Optional(v, "PhoneMemory", out.PhoneMemory);
}
// Devices itself must be present, but a device in it that does not decode is left out without
// losing the hub.
bool Members(RecordReader& r, const Value& v, JSON_Hub& out) {
    return r.Optional(v, "Status", out.Status) && r.Required(v, "Manufacturer", out.Manufacturer) &&
           r.Required(v, "Firmware", out.Firmware) && r.Required(v, "Bootloader", out.Bootloader) &&
           r.Required(v, "SerialNumber", out.SerialNumber) && r.Required(v, "Group", out.Group) &&
           r.Required(v, "FormFactor", out.FormFactor) && r.Required(v, "PanelID", out.PanelID) &&
           r.Required(v, "Hardware", out.Hardware) && r.Optional(v, "HostSerialPort", out.HostSerialPort) &&
           r.Optional(v, "USBVersion", out.USBVersion) && r.Required(v, "LocationID", out.LocationID) &&
           r.Required(v, "HostPortLocationID", out.HostPortLocationID) &&
           r.Required(v, "RootLocationIDs", out.RootLocationIDs) && r.Required(v, "nrOfPorts", out.nrOfPorts) &&
           r.Required(v, "ExtPSU", out.ExtPSU) && r.Required(v, "Uptime_sec", out.Uptime_sec) &&
           r.Required(v, "Rebooted", out.Rebooted) && r.Optional(v, "SyncSupported", out.SyncSupported) &&
           r.Optional(v, "FiveVolt", out.FiveVolt) && r.Optional(v, "TwelveVolt", out.TwelveVolt) &&
           r.Optional(v, "TemperatureMonitoring", out.TemperatureMonitoring) &&
           r.Required(v, "HardwareFlags", out.HardwareFlags) && r.Entries(v, "Devices", out.Devices);
}
// Device is read strictly: if it does not decode, this record fails with it, and the container
// then drops the whole entry.
bool Members(RecordReader& r, const Value& v, JSON_Find& out) {
    return r.Required(v, "HostPort", out.HostPort) && r.Required(v, "HostDevice", out.HostDevice) &&
           r.Required(v, "HostSerial", out.HostSerial) && r.Optional(v, "HostDescription", out.HostDescription) &&
           r.Required(v, "Device", out.Device);
}
// The key "NoSerial" is passed over before its value is read, so it yields neither an entry nor a
// note.
bool Members(RecordReader& r, const Value& v, JsonRpcResponse_Find_Container& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) &&
           r.Entries(v, "result", out.result, "NoSerial");
}
// A hub that does not decode costs only its own entry; the others are kept.
bool Members(RecordReader& r, const Value& v, JsonRpcResponse_DiscoverAll_Container& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) && r.Entries(v, "result", out.result);
}
bool Members(RecordReader& r, const Value& v, JSON_GUID& out) {
    return r.Required(v, "id", out.id) && r.Required(v, "computerId", out.computerId);
}
bool Members(RecordReader& r, const Value& v, JSON_Host& out) {
    return r.Required(v, "ip", out.ip) && r.Required(v, "port", out.port) && r.Optional(v, "nameServer", out.nameServer) &&
           r.Optional(v, "domainName", out.domainName) && r.Optional(v, "hostName", out.hostName) &&
           r.Optional(v, "adapterName", out.adapterName) && r.Optional(v, "adapterType", out.adapterType);
}
bool Members(RecordReader& r, const Value& v, JSON_CPU& out) {
    return r.Required(v, "brand", out.brand) && r.Required(v, "arch", out.arch) &&
           r.Required(v, "features", out.features) && r.Required(v, "cores", out.cores);
}
bool Members(RecordReader& r, const Value& v, JSON_Version& out) {
    return r.Required(v, "version", out.version) && r.Required(v, "semver", out.semver) &&
           r.Required(v, "guid", out.guid) && r.Optional(v, "host", out.host) && r.Required(v, "commitid", out.commitid) &&
           r.Optional(v, "branch", out.branch) && r.Required(v, "capability", out.capability) &&
           r.Required(v, "notifications", out.notifications) && r.Optional(v, "install", out.install) &&
           r.Required(v, "logging", out.logging) && r.Required(v, "settings", out.settings) &&
           r.Required(v, "documentation", out.documentation) && r.Required(v, "cpu", out.cpu) &&
           r.Required(v, "os", out.os);
}
bool Members(RecordReader& r, const Value& v, JSON_Version_Container& out) {
    return r.Required(v, "jsonrpc", out.jsonrpc) && r.Required(v, "id", out.id) && r.Required(v, "result", out.result);
}

template <typename T>
bool RecordReader::Required(const Value& object, const char* name, T& out) {
    // The step comes first so that a failure noted by Present already has the member's name in its
    // path.
    const Step step(*this, name);
    const Value* value = Present(object, name);
    return value && Read(*value, out);
}

template <typename T>
bool RecordReader::Optional(const Value& object, const char* name, std::optional<T>& out) {
    const Step step(*this, name);
    // out is emptied first and filled only after a full read, so it holds no half-read value when
    // the read fails.
    out.reset();
    const auto member = object.FindMember(name);
    if (member == object.MemberEnd() || member->value.IsNull()) return true;
    T value{};
    if (!Read(member->value, value)) return false;
    out = std::move(value);
    return true;
}

template <typename T>
bool RecordReader::Entries(const Value& object, const char* name, std::map<std::string, T>& out, const char* ignored) {
    const Step step(*this, name);
    out.clear();
    // The map itself is required: when it is missing, null or not an object, the whole read fails.
    const Value* value = Present(object, name);
    if (!value) return false;
    if (!value->IsObject()) return Mismatch("an object", *value);
    for (const auto& entry : value->GetObject()) {
        const std::string key(entry.name.GetString(), entry.name.GetStringLength());
        if (ignored && key == ignored) continue;
        const Step inner(*this, key);
        T value{};
        if (Read(entry.value, value)) {
            // For a repeated key the last entry that decodes wins.
            out.insert_or_assign(key, std::move(value));
            continue;
        }
        // A false from Read has gone through Fail, so error is set here. Moving it to skipped and
        // clearing it keeps the overall result a success: with hubs A and B where B lacks its
        // Firmware, A is stored and B's error is noted.
        m_result.skipped.push_back(std::move(*m_result.error));
        m_result.error.reset();
    }
    return true;
}

bool RecordReader::Read(const Value& value, std::string& out) {
    if (!value.IsString()) return Mismatch("a text", value);
    // The explicit length keeps a text with an embedded zero character whole.
    out.assign(value.GetString(), value.GetStringLength());
    return true;
}

bool RecordReader::Read(const Value& value, std::int64_t& out) {
    if (!value.IsNumber()) return Mismatch("an integer", value);
    if (value.IsInt64()) {
        out = value.GetInt64();
        return true;
    }
    // A whole number written with a fraction or an exponent is still that number.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double number = value.GetDouble();
    // 5.0 and 1e3 pass as 5 and 1000, while 2.5 fails. The upper bound is exclusive because 2^63
    // is one above the largest signed 64-bit integer, and casting it would be undefined. IsDouble
    // keeps out unsigned integers from 2^63 on, which are not stored as doubles.
    if (value.IsDouble() && std::trunc(number) == number && number >= -kLimit && number < kLimit) {
        out = static_cast<std::int64_t>(number);
        return true;
    }
    return Fail(Kind::DataCorrupted, "The number " + json::ToString(value, false) + " does not fit a 64-bit integer");
}

bool RecordReader::Read(const Value& value, double& out) {
    if (!value.IsNumber()) return Mismatch("a number", value);
    // GetDouble also converts integers, so a version written as 2 reads as 2.0.
    out = value.GetDouble();
    return true;
}

bool RecordReader::Read(const Value& value, bool& out) {
    // Nothing is converted: 1 and "true" both fail.
    if (!value.IsBool()) return Mismatch("a boolean", value);
    out = value.GetBool();
    return true;
}

template <typename T>
bool RecordReader::Read(const Value& value, std::vector<T>& out) {
    if (!value.IsArray()) return Mismatch("a list", value);
    out.clear();
    out.reserve(value.Size());
    for (rapidjson::SizeType i = 0; i < value.Size(); ++i) {
        const Step step(*this, std::to_string(i));
        // Checked here so that null is reported as a missing value and not as a type mismatch.
        if (value[i].IsNull()) return Fail(Kind::ValueNotFound, "Expected a value but found null instead");
        T element{};
        // One bad element fails the whole list, as leaving it out would shift the positions of
        // those after it.
        if (!Read(value[i], element)) return false;
        out.push_back(std::move(element));
    }
    return true;
}

template <typename T>
bool RecordReader::Read(const Value& value, std::map<std::string, T>& out) {
    // The strict counterpart of Entries: an entry that does not decode fails the whole map, and a
    // null entry counts as a type mismatch.
    if (!value.IsObject()) return Mismatch("an object", value);
    out.clear();
    for (const auto& entry : value.GetObject()) {
        const std::string key(entry.name.GetString(), entry.name.GetStringLength());
        const Step step(*this, key);
        T element{};
        if (!Read(entry.value, element)) return false;
        out.insert_or_assign(key, std::move(element));
    }
    return true;
}

template <typename Record>
bool RecordReader::Read(const Value& value, Record& out) {
    // This check is what allows Members to look up names straight away, since a member search is
    // defined only on objects.
    if (!value.IsObject()) return Mismatch("an object", value);
    return Members(*this, value, out);
}

}  // namespace

std::string DecodeError::Text() const {
    // Indexed by the numeric value of kind, so the order here must follow the Kind enum.
    static constexpr const char* kKinds[] = {"keyNotFound", "valueNotFound", "typeMismatch", "dataCorrupted"};
    std::string text = kKinds[static_cast<int>(kind)];
    // Gives for instance "keyNotFound at error.code: No value associated with the key"; a failure
    // at the root has no "at" part.
    if (!path.empty()) text += " at " + path;
    return text + ": " + detail;
}

template <typename Record>
DecodeResult Decode(std::string_view body, Record& record) {
    DecodeResult result;
    RecordReader reader(result);
    // Checked before parsing, so that badly encoded input is reported as such and not as a syntax
    // error.
    if (!IsValidUtf8(body)) {
        reader.Fail(Kind::DataCorrupted, "The data is not valid UTF-8 text");
        return result;
    }
    rapidjson::Document document;
    if (const rapidjson::ParseResult parsed = json::ParseJSONText(document, body); !parsed) {
        // No step is open at this point, so the error has an empty path and the offset tells the
        // place instead.
        reader.Fail(Kind::DataCorrupted, std::string("The data is not valid JSON: ") +
                                             json::GetRapidJsonParseErrorString(parsed.Code()) + " at offset " +
                                             std::to_string(parsed.Offset()));
        return result;
    }
    Record decoded{};
    // Decoding into a local leaves the caller's record untouched on failure, when result holds the
    // error. Even on success result may list skipped entries, so the two have to be looked at
    // separately.
    if (reader.Read(document, decoded)) record = std::move(decoded);
    return result;
}

// Decode is defined in this source and not in a header, so a record type that other sources decode
// needs an instantiation here, or they fail to link. A new record also needs its Members overload
// above, which the catch-all Read calls.
template DecodeResult Decode(std::string_view, JsonRpcErrorContent&);
template DecodeResult Decode(std::string_view, JsonRpcError&);
template DecodeResult Decode(std::string_view, JsonRpcResponse_Bool&);
template DecodeResult Decode(std::string_view, JsonRpcResponse_cli_error&);
template DecodeResult Decode(std::string_view, JSON_USBSpeedCaps&);
template DecodeResult Decode(std::string_view, JSON_USBSpeed&);
template DecodeResult Decode(std::string_view, JSON_USBPower&);
template DecodeResult Decode(std::string_view, JSON_USBEndpoints&);
template DecodeResult Decode(std::string_view, JSON_Battery&);
template DecodeResult Decode(std::string_view, JSON_Device_DiskUsage&);
template DecodeResult Decode(std::string_view, JSON_Device_Memory&);
template DecodeResult Decode(std::string_view, JSON_Device&);
template DecodeResult Decode(std::string_view, JSON_Hub&);
template DecodeResult Decode(std::string_view, JSON_Find&);
template DecodeResult Decode(std::string_view, JsonRpcResponse_Find_Container&);
template DecodeResult Decode(std::string_view, JsonRpcResponse_DiscoverAll_Container&);
template DecodeResult Decode(std::string_view, JSON_GUID&);
template DecodeResult Decode(std::string_view, JSON_Host&);
template DecodeResult Decode(std::string_view, JSON_CPU&);
template DecodeResult Decode(std::string_view, JSON_Version&);
template DecodeResult Decode(std::string_view, JSON_Version_Container&);

}  // namespace qdrm::intents
