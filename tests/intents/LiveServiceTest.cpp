// The client and the records against the real API service with a rack of three hubs,
// phones and a drive attached: every record decodes the live answers whole.
#include <map>

#include "RackFixture.h"
#include "RackService.h"
#include "qdrmintents/client/JsonRpcClient.h"
#include "qdrmintents/records/RecordCoding.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::intents {
namespace {

class LiveService : public test::RackService {
protected:
    void SetUp() override {
        m_portsPerHub = 0;
        m_models = "Velquor8S,Brisolt3-C10,Velquor15S";
        RackService::SetUp();
        if (HasFatalFailure()) return;
        for (const char* line : {"attach 1 3 android 18d1 4ee7 PHONE1 Pixel 7", "attach 2 1 drive 0781 5581 DRIVE1 Cruzer",
                                 "attach 2 4 apple 05ac 12a8 IPHONE1 iPhone", "attach 3 12 1234 5678 GADGET1 Gadget",
                                 "attach 3 2 0001 0001 - NoSerial"})
            ASSERT_EQ(Tell(line), "ok") << line;
    }

    JsonRpcClient Client() const {
        ClientOptions options;
        options.port = m_port;
        return JsonRpcClient(options);
    }
    // The raw reply to a method, and its result as JSON.
    std::string Body(const std::string& method, const RequestParams& params) const {
        const Result<std::string> body = Client().makeRequest(method, params);
        EXPECT_TRUE(body) << body.error().Describe();
        return body ? body.value() : std::string();
    }
    static std::size_t Members(const std::string& body, const char* hub = nullptr) {
        rapidjson::Document document;
        if (!json::ParseJSONText(document, body)) return 0;
        const rapidjson::Value& result = document["result"];
        return hub ? result[hub]["Devices"].MemberCount() : result.MemberCount();
    }
};

TEST_F(LiveService, DiscoverFindAndDetailsDecodeWhole) {
    // Devices reach the service's USB tree after the rack rewrites its fixture.
    std::vector<USBDeviceEntity> devices;
    ASSERT_TRUE(Eventually([&] {
        devices = Client().qdrm_find(".*");
        return devices.size() == 4;
    })) << devices.size();
    // Hubs closed as idle meanwhile are read again when a listing wakes them, which a
    // loaded machine may make take longer than a listing waits, and any later listing may
    // come while one is read again: the listing decoded is the first that holds all three.
    std::string discover;
    ASSERT_TRUE(Eventually([&] {
        discover = Body("qdrm_discover", std::vector<ParamValue>{std::string("all")});
        return Members(discover) == 3;
    })) << discover;
    JsonRpcResponse_DiscoverAll_Container hubs;
    DecodeResult decoded = Decode(discover, hubs);
    ASSERT_TRUE(decoded) << decoded.error->Text();
    EXPECT_TRUE(decoded.skipped.empty()) << decoded.skipped[0].Text();
    ASSERT_EQ(hubs.result.size(), 3u);
    const char* models[] = {"Velquor8S", "Brisolt3-C10", "Velquor15S"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string serial = "SIM0000" + std::to_string(i + 1);
        SCOPED_TRACE(serial);
        ASSERT_EQ(hubs.result.count(serial), 1u);
        const JSON_Hub& hub = hubs.result.at(serial);
        EXPECT_EQ(hub.SerialNumber, serial);
        EXPECT_EQ(hub.Hardware, models[i]);
        EXPECT_EQ(hub.HostSerialPort, m_ports[i]);
        EXPECT_EQ(hub.LocationID, rack::RackHubLocation(i));
        EXPECT_EQ(hub.Devices.size(), Members(discover, serial.c_str()));
    }
    EXPECT_EQ(hubs.result.at("SIM00003").nrOfPorts, 15);
    EXPECT_EQ(hubs.result.at("SIM00002").Devices.size(), 2u);

    // The device without a serial number was attached last: the tree may place it after
    // the others were listed. Decoded once the answer holds all five.
    std::string find;
    ASSERT_TRUE(Eventually([&] {
        find = Body("qdrm_find", std::vector<ParamValue>{std::string(".*")});
        return Members(find) == 5;
    })) << find;
    JsonRpcResponse_Find_Container found;
    decoded = Decode(find, found);
    ASSERT_TRUE(decoded) << decoded.error->Text();
    EXPECT_TRUE(decoded.skipped.empty()) << decoded.skipped[0].Text();
    // Every member but the list of devices without a serial number.
    EXPECT_EQ(found.result.size() + 1, Members(find));

    struct Expected {
        const char* hub;
        std::int64_t port;
        const char* description;
        DeviceType type;
        std::int64_t vid;
    };
    const std::map<std::string, Expected> expected = {
        {"PHONE1", {"SIM00001", 3, "Pixel 7", DeviceType::Android, 0x18d1}},
        {"DRIVE1", {"SIM00002", 1, "Cruzer", DeviceType::FlashDrive, 0x0781}},
        {"IPHONE1", {"SIM00002", 4, "iPhone", DeviceType::iPhone, 0x05ac}},
        {"GADGET1", {"SIM00003", 12, "Gadget", DeviceType::Other, 0x1234}},
    };
    for (const USBDeviceEntity& device : devices) {
        SCOPED_TRACE(device.id);
        ASSERT_EQ(expected.count(device.id), 1u);
        const Expected& e = expected.at(device.id);
        EXPECT_EQ(device.hub.value.id, e.hub);
        EXPECT_EQ(device.portNumber.value, e.port);
        EXPECT_EQ(device.description.value, e.description);
        EXPECT_EQ(device.deviceType.value, e.type);
        EXPECT_EQ(device.vid.value, e.vid);
        EXPECT_EQ(device.usbVersion.value, "2");
        EXPECT_EQ(device.usbSpeed.value, "480Mbps");
        const std::size_t hub = static_cast<std::size_t>(e.hub[7] - '1');
        const rack::RackHub rackHub{models[hub], e.hub, "", true, hub == 2 ? 15u : hub == 1 ? 10u : 8u, {}};
        EXPECT_EQ(device.locationID.value, rack::RackDeviceLocation(rackHub, hub, static_cast<unsigned>(e.port)));
    }

    JSON_Version_Container details;
    decoded = Decode(Body("qdrm_apidetails", std::string()), details);
    ASSERT_TRUE(decoded) << decoded.error->Text();
    EXPECT_FALSE(details.result.semver.empty());
    EXPECT_EQ(Client().qdrm_apiversion(), details.result.semver);
    EXPECT_TRUE(Eventually([&] { return Client().qdrm_discover().size() == 3u; }));
}

}  // namespace
}  // namespace qdrm::intents
