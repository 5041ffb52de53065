// The USB methods of the real service over JSON-RPC, against a rack of simulated hubs
// with devices on their ports: the tree, devices found by name and id, descriptors, and
// the keys of the port a device is plugged into.
#include <functional>
#include <string>
#include <thread>

#include "JsonRpcOverHttp.h"
#include "RackService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

class USBMethods : public RackService {
protected:
    USBMethods() { m_hubs = 2; }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
        // Plugged in while the service runs: a phone on port 5 of the first hub (on its
        // first inner chip), a device without serial number on port 12 of the second
        // (on its second chip).
        ASSERT_EQ(Tell("attach 1 5 05ac 12a8 PHONE5 iPhone"), "ok");
        ASSERT_EQ(Tell("attach 2 12 1234 5678 - Gadget"), "ok");
    }
    void AttachMore() {
        // A phone behind a small USB hub on port 2, and two devices that give the same
        // serial number.
        ASSERT_EQ(Tell("attach 1 2.3 18d1 4ee7 PIXEL3 Pixel"), "ok");
        ASSERT_EQ(Tell("attach 2 1 abcd 0001 TWIN Copy"), "ok");
        ASSERT_EQ(Tell("attach 2 2 abcd 0001 TWIN Copy"), "ok");
    }

    // The reply to one request over HTTP, as a document.
    rapidjson::Document Call(const std::string& method, const std::string& params) {
        return JsonRpcCall(m_port, method, params);
    }
    static std::string Text(const rapidjson::Value& value) { return json::ToString(value, false); }
    static std::string ErrorOf(const rapidjson::Document& reply) {
        if (!reply.IsObject() || !reply.HasMember("error")) return "<no error: " + Text(reply) + ">";
        return std::to_string(reply["error"]["code"].GetInt()) + " " + reply["error"]["message"].GetString();
    }
    // Asks until `done` holds for the reply (the hubs learn where their ports lie after
    // they have been opened); the last reply either way.
    rapidjson::Document Until(const std::string& method, const std::string& params,
                              const std::function<bool(const rapidjson::Document&)>& done) {
        rapidjson::Document reply;
        for (int i = 0; i < 300; ++i) {
            reply = Call(method, params);
            if (done(reply)) break;
            std::this_thread::sleep_for(100ms);
        }
        return reply;
    }
    static bool StartsWith(const std::string& text, const std::string& start) {
        return text.compare(0, start.size(), start) == 0;
    }
    static bool Has(const rapidjson::Document& reply, const char* member) {
        return reply.IsObject() && reply.HasMember("result") && reply["result"].IsObject() &&
               reply["result"].HasMember(member);
    }

};

// Every charging port of a 16-port hub takes a device, its last one too.
TEST_F(USBMethods, TheLastPortOfASixteenPortHubTakesADevice) {
    ASSERT_EQ(Tell("attach 1 16 18d1 4ee7 PHONE16 Pixel"), "ok");
    EXPECT_EQ(Tell("attach 1 17 18d1 4ee7 PHONE17 Pixel"), "error: port must be 1 to 16");
    const auto found = Until("qdrm_find", R"(["phone16"])", [](const auto& reply) {
        return Has(reply, "PHONE16") && reply["result"]["PHONE16"].HasMember("HostPort");
    });
    ASSERT_TRUE(Has(found, "PHONE16")) << Text(found);
    EXPECT_EQ(found["result"]["PHONE16"]["HostPort"].GetInt(), 16) << Text(found);
    EXPECT_STREQ(found["result"]["PHONE16"]["HostDevice"].GetString(), "SIM00001");
    EXPECT_EQ(Tell("detach 1 16"), "ok");
}

TEST_F(USBMethods, TreeFindAndDescriptors) {
    const auto found = Until("qdrm_find", R"(["phone5"])", [](const auto& reply) { return Has(reply, "PHONE5"); });
    ASSERT_TRUE(Has(found, "PHONE5")) << Text(found);
    const rapidjson::Value& phone = found["result"]["PHONE5"];
    EXPECT_STREQ(phone["HostDevice"].GetString(), "SIM00001");
    EXPECT_EQ(phone["HostPort"].GetInt(), 5);
    EXPECT_STREQ(phone["HostSerial"].GetString(), m_ports[0].c_str());
    EXPECT_STREQ(phone["Device"]["SerialNumber"].GetString(), "PHONE5");
    EXPECT_EQ(phone["Device"]["VID"].GetUint(), 0x05ACu);
    EXPECT_EQ(found["result"].MemberCount(), 1u) << Text(found);

    // By vendor id: the device without serial number, listed apart.
    const auto byVendor = Until("qdrm_find", "[4660]", [](const auto& reply) { return Has(reply, "NoSerial"); });
    ASSERT_TRUE(Has(byVendor, "NoSerial")) << Text(byVendor);
    ASSERT_EQ(byVendor["result"]["NoSerial"].Size(), 1u);
    EXPECT_EQ(byVendor["result"]["NoSerial"][0]["HostPort"].GetInt(), 12);
    EXPECT_STREQ(byVendor["result"]["NoSerial"][0]["HostDevice"].GetString(), "SIM00002");
    EXPECT_EQ(Text(Call("qdrm_find", "[4660, 22136]")["result"]), Text(byVendor["result"]));
    EXPECT_EQ(Text(Call("qdrm_find", R"(["no such device"])")["result"]), "{}");

    EXPECT_EQ(ErrorOf(Call("qdrm_find", R"([""])")),
              "-32602 Usage: qdrm_find('search string') // This may be a regex or a normal string");
    EXPECT_EQ(ErrorOf(Call("qdrm_find", "[]")).substr(0, 13), "-32602 Usage:");
    EXPECT_TRUE(StartsWith(ErrorOf(Call("qdrm_find", R"(["(unclosed"])")), "-32602 qdrm_find: invalid regex: U"));
    // Patterns are bounded in length, so none can keep the service busy.
    EXPECT_EQ(ErrorOf(Call("qdrm_find", "[\"" + std::string(300, 'a') + "\"]")),
              "-32602 qdrm_find: invalid regex: The regular expression is longer than 256 characters");
    EXPECT_EQ(ErrorOf(Call("qdrm_find", "[1452, 70000]")).substr(0, 6), "-32603");

    // The tree, by either method.
    const auto tree = Call("qdrm_get_usbtree", "[]");
    ASSERT_TRUE(tree["result"].IsArray()) << Text(tree);
    EXPECT_NE(Text(tree["result"]).find(R"("SerialNumber":"PHONE5")"), std::string::npos);
    EXPECT_EQ(Text(Call("qdrm_get_usb", R"(["tree"])")["result"]), Text(tree["result"]));
    EXPECT_EQ(Text(Call("qdrm_get_usb", R"(["TREE"])")["result"]), Text(tree["result"]));
    EXPECT_TRUE(Call("qdrm_get_usb", R"(["endpoints"])")["result"].IsArray());

    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["descriptors", 17833984])")),
              "-32602 Invalid LocationID 01102000. There are trailing digits after depth 1");
    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["descriptors", "NOPE"])")),
              "-32602 No USB node found matching serial number NOPE");
    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["descriptors"])")),
              "-32602 Usage: qdrm_get_usb('tree') or qdrm_get_usb('descriptors', locationID | serialNumber)");
    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["descriptors", true])")),
              "-32602 qdrm_get_usb('descriptors') expects either a serial number or a location ID");
    // The fixture's devices carry no descriptors.
    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["descriptors", "PHONE5"])")),
              "-32602 No USB information for the USB node at 20115000");
    EXPECT_EQ(ErrorOf(Call("qdrm_get_usb", R"(["leaves"])")).substr(0, 13), "-32602 Usage:");
}

TEST_F(USBMethods, DevicesBehindASmallHubAndTwins) {
    AttachMore();
    const auto pixel = Until("qdrm_find", R"(["pixel"])", [](const auto& reply) { return Has(reply, "PIXEL3"); });
    ASSERT_TRUE(Has(pixel, "PIXEL3")) << Text(pixel);
    const rapidjson::Value& entry = pixel["result"]["PIXEL3"];
    EXPECT_EQ(entry["HostPort"].GetInt(), 2);
    EXPECT_STREQ(entry["HostDevice"].GetString(), "SIM00001");
    // The device on the port is the small hub, with the phone below it.
    EXPECT_STREQ(entry["Device"]["Description"].GetString(), "USB2.0 Hub");
    ASSERT_TRUE(entry["Device"].HasMember("children")) << Text(entry);
    EXPECT_STREQ(entry["Device"]["children"][0]["SerialNumber"].GetString(), "PIXEL3");

    const std::size_t from = Log().size();
    const auto twins = Until("qdrm_find", R"(["twin"])", [](const auto& reply) { return Has(reply, "TWIN"); });
    ASSERT_TRUE(Has(twins, "TWIN")) << Text(twins);
    EXPECT_EQ(twins["result"].MemberCount(), 1u) << Text(twins);
    EXPECT_TRUE(LogShows("Find results already have TWIN", from));
}

TEST_F(USBMethods, KeysOfThePortADeviceIsOn) {
    const auto mode = Until("qdrm_device_get", R"(["PHONE5", "Mode"])",
                            [](const auto& reply) { return reply.IsObject() && reply.HasMember("result"); });
    ASSERT_TRUE(mode.IsObject() && mode.HasMember("result")) << Text(mode);
    // The entry of the port, with the phone found at the port's location.
    // (The hub reports the port attached at its next poll.)
    const auto info = Until("qdrm_device_get", R"(["PHONE5", "PortInfo"])", [](const auto& reply) {
        return reply.IsObject() && reply.HasMember("result") && reply["result"].IsObject() &&
               reply["result"].HasMember("Attached") && reply["result"]["Attached"].IsTrue();
    });
    ASSERT_TRUE(info.IsObject() && info.HasMember("result") && info["result"].IsObject()) << Text(info);
    EXPECT_EQ(info["result"]["Port"].GetInt(), 5);
    EXPECT_TRUE(info["result"]["Attached"].GetBool());
    EXPECT_EQ(info["result"]["LocationID"].GetUint(), 0x20115000u);
    ASSERT_TRUE(info["result"].HasMember("SerialNumber")) << Text(info);
    EXPECT_STREQ(info["result"]["SerialNumber"].GetString(), "PHONE5");
    EXPECT_EQ(ErrorOf(Call("qdrm_device_get", R"(["NOPE", "Mode"])")), "-10012 No device found matching serial number");
    EXPECT_EQ(ErrorOf(Call("qdrm_device_get", R"(["PHONE5", "NoSuchKey"])")), "-10003 Key not found");
    EXPECT_EQ(ErrorOf(Call("qdrm_device_get", R"(["PHONE5"])")),
              "-32602 Usage: qdrm_device_get('DeviceSerialNumber', 'GetDictionaryName')");
    EXPECT_EQ(ErrorOf(Call("qdrm_device_set", R"(["PHONE5", "mode"])")),
              "-32602 Usage: qdrm_device_set('DeviceSerialNumber', 'GetDictionaryName', <Value>)");

    TellAll("hub 1 clear-commands");
    const auto set = Call("qdrm_device_set", R"(["PHONE5", "mode", "charge"])");
    EXPECT_EQ(Text(set), R"({"jsonrpc":"2.0","id":1,"result":true})");
    EXPECT_NE(TellAll("hub 1 commands").find("mode c 5"), std::string::npos);
    // The set dictionary's own refusal comes through.
    EXPECT_TRUE(StartsWith(ErrorOf(Call("qdrm_device_set", R"(["PHONE5", "mode", "sideways"])")),
                           "-32602 Invalid params - Unexpected mode 'sideways'"));
}

}  // namespace
}  // namespace qdrm::test
