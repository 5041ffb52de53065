// Lookups over a scanned fixture tree, and the name search with client patterns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "FakeBatteryRecords.h"
#include "ReaderStream.h"
#include "USBTreeTestBed.h"
#include "qdrmcommon/ConnectionDescriptor.h"

namespace qdrm::test {
namespace {

using api::LocationID;
using api::LocationIDList;

// Runs the public lookups of USBTree against the "lab" fixture, scanned once before the questions
// are asked. Most tests get their tree from the shared helper; those that need an unscanned tree
// or a changed registry do the steps themselves. The later tests put lookups and changes on
// different threads: a change installs a new tree, while a lookup goes on with the nodes it
// already holds.
class USBTreeQueries : public USBTreeTestBed {
protected:
    api::USBTree& Lab() {
        Load("lab");
        auto& tree = MakeTree();
        // Starting the scenario announces the devices. A scan before that would disagree with the
        // expected counts and be repeated.
        m_scenario->Start();
        Scan();
        return tree;
    }
    static std::vector<LocationID> List(const LocationIDList& list) { return {list.begin(), list.end()}; }
};

TEST_F(USBTreeQueries, WithoutATreeEveryQueryIsEmptyAndLeavesItsOutputs) {
    auto& tree = MakeTree();
    // The filled list and text show whether a query touched them. Here both stay as they were, so
    // a caller must go by the returned count and not by what the list holds.
    LocationIDList list{7};
    std::string error = "kept";
    EXPECT_FALSE(tree.FindNodeByLocationID(0x14100000));
    EXPECT_EQ(tree.GetNodesByVID(list, 0x0424), 0u);
    EXPECT_EQ(tree.GetNodesByName(list, "usb", error), 0u);
    EXPECT_EQ(List(list), std::vector<LocationID>{7});
    EXPECT_EQ(error, "kept");
    EXPECT_TRUE(tree.GetUSBNodeChildEntries(nullptr).empty());
    EXPECT_TRUE(tree.GetUSBHostControllerInformation().empty());
}

TEST_F(USBTreeQueries, LookupsBySerialLocationIdsAndRelation) {
    auto& tree = Lab();
    // The hub and its serial function share the serial number.
    EXPECT_EQ(tree.FindNodeBySerialNumber("SIM00001", false, true)->m_locationID, 0x14190000u);
    EXPECT_EQ(tree.FindNodeBySerialNumber("SIM00001", true, false)->m_locationID, 0x14100000u);
    // The map has one entry per serial number. The hubs at 0x14100000 and 0x14200000 and the
    // serial function at 0x14190000 share this one, and a later node replaces an earlier one.
    EXPECT_EQ(tree.GetNodeListBySerialNumber().at("SIM00001")->m_locationID, 0x14200000u);  // the last one
    std::string port;
    EXPECT_TRUE(tree.GetPortNameFromSerialNumber(port, "SIM00001"));
    EXPECT_EQ(port, "/dev/pts/91");
    EXPECT_FALSE(tree.GetPortNameFromSerialNumber(port, "PX7A0001"));  // no serial port
    EXPECT_EQ(tree.FindNodeByConnectionDescriptor({common::ConnectionDescriptor::Type::Serial, "/dev/pts/91"}),
              tree.FindNodeByLocationID(0x14190000));

    LocationIDList list;
    EXPECT_EQ(tree.GetNodesByVID(list, 0x0424), 2u);
    EXPECT_EQ(List(list), (std::vector<LocationID>{0x14100000, 0x14200000}));
    // The count is that of this call alone: 1, although the list came in with two entries.
    EXPECT_EQ(tree.GetNodesByVIDPID(list, {0x0424, 0x5734}), 1u);
    // Cut to 16 bits this would be 0x0424 and find both hubs; a vendor that does not fit must find
    // nothing.
    EXPECT_EQ(tree.GetNodesByVID(list, 0x10424), 0u);

    // The node exists, but the controller type narrows the search and rules it out.
    EXPECT_EQ(tree.FindNodeByLocationID(0x14100000, api::HostControllerType::Thunderbolt), nullptr);
    EXPECT_EQ(tree.FindRootNodeContainingLocationID(0x14120000)->m_locationID, 0x14000000u);
    EXPECT_FALSE(tree.FindRootNodeContainingLocationID(0x20000000));
    // The first location is the one that depends: 0x14120000 starts with the digits 141 of the
    // hub, 0x20100000 is on another bus.
    EXPECT_TRUE(tree.IsDepenendentOn(0x14120000, 0x14100000));
    EXPECT_FALSE(tree.IsDepenendentOn(0x20100000, 0x14100000));
    EXPECT_FALSE(tree.IsDepenendentOn(0x14120000, api::InvalidLocationID));
    // Five nodes lie below this root; without the two hubs, the phone, the drive and the control
    // device remain.
    EXPECT_EQ(tree.GetUSBConnectionsOnHub(0x14000000, false), 3u);
    EXPECT_EQ(tree.GetUSBConnectionsOnHub(0x14110000, true), 0u);

    api::USBTree::NodeList devices;
    tree.GetAllDiscoveredDevices(devices);
    std::vector<LocationID> found;
    for (const auto& node : devices) found.push_back(node->m_locationID);
    EXPECT_EQ(found, (std::vector<LocationID>{0x14110000, 0x14120000, 0x14190000, 0x20100000}));
    // The four devices above, two hubs and the two controller roots.
    EXPECT_EQ(tree.GetAllUSBNodesList().size(), 8u);
    EXPECT_EQ(tree.GetUSBNodeChildEntries(tree.FindNodeByLocationID(0x14100000)).size(), 3u);
    EXPECT_TRUE(tree.GetUSBNodeChildEntries(std::make_shared<api::USBNode>()).empty());
}

TEST_F(USBTreeQueries, HostControllerReportCountsEachSideOfEachController) {
    auto& tree = Lab();
    const auto phone = tree.FindNodeByLocationID(0x14110000);
    const auto report = tree.GetUSBHostControllerInformation();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].locationID, 0x14000000u);
    EXPECT_EQ(report[0].description, "xHCI Host Controller");
    EXPECT_EQ(report[0].usb2EndpointsOpen, static_cast<std::int32_t>(phone->m_openEndpoints));
    // Each open endpoint counts for 4096 bytes, so 5 of them would give 20480.
    EXPECT_EQ(report[0].usb2EndpointMemory, static_cast<std::int32_t>(phone->m_openEndpoints * 4096));
    EXPECT_EQ(report[0].usb3EndpointsOpen, 0);  // the phone is on the USB 2 side
    // After a single scan the peak equals the present use.
    EXPECT_EQ(report[0].peakMemoryUsage, static_cast<std::int32_t>(phone->m_openEndpoints * 4096));
    EXPECT_EQ(report[1].memoryLimit, 0x100000);
    EXPECT_EQ(tree.GetUSBMemoryUsage(tree.FindNodeByLocationID(0x14000000)), phone->m_openEndpoints * 4096);
    // The phone holds the endpoints, yet asking for it gives 0: the use is summed up at the
    // controller's node.
    EXPECT_EQ(tree.GetUSBMemoryUsage(phone), 0u);
}

TEST_F(USBTreeQueries, NamesMatchCaseInsensitivelyAnywhereIncludingThePhonesOwnNames) {
    auto& tree = Lab();
    ScopedBatteryRecords battery;
    api::BatteryValues phone;
    phone.m_phoneIdentity = "Anna's Pixel";
    // The record is found by the phone's serial number, which is how a name the USB descriptors do
    // not have becomes searchable.
    battery.Add("PX7A0001", phone, api::USBDeviceType::Android);
    struct Case {
        const char* m_pattern;
        std::vector<LocationID> m_found;
    };
    // The names are joined by the character 0x1D, so a pattern can span manufacturer and product,
    // and the caret ties it to the start. The last pattern matches the registry path and so finds
    // the devices of one controller. A hex escape takes in every hex digit after it: "\x1dpixel"
    // works because p is none.
    const Case cases[] = {
        {"usb", {0x20100000}},
        {"^google\x1dpixel", {0x14110000}},
        {"anna", {0x14110000}},
        {"quendarium", {}},  // hubs are never candidates
        {"XHC1@14/", {0x14110000, 0x14120000, 0x14190000}},
    };
    for (const Case& c : cases) {
        LocationIDList list;
        std::string error;
        EXPECT_EQ(tree.GetNodesByName(list, c.m_pattern, error), c.m_found.size()) << c.m_pattern;
        EXPECT_EQ(List(list), c.m_found) << c.m_pattern;
        EXPECT_TRUE(error.empty()) << error;
    }
}

TEST_F(USBTreeQueries, BadLongAndRunawayPatternsGiveAnErrorAndNothing) {
    // The shared helper would scan at once, but the long name has to be in the registry before the
    // scan reads it.
    Load("lab");
    // A long product name for a pattern to choke on.
    Entry(kLabPhone)->SetProperty("USB Product Name", std::string(40, 'a') + "!");
    auto& tree = MakeTree();
    m_scenario->Start();
    Scan();
    // The first pattern is malformed and the second one character too long. The other two are
    // valid but backtrack: forty letters a split into ones and twos in 165580141 ways, and each is
    // a new try once the b is not found.
    for (const std::string& pattern : {std::string("("), std::string(api::USBTree::kMaxNamePatternLength + 1, 'a'),
                                      std::string("(a|aa)*(a|aa)*(a|aa)*(a|aa)*b"), std::string("((a*)*)*b")}) {
        // On a scanned tree a failed search empties the list, unlike a query without any tree.
        LocationIDList list{1, 2};
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tree.GetNodesByName(list, pattern, error), 0u) << pattern;
        EXPECT_TRUE(list.empty());
        EXPECT_FALSE(error.empty()) << pattern;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << pattern;
    }
}

TEST_F(USBTreeQueries, NameSearchHoldsNoLockWhileItMatches) {
    auto& tree = Lab();
    // The battery records' lookup waits until the test lets it go.
    ScopedBatteryRecords battery;
    // Later lookups must pass straight through, because setting the promise a second time would
    // throw.
    std::atomic<bool> first{true};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    battery->m_onLookup = [&] {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait_for(std::chrono::seconds(10));
    };
    // Declared last, so that on an early return its destructor waits for the search while the
    // promises and records it uses still exist. The limit on the wait above keeps that from
    // lasting for ever.
    auto search = std::async(std::launch::async, [&] {
        LocationIDList list;
        std::string error;
        return tree.GetNodesByName(list, "nothing matches this", error);
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // While the search waits inside its matching, the tree answers and can change.
    EXPECT_TRUE(tree.FindNodeByLocationID(0x14110000));
    // The removal needs the tree for itself, so it could not finish while the search kept it
    // locked.
    EXPECT_TRUE(tree.RemoveNodeByLocationID(0x20100000));
    release.set_value();
    EXPECT_EQ(search.get(), 0u);
}

// Lookups from many threads at once (every port of every hub asks on each discovery) do
// not hold off a change of the tree: a removal installs its tree within seconds
// however many lookups keep coming.
TEST_F(USBTreeQueries, AStreamOfLookupsDoesNotHoldOffAChangeOfTheTree) {
    auto& tree = Lab();
    ReaderStream lookups([&](int) { tree.FindNodeByLocationID(0x14110000); });
    bool removed = false;
    // The removal has to get its turn among lookups that overlap all the time; a lock that favours
    // readers could keep it waiting as long as they come.
    const auto waited = ReaderStream::TimeOf([&] { removed = tree.RemoveNodeByLocationID(0x20100000); });
    lookups.Stop();
    EXPECT_TRUE(removed);
    EXPECT_LT(waited, std::chrono::seconds(15))
        << "the removal waited " << waited.count() << " ms behind " << lookups.Size() << " lookup threads";
}

// Lookups that walk the tree and read its nodes from many threads while hubs go and
// come back, each change installed and announced: what they read is never written
// meanwhile (a ThreadSanitizer build reports any such write).
TEST_F(USBTreeQueries, LookupsWalkTheTreeWhileHubsGoAndComeBack) {
    auto& tree = Lab();
    std::atomic<bool> stop{false};
    std::atomic<long> nodesRead{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The list shares ownership of its nodes, so they stay alive when a removal
                // replaces the tree during the walk. The results are dropped: the reads themselves
                // are the test.
                for (const auto& node : tree.GetAllUSBNodesList()) {
                    std::string container;
                    node->GetContainerID(container);
                    node->IsConnected();
                    node->GetHubPortAssignment();
                    node->IsLikelyQuendariumUnit();
                    node->GetVolume();
                    node->GetVirtualSerialPort();
                    node->PrintableNames();
                    node->GetNumberOfOpenEndpoints(true, true);
                    ++nodesRead;
                    // The location comes from the list taken earlier and may be gone from the
                    // present tree by now.
                    tree.GetUSBConnectionsOnHub(node->m_locationID, true);
                }
                std::string text;
                tree.GetHumanReadableTree(text, "", nullptr);
                tree.GetUSBHostControllerInformation();
                LocationIDList list;
                std::string error;
                tree.GetNodesByName(list, "Velquor", error);
                tree.IsDepenendentOn(0x14190000, 0x14100000);
            }
        });
    std::string error;
    for (int round = 0; round < 15; ++round) {
        // Taken before the removal, since the path no longer leads to the entry afterwards and the
        // same entry is published again.
        const auto hub = Entry(kLabHub2);
        ASSERT_TRUE(m_scenario->TerminateNode(kLabHub2, error)) << error;
        // A scan after each half of the round makes the removal and the return two separate
        // changes of the tree.
        Scan();
        ASSERT_TRUE(m_scenario->PublishNode("IOService:/PCI0/XHC1@14/XHC1/HS01@14100000", hub, error)) << error;
        Scan();
    }
    stop = true;
    for (auto& each : readers) each.join();
    // Without this the test would also pass if the readers had never seen a node.
    EXPECT_GT(nodesRead.load(), 0);
    EXPECT_TRUE(tree.FindNodeByLocationID(0x14100000));
}

}  // namespace
}  // namespace qdrm::test
