// The difference of two fixture versions as hot-plug steps, and the simulated rack that
// plays them when its file changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RackFixture.h"
#include "USBTreeTestBed.h"
#include "qdrmapi/usb/RegistryFixtureDiff.h"
#include "qdrmapi/usb/SimulatedRack.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonFile.h"

namespace qdrm::test {
namespace {

std::vector<rack::RackHub> TwoHubs() {
    return {{"Velquor8S", "SIM00001", "/dev/pts/71", true}, {"Velquor8S", "SIM00002", "/dev/pts/72", true}};
}

// Each step as "terminate <path>" or "publish <parent> <entry name>".
std::vector<std::string> Steps(const std::vector<rack::RackHub>& before, const std::vector<rack::RackHub>& after) {
    std::string steps, error;
    EXPECT_TRUE(api::DiffRegistryFixtures(rack::MakeRackFixture(before), rack::MakeRackFixture(after), steps, error))
        << error;
    rapidjson::Document document;
    json::ParseJSONText(document, steps);
    std::vector<std::string> out;
    for (const auto& step : document.GetArray()) {
        if (step.HasMember("terminate"))
            out.push_back(std::string("terminate ") + step["terminate"].GetString());
        else
            out.push_back(std::string("publish ") + step["publish"]["parent"].GetString() + " " +
                          step["publish"]["entry"]["name"].GetString());
    }
    return out;
}

constexpr const char* kPort2 = "IOService:/XHC1@1/XHC1/HS02@20200000";

TEST(RegistryFixtureDiff, ChangesBecomeTheHotPlugStepsOfTheDevicesConcerned) {
    const auto hubs = TwoHubs();
    EXPECT_TRUE(Steps(hubs, hubs).empty());

    auto unplugged = hubs;
    unplugged[1].m_plugged = false;
    EXPECT_EQ(Steps(hubs, unplugged), std::vector<std::string>{std::string("terminate ") + kPort2 + "/Velquor8S@20200000"});
    EXPECT_EQ(Steps(unplugged, hubs), std::vector<std::string>{std::string("publish ") + kPort2 + " Velquor8S@20200000"});

    // A new serial port replaces the device that offers it, not the hub above.
    auto moved = hubs;
    moved[1].m_port = "/dev/pts/99";
    const std::string hub = std::string(kPort2) + "/Velquor8S@20200000";
    EXPECT_EQ(Steps(hubs, moved), (std::vector<std::string>{"terminate " + hub + "/FT230X Basic UART@202f0000",
                                                            "publish " + hub + " FT230X Basic UART@202f0000"}));

    // The hub's own properties replace the hub whole.
    auto renamed = hubs;
    renamed[1].m_serialNumber = "SIM00009";
    EXPECT_EQ(Steps(hubs, renamed), (std::vector<std::string>{"terminate " + hub, std::string("publish ") + kPort2 +
                                                                                      " Velquor8S@20200000"}));

    // A hub that is back from a reboot carries its new USB address: a reader that never
    // saw the version without it still sees it leave and come back.
    auto rebooted = hubs;
    rack::RackHubArrives(rebooted[1]);
    EXPECT_EQ(Steps(hubs, rebooted), (std::vector<std::string>{"terminate " + hub, std::string("publish ") + kPort2 +
                                                                                       " Velquor8S@20200000"}));
}

TEST(RegistryFixtureDiff, TextsThatAreNoFixtureAreRefused) {
    std::string steps, error;
    for (const char* bad : {"", "[1]", "{\"children\": 3}", "{\"children\": ["}) {
        EXPECT_FALSE(api::DiffRegistryFixtures(bad, "{}", steps, error)) << bad;
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(api::DiffRegistryFixtures("{}", bad, steps, error)) << bad;
    }
}

class SimulatedRackTest : public USBTreeTestBed {};

TEST_F(SimulatedRackTest, ARewrittenFixtureReachesTheTreeAsUnplugAndReplug) {
    auto hubs = TwoHubs();
    const std::filesystem::path file = m_folder.Path() / "rack.json";
    boost::system::error_code ec;
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    std::string text;
    m_registry = api::SimulatedRack::LoadRegistry(file, text);
    auto& tree = api::USBTree::Create(api::USBTreePlatform{m_registry, m_disks}, FastTiming());
    AnnouncementRecorder recorder(tree);
    api::SimulatedRack rack(tree, m_registry, file, text);
    // Two hubs and their serial devices.
    const auto first = recorder.Take(4);
    EXPECT_EQ(first.size(), 4u);
    ASSERT_TRUE(tree.FindNodeBySerialNumber("SIM00002", true, true));

    hubs[1].m_plugged = false;
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    const auto removed = recorder.Take(2);
    for (const auto& announcement : removed) EXPECT_FALSE(announcement.m_added);
    EXPECT_FALSE(tree.FindNodeBySerialNumber("SIM00002", true, false));

    hubs[1].m_plugged = true;
    hubs[1].m_port = "/dev/pts/99";
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    recorder.Take(2);
    std::string port;
    ASSERT_TRUE(tree.GetPortNameFromSerialNumber(port, "SIM00002"));
    EXPECT_EQ(port, "/dev/pts/99");

    // A broken version is left alone; the next good one is played against the last good one.
    ASSERT_TRUE(lib::WriteFile("{\"children\": [", file, ec));
    EXPECT_FALSE(rack.Reload());
    hubs[0].m_plugged = false;
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    recorder.Take(2);
    EXPECT_FALSE(tree.FindNodeBySerialNumber("SIM00001", true, false));
    rack.Close();
}

// The rack takes a rebooting hub out of its file and puts it back a second later; a
// service that looks at the file only after that still learns of the reboot.
TEST_F(SimulatedRackTest, AHubBackFromARebootThatWasNotSeenLeavesAndComesBack) {
    auto hubs = TwoHubs();
    const std::filesystem::path file = m_folder.Path() / "rack.json";
    boost::system::error_code ec;
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    std::string text;
    m_registry = api::SimulatedRack::LoadRegistry(file, text);
    auto& tree = api::USBTree::Create(api::USBTreePlatform{m_registry, m_disks}, FastTiming());
    AnnouncementRecorder recorder(tree);
    api::SimulatedRack rack(tree, m_registry, file, text);
    EXPECT_EQ(recorder.Take(4).size(), 4u);
    // Not watched from here on: the version without the hub is never read.
    rack.Close();
    hubs[1].m_plugged = false;
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    hubs[1].m_plugged = true;
    rack::RackHubArrives(hubs[1]);
    ASSERT_TRUE(lib::WriteFile(rack::MakeRackFixture(hubs), file, ec));
    ASSERT_TRUE(rack.Reload());
    // The hub and its serial device, each gone and back.
    const auto seen = recorder.Take(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Announcement& one) { return !one.m_added; }), 2);
    EXPECT_FALSE(seen.front().m_added) << "the hub is back before it left";
    EXPECT_TRUE(seen.back().m_added) << "the hub is gone for good";
    EXPECT_TRUE(tree.FindNodeBySerialNumber("SIM00002", true, false));
}

}  // namespace
}  // namespace qdrm::test
