// Registry fixtures written as JSON, and scenario steps played from JSON.
#include <gtest/gtest.h>

#include "USBTreeTestBed.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmlib/corefoundation/RegistryEntry.h"

namespace qdrm::test {
namespace {

namespace cf = qdrm::core_foundation;

// GetCFProperty is told what to read by the type of its first argument: a text, a number or a map.
// The paths spell out the whole chain of entry names below the root, so renaming an entry in
// lab.json breaks the lookups here.
TEST(RegistryFixture, EntriesPropertiesAndDevicesAreLoadedAsWritten) {
    platform::InMemoryRegistry registry;
    std::string error;
    // A failed load ends the test, since the lookups below need the entries.
    ASSERT_TRUE(api::LoadRegistryFixtureFile(registry, std::string(QDRM_USBTREE_FIXTURES) + "/lab.json", error)) << error;

    const cf::registry_entry controller(registry.EntryFromPath(kLabController));
    ASSERT_TRUE(controller);
    std::string ioClass;
    EXPECT_TRUE(cf::GetCFProperty(ioClass, controller, "IOClass"));
    EXPECT_EQ(ioClass, "AppleUSBXHCISPT");
    std::uint32_t location = 0;
    EXPECT_TRUE(cf::GetCFProperty(location, controller, "locationID"));
    EXPECT_EQ(location, 0x14000000u);

    const cf::registry_entry pci(registry.EntryFromPath("IOService:/PCI0/XHC1@14"));
    // The variable still holds 0x14000000 from the controller, so a read that leaves it untouched
    // fails the comparison too.
    EXPECT_TRUE(cf::GetCFProperty(location, pci, "device-id"));  // four bytes taken whole
    EXPECT_EQ(location, 0x9D2Fu);
    cf::IntegerMap power;
    // A nested dictionary comes out as a map from name to integer. It sits on the port entry HS01,
    // not on the device plugged into it, and at() throws if the key is missing.
    EXPECT_TRUE(cf::GetCFProperty(power, cf::registry_entry(registry.EntryFromPath(
                                             "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000")),
                                  "IOPowerManagement"));
    EXPECT_EQ(power.at("CurrentPowerState"), 3);

    // The phone answers descriptor requests from its descriptor file.
    const auto phone = registry.OpenUSBDevice(registry.EntryFromPath(kLabPhone));
    ASSERT_TRUE(phone);
    std::uint8_t count = 0;
    boost::system::error_code ec;
    EXPECT_TRUE(phone->GetNumberOfConfigurations(count, ec));
    EXPECT_EQ(count, 1);
    // What cannot be opened or found comes back empty: first an entry with no device to open, then
    // a path whose parent exists but whose last name does not.
    EXPECT_FALSE(registry.OpenUSBDevice(registry.EntryFromPath(kLabHub2)));
    EXPECT_FALSE(registry.EntryFromPath("IOService:/PCI0/nothing"));
}

TEST(RegistryFixture, InlineDescriptorsAnswerRequests) {
    platform::InMemoryRegistry registry;
    std::string error;
    // The descriptors are written in the JSON itself, so no folder for descriptor files is given.
    ASSERT_TRUE(api::LoadRegistryFixture(registry, R"({"children": [{"name": "dev", "descriptors": {
        "device": "12 01 00 02 00 00 00 40 d9 2c 21 00 00 01 01 02 00 01",
        "configurations": ["09 02 09 00 00 01 00 80 32"], "strings": {"1": "Quendarium"},
        "currentConfiguration": 1}}]})",
                                          {}, error))
        << error;
    const auto device = registry.OpenUSBDevice(registry.EntryFromPath("IOService:/dev"));
    ASSERT_TRUE(device);
    std::uint8_t value = 0;
    boost::system::error_code ec;
    EXPECT_TRUE(device->GetConfiguration(value, ec));
    EXPECT_EQ(value, 1);
    std::vector<std::uint8_t> set;
    // The 0 is the position in the configurations array, while the 1 read above is the
    // configuration's own value. Nine byte pairs are written there, so nine bytes come back.
    EXPECT_TRUE(device->GetConfigurationDescriptor(0, set, ec));
    EXPECT_EQ(set.size(), 9u);
}

// Loading is all or nothing: a text with one fault must add no entry, even if good entries stand
// before the bad one.
TEST(RegistryFixture, FaultsAreNamedAndLeaveTheRegistryAsItWas) {
    // Each message is a fragment that must occur in the error, mostly the path to the faulty
    // member. In the fourth case the first child is good and the second has no name, so the error
    // points to children[1]. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit number.
    const std::pair<const char*, const char*> cases[] = {
        {"[1]", "the fixture must be an object"},
        {"{\"children\": [", "offset"},
        {R"({"extra": 1})", "extra: unknown member"},
        {R"({"children": [{"name": "ok"}, {"class": "x"}]})", "children[1]: an entry needs a non-empty \"name\" text"},
        {R"({"children": [{"name": "a/b"}]})", "children[0]: a name must not contain '/'"},
        {R"({"children": [{"name": "a", "bogus": 1}]})", "children[0].bogus: unknown member"},
        {R"({"children": [{"name": "a", "properties": {"x": null}}]})", "children[0].properties.x: null is no property"},
        {R"({"children": [{"name": "a", "properties": {"x": {"$data": "zz"}}}]})", "bad hexadecimal bytes"},
        {R"({"children": [{"name": "a", "properties": {"x": {"$hex": "1x"}}}]})", "bad hexadecimal number"},
        {R"({"children": [{"name": "a", "properties": {"x": {"$other": "1"}}}]})", "unknown written form"},
        {R"({"children": [{"name": "a", "properties": {"x": 18446744073709551615}}]})", "number too large"},
        {R"({"children": [{"name": "a", "children": [{"name": "b", "descriptors": "missing.usb"}]}]})",
         "children[0].children[0].descriptors: cannot read"},
        {R"({"children": [{"name": "a", "descriptors": {"strings": {"0": "x"}}}]})", "needs an index 1..255"},
        {R"({"children": [{"name": "a", "descriptors": {"device": "1"}}]})", "descriptors.device: must be hexadecimal"},
    };
    for (const auto& [text, message] : cases) {
        // A new registry for each case keeps a leftover of one from showing up in the next.
        platform::InMemoryRegistry registry;
        std::string error;
        EXPECT_FALSE(api::LoadRegistryFixture(registry, text, "/nonexistent", error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << " gave " << error;
        EXPECT_TRUE(registry.GetRoot()->Children(platform::kServicePlane).empty()) << text;
    }
}

class ScenarioSteps : public USBTreeTestBed {};

// The steps are played against a tree that is already running, and their effect is read from the
// announcements.
TEST_F(ScenarioSteps, StepsPublishTerminateAndGiveSerialPortsThroughTheTreesEntryPoints) {
    Load("lab");
    auto& tree = MakeTree(FastTiming());  // the steps' scans start on their own
    // The recorder is attached before the scenario starts, so the first announcements are not
    // missed.
    AnnouncementRecorder recorder(tree);
    m_scenario->Start();
    // Uses up the six announcements of the lab devices, so that the loop below sees what the steps
    // cause.
    recorder.Take(6);
    std::string error;
    // The serial step names the entry that the publish step adds, so it has to come after it. JSON
    // has no hexadecimal numbers: the location uses the $hex form, while the two IDs are decimal,
    // 1027 being 0x0403 and 24597 being 0x6015.
    ASSERT_TRUE(m_scenario->RunSteps(R"([
        {"publish": {"parent": "IOService:/PCI0/XHC2@20/XHC2",
                     "entry": {"name": "Hub@20200000", "properties": {"locationID": {"$hex": "20200000"},
                               "bDeviceClass": 0, "idVendor": 1027, "idProduct": 24597,
                               "USB Vendor Name": "quendarium", "USB Serial Number": "SIM00009"}}}},
        {"serial": {"device": "IOService:/PCI0/XHC2@20/XHC2/Hub@20200000", "port": "/dev/pts/17"}},
        {"terminate": "IOService:/PCI0/XHC2@20/XHC2/HS01@20100000"}
    ])",
                                     error))
        << error;
    // The keyboard's removal is at once; the new device comes with the scan, with its
    // port from the registry or from the serial-port step, whichever was first.
    bool keyboardRemoved = false;
    bool hubAddedWithPort = false;
    // Announcements are taken one at a time because their order is not fixed. The loop ends once
    // both have been seen, or after eight rounds.
    for (int i = 0; i < 8 && !(keyboardRemoved && hubAddedWithPort); ++i) {
        for (const Announcement& a : recorder.Take(1)) {
            keyboardRemoved |= !a.m_added && a.m_location == 0x20100000;
            hubAddedWithPort |=
                a.m_added && a.m_location == 0x20200000 && a.m_node->GetVirtualSerialPort() == "/dev/pts/17";
        }
    }
    EXPECT_TRUE(keyboardRemoved);
    EXPECT_TRUE(hubAddedWithPort);
    const auto hub = tree.FindNodeByLocationID(0x20200000);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->GetVirtualSerialPort(), "/dev/pts/17");
    EXPECT_TRUE(hub->IsLikelyQuendariumUnit());

    // The error starts with the index of the failing step. A known step that lacks a member, here
    // the entry to publish, gets the same message as an unknown step.
    EXPECT_FALSE(m_scenario->RunSteps(R"([{"terminate": "IOService:/nothing"}])", error));
    EXPECT_EQ(error, "steps[0]: no registry entry below the root at IOService:/nothing");
    EXPECT_FALSE(m_scenario->RunSteps(R"([{"publish": {"parent": "IOService:/PCI0"}}])", error));
    EXPECT_EQ(error, "steps[0]: unknown step or missing members");
}

}  // namespace
}  // namespace qdrm::test
