// Decoding the API service's replies into the records: types and presence member by
// member, the members the service leaves out, and entries left out instead of lists lost.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ScriptedApi.h"
#include "qdrmintents/records/RecordCoding.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::intents {
namespace {

using test::Reply;
using Kind = DecodeError::Kind;
using Edit = std::function<void(rapidjson::Value&, rapidjson::Document::AllocatorType&)>;

// A device as the service describes a phone with everything known.
constexpr const char* kDevice = R"({"VID": 1452, "PID": 4776, "Manufacturer": "Apple Inc.", "Description": "iPad",
  "SerialNumber": "ABC", "DeviceType": "Apple", "LocationID": 1351680, "DevicePath": "IOService:/x", "USBVersion": 2.0,
  "USBPower": {"State": "D0", "Description": "On"},
  "USBSpeed": {"Speed": "480Mbps", "Description": "High", "Capability": {"Speed": "5Gbps", "Description": "Super"}},
  "Endpoints": {"Active": 5, "Maximum": 7, "Memory": 2048},
  "Battery": {"DataSource": "lockdown", "TrustLevel": "Trusted", "PairingSupported": true, "CurrentLevel": 80,
              "CurrentTime": 1700000000, "StartingLevel": 50, "StartingTime": 1699990000, "CapacityNew": 3000,
              "Capacity": 2900, "ChargingStatus": "Charging", "Health": "Good", "HealthPercent": 97,
              "Temperature": 31.5, "CycleCount": 12},
  "PhoneSerialNumber": "F1", "PhoneIdentity": "Pad", "IMEI": "35", "PhoneSoftwareVersion": "17.1", "PhoneModel": "iPad",
  "PhoneECID": 12345, "PhoneProductType": "iPad8,1", "PhoneOSType": "iPadOS", "PhoneColour": "grey",
  "PhoneDiskUsage": {"TotalDiskCapacity": 64000}, "PhoneMemory": {"TotalMemory": 4096, "FreeMemory": 1024},
  "children": [], "USB3CompanionLocationID": 0})";

// A complete hub that the cases change one member at a time. Devices is empty here and is filled
// by the tests that need some. LocationID is 4294967295, the largest unsigned 32-bit value, which
// would turn negative if read as a signed 32-bit number.
constexpr const char* kHub = R"({"Status": "active", "Manufacturer": "quendarium", "Firmware": "1.79",
  "Bootloader": "0.12", "SerialNumber": "H1", "Group": "-", "FormFactor": "un", "PanelID": 0, "Hardware": "HUB-A",
  "LocalName": "x", "HostSerialPort": "/dev/pts/3", "USBVersion": 2.1, "LocationID": 4294967295,
  "HostPortLocationID": 538509312, "RootLocationIDs": [537919488], "nrOfPorts": 8, "ExtPSU": false,
  "Uptime_sec": 9, "Rebooted": false, "SyncSupported": true, "FiveVolt": true, "TwelveVolt": true,
  "TemperatureMonitoring": true, "HardwareFlags": "SLET", "Devices": {}})";

std::string Text(const rapidjson::Value& value) { return json::ToString(value, false); }

// `base` changed by `edit`, as text.
std::string Edited(const char* base, const Edit& edit) {
    rapidjson::Document document;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so only compile
    // in functions returning void.
    EXPECT_TRUE(json::ParseJSONText(document, base)) << base;
    // The edit gets the document as a plain value along with its allocator. Whatever it adds must
    // use that allocator, so that it lives as long as the document being written out.
    edit(document, document.GetAllocator());
    return Text(document);
}

// Turns JSON text into a value that can be added to another document. `allocator` must belong to
// that other document.
rapidjson::Value Parsed(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    rapidjson::Document document;
    EXPECT_TRUE(json::ParseJSONText(document, text)) << text;
    // A deep copy into the caller's allocator. The local document frees its own memory on return,
    // so handing out a part of it would leave dangling pointers.
    return rapidjson::Value(document, allocator);
}

// The edit keeps the pointer and not a copy of the name, so the name must outlive it; the callers
// pass string literals.
Edit Remove(const char* name) {
    return [name](rapidjson::Value& v, auto&) { v.RemoveMember(name); };
}
// Replaces the member or adds it if missing. `value` is JSON text, so a string needs its own
// quotes: "2.5" sets a number, while R"("05ac")" sets text.
Edit Set(const char* name, const std::string& value) {
    return [name, value](rapidjson::Value& v, auto& a) {
        // RapidJSON's AddMember does not look for an existing name, so without this step the
        // object would hold the member twice.
        v.RemoveMember(name);
        v.AddMember(rapidjson::Value(name, a), Parsed(value, a), a);
    };
}
// Applies an edit one level down and can be nested: Inside("result", Inside("ABC", ...)) reaches a
// single entry. The member must exist, since RapidJSON asserts when operator[] finds no such name.
Edit Inside(const char* name, Edit edit) {
    return [name, edit](rapidjson::Value& v, auto& a) { edit(v[name], a); };
}

std::string Discover(const std::string& hub) { return Reply(R"({"H1": )" + hub + "}"); }
// Puts the device under the key "3", which shows up as a path segment when something below it
// fails.
std::string HubWithDevice(const std::string& device) { return Edited(kHub, Set("Devices", R"({"3": )" + device + "}")); }
// The entry is keyed "ABC", the same as the SerialNumber in kDevice, and wraps the device given as
// JSON text.
std::string Find(const std::string& device) {
    return Reply(R"({"ABC": {"HostPort": 3, "HostDevice": "H1", "HostSerial": "/dev/pts/3",
                              "HostDescription": "HUB-A", "Device": )" + device + "}}");
}

TEST(RecordDecoding, DecodesEveryMemberOfAFullHubAndDevice) {
    JsonRpcResponse_DiscoverAll_Container discovered;
    // Decode fills the record passed in and reports separately: `error` when the whole reply
    // fails, `skipped` for entries left out of a list that otherwise decoded.
    const DecodeResult result = Decode(Discover(HubWithDevice(kDevice)), discovered);
    // GoogleTest evaluates the streamed text only when the assertion fails, so `error` is
    // dereferenced only when there is one.
    ASSERT_TRUE(result) << result.error->Text();
    EXPECT_TRUE(result.skipped.empty());
    // Checked with ASSERT because at() throws on a missing key, which would hide the real reason.
    ASSERT_EQ(discovered.result.count("H1"), 1u);
    const JSON_Hub& hub = discovered.result.at("H1");
    EXPECT_EQ(hub.Status, "active");
    EXPECT_EQ(hub.Hardware, "HUB-A");
    EXPECT_EQ(hub.HostSerialPort, "/dev/pts/3");
    EXPECT_EQ(hub.USBVersion, 2.1);
    // Locations are unsigned 32-bit numbers: the largest stays positive.
    EXPECT_EQ(hub.LocationID, 4294967295);
    EXPECT_EQ(hub.RootLocationIDs, std::vector<std::int64_t>{537919488});
    EXPECT_EQ(hub.nrOfPorts, 8);
    EXPECT_EQ(hub.SyncSupported, true);
    EXPECT_EQ(hub.TemperatureMonitoring, true);
    ASSERT_EQ(hub.Devices.count("3"), 1u);
    const JSON_Device& device = hub.Devices.at("3");
    EXPECT_EQ(device.VID, 1452);
    EXPECT_EQ(device.SerialNumber, "ABC");
    EXPECT_EQ(device.DeviceType, "Apple");
    // Both levels are optional, so each must be present before the speed inside is read.
    ASSERT_TRUE(device.USBSpeed && device.USBSpeed->Capability);
    EXPECT_EQ(device.USBSpeed->Capability->Speed, "5Gbps");
    ASSERT_TRUE(device.Battery);
    EXPECT_EQ(device.Battery->CurrentLevel, 80);
    EXPECT_EQ(device.Battery->Temperature, 31.5);
    EXPECT_EQ(device.Endpoints->Memory, 2048);
    EXPECT_EQ(device.PhoneECID, 12345);
    EXPECT_EQ(device.PhoneDiskUsage->TotalDiskCapacity, 64000);
    // Absent inside a present parent: kDevice gives only the total disk capacity.
    EXPECT_FALSE(device.PhoneDiskUsage->TotalDataCapacity);
    EXPECT_EQ(device.PhoneMemory->FreeMemory, 1024);
}

// Whole-reply decodes: a case either decodes, or fails with its kind at its path.
struct Case {
    const char* name;
    // Run by the loop and not while the table is built, so a failure is reported under the name of
    // its row.
    std::function<DecodeResult()> decode;
    std::optional<Kind> failure;  // none: decodes
    // Dotted member names from the top of the decoded text. It stays empty when the text as a
    // whole is at fault.
    const char* path = "";
};

// Hides the record type behind one function type, so that rows for different records fit in the
// same table. The body is captured by value, because the function runs after the row's temporaries
// are gone.
template <typename Record>
std::function<DecodeResult()> As(std::string body) {
    return [body] {
        // Dropped on return: these rows judge only whether and where decoding fails, not the
        // values.
        Record record;
        return Decode(body, record);
    };
}

TEST(RecordDecoding, FollowsTheTypesAndPresenceOfEachMember) {
    // The failure kinds differ by cause. A required member that is missing gives KeyNotFound, and
    // one that is null gives ValueNotFound, while an optional one may be null, as Capability and
    // branch show. The wrong JSON type gives TypeMismatch. A number that does not fit the integer,
    // such as 2.5 or 18446744073709551615 (the largest unsigned 64-bit value), gives
    // DataCorrupted, as does text that is not JSON or not UTF-8. List positions in paths count
    // from 0, so the null in ["a", null] is at result.1.
    const std::vector<Case> cases = {
        {"protocol text and id are not compared",
         As<JsonRpcResponse_Bool>(R"({"jsonrpc": "1.0", "id": 7, "result": true})"), {}},
        {"error reply with data", As<JsonRpcError>(R"({"jsonrpc": "2.0", "id": 1,
             "error": {"code": -32601, "message": "Method not found", "data": [1]}})"), {}},
        {"error reply with a null id", As<JsonRpcError>(R"({"jsonrpc": "2.0", "id": null,
             "error": {"code": -32601, "message": "x"}})"), Kind::ValueNotFound, "id"},
        {"error code as text", As<JsonRpcError>(R"({"jsonrpc": "2.0", "id": 1,
             "error": {"code": "-32601", "message": "x"}})"), Kind::TypeMismatch, "error.code"},
        {"boolean result false", As<JsonRpcResponse_Bool>(Reply("false")), {}},
        {"boolean result as text", As<JsonRpcResponse_Bool>(Reply(R"("true")")), Kind::TypeMismatch, "result"},
        {"no reply lines", As<JsonRpcResponse_cli_error>(Reply("[]")), {}},
        {"a null reply line", As<JsonRpcResponse_cli_error>(Reply(R"(["a", null])")), Kind::ValueNotFound,
         "result.1"},
        {"speed without capability", As<JSON_USBSpeed>(R"({"Speed": "12Mbps", "Description": "Full"})"), {}},
        {"speed with a null capability",
         As<JSON_USBSpeed>(R"({"Speed": "12Mbps", "Description": "Full", "Capability": null})"), {}},
        {"capability as text", As<JSON_USBSpeed>(R"({"Speed": "12Mbps", "Description": "Full", "Capability": "x"})"),
         Kind::TypeMismatch, "Capability"},
        {"vendor id as hexadecimal text", As<JSON_Device>(Edited(kDevice, Set("VID", R"("05ac")"))),
         Kind::TypeMismatch, "VID"},
        {"integer with a fraction", As<JSON_Device>(Edited(kDevice, Set("PID", "2.5"))), Kind::DataCorrupted, "PID"},
        {"integer beyond 64 bits", As<JSON_Device>(Edited(kDevice, Set("PID", "18446744073709551615"))),
         Kind::DataCorrupted, "PID"},
        {"present battery of the wrong type", As<JSON_Device>(Edited(kDevice, Set("Battery", "[]"))),
         Kind::TypeMismatch, "Battery"},
        {"hub without its product name", As<JSON_Hub>(Edited(kHub, Remove("Hardware"))), Kind::KeyNotFound,
         "Hardware"},
        {"hub without devices", As<JSON_Hub>(Edited(kHub, Remove("Devices"))), Kind::KeyNotFound, "Devices"},
        {"details with a null branch",
         As<JSON_Version>(R"({"version": [3, 24, 0, 110], "semver": "3.24.0", "guid": {"id": "a", "computerId": "b"},
             "host": [], "commitid": 5, "branch": null, "capability": [], "notifications": [], "install": "/",
             "logging": "/", "settings": "/", "documentation": "d", "cpu": {"brand": "b", "arch": "x64",
             "features": [], "cores": 8}, "os": "Linux"})"), {}},
        {"details with the commit as text",
         As<JSON_Version>(R"({"version": [3], "semver": "3", "guid": {"id": "a", "computerId": "b"}, "commitid": "5",
             "capability": [], "notifications": [], "logging": "/", "settings": "/", "documentation": "d",
             "cpu": {"brand": "b", "arch": "x64", "features": [], "cores": 8}, "os": "Linux"})"),
         Kind::TypeMismatch, "commitid"},
        {"not JSON", As<JsonRpcResponse_Bool>("{\"jsonrpc\": "), Kind::DataCorrupted, ""},
        {"not UTF-8", As<JsonRpcResponse_Bool>("{\"jsonrpc\": \"\xC3\x28\", \"id\": 1, \"result\": true}"),
         Kind::DataCorrupted, ""},
        {"a list at the top", As<JsonRpcResponse_Bool>("[true]"), Kind::TypeMismatch, ""},
        {"a result that is no object", As<JsonRpcResponse_DiscoverAll_Container>(Reply("[]")), Kind::TypeMismatch,
         "result"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeResult result = c.decode();
        if (!c.failure) {
            EXPECT_TRUE(result) << result.error->Text();
            // A row that decodes has no error to compare.
            continue;
        }
        // Leaves the whole test, later rows included, because the lines below dereference the
        // error.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error->kind, *c.failure) << result.error->Text();
        EXPECT_EQ(result.error->path, c.path) << result.error->Text();
    }
}

TEST(RecordDecoding, NumbersKeepTheirValue) {
    JSON_Device device;
    // Each step starts again from kDevice with one member replaced, so the changes do not add up.
    ASSERT_TRUE(Decode(Edited(kDevice, Set("USBVersion", "2")), device));
    // An integer in the JSON is accepted for a floating-point member.
    EXPECT_EQ(device.USBVersion, 2.0);
    ASSERT_TRUE(Decode(Edited(kDevice, Set("PID", "4.0e3")), device));
    // Written with a fraction and an exponent, yet its value is the whole number 4000, so it is
    // accepted. What matters is the value and not the notation; 2.5 is refused.
    EXPECT_EQ(device.PID, 4000);
    ASSERT_TRUE(Decode(Edited(kDevice, Set("PhoneECID", "9223372036854775807")), device));
    // This is 2^63 - 1, the largest value the member can hold. A double cannot represent it
    // exactly, so the check fails if the number passes through floating point on its way.
    EXPECT_EQ(device.PhoneECID, std::numeric_limits<std::int64_t>::max());
}

// What the service leaves out when false, empty or unknown decodes as absent.
TEST(RecordDecoding, MembersTheServiceLeavesOutDecodeAsAbsent) {
    JsonRpcResponse_DiscoverAll_Container discovered;
    // Covers both ways of being absent: the named members are removed, while Status stays but
    // becomes null.
    const std::string hub = Edited(kHub, [](rapidjson::Value& v, auto& a) {
        for (const char* name : {"SyncSupported", "TemperatureMonitoring", "FiveVolt", "TwelveVolt", "USBVersion",
                                 "HostSerialPort"})
            v.RemoveMember(name);
        v["Status"].SetNull();
        // A device with just these four members must still decode. Without PID, for example, the
        // device is left out and noted as skipped.
        v["Devices"].AddMember("2", Parsed(R"({"VID": 1, "PID": 2, "LocationID": 3, "USBVersion": 2})", a), a);
    });
    DecodeResult result = Decode(Discover(hub), discovered);
    ASSERT_TRUE(result) << result.error->Text();
    // Needed besides the check above, because a refused device would not fail the reply; it would
    // only be listed here.
    EXPECT_TRUE(result.skipped.empty());
    const JSON_Hub& decoded = discovered.result.at("H1");
    // One chained condition: a single member that is present makes it true and fails the check.
    EXPECT_FALSE(decoded.Status || decoded.USBVersion || decoded.SyncSupported || decoded.TemperatureMonitoring ||
                 decoded.FiveVolt || decoded.TwelveVolt || decoded.HostSerialPort);
    const JSON_Device& bare = decoded.Devices.at("2");
    EXPECT_FALSE(bare.Manufacturer || bare.Description || bare.SerialNumber || bare.USBPower || bare.USBSpeed ||
                 bare.Endpoints || bare.Battery || bare.IMEI || bare.PhoneSerialNumber || bare.PhoneMemory);

    // Inner members too, each only when not zero or named.
    const std::string device = Edited(kDevice, [](rapidjson::Value& v, auto&) {
        // The parents stay in place, so this tests absence inside Endpoints and Battery and not
        // the absence of the objects themselves.
        v["Endpoints"].RemoveMember("Memory");
        v["Battery"].RemoveMember("TrustLevel");
        v["Battery"].RemoveMember("CurrentLevel");
    });
    JsonRpcResponse_Find_Container found;
    // Find returns a temporary string, but it lives until the end of this full statement, so the
    // pointer from c_str() is valid for the whole Edited call.
    const std::string reply = Edited(Find(device).c_str(), Inside("result", Inside("ABC", Set("HostDescription", "null"))));
    result = Decode(reply, found);
    ASSERT_TRUE(result) << result.error->Text();
    const JSON_Find& entry = found.result.at("ABC");
    EXPECT_FALSE(entry.HostDescription);
    EXPECT_FALSE(entry.Device.Endpoints->Memory);
    EXPECT_FALSE(entry.Device.Battery->TrustLevel || entry.Device.Battery->CurrentLevel);
    // A neighbour of the removed members keeps its value, so the battery itself was decoded and
    // not dropped.
    EXPECT_EQ(entry.Device.Battery->HealthPercent, 97);

    JSON_Version_Container details;
    // Leaves out host, install and branch, while the other members of the details are given.
    result = Decode(Reply(R"({"version": [3], "semver": "3.24.0", "guid": {"id": "a", "computerId": "b"},
        "commitid": 1, "capability": [], "notifications": [], "logging": "/", "settings": "/", "documentation": "d",
        "cpu": {"brand": "b", "arch": "x64", "features": [], "cores": 8}, "os": "Linux"})"), details);
    ASSERT_TRUE(result) << result.error->Text();
    EXPECT_FALSE(details.result.install || details.result.host);
    EXPECT_EQ(details.result.semver, "3.24.0");
}

// One entry that does not decode is left out, with why; the rest of the list stays.
TEST(RecordDecoding, LeavesOutEntriesThatDoNotDecodeAndTheListWithoutSerials) {
    JsonRpcResponse_Find_Container found;
    const std::string devices = Edited(Find(kDevice).c_str(), Inside("result", [](rapidjson::Value& v, auto& a) {
        // Both HostPort and the empty Device are wrong, yet only one error is expected below:
        // decoding an entry stops at its first failure, here HostPort.
        v.AddMember("BAD", Parsed(R"({"HostPort": "3", "HostDevice": "H1", "HostSerial": "s", "Device": {}})", a), a);
        // A list where an entry object is expected. Unlike BAD, it is left out without a note in
        // `skipped`.
        v.AddMember("NoSerial", Parsed(R"([{"HostPort": 5}])", a), a);
    }));
    DecodeResult result = Decode(devices, found);
    ASSERT_TRUE(result) << result.error->Text();
    EXPECT_EQ(found.result.size(), 1u);
    EXPECT_EQ(found.result.count("ABC"), 1u);
    // One note for two entries left out: BAD is reported and NoSerial is not.
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].path, "result.BAD.HostPort");
    // The full text is the kind, the path and the reason, so a change to the wording or to the
    // path format shows up here.
    EXPECT_EQ(result.skipped[0].Text(), "typeMismatch at result.BAD.HostPort: Expected an integer but found string instead");

    // Decodes into the record that still holds ABC. The empty result must replace the old entries
    // and not be merged with them.
    ASSERT_TRUE(Decode(Reply("{}"), found));
    EXPECT_TRUE(found.result.empty());

    // A hub with a broken device keeps its other devices; a broken hub leaves the others.
    JsonRpcResponse_DiscoverAll_Container discovered;
    const std::string hubs = Edited(Discover(HubWithDevice(kDevice)).c_str(), Inside("result", [](rapidjson::Value& v, auto& a) {
        // Only VID is given, so the device fails at PID, the next member required.
        v["H1"]["Devices"].AddMember("4", Parsed(R"({"VID": 1})", a), a);
        // Its SerialNumber is still H1, as kHub has it, but the key H2 is what the path names.
        v.AddMember("H2", Parsed(Edited(kHub, Remove("Firmware")), a), a);
    }));
    result = Decode(hubs, discovered);
    ASSERT_TRUE(result) << result.error->Text();
    ASSERT_EQ(discovered.result.size(), 1u);
    // Port 3 is kept and port 4 is dropped, so a failure inside a hub costs only that device and
    // not the hub.
    EXPECT_EQ(discovered.result.at("H1").Devices.size(), 1u);
    ASSERT_EQ(result.skipped.size(), 2u);
    // Paths run from the top of the reply through both maps, and the notes come in the order of
    // the hubs: first the device in H1, then H2.
    EXPECT_EQ(result.skipped[0].path, "result.H1.Devices.4.PID");
    EXPECT_EQ(result.skipped[1].path, "result.H2.Firmware");
}

TEST(RecordDecoding, TwoWayRecordsWriteTheirMembersInOrderAndDecodeBack) {
    // Compared character by character after a round trip, so it is written without spaces and in
    // the order the record writes its members. The pieces are separate literals because a line
    // break inside a raw string would become part of the text. The commitid 3474987119 is above
    // 2147483647, so it also needs more than a signed 32-bit integer.
    const std::string text = R"({"jsonrpc":"2.0","id":1,"result":{"version":[3,24,0,110],"semver":"3.24.0-beta+110",)"
                             R"("guid":{"id":"g","computerId":"c"},"host":[{"ip":"192.0.2.2","port":43424,"hostName":"vm"}],)"
                             R"("commitid":3474987119,"capability":["protobuf"],"notifications":["usb-changed"],)"
                             R"("install":"/opt","logging":"/var/log","settings":"/var/lib","documentation":"d",)"
                             R"("cpu":{"brand":"b","arch":"x64","features":["sse"],"cores":8},"os":"Linux"}})";
    JSON_Version_Container details;
    ASSERT_TRUE(Decode(text, details));
    // No branch is given above, so it must be left out on writing as well; a null in its place
    // would break the match.
    EXPECT_EQ(Write(details), text);

    // Filled by position: protocol version, id, then the result lines. Reordering the fields of
    // the record would break this line.
    JsonRpcResponse_cli_error lines{"2.0", 3, {"*E400: x"}};
    EXPECT_EQ(Write(lines), R"({"jsonrpc":"2.0","id":3,"result":["*E400: x"]})");
    EXPECT_EQ(Write(JsonRpcErrorContent{-32601, "Method not found"}), R"({"code":-32601,"message":"Method not found"})");
}

}  // namespace
}  // namespace qdrm::intents
