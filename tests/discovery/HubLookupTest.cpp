// Finding hubs by text, by kind, and the hub and port a USB device is attached to.
#include "DiscoveryBed.h"
#include "qdrmapi/jsonrpc/HubLane.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {
namespace {

// A second controller: an outer hub whose port 3 holds an inner hub, a plain hub on
// its port 4, and phones on them.
constexpr const char* kDevices = R"({"name": "XHC9@9", "children": [{"name": "XHC9", "class": "AppleUSBXHCIPCI",
  "properties": {"locationID": {"$hex": "30000000"}}, "children": [
  {"name": "Outer@30100000", "properties": {"locationID": {"$hex": "30100000"}, "bDeviceClass": 9, "idVendor": 1060, "idProduct": 10036},
   "children": [
    {"name": "Inner@30130000", "properties": {"locationID": {"$hex": "30130000"}, "bDeviceClass": 9, "idVendor": 1060, "idProduct": 10036},
     "children": [{"name": "Phone@30131000", "properties": {"locationID": {"$hex": "30131000"}, "bDeviceClass": 0, "idVendor": 6353,
                   "idProduct": 20199, "USB Serial Number": "PHONE1"}}]},
    {"name": "Phone@30120000", "properties": {"locationID": {"$hex": "30120000"}, "bDeviceClass": 0, "idVendor": 6353,
     "idProduct": 20199, "USB Serial Number": "PHONE2"}},
    {"name": "Plain@30140000", "properties": {"locationID": {"$hex": "30140000"}, "bDeviceClass": 9, "idVendor": 1234, "idProduct": 1},
     "children": [{"name": "Phone@30141000", "properties": {"locationID": {"$hex": "30141000"}, "bDeviceClass": 0, "idVendor": 6353,
                   "idProduct": 20199, "USB Serial Number": "PHONE3"}}]}]}]}]})";

class HubLookups : public DiscoveryBed {
protected:
    void StartBoards() {
        m_configure = [](FakeHub& hub) {
            const std::string serial = hub.CopyDescriptor().GetSerialNumber();
            if (serial == "SIM00001") hub.SetPorts(0x30100000, {0x30110000, 0x30120000, 0x30130000, 0x30140000});
            if (serial == "SIM00002") hub.SetPorts(0x30130000, {0x30131000, 0x30132000});
        };
        Start(Hubs(2));
        ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
        std::string error;
        auto devices = api::MakeRegistryEntry(kDevices, {}, error);
        ASSERT_TRUE(devices) << error;
        ASSERT_TRUE(m_scenario->PublishNode("IOService:/", devices, error)) << error;
        // Each phone is placed as the tree announces it; a hub that left before then
        // would place it elsewhere.
        ASSERT_TRUE(Eventually([] {
            return PlacedOn("PHONE1", "SIM00002", 1) && PlacedOn("PHONE2", "SIM00001", 2) &&
                   PlacedOn("PHONE3", "SIM00001", 4);
        }));
    }
    static bool PlacedOn(const char* serial, const char* hub, int port) {
        const auto node = NodeOf(serial);
        if (!node) return false;
        const auto place = node->GetHubPortAssignment();
        return place.m_onHubPort && place.m_hubSerialNumber == hub && place.m_hubPort == port;
    }
    static std::shared_ptr<api::USBNode> NodeOf(const char* serial) {
        return api::USBTree::Instance()->FindNodeBySerialNumber(serial, true, false);
    }
};

TEST_F(HubLookups, ADeviceIsOnTheInnermostRegisteredHubsPort) {
    StartBoards();
    struct Case {
        const char* device;
        const char* hub;
        int port;
    };
    for (const Case& c : {Case{"PHONE1", "SIM00002", 1}, Case{"PHONE2", "SIM00001", 2}, Case{"PHONE3", "SIM00001", 4}}) {
        std::string hub;
        int port = 0;
        ASSERT_TRUE(m_discovery->FindHubNodeForDevice(hub, port, c.device)) << c.device;
        EXPECT_EQ(hub, c.hub) << c.device;
        EXPECT_EQ(port, c.port) << c.device;
    }
    std::string hub;
    int port = 0;
    EXPECT_FALSE(m_discovery->FindHubNodeForDevice(hub, port, "NOSUCHPHONE"));
    // Plugged in after the hubs: the tree gave each device its hub port when it announced it.
    for (const Case& c : {Case{"PHONE1", "SIM00002", 1}, Case{"PHONE2", "SIM00001", 2}, Case{"PHONE3", "SIM00001", 4}}) {
        const auto node = api::USBTree::Instance()->FindNodeBySerialNumber(c.device, true, false);
        ASSERT_TRUE(node) << c.device;
        EXPECT_TRUE(Eventually([&] { return node->GetHubPortAssignment().m_hubSerialNumber == c.hub; })) << c.device;
        EXPECT_EQ(node->GetHubPortAssignment().m_hubPort, c.port) << c.device;
    }

    // A device's notification names the hub whose port holds its node; one behind a plain
    // hub names none.
    api::CoreDiscovery::HubPortOfChild place;
    ASSERT_TRUE(NodeOf("PHONE2") && NodeOf("PHONE3"));
    ASSERT_TRUE(m_discovery->FindHubPortOfChild(place, *NodeOf("PHONE2"), false));
    EXPECT_EQ(place.m_serial, "SIM00001");
    EXPECT_EQ(place.m_hub.GetAddress(), "/dev/fake-hub-1");
    EXPECT_EQ(place.m_port, 2);
    EXPECT_FALSE(m_discovery->FindHubPortOfChild(place, *NodeOf("PHONE3"), false));
    api::CoreDiscovery::LocationSet roots;
    m_discovery->GetRootNodesFromDiscoveredDevices(roots, m_discovery->GetDiscoveredDevices(), true);
    EXPECT_EQ(std::vector<api::LocationID>(roots.begin(), roots.end()),
              (std::vector<api::LocationID>{0x30100000, 0x30130000}));
}

// A device that appears anywhere is placed from the hubs' board descriptions alone, and a
// hub that leaves is marked gone without being opened: idle hubs stay closed.
TEST_F(HubLookups, DevicesAndHubsThatComeAndGoOpenNoIdleHub) {
    StartBoards();
    FakeHub* outer = Made("SIM00001");
    FakeHub* inner = Made("SIM00002");
    ASSERT_TRUE(outer && inner);
    ASSERT_TRUE(Eventually([] { return api::DeviceHandleCount::GetTotalHandleCount() == 0; }));
    const int outerOpened = outer->m_activations.load(), innerOpened = inner->m_activations.load();

    std::string error;
    auto phone = api::MakeRegistryEntry(R"({"name": "Phone@30110000", "properties": {"locationID": {"$hex": "30110000"},
      "bDeviceClass": 0, "idVendor": 6353, "idProduct": 20199, "USB Serial Number": "PHONE4"}})",
                                        {}, error);
    ASSERT_TRUE(phone) << error;
    ASSERT_TRUE(m_scenario->PublishNode("IOService:/XHC9@9/XHC9/Outer@30100000", phone, error)) << error;
    ASSERT_TRUE(Eventually([] {
        const auto node = api::USBTree::Instance()->FindNodeBySerialNumber("PHONE4", true, false);
        return node && node->GetHubPortAssignment().m_hubSerialNumber == "SIM00001";
    }));
    EXPECT_EQ(api::USBTree::Instance()->FindNodeBySerialNumber("PHONE4", true, false)->GetHubPortAssignment().m_hubPort,
              1);

    const auto phone1 = NodeOf("PHONE1");
    ASSERT_TRUE(phone1);
    Unplug(1);
    ASSERT_TRUE(Eventually([&] { return inner->m_removals.load() == 1; }));
    EXPECT_TRUE(inner->WasRemovedFromUSBTree());
    // The hub that left no longer holds the device, but the device's removal still names
    // the hub and port it was on.
    api::CoreDiscovery::HubPortOfChild place;
    EXPECT_FALSE(m_discovery->FindHubPortOfChild(place, *phone1, false));
    ASSERT_TRUE(m_discovery->FindHubPortOfChild(place, *phone1, true));
    EXPECT_EQ(place.m_serial, "SIM00002");
    EXPECT_EQ(place.m_port, 1);
    EXPECT_EQ(outer->m_activations.load(), outerOpened);
    EXPECT_EQ(inner->m_activations.load(), innerOpened);
}

TEST_F(HubLookups, WithoutHubsNothingIsFound) {
    Start({});
    std::string hub;
    int port = 0;
    EXPECT_FALSE(m_discovery->FindHubNodeForDevice(hub, port, "PHONE1"));
    api::CoreDiscovery::DescriptorList list;
    m_discovery->GetAvailableDeviceList(list, api::DiscoveryLocal | api::DiscoveryNetwork | api::DiscoveryComposite);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(m_discovery->GetDeviceBySerialNumber("SIM00001"));
}

TEST_F(HubLookups, ATextIsASerialNumberACompositeNameOrAPort) {
    Start(Hubs(2));
    ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
    common::ConnectionDescriptor out;
    ASSERT_TRUE(m_discovery->GetConnectionDescriptorFromSerialNumber(out, "SIM00002"));
    EXPECT_EQ(out.GetAddress(), "/dev/fake-hub-2");
    ASSERT_TRUE(m_discovery->GetConnectionDescriptorFromSerialNumber(out, "/dev/fake-hub-1"));
    EXPECT_EQ(out.GetSerialNumber(), "SIM00001");
    ASSERT_TRUE(m_discovery->GetConnectionDescriptorFromSerialNumber(out, "Dynamic:SIM00001:SIM00002"));
    EXPECT_EQ(out.GetType(), common::ConnectionDescriptor::Type::Dynamic);
    EXPECT_FALSE(m_discovery->GetConnectionDescriptorFromSerialNumber(out, "SIM00009"));
    EXPECT_EQ(m_discovery->GetDeviceBySerialNumber("/dev/fake-hub-1").get(), Made("SIM00001"));
    EXPECT_EQ(m_discovery->GetOrOpenDeviceBySerialNumber("SIM00002").get(), Made("SIM00002"));
}

// A hub's requests wait in one lane of the pool whichever name they give it, also by a
// device on its port; a request that may wait on several hubs (a batch for two, a
// composite) waits in the lane of that set of hubs, whatever their order, and a lock of
// all in the lane of every hub.
TEST_F(HubLookups, EachHubHasOneLaneWhateverItsNameAndEachSetOfHubsOneOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(StartBoards());
    const std::string first = api::HubLaneOf("SIM00001"), second = api::HubLaneOf("SIM00002");
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(api::HubLaneOf("/dev/fake-hub-1"), first);
    EXPECT_EQ(api::HubLaneOf("SIM00009"), "");
    const std::string both = api::LaneOfHubs({first, second});
    EXPECT_EQ(api::LaneOfHubs({second, first, second}), both);
    EXPECT_EQ(api::LaneOfHubs({second, second}), second);
    for (const std::string& other : {first, second, std::string(api::kAllHubsLane)}) EXPECT_NE(both, other);
    EXPECT_NE(api::LaneOfHubs({"hub A", "hub B"}), api::LaneOfHubs({"hub A", "hub C"}));
    EXPECT_EQ(api::HubLaneOf("Dynamic:SIM00001:SIM00002"), both);

    const auto lane = [](const std::string& text) {
        rapidjson::Document request;
        EXPECT_TRUE(json::ParseJSONText(request, text)) << text;
        return api::JsonRpcApi::HubLane(request);
    };
    const auto cli = [](const char* hub) {
        return std::string(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_connection_cli","params":[")") + hub +
               R"(","state"]})";
    };
    const auto call = [](const char* method, const char* params) {
        return std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":)" + params + "}";
    };
    const std::pair<std::string, std::string> rows[] = {
        {cli("SIM00001"), first},
        {R"({"jsonrpc":"2.0","id":1,"method":"qdrm_hub_set","params":["SIM00002","settings","x"]})", second},
        // Other methods' params name no hub, whatever they hold.
        {R"({"jsonrpc":"2.0","id":1,"method":"qdrm_find","params":["SIM00001"]})", ""},
        {"[" + cli("SIM00001") + "," + cli("/dev/fake-hub-1") + "," + cli("SIM00001") + "]", first},
        {R"([{"jsonrpc":"2.0","id":1,"method":"qdrm_apiversion"},)" + cli("SIM00002") + "]", second},
        {"[" + cli("SIM00001") + "," + cli("SIM00001") + "," + cli("SIM00002") + "]", both},
        {"[" + cli("SIM00002") + "," + cli("/dev/fake-hub-1") + "," + cli("SIM00002") + "]", both},
        {"[" + cli("NOSUCH") + "," + cli("SIM00002") + "]", second},
        // By a device on the hub's port, as the device methods read it.
        {call("qdrm_device_set", R"(["PHONE2","mode","off"])"), first},
        {call("qdrm_device_get", R"(["PHONE1","mode"])"), second},
        {call("qdrm_device_get", R"(["NOPHONE","mode"])"), ""},
        {"[" + call("qdrm_device_get", R"(["PHONE2","mode"])") + "," + cli("SIM00001") + "]", first},
        // A lock's target, after a handle or alone; all hubs at once.
        {call("qdrm_connection_closeandlock", R"([7,"SIM00002"])"), second},
        {call("qdrm_connection_unlock", R"(["SIM00001"])"), first},
        {call("qdrm_connection_closeandlock", R"(["all"])"), std::string(api::kAllHubsLane)},
        {call("qdrm_firmware", R"(["update","SIM00002","hub.enfir"])"), second},
    };
    for (const auto& [request, expected] : rows) EXPECT_EQ(lane(request), expected) << request;
}

TEST_F(HubLookups, ListsSelectHubsByKind) {
    m_makeNetworkHubs = true;
    Start(Hubs(2));
    ASSERT_TRUE(WaitForHub("SIM00001") && WaitForHub("SIM00002"));
    common::ConnectionDescriptor network(common::TcpEndpoint(), "hub.example");
    network.SetSerialNumber("NET00001");
    ASSERT_TRUE(m_discovery->GetOrOpenDevice(network));
    ASSERT_TRUE(m_discovery->GetOrOpenDeviceBySerialNumber("Dynamic:SIM00001:SIM00002"));
    struct Case {
        std::uint32_t kinds;
        std::vector<std::string> serials;
    };
    const std::vector<Case> cases{
        {api::DiscoveryLocal, {"SIM00001", "SIM00002"}},
        {api::DiscoveryNetwork, {"NET00001"}},
        {api::DiscoveryComposite, {"Dynamic:SIM00001:SIM00002"}},
        {api::DiscoveryLocal | api::DiscoveryComposite, {"SIM00001", "SIM00002", "Dynamic:SIM00001:SIM00002"}},
        {api::DiscoveryNetwork | api::DiscoveryComposite, {"NET00001", "Dynamic:SIM00001:SIM00002"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        api::CoreDiscovery::DescriptorList list;
        m_discovery->GetAvailableDeviceList(list, c.kinds);
        std::vector<std::string> serials;
        for (const auto& descriptor : list) serials.push_back(descriptor.GetSerialNumber());
        EXPECT_EQ(serials, c.serials) << c.kinds;
    }
    // Client composites have no status of their own.
    std::map<std::string, api::DeviceStatus> statuses;
    m_discovery->GetAllDeviceStatuses(statuses);
    EXPECT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses.count("Dynamic:SIM00001:SIM00002"), 0u);
    EXPECT_EQ(statuses.count("NET00001"), 1u);
}

TEST_F(HubLookups, AHubOpenedByItsPortAloneIsRegisteredUnderItsOwnSerialNumber) {
    Start({});
    ASSERT_TRUE(Eventually([&] { return m_discovery->IsInitialDiscoveryComplete(); }));
    // Each fake hub reports the serial number "LEARNT-" and its port's last character.
    m_configure = [](FakeHub& hub) {
        hub.GetData_id()->m_serialNumber = "LEARNT-" + hub.CopyDescriptor().GetAddress().substr(10);
    };
    const api::DeviceHandle first = m_discovery->GetOrOpenDevice(Serial("", "/dev/port-a"));
    const api::DeviceHandle second = m_discovery->GetOrOpenDevice(Serial("", "/dev/port-b"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->CopyDescriptor().GetSerialNumber(), "LEARNT-a");
    EXPECT_EQ(m_discovery->GetOpenedDevice(Serial("LEARNT-b")).get(), second.get());
    // The same port again, by itself or with the serial number, is the same hub.
    EXPECT_EQ(m_discovery->GetOrOpenDevice(Serial("", "/dev/port-a")).get(), first.get());
    EXPECT_EQ(m_discovery->GetOrOpenDevice(Serial("LEARNT-a", "/dev/port-a")).get(), first.get());
    EXPECT_EQ(MadeCount(), 2u);
    EXPECT_FALSE(m_discovery->GetOrOpenDevice(common::ConnectionDescriptor()));
}

}  // namespace
}  // namespace qdrm::test
