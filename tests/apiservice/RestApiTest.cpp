// The REST API through the real service against a rack of simulated hubs, spoken to
// with curl: the dispatch and its errors, the reads of the service, its hubs, ports and
// devices, the changes they make on the hubs' command lines, and the firmware files.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>

#include "CurlRequest.h"
#include "HttpTestClient.h"
#include "IdentityProvider.h"
#include "RackService.h"
#include "TestProtectedKey.h"
#include "Untimed.h"
#include "hubsim/SimulatedFirmware.h"
#include "qdrmhttp/server/SessionLimits.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

using ::testing::StartsWith;

constexpr const char* kJson = "application/json";
// The largest firmware file the service stores.
constexpr std::size_t kFirmwareStoreLimit = 16 * 1024 * 1024;

// The value's compact text with the time of a connection object as 0.
std::string Untimed(const rapidjson::Value& value) { return test::Untimed(json::ToString(value, false)); }

// The member names of an object, in order.
std::vector<std::string> Names(const rapidjson::Value& object) {
    std::vector<std::string> names;
    if (object.IsObject())
        for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
    return names;
}

class RestApi : public RackService {
protected:
    // A hub with RGB LEDs and one without; the key pieces of protected commands.
    RestApi() {
        m_hubs = 2;
        m_portsPerHub = 0;
        m_models = "Brisolt3-C10,Velquor8S";
        m_folder.Write("keys.json", TestKeyPieces().FileText());
        std::filesystem::permissions(m_folder / "keys.json", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
        m_settings = "{\"protected-command-key-file\": \"" + (m_folder / "keys.json").string() + "\"}";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        const TestKeyPieces key;
        for (const char* hub : {"1", "2"})
            ASSERT_EQ(Tell(std::string("hub ") + hub + " key " + key.m_keyPrefix + " " + key.m_keySuffix + " " +
                           key.m_noncePrefix + " " + key.m_nonceSuffix + " " + std::to_string(key.m_initialCounter)),
                      "ok");
        // Both hubs read and listed.
        ASSERT_TRUE(Eventually([&] {
            rapidjson::Document hubs;
            return json::ParseJSONText(hubs, Call("GET", "/api/v1/hubs").body) && hubs["result"].Size() == 2;
        })) << Log();
    }
    CurlReply Call(const std::string& verb, const std::string& target, const std::string& body = {},
                   const std::vector<std::string>& headers = {}) {
        return CurlRequest(m_port, verb, target, body, headers);
    }
    // "<status> <body>" in one text, for exact comparisons.
    std::string Answer(const std::string& verb, const std::string& target, const std::string& body = {},
                       const std::vector<std::string>& headers = {}) {
        const CurlReply reply = Call(verb, target, body, headers);
        rapidjson::Document document;
        // The service writes JSON indented; compared here in its compact form.
        if (reply.type == kJson && json::ParseJSONText(document, reply.body))
            return std::to_string(reply.status) + " " + json::ToString(document, false);
        return std::to_string(reply.status) + " " + reply.body;
    }
    rapidjson::Document Result(const std::string& target) {
        rapidjson::Document document;
        const CurlReply reply = Call("GET", target);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        EXPECT_EQ(reply.type, kJson) << target;
        if (!json::ParseJSONText(document, reply.body) || !document.IsObject() || !document.HasMember("result"))
            ADD_FAILURE() << target << ": " << reply.body;
        return document;
    }
    // The command lines hub `n` received since the last call, without the service's own reads.
    std::vector<std::string> Commands(int n) {
        static const std::set<std::string> own{"",         "state",       "health",      "id",
                                               "bd",       "system",      "limits",      "settings_display",
                                               "proxy id", "proxy state", "proxy health", "/session?"};
        std::istringstream text(TellAll("hub " + std::to_string(n) + " commands"));
        Tell("hub " + std::to_string(n) + " clear-commands");
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
            if (!own.count(line)) lines.push_back(line);
        return lines;
    }
};

TEST_F(RestApi, DispatchAnswersVerbsRoutesAndScopesAsTheTableSays) {
    EXPECT_EQ(Answer("PUT", "/api/v1/hubs"), R"(400 {"error":{"code":400,"message":"Unsupported HTTP verb"}})");
    EXPECT_EQ(Answer("PATCH", "/nothing/here"), R"(400 {"error":{"code":400,"message":"Unsupported HTTP verb"}})");
    // No route: a trailing separator, another letter case.
    for (const char* target : {"/api/v1/hubs/", "/API/v1/hubs", "/api/v1/hubs/SIM00001/nothing"})
        EXPECT_EQ(Answer("GET", target, {}, {"Accept: application/json"}),
                  R"(404 {"error":{"code":404,"message":"Resource not found"}})")
            << target;
    // GET ports/led reaches the one-port route ("leds" reads all).
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/ports/led"),
              R"(400 {"error":{"code":400,"message":"The portId must be an integer"}})");
    // The Apple routes want their scope even from this computer.
    for (const char* target : {"/api/v1/hubs/SIM00001/apple/dfu/enter", "/api/v1/hubs/SIM00001/apple/reboot",
                               "/api/v1/hubs/SIM00001/ports/2/apple/dfu/enter",
                               "/api/v1/hubs/NOHUB/ports/2/apple/reboot"})
        EXPECT_EQ(Answer("POST", target),
                  R"(401 {"error":{"code":401,"message":"Permission denied. Requires scope API.DFU"}})")
            << target;
    // Both forms of the icon's path.
    for (const char* target : {"/favicon.ico", "//favicon.ico"}) {
        const CurlReply icon = Call("GET", target);
        EXPECT_EQ(icon.status, 200) << target;
        EXPECT_EQ(icon.type, "image/apng") << target;
        EXPECT_THAT(icon.body, StartsWith("\x89PNG\r\n\x1a\n")) << target;
        // 128 x 128 pixels.
        EXPECT_EQ(icon.body.substr(16, 8), std::string("\0\0\0\x80\0\0\0\x80", 8)) << target;
    }
}

TEST_F(RestApi, ServiceReadsAnswerVersionHealthDetailsAndSettings) {
    const CurlReply version = Call("GET", "/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.type, "text/plain");
    EXPECT_EQ(version.body, "3.24.0-beta+110");

    rapidjson::Document validate;
    ASSERT_TRUE(json::ParseJSONText(validate, Call("GET", "/validate").body));
    EXPECT_STREQ(validate["Version"].GetString(), "3.24.0-beta+110");
    EXPECT_TRUE(validate["Valid"].GetBool());

    const rapidjson::Document details = Result("/api/v1/details");
    const rapidjson::Value& result = details["result"];
    std::vector<std::string> names = Names(result);
    // "host" (addresses) and "install" depend on the machine.
    std::erase(names, "host");
    EXPECT_EQ(names, (std::vector<std::string>{"version", "semver", "guid", "instance", "commitid", "branch", "install",
                                               "logging", "settings", "documentation", "cpu", "os"}));
    EXPECT_EQ(json::ToString(result["version"], false), "[3,24,0,110]");
    EXPECT_EQ(Names(result["instance"]), (std::vector<std::string>{"started", "upTime"}));
    EXPECT_EQ(Names(result["instance"]["upTime"]), (std::vector<std::string>{"seconds", "description"}));
    if (result.HasMember("host")) {
        for (const auto& host : result["host"].GetArray()) EXPECT_EQ(host["port"].GetInt(), m_port);
    }

    const rapidjson::Document endpoints = Result("/api/v1/endpoints");
    EXPECT_TRUE(endpoints["result"].IsArray());

    // The settings file as it stands, then replaced.
    const rapidjson::Document config = Result("/api/v1/config");
    EXPECT_TRUE(config["result"].HasMember("protected-command-key-file"));
    const std::string current = TempFolder::Read(Bin() / "QuendariumApiService.cfg");
    EXPECT_EQ(Answer("POST", "/api/v1/config", current, {"Content-Type: application/json; charset=utf-8"}),
              "400 " R"({"error":{"code":400,"message":"Invalid content type","detail":"Expecting 'application/json'"}})");
    EXPECT_EQ(Answer("POST", "/api/v1/config", "[1]", {"Content-Type: application/json"}),
              "400 " R"({"error":{"code":400,"message":"Invalid JSON received","detail":"Expected JSON object with valid options"}})");
    EXPECT_THAT(Answer("POST", "/api/v1/config", "{\"a\":", {"Content-Type: application/json"}),
              StartsWith("400 " R"({"error":{"code":400,"message":"Invalid JSON received","detail":")"));
    EXPECT_EQ(Answer("POST", "/api/v1/config", current, {"Content-Type: application/json"}), R"(200 {"result":true})");
    const std::string changed = current.substr(0, current.rfind('}')) + ", \"battery-update-frequency-seconds\": 90}";
    EXPECT_EQ(Answer("POST", "/api/v1/config", changed, {"Content-Type: application/json"}), R"(200 {"result":true})");
    EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), changed);
    EXPECT_EQ(Result("/api/v1/config")["result"]["battery-update-frequency-seconds"].GetInt(), 90);

    // A file that cannot be written is a failure with its own status.
    std::filesystem::remove(Bin() / "QuendariumApiService.cfg");
    std::filesystem::create_directory(Bin() / "QuendariumApiService.cfg");
    EXPECT_THAT(Answer("POST", "/api/v1/config", "{\"x\": 1}", {"Content-Type: application/json"}),
              StartsWith("500 " R"({"error":{"code":500,"message":"Failed to write configuration file","detail":")"));
    std::filesystem::remove(Bin() / "QuendariumApiService.cfg");
}

// An administrator edits the settings file while the service runs; the service's own
// saves write the keys they change onto the file as it is, so the edit stays. A whole
// document posted replaces the file, and stays so through the next save.
TEST_F(RestApi, AHandEditOfTheSettingsFileStaysThroughTheServicesOwnSaves) {
    const std::filesystem::path file = Bin() / "QuendariumApiService.cfg";
    const auto configSet = [&](const std::string& params) {
        return Answer("GET", "/", R"({"jsonrpc":"2.0","id":1,"method":"qdrm_config_set","params":)" + params + "}",
                      {"Content-Type: application/json"});
    };
    const auto stored = [&] {
        rapidjson::Document document;
        if (!json::ParseJSONText(document, TempFolder::Read(file)) || !document.IsObject()) document.SetObject();
        return document;
    };
    const auto savedAs = [&](int concurrency) {
        const rapidjson::Document document = stored();
        const auto found = document.FindMember("battery-update-concurrency");
        return found != document.MemberEnd() && found->value.IsInt() && found->value.GetInt() == concurrency;
    };
    const std::string started = TempFolder::Read(file);
    ASSERT_NE(started.rfind('}'), std::string::npos) << started;
    m_folder.Write(file, started.substr(0, started.rfind('}')) +
                             R"(, "client-queue-limit-mib": 2, "trusted-host-names": ["admin.example"]})");

    EXPECT_EQ(configSet(R"({"battery-update-concurrency": 3})"), R"(200 {"jsonrpc":"2.0","id":1,"result":true})");
    ASSERT_TRUE(Eventually([&] { return savedAs(3); })) << TempFolder::Read(file);
    const rapidjson::Document saved = stored();
    ASSERT_TRUE(saved.HasMember("client-queue-limit-mib")) << TempFolder::Read(file);
    EXPECT_EQ(saved["client-queue-limit-mib"].GetInt(), 2);
    ASSERT_TRUE(saved.HasMember("trusted-host-names")) << TempFolder::Read(file);
    EXPECT_EQ(json::ToString(saved["trusted-host-names"], false), R"(["admin.example"])");
    EXPECT_TRUE(saved.HasMember("protected-command-key-file"));

    // The settings a client posts are the file from then on, and a later save keeps them.
    const std::string posted = R"({"protected-command-key-file": ")" + (m_folder / "keys.json").string() +
                               R"(", "console-width": 100})";
    EXPECT_EQ(Answer("POST", "/api/v1/config", posted, {"Content-Type: application/json"}), R"(200 {"result":true})");
    EXPECT_EQ(TempFolder::Read(file), posted);
    EXPECT_EQ(configSet(R"({"battery-update-concurrency": 5})"), R"(200 {"jsonrpc":"2.0","id":1,"result":true})");
    ASSERT_TRUE(Eventually([&] { return savedAs(5); })) << TempFolder::Read(file);
    EXPECT_EQ(json::ToString(stored(), false), R"({"protected-command-key-file":")" + (m_folder / "keys.json").string() +
                                                   R"(","console-width":100,"battery-update-concurrency":5})");
}

TEST_F(RestApi, ExitRefusesOtherSitesAndThenStopsTheService) {
    EXPECT_THAT(Answer("GET", "/exit", {}, {"Origin: http://evil.example"}),
              StartsWith(R"(403 {"error":{"code":403,"message")"));
    // The refused stop left the service running and sound.
    const CurlReply validate = Call("GET", "/validate");
    EXPECT_EQ(validate.status, 200);
    EXPECT_EQ(validate.type, kJson);
    rapidjson::Document health;
    ASSERT_TRUE(json::ParseJSONText(health, validate.body)) << validate.body;
    EXPECT_STREQ(health["Version"].GetString(), "3.24.0-beta+110");
    EXPECT_TRUE(health["Valid"].GetBool());
    EXPECT_EQ(Answer("GET", "/exit"), R"(200 {"result":true})");
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    EXPECT_TRUE(Log().find("Service exit requested") != std::string::npos);
}

TEST_F(RestApi, HubReadsDescribeTheRacksHubsAndPorts) {
    ASSERT_EQ(Tell("attach 1 3 1234 5678 DEV-REST-1 Sim Widget"), "ok");
    const rapidjson::Document hubs = Result("/api/v1/hubs");
    ASSERT_EQ(hubs["result"].Size(), 2u);
    const rapidjson::Value& hub = hubs["result"][0];
    EXPECT_STREQ(hub["serialNumber"].GetString(), "SIM00001");
    EXPECT_EQ(Names(hub),
              (std::vector<std::string>{"serialNumber", "product", "host", "firmware", "settings", "limits",
                                        "additionalHardware", "roots"}))
        << json::ToString(hub, false);
    EXPECT_EQ(Names(hub["product"]), (std::vector<std::string>{"name", "description"}));
    EXPECT_EQ(json::ToString(hub["additionalHardware"], false),
              R"([{"serialNumber":"SIM00001","manufacturer":"quendarium","description":"Brisolt3-C10 Proxy",)"
              R"("firmware":{"version":"1.10","type":"mc"},"bootloader":{"version":"0.12"},"group":""}])");
    EXPECT_STREQ(hub["product"]["description"].GetString(), "Brisolt3-C10");
    // No organisation is configured, so the cloud names no product; the hub's USB link leads "host".
    EXPECT_EQ(Names(hub["host"]), (std::vector<std::string>{"connection", "location", "serialPort"}));
    EXPECT_EQ(Untimed(hub["host"]["connection"]),
              R"({"status":"connected","updated":0,"speed":{"current":{"value":"480Mbps","description":"High"}},)"
              R"("type":"usb","version":"2.1"})");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    ASSERT_TRUE(hub["host"]["connection"]["updated"].IsInt64());
    EXPECT_NEAR(static_cast<double>(hub["host"]["connection"]["updated"].GetInt64()), static_cast<double>(now.count()),
                60000.0);
    EXPECT_EQ(hub["host"]["serialPort"].GetString(), m_ports[0]);
    EXPECT_THAT(json::ToString(hub["limits"][0], false), StartsWith(R"({"type":"usb","unit":"volts",")"));
    EXPECT_EQ(hub["limits"].Size(), 3u);
    EXPECT_EQ(Untimed(Result("/api/v1/hubs/SIM00001")["result"]), Untimed(hub));

    EXPECT_EQ(Answer("GET", "/api/v1/hubs/NOHUB"),
              R"(404 {"error":{"code":404,"message":"The specified hub was not found"}})");
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/ports/0"),
              "400 " R"({"error":{"code":400,"message":"Invalid port number","variable":{"name":"portId","value":0,"min":1,"max":10}}})");
    EXPECT_THAT(Answer("GET", "/api/v1/hubs/SIM00001/ports/11"),
              StartsWith("400 " R"({"error":{"code":400,"message":"Invalid port number","vari)"));
    // Beyond any port number, or no number at all: the route's own refusal.
    for (const char* port : {"2147483648", "99999999999999999999", "-1", "x3"})
        EXPECT_EQ(Answer("GET", std::string("/api/v1/hubs/SIM00001/ports/") + port),
                  R"(400 {"error":{"code":400,"message":"The portId must be an integer"}})")
            << port;

    const rapidjson::Document ports = Result("/api/v1/hubs/SIM00001/ports");
    ASSERT_EQ(ports["result"].Size(), 10u);
    ASSERT_TRUE(Eventually([&] {
        // The hub reports the device, and its board description places it on the port.
        const rapidjson::Document port = Result("/api/v1/hubs/SIM00001/ports/3x");
        const rapidjson::Value& result = port["result"];
        return result["state"]["attached"].GetBool() && result.HasMember("device") &&
               result["device"]["location"].HasMember("port");
    })) << Log();
    const rapidjson::Document port = Result("/api/v1/hubs/SIM00001/ports/3");
    const rapidjson::Value& entry = port["result"];
    EXPECT_EQ(entry["id"].GetInt(), 3);
    EXPECT_EQ(Names(entry["location"]), (std::vector<std::string>{"port", "id", "computerId"}));
    EXPECT_TRUE(entry["state"]["attached"].GetBool()) << json::ToString(entry, false);
    EXPECT_THAT(json::ToString(entry["sensors"][0], false), StartsWith(R"({"type":"milliamps","value":)"));
    EXPECT_EQ(Names(entry["device"]), (std::vector<std::string>{"vendor", "product", "usb", "identifiers", "location", "type"}));
    EXPECT_EQ(json::ToString(entry["device"]["identifiers"], false),
              R"({"usbSerialNumber":"DEV-REST-1","vid":4660,"pid":22136})");
    EXPECT_EQ(json::ToString(entry["device"]["location"]["port"], false),
              R"({"hub":{"serialNumber":"SIM00001"},"id":3})");

    // One element per board the hub's firmware needs.
    const rapidjson::Document hardware = Result("/api/v1/hubs/SIM00001/hardware");
    // The main board and its proxy board.
    EXPECT_EQ(hardware["result"].Size(), 2u);
    for (const auto& board : hardware["result"].GetArray()) {
        EXPECT_EQ(Names(board), (std::vector<std::string>{"description", "firmware", "bootloader", "serialNumber"}));
        EXPECT_STREQ(board["serialNumber"].GetString(), "SIM00001");
    }
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/firmware/update"),
              R"(404 {"error":{"code":404,"message":"No firmware update in progress"}})");
    // The hub's own list, and the built-in one.
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/ports/modes/supported"),
              R"(200 {"result":["off","on","charge","detect"]})");
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"/port/modes?"}));
    EXPECT_TRUE(Result("/api/v1/hubs/SIM00002/endpoints")["result"].IsObject());

    // LEDs: all ports, one port unwrapped, and a hub that has no such command.
    const rapidjson::Document leds = Result("/api/v1/hubs/SIM00001/ports/leds");
    EXPECT_EQ(leds["result"].Size(), 10u);
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/ports/2/led"),
              R"(200 {"result":{"port":2,"color":"off","low":0,"high":255,"pattern":""}})");
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00002/ports/leds"),
              "501 " R"({"error":{"code":501,"message":"This hub does not support intelligent LED control","detail":"Requires one of our modern hubs with RGB LED control and our latest firmware","supportedHubs":["Brisolt3-C10","Brisolt4-C16"]}})");
}

TEST_F(RestApi, DeviceReadsFindTheDevicesTheRackAttached) {
    ASSERT_EQ(Tell("attach 2 5 1234 abcd DEV-REST-2 Sim Gadget"), "ok");
    // Listed once the hub's board description has placed it on its port.
    ASSERT_TRUE(Eventually([&] {
        rapidjson::Document found;
        return json::ParseJSONText(found, Call("GET", "/api/v1/devices/DEV-REST-2").body) && found.HasMember("result") &&
               found["result"]["location"].HasMember("port");
    })) << Log();
    const rapidjson::Document device = Result("/api/v1/devices/DEV-REST-2");
    const rapidjson::Value& entry = device["result"];
    EXPECT_EQ(json::ToString(entry["vendor"], false), R"({"id":4660,"name":""})");
    EXPECT_EQ(entry["product"]["id"].GetInt(), 0xabcd);
    EXPECT_STREQ(entry["type"].GetString(), "other");
    EXPECT_FALSE(entry.HasMember("name"));
    EXPECT_EQ(json::ToString(entry["location"]["port"], false), R"({"hub":{"serialNumber":"SIM00002"},"id":5})");

    const rapidjson::Document devices = Result("/api/v1/devices");
    std::vector<std::string> serials;
    for (const auto& listed : devices["result"].GetArray())
        if (listed["identifiers"].HasMember("usbSerialNumber"))
            serials.emplace_back(listed["identifiers"]["usbSerialNumber"].GetString());
    EXPECT_EQ(serials, std::vector<std::string>{"DEV-REST-2"});

    EXPECT_EQ(Answer("GET", "/api/v1/devices/NODEVICE"),
              R"(404 {"error":{"code":404,"message":"The specified device was not found","id":"NODEVICE"}})");
    // The hub's own chip carries its serial number.
    EXPECT_EQ(Answer("GET", "/api/v1/devices/SIM00001"),
              R"(400 {"error":{"code":400,"message":"The specified device was a hub","id":"SIM00001"}})");
    for (const char* what : {"endpoints", "descriptors"}) {
        // The rack's devices carry no descriptors.
        EXPECT_EQ(Answer("GET", std::string("/api/v1/devices/DEV-REST-2/") + what),
                  R"(404 {"error":{"code":404,"message":"No descriptor data available for this device"}})");
    }
}

TEST_F(RestApi, DevicesOnAHubKeepTheirPortsWhenAnotherArrivesAndLeave) {
    // Each device's "location.port" as GET /api/v1/devices lists it: "-" without one.
    const auto ports = [&] {
        std::map<std::string, std::string> found;
        rapidjson::Document devices;
        if (!json::ParseJSONText(devices, Call("GET", "/api/v1/devices").body) || !devices.HasMember("result"))
            return found;
        for (const auto& listed : devices["result"].GetArray()) {
            if (!listed["identifiers"].HasMember("usbSerialNumber")) continue;
            const rapidjson::Value& location = listed["location"];
            found[listed["identifiers"]["usbSerialNumber"].GetString()] =
                location.HasMember("port") ? json::ToString(location["port"], false) : "-";
        }
        return found;
    };
    const std::string third = R"({"hub":{"serialNumber":"SIM00001"},"id":3})";
    const std::string fifth = R"({"hub":{"serialNumber":"SIM00001"},"id":5})";
    ASSERT_EQ(Tell("attach 1 3 drive 0781 5581 DRIVE5 Cruzer"), "ok");
    ASSERT_TRUE(Eventually([&] { return ports()["DRIVE5"] == third; })) << Log();
    // The second device comes with a new scan of the USB tree; the first keeps its place.
    ASSERT_EQ(Tell("attach 1 5 drive 0781 5581 DRIVE6 Cruzer"), "ok");
    ASSERT_TRUE(Eventually([&] { return ports()["DRIVE6"] == fifth; })) << Log();
    EXPECT_EQ(ports(), (std::map<std::string, std::string>{{"DRIVE5", third}, {"DRIVE6", fifth}}));

    // The first leaves: it is gone from the list, and the second stays where it is.
    ASSERT_EQ(Tell("detach 1 3"), "ok");
    ASSERT_TRUE(Eventually([&] { return ports().count("DRIVE5") == 0; })) << Log();
    EXPECT_EQ(ports(), (std::map<std::string, std::string>{{"DRIVE6", fifth}}));
    EXPECT_THAT(Answer("GET", "/api/v1/devices/DRIVE5"), StartsWith("404 "));
}

TEST_F(RestApi, ControlRoutesReachTheHubsCommandLines) {
    Commands(1);
    Commands(2);
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/ports/3/mode?mode=off"), R"(200 {"result":true})");
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"mode o 3"}));
    // A page of another web site cannot change a hub.
    EXPECT_THAT(Answer("POST", "/api/v1/hubs/SIM00002/ports/3/mode?mode=on", {}, {"Origin: http://evil.example"}),
                StartsWith("403 "));
    EXPECT_EQ(Commands(2), std::vector<std::string>{});
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/ports/mode?MODE=on"), R"(200 {"result":true})");
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"mode s"}));
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/ports/mode?mode=ON"),
              "400 " R"({"error":{"code":400,"message":"'mode' argument invalid","detail":"The mode must be one of 'on', 'off', 'charge' or 'detect'"}})");
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/ports/mode"),
              "400 " R"({"error":{"code":400,"message":"'mode' argument not given","detail":"The mode must be one of 'on', 'off', 'charge' or 'detect'"}})");

    // Command lines: each reply in its block, a refused line with its error.
    const CurlReply lines = Call("POST", "/api/v1/hubs/SIM00002/command", "beep 5\nnosuch\nbeep 7\n",
                                 {"Content-Type: text/plain"});
    EXPECT_EQ(lines.status, 200);
    EXPECT_EQ(lines.type, "text/plain");
    EXPECT_EQ(lines.body,
              ">> beep 5\n\n\n>> nosuch\n*E400: Command 'nosuch' not recognised. Try 'help'\n\n>> beep 7\n\n\n");
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"beep 5", "nosuch", "beep 7"}));
    // Lines ended as many clients on other systems end them (CRLF) run as they are; a
    // second carriage return is the line's own and refused.
    const CurlReply crlf = Call("POST", "/api/v1/hubs/SIM00002/command", "beep 5\r\n\r\nbeep 7\r\nbeep 9\r\r\n",
                                {"Content-Type: text/plain"});
    EXPECT_EQ(crlf.status, 200);
    EXPECT_EQ(crlf.body, ">> beep 5\n\n\n>> beep 7\n\n\n>> beep 9\r\nA hub command is printable ASCII text\n\n");
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"beep 5", "beep 7"}));
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/command", "\n\n", {"Content-Type: text/plain"}),
              R"(400 {"error":{"code":400,"message":"No command(s) given"}})");
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/command", "beep 5", {"Content-Type: application/json"}),
              "400 " R"({"error":{"code":400,"message":"Invalid content type","detail":"Expecting 'text/plain'"}})");

    // Hub settings: the script, and names or values that would add a line refused.
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/settings", R"({"t":"x","n":[1,2]})"), R"(200 {"result":true})");
    EXPECT_EQ(Commands(2), (std::vector<std::string>{"settings_unlock", "settings_reset", "settings_set t \"x\"",
                                                     "settings_set n 1 2"}));
    for (const char* body : {"{\"a\\nreboot\":1}", "{\"a\":\"x\\nreboot\"}", "{\"a b\":1}"})
        EXPECT_THAT(Answer("POST", "/api/v1/hubs/SIM00002/settings", body),
                  StartsWith("400 " R"({"error":{"code":400,"message":"Failed to set settings","detail")"))
            << body;
    EXPECT_EQ(Commands(2), std::vector<std::string>{});
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00002/settings", "[]"),
              R"(400 {"error":{"code":400,"message":"Expecting a JSON object"}})");

    // LEDs: the hub's answer is the reply; the values must be plain words and numbers.
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/ports/led?colour=red&color=blue&high=200"), R"(200 {"result":{}})");
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/ports/4/led?color=%23ff0000&pattern=blink"), R"(200 {"result":{}})");
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"/port/led port=all color=blue high=200",
                                                     "/port/led port=4 color=#ff0000 pattern=blink"}));
    // An empty value is empty, not "true": no colour, or no brightness.
    for (const char* query : {"color=red%0Areboot", "color=red&low=256", "color=red&pattern=a%20b", "color=%00",
                              "color=&low=1", "colour", "color=red&low="})
        EXPECT_THAT(Answer("POST", std::string("/api/v1/hubs/SIM00001/ports/led?") + query), StartsWith("400 "))
            << query;
    EXPECT_THAT(Answer("POST", "/api/v1/hubs/SIM00001/ports/led"),
              StartsWith("400 " R"({"error":{"code":400,"message":"The colour/color must be specified","detail":{"message":)"));
    EXPECT_EQ(Commands(1), std::vector<std::string>{});
}

TEST_F(RestApi, ACommandLineThatFailsWithoutAReasonStillShows) {
    // The hub answers this line long after the service stops waiting: no reply, no error text.
    ASSERT_EQ(Tell("hub 2 fault delay 60000 beep 9"), "ok");
    const CurlReply lines =
        Call("POST", "/api/v1/hubs/SIM00002/command", "beep 9\n", {"Content-Type: text/plain"});
    EXPECT_EQ(lines.status, 200);
    EXPECT_EQ(lines.type, "text/plain");
    EXPECT_EQ(lines.body, ">> beep 9\nThe command failed: the hub gave no reply or reason\n\n");
}

TEST_F(RestApi, BracketsInRestPathsAreDataAndJsonRpcKeepsItsForms) {
    // In a path segment or a named argument of a REST path, a bracket is the route's.
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/%7BSIM00001%7D"),
              R"(404 {"error":{"code":404,"message":"The specified hub was not found"}})");
    EXPECT_EQ(Answer("GET", "/api/v1/hubs/SIM00001/ports/[1]"),
              R"(400 {"error":{"code":400,"message":"The portId must be an integer"}})");
    EXPECT_THAT(Answer("GET", "/api/v1/hubs/SIM00001/ports/1?note=%7Bx%7D"), StartsWith(R"(200 {"result":{)"));

    // The JSON-RPC forms: in the path of "/", as the argument "jsonrpc" (after a token
    // or on a REST path too).
    const std::string call = R"({"jsonrpc":"2.0","method":"qdrm_apiversion","id":1})";
    const std::string encoded = http::EncodeURI(call, false);
    for (const std::string& target : {"/" + encoded, "/?jsonrpc=" + encoded, "/?authorization=x&jsonrpc=" + encoded,
                                      "/api/v1/hubs?jsonrpc=" + encoded})
        EXPECT_EQ(Answer("GET", target), R"(200 {"jsonrpc":"2.0","id":1,"result":[3,24]})") << target;
    // Elsewhere any bracket starts a JSON-RPC text, as before.
    EXPECT_THAT(Answer("GET", "/other?search=a%7B3%7D"),
                StartsWith(R"(400 {"jsonrpc":"2.0","id":"Could not parse id","error":{"code":-32600,"message":"Invalid JSON)"));
}

// The Apple routes with tokens of an organisation the service knows (the test identity
// provider's "org-a", over HTTPS with its own authority).
class RestApiWithTokens : public RestApi {
protected:
    RestApiWithTokens() { m_environment.push_back("SSL_CERT_FILE=" + (m_idp.Path() / "ca.pem").string()); }
    void SetUp() override {
        m_provider = std::make_unique<IdentityProvider>(m_idp.Path());
        ASSERT_TRUE(m_provider->Ready()) << m_provider->Output();
        RestApi::SetUp();
        if (HasFatalFailure()) return;
        const std::string add = R"({"jsonrpc":"2.0","id":1,"method":"qdrm_authentication","params":["add","org-a",")" +
                                m_provider->OpenIdUrl("org-a") + "\"]}";
        ASSERT_EQ(Answer("GET", "/", add, {"Content-Type: application/json"}),
                  R"(200 {"jsonrpc":"2.0","id":1,"result":true})");
    }
    // A token of org-a for this installation with the scope.
    std::string Token(const std::string& scope) {
        const std::string guid = TempFolder::Read(Bin() / "quendarium-hub-api.guid");
        return "Authorization: Bearer " +
               m_provider->Mint(R"({"claims": {"iss": ")" + m_provider->Issuer("org-a") + R"(", "aud": ")" + guid +
                                R"(", "exp": 600, "scp": ")" + scope + R"("}, "relative": ["exp"]})");
    }

    TempFolder m_idp;
    std::unique_ptr<IdentityProvider> m_provider;
};

TEST_F(RestApiWithTokens, AppleRoutesSendTheProtectedCommandWithTheirScope) {
    const std::string dfu = Token("API.DFU");
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/apple/reboot", {}, {Token("API.Read API.Write")}),
              R"(401 {"error":{"code":401,"message":"Permission denied. Requires scope API.DFU"}})");
    // The hub deciphers the protected form and answers with the command it read.
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/apple/reboot", {}, {dfu}),
              R"(200 {"result":{"command":"/port/apple/reboot port=all","status":"ok"}})");
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/ports/4/apple/dfu/enter", {}, {dfu}),
              R"(200 {"result":{"command":"/port/apple/dfu/enter port=4","status":"ok"}})");
    for (const char* port : {"all", "65535"})
        EXPECT_EQ(Answer("POST", std::string("/api/v1/hubs/SIM00001/ports/") + port + "/apple/reboot", {}, {dfu}),
                  R"(200 {"result":{"command":"/port/apple/reboot port=all","status":"ok"}})")
            << port;
    EXPECT_EQ(Answer("POST", "/api/v1/hubs/SIM00001/ports/0/apple/reboot", {}, {dfu}),
              R"(400 {"error":{"code":400,"message":"The portId must be between 1 and 10"}})");
    for (const char* port : {"x", "2147483648"})
        EXPECT_EQ(Answer("POST", std::string("/api/v1/hubs/SIM00001/ports/") + port + "/apple/reboot", {}, {dfu}),
                  R"(400 {"error":{"code":400,"message":"The portId must be an integer, or 'all'"}})")
            << port;
    // Only the protected form reaches the hub: no line carries the command in the clear.
    // (A loaded machine may make the link clear a slow hub's line with Ctrl-C, and the hub
    // then reads that and the rest of the cut line as lines of their own.)
    std::size_t protectedLines = 0;
    for (const std::string& line : Commands(1)) {
        if (line.rfind("//", 0) == 0) ++protectedLines;
        EXPECT_EQ(line.find("apple"), std::string::npos) << line;
    }
    EXPECT_GE(protectedLines, 4u);

    // A hub that does not know the commands: 501 on both routes, as HTTP status too.
    ASSERT_EQ(Tell("hub 1 apple off"), "ok");
    for (const char* target : {"/api/v1/hubs/SIM00001/ports/2/apple/reboot", "/api/v1/hubs/SIM00001/apple/reboot"})
        EXPECT_EQ(Answer("POST", target, {}, {dfu}),
                  R"(501 {"error":{"code":501,"message":"This hub does not support this command"}})")
            << target;
    // A hub that gives no session: a failure, with the status of its code on both routes.
    ASSERT_EQ(Tell(R"(hub 1 fault reply /session? = *E400: Command '/session?' not recognised. Try 'help')"), "ok");
    for (const char* target : {"/api/v1/hubs/SIM00001/ports/2/apple/reboot", "/api/v1/hubs/SIM00001/apple/reboot"})
        EXPECT_EQ(Answer("POST", target, {}, {dfu}),
                  R"(500 {"error":{"code":500,"message":"Failed to send command","detail":"Failed to get a session id"}})")
            << target;
}

// One act, one scope, whatever the route: the firmware store and hub updates, and a hub's
// stored settings through the command route and JSON-RPC, need what the settings route
// and qdrm_firmware need.
TEST_F(RestApiWithTokens, FirmwareAndHubSettingsNeedTheAdministratorOnEveryRoute) {
    const std::string writer = Token("API.Read API.Write"), admin = Token("API.Read API.Write API.Admin");
    // A name this computer does not vouch for: the token alone decides.
    const auto as = [&](const std::string& token, const std::string& verb, const std::string& target,
                        const std::string& body = {}, const std::string& type = "text/plain") {
        return Answer(verb, target, body, {"Host: quendarium.example", "Content-Type: " + type, token});
    };
    const std::string refused = R"(401 {"error":{"code":401,"message":"Permission denied. Requires scope API.Admin"}})";
    const std::string file = TempFolder::Read(std::filesystem::path(QDRM_FIRMWARE_FIXTURES) / "single.enfir");
    ASSERT_FALSE(file.empty());
    const std::string update = "/api/v1/hubs/SIM00002/firmware/update";
    const std::string missing = R"([{"type":"un","filename":"none"}])";

    EXPECT_EQ(as(writer, "POST", "/api/v1/firmware/files/hub", file), refused);
    EXPECT_EQ(as(admin, "POST", "/api/v1/firmware/files/hub", file), R"(200 {"result":true})");
    EXPECT_EQ(as(writer, "POST", update, missing, kJson), refused);
    EXPECT_EQ(as(admin, "POST", update, missing, kJson),
              "400 " R"({"error":{"code":400,"message":"Failed to update firmware","detail":"Missing files: none.enfir"}})");
    EXPECT_EQ(as(writer, "DELETE", "/api/v1/firmware/files/hub"), refused);
    EXPECT_EQ(as(admin, "DELETE", "/api/v1/firmware/files/hub"), R"(200 {"result":true})");

    // The command route: a script that changes the stored settings, in any letter case or
    // indented, is refused whole to a writer, and nothing reaches the hub.
    Commands(1);
    const std::string command = "/api/v1/hubs/SIM00001/command";
    for (const char* script : {"settings_unlock\nsettings_set beep 0", "state\nSETTINGS_RESET", "  settings_set beep 0"}) {
        EXPECT_EQ(as(writer, "POST", command, script), refused) << script;
        EXPECT_EQ(Commands(1), std::vector<std::string>{}) << script;
    }
    // Reading them is no change.
    EXPECT_THAT(as(writer, "POST", command, "settings_display"), StartsWith("200 >> settings_display\n"));
    EXPECT_THAT(as(admin, "POST", command, "settings_unlock\nsettings_set beep 0"), StartsWith("200 >> settings_unlock\n"));
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"settings_unlock", "settings_set beep 0"}));

    // JSON-RPC: the command line and the "settings" key of qdrm_connection_set.
    const auto call = [&](const std::string& token, const std::string& method, const std::string& params) {
        return as(token, "GET", "/", R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
                  kJson);
    };
    const std::string opened = call(admin, "qdrm_connection_open", R"(["SIM00001"])");
    rapidjson::Document handle;
    ASSERT_TRUE(json::ParseJSONText(handle, opened.substr(4)) && handle.HasMember("result")) << opened;
    const std::string h = json::ToString(handle["result"], false);
    const auto notAllowed = [](const std::string& method) {
        return "200 " R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"You are not authorised to use this method )" +
               method + R"( : requires API.Admin"}})";
    };
    Commands(1);
    EXPECT_EQ(call(writer, "qdrm_connection_cli", "[" + h + R"(," settings_unlock"])"), notAllowed("qdrm_connection_cli"));
    EXPECT_EQ(call(writer, "qdrm_connection_set", "[" + h + R"(,"Settings","settings_unlock\nsettings_set beep 0"])"),
              notAllowed("qdrm_connection_set"));
    // The same method by its other name: the refusal names the one called.
    EXPECT_EQ(call(writer, "qdrm_hub_set", "[" + h + R"(,"settings","settings_unlock"])"), notAllowed("qdrm_hub_set"));
    EXPECT_EQ(Commands(1), std::vector<std::string>{});
    EXPECT_EQ(call(admin, "qdrm_connection_cli", "[" + h + R"(,"settings_unlock"])"),
              R"(200 {"jsonrpc":"2.0","id":1,"result":["Unlocked"]})");
    EXPECT_THAT(call(admin, "qdrm_connection_set", "[" + h + R"(,"settings","settings_unlock\nsettings_set beep 0"])"),
                StartsWith(R"(200 {"jsonrpc":"2.0","id":1,"result":)"));
    EXPECT_EQ(Commands(1), (std::vector<std::string>{"settings_unlock", "settings_unlock", "settings_set beep 0"}));
    // A writer still reads and sends other commands.
    EXPECT_THAT(call(writer, "qdrm_connection_cli", "[" + h + R"(,"state"])"),
                StartsWith(R"(200 {"jsonrpc":"2.0","id":1,"result":[)"));
}

// The settings file with a queue limit past the largest the service takes, and a console
// width that its reader does not take (an integer written as a fraction).
class GuardedSettings : public RestApiWithTokens {
protected:
    GuardedSettings() {
        m_settings.insert(m_settings.rfind('}'), R"(, "client-queue-limit-mib": 5000000, "console-width": 100.0)");
    }

    // The settings file as it stands, with `members` added at its end.
    std::string Settings(const std::string& members) {
        const std::string current = TempFolder::Read(Bin() / "QuendariumApiService.cfg");
        return current.substr(0, current.rfind('}')) + ", " + members + "}";
    }
    std::string Post(const std::string& body, const std::string& token) {
        // A name this computer does not vouch for: the token alone decides.
        return Answer("POST", "/api/v1/config", body,
                      {"Content-Type: application/json", "Host: quendarium.example", token});
    }
};

TEST_F(GuardedSettings, OnlyAnAdministratorOrThisComputerChangesTrustLimitsPeersAndFiles) {
    // The service took the largest queue limit it allows.
    EXPECT_TRUE(LogShows(R"(The setting "client-queue-limit-mib" of 5000000 is taken as its largest, 1024)"));

    const std::string writer = Token("API.Read API.Write"), admin = Token("API.Write API.Admin");
    const std::string refusal = "401 " R"({"error":{"code":401,"message":"Permission denied. Requires scope API.Admin",)"
                                R"("detail":"Only an administrator or a client on this computer may change ')";
    // The keys that decide trust and limits, changed, added or removed.
    const std::string before = TempFolder::Read(Bin() / "QuendariumApiService.cfg");
    const std::string limit = R"(, "client-queue-limit-mib": 5000000)";
    ASSERT_NE(before.find(limit), std::string::npos) << before;
    std::string removed = before;
    removed.erase(removed.find(limit), limit.size());
    std::string raised = before, zeroed = before;
    raised.replace(raised.find("5000000"), 7, "6000000");
    zeroed.replace(zeroed.find("5000000"), 7, "0");
    const std::string keyFile = "\"protected-command-key-file\": \"" + (m_folder / "keys.json").string() + "\"";
    ASSERT_NE(before.find(keyFile), std::string::npos) << before;
    std::string keyless = before;
    keyless.replace(keyless.find(keyFile), keyFile.size(), R"("protected-command-key-file": "/dev/zero")");
    // The same number in another form: the file would hold what the next start ignores.
    std::vector<std::string> reshaped;
    for (const char* form : {"5000000.0", "5e6", "5000000.0000000001"}) {
        reshaped.push_back(before);
        reshaped.back().replace(reshaped.back().find("5000000"), 7, form);
    }
    // Each guarded key with the settings a writer posts to change it: whom the service
    // trusts, what a client may make it hold, where it connects, which file it reads.
    const std::map<std::string, std::vector<std::string>> changes{
        {"trusted-host-names", {Settings(R"("trusted-host-names": ["evil.example"])")}},
        {"client-queue-limit-mib", {removed, raised, reshaped[0], reshaped[1], reshaped[2]}},
        {"battery-adb-server", {Settings(R"("battery-adb-server": "127.0.0.1:1")")}},
        {"protected-command-key-file", {keyless}},
    };
    for (const auto& [key, bodies] : changes)
        for (const std::string& body : bodies) {
            EXPECT_EQ(Post(body, writer), refusal + key + "'\"}}") << body;
            EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), before) << key;
        }
    // A key added as guarded gets a case here.
    for (const lib::SettingKey& key : lib::setting::kAll) {
        if (key.m_guard == lib::SettingGuard::Admin) {
            EXPECT_TRUE(changes.count(std::string(key.m_name))) << "no change tried for the guarded key " << key.m_name;
        }
    }

    // A key given twice, and a changed value that its reader does not take, are refused
    // to anyone, named; the file stays as it is.
    const auto invalid = [](const std::string& detail) {
        return "400 " R"({"error":{"code":400,"message":"Invalid settings","detail":")" + detail + "\"}}";
    };
    const std::string most = "2147483647", number = "a whole number from -2147483648 to " + most;
    const std::vector<std::string> both{writer, admin};
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> refused{
        {Settings(R"("battery-adb-server": null, "battery-adb-server": "10.77.66.2:5037")"), both,
         invalid("The key 'battery-adb-server' is given more than once")},
        {Settings(R"("battery-update-enabled": {"type": "bool", "value": true, "value": false})"), both,
         invalid("The key 'value' is given more than once")},
        {reshaped[0], {admin}, invalid("The setting 'client-queue-limit-mib' takes a whole number from 1 to " + most)},
        {zeroed, {admin}, invalid("The setting 'client-queue-limit-mib' takes a whole number from 1 to " + most)},
        {Settings(R"("trusted-host-names": "pages.example")"), {admin},
         invalid("The setting 'trusted-host-names' takes an array of texts")},
        {Settings(R"("battery-update-frequency-seconds": 90.0)"), both,
         invalid("The setting 'battery-update-frequency-seconds' takes " + number)},
        {Settings(R"("battery-update-enabled": "false")"), both,
         invalid("The setting 'battery-update-enabled' takes true or false")},
    };
    for (const auto& [body, tokens, answer] : refused)
        for (const std::string& token : tokens) {
            EXPECT_EQ(Post(body, token), answer) << body;
            EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), before);
        }
    // JSON-RPC sets single keys, checked the same way.
    const auto configSet = [&](const std::string& params) {
        return Answer("GET", "/", R"({"jsonrpc":"2.0","id":1,"method":"qdrm_config_set","params":)" + params + "}",
                      {"Content-Type: application/json", "Host: quendarium.example", writer});
    };
    const auto failed = [](const std::string& message) {
        return "200 " R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + message + "\"}}";
    };
    EXPECT_EQ(configSet(R"({"battery-update-enabled": false, "battery-update-enabled": true})"),
              failed("The key 'battery-update-enabled' is given more than once"));
    for (const char* form : {"90.0", "9e1", "\"90\""})
        EXPECT_EQ(configSet(std::string(R"({"battery-update-frequency-seconds": )") + form + "}"),
                  failed("battery-update-frequency-seconds: Option 'battery-update-frequency-seconds' expects a "
                         "positive integer value"))
            << form;
    EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), before);

    // Other keys change with the write scope while those stay as they are, and so does a
    // value its reader does not take that the file already held.
    const std::string slower = Settings(R"("battery-update-frequency-seconds": 90)");
    EXPECT_EQ(Post(slower, writer), R"(200 {"result":true})");
    EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), slower);
    // An administrator, and a client of this computer without a token, change them too.
    const std::string trusting = Settings(R"("trusted-host-names": ["pages.example"])");
    EXPECT_EQ(Post(trusting, admin), R"(200 {"result":true})");
    EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), trusting);
    EXPECT_EQ(Answer("POST", "/api/v1/config", slower, {"Content-Type: application/json"}), R"(200 {"result":true})");
    EXPECT_EQ(TempFolder::Read(Bin() / "QuendariumApiService.cfg"), slower);
}

TEST_F(RestApi, FirmwareFilesAreStoredListedReadAndDeleted) {
    const std::string file = TempFolder::Read(std::filesystem::path(QDRM_FIRMWARE_FIXTURES) / "single.enfir");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(Answer("GET", "/api/v1/firmware/files"), R"(200 {"result":[]})");
    EXPECT_EQ(Answer("POST", "/api/v1/firmware/files/hub", file), R"(200 {"result":true})");
    // The same file with its extension; a folder part is dropped.
    EXPECT_EQ(Answer("POST", "/api/v1/firmware/files/hub.enfir", file),
              "400 " R"({"error":{"code":400,"message":"Failed to add firmware","detail":"Failed to add firmware file : File already exists - remove it first"}})");
    EXPECT_EQ(Answer("POST", "/api/v1/firmware/files/..%2F..%2Fup", file), R"(200 {"result":true})");
    EXPECT_FALSE(std::filesystem::exists(m_folder / "up.enfir"));
    EXPECT_EQ(Answer("POST", "/api/v1/firmware/files/x", "*format other"),
              "400 " R"({"error":{"code":400,"message":"Failed to add firmware","detail":"Expecting a firmware file in the request body"}})");

    const rapidjson::Document listed = Result("/api/v1/firmware/files");
    ASSERT_EQ(listed["result"].Size(), 2u) << json::ToString(listed, false);
    EXPECT_STREQ(listed["result"][0]["filename"].GetString(), "hub.enfir");
    EXPECT_STREQ(listed["result"][1]["filename"].GetString(), "up.enfir");
    EXPECT_EQ(Names(listed["result"][0]["versions"][0]), (std::vector<std::string>{"type", "version"}));
    const CurlReply text = Call("GET", "/api/v1/firmware/files/hub");
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.type, "text/plain");
    EXPECT_EQ(text.body, file);
    EXPECT_THAT(Answer("GET", "/api/v1/firmware/files/nope"),
                StartsWith("404 " R"({"error":{"code":404,"message":"Failed to read firmware file","detail":")"));

    // An update names stored files only.
    const std::string update = "/api/v1/hubs/SIM00002/firmware/update";
    EXPECT_EQ(Answer("POST", update, R"({"type":"un"})"),
              "400 " R"({"error":{"code":400,"message":"Failed to update firmware","detail":"Expecting an array of firmware types and filenames"}})");
    EXPECT_EQ(Answer("POST", update, R"([{"type":"un","filename":"../../etc/passwd"}])"),
              "400 " R"({"error":{"code":400,"message":"Failed to update firmware","detail":"Missing files: passwd.enfir"}})");
    EXPECT_EQ(Answer("POST", update, R"([{"type":"un"}])"),
              "400 " R"({"error":{"code":400,"message":"Failed to update firmware","detail":"Expecting a 'filename' string in the firmware entry"}})");
    // An update that ends before it reaches the hub answers with the update's own failure.
    EXPECT_EQ(Answer("POST", update, R"([{"type":"db","filename":"hub"}])"),
              "400 " R"({"error":{"code":400,"message":"Failed to update firmware","detail":"Failed to start firmware update : No firmware for the display board ('db') in hub.enfir"}})");

    EXPECT_EQ(Answer("DELETE", "/api/v1/firmware/files/hub"), R"(200 {"result":true})");
    EXPECT_EQ(Answer("DELETE", "/api/v1/firmware/files/up.enfir"), R"(200 {"result":true})");
    EXPECT_THAT(Answer("DELETE", "/api/v1/firmware/files/nope"),
                StartsWith("404 " R"({"error":{"code":404,"message":"Failed to delete firmware","detail":")"));
    EXPECT_EQ(Answer("GET", "/api/v1/firmware/files"), R"(200 {"result":[]})");
}

TEST_F(RestApi, AFirmwareUploadTakesWhatTheFirmwareStoreTakes) {
    // A file larger than other request bodies may be.
    hubsim::SimulatedImage image;
    image.m_size = 2560 * 1024;
    const std::string file = hubsim::SimulatedFirmwareFile({image});
    ASSERT_GT(file.size(), qdrm::http::kMaxRequestBodyLength);
    ASSERT_LT(file.size(), kFirmwareStoreLimit);
    auto upload = HttpTestClient::Get("/api/v1/firmware/files/large");
    upload.method(boost::beast::http::verb::post);
    upload.body() = file;
    upload.prepare_payload();
    const auto stored = HttpTestClient(m_port).RoundTrip(upload);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->result(), boost::beast::http::status::ok) << stored->body();
    EXPECT_EQ(Call("GET", "/api/v1/firmware/files/large").body, file);

    // Past the store's limit, and past the general one on any other route, the body is
    // refused before it is read.
    const std::pair<std::string, std::size_t> refused[] = {
        {"/api/v1/firmware/files/huge", kFirmwareStoreLimit}, {"/api/v1/config", qdrm::http::kMaxRequestBodyLength}};
    for (const auto& [target, limit] : refused) {
        SCOPED_TRACE(target);
        HttpTestClient client(m_port);
        ASSERT_TRUE(client.SendRaw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(limit + 1) + "\r\n\r\n"));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), boost::beast::http::status::payload_too_large);
        EXPECT_EQ(answer->body(), "The request body is larger than " + std::to_string(limit) + " bytes");
    }
}

// curl asks whether it may send a body over a megabyte (Expect: 100-continue) and here waits
// longer for leave than it may take in all: a firmware file is asked for as soon as its
// header passed the checks, and one whose token may not store it is refused at once.
TEST_F(RestApiWithTokens, AnUploadIsAskedForItsBodyAtOnceOrRefusedAtOnce) {
    hubsim::SimulatedImage image;
    image.m_size = 2048 * 1024;
    TempFolder upload;
    upload.Write("upload.enfir", hubsim::SimulatedFirmwareFile({image}));
    const auto send = [&](const std::string& scopes) {
        return ChildProcess::OutputOf(
            {"/usr/bin/curl", "-s", "-v", "--expect100-timeout", "60", "--max-time", "30", "-o", "/dev/null", "-w",
             "status=%{http_code}\n", "-H", "Host: quendarium.example", "-H", Token(scopes), "--data-binary",
             "@" + (upload / "upload.enfir").string(),
             "http://127.0.0.1:" + std::to_string(m_port) + "/api/v1/firmware/files/upload"},
            std::chrono::seconds(45));
    };
    const std::string stored = send("API.Read API.Write API.Admin");
    EXPECT_NE(stored.find("< HTTP/1.1 100 Continue"), std::string::npos) << stored;
    EXPECT_NE(stored.find("status=200"), std::string::npos) << stored;
    const std::string refused = send("API.Read API.Write");
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
    EXPECT_NE(refused.find("status=401"), std::string::npos) << refused;
}

TEST_F(RestApi, AFirmwareUpdateRunsOnTheSimulatedBootloaderAndReportsItsProgress) {
    hubsim::SimulatedImage image;
    image.m_version = "2.0.0";
    image.m_size = 3 * 768;
    EXPECT_EQ(Answer("POST", "/api/v1/firmware/files/hub-2", hubsim::SimulatedFirmwareFile({image})),
              R"(200 {"result":true})");
    const std::string update = "/api/v1/hubs/SIM00002/firmware/update";
    EXPECT_EQ(Answer("GET", update), R"(404 {"error":{"code":404,"message":"No firmware update in progress"}})");
    // The bootloader's erase makes no progress until the test has seen the update running:
    // the update cannot end meanwhile, however long the requests below take on a loaded
    // machine (the updater gives an erase a minute without progress).
    ASSERT_EQ(Tell("hub 2 boot stall"), "ok");
    ASSERT_EQ(Answer("POST", update, R"([{"type":"un","filename":"hub-2"}])"), R"(200 {"result":true})") << Log();

    const rapidjson::Document running = Result(update);
    const rapidjson::Value& progress = running["result"];
    EXPECT_EQ(Names(progress), (std::vector<std::string>{"progress", "type", "version", "time", "stage"}))
        << json::ToString(progress, false);
    EXPECT_STREQ(progress["type"].GetString(), "main");
    EXPECT_STREQ(progress["version"]["new"].GetString(), "2.0.0");
    EXPECT_EQ(progress["time"]["end"].GetInt64(), 0);
    EXPECT_GT(progress["time"]["start"].GetInt64(), 1'600'000'000'000'000);
    // Meanwhile the other routes of the hub refuse it, with the update's versions; a
    // loaded machine may get here only once the hub has left the USB tree to start its
    // bootloader, when they find no hub.
    const std::string gone = R"(404 {"error":{"code":404,"message":"The specified hub was disconnected"}})";
    const std::string ports = Answer("GET", "/api/v1/hubs/SIM00002/ports");
    EXPECT_TRUE(ports.starts_with("400 " R"({"error":{"code":400,"message":"The hub is currently flashing firmware","detail":{"version":{"old":)") ||
                ports == gone)
        << ports;
    const std::string again = Answer("POST", update, R"([{"type":"un","filename":"hub-2"}])");
    EXPECT_TRUE(again.starts_with("500 ") || again == gone) << again;

    // The update waits at the erase until it goes on; then the hub reboots into its new
    // firmware.
    EXPECT_TRUE(Eventually([&] {
        rapidjson::Document progress;
        return json::ParseJSONText(progress, Call("GET", update).body) && progress.HasMember("result") &&
               progress["result"]["stage"] == "erasing";
    })) << Log();
    ASSERT_EQ(Tell("hub 2 boot clear"), "ok");
    ASSERT_TRUE(Eventually(
        [&] {
            rapidjson::Document hub;
            return json::ParseJSONText(hub, Call("GET", "/api/v1/hubs/SIM00002").body) && hub.HasMember("result") &&
                   hub["result"]["firmware"]["version"] == "2.0.0";
        },
        90s))
        << Log();
    // On a loaded machine the hub's leave and return after its reboot may be seen only once
    // its link has read it again: the route then finds no hub for a moment.
    const std::string over = R"(404 {"error":{"code":404,"message":"No firmware update in progress"}})";
    std::string last;
    EXPECT_TRUE(Eventually([&] { return (last = Answer("GET", update)) == over; })) << last << "\n" << Log();
}

}  // namespace
}  // namespace qdrm::test
