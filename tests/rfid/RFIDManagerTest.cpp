// The RFID manager: readers learnt from the USB tree's nodes, opened only while a user
// token lives, and their cards reported to every subscriber.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CardEvents.h"
#include "ScopedJobPool.h"
#include "hubsim/RfidReaderSimulator.h"
#include "qdrmapi/rfid/RFIDReader.h"
#include "qdrmapi/usb/USBNode.h"

using qdrm::api::RFIDManager;
using qdrm::api::RFIDUser;
using qdrm::api::USBNode;
using qdrm::hubsim::RfidReaderSimulator;
using namespace std::chrono_literals;

namespace {

// The vendor is always the manager's own, so a test makes a node the manager passes over either
// with an empty port or with another product.
std::shared_ptr<USBNode> ReaderNode(std::uint32_t location, const std::string& port,
                                    std::uint16_t product = RFIDManager::kProductID) {
    auto node = std::make_shared<USBNode>();
    node->m_locationID = location;
    node->m_vidPid = {RFIDManager::kVendorID, product};
    node->SetVirtualSerialPort(port);
    return node;
}

// The pool is a member and the manager is created in the constructor's body, so the job pool
// exists before the manager does. The destructor's body runs before the members go, so the manager
// is destroyed while the pool and the simulated reader are still there.
class RFIDManagerTest : public ::testing::Test {
protected:
    RFIDManagerTest() {
        qdrm::api::RFIDManagerTiming timing;
        timing.m_transport.m_connectRetry = 20ms;
        timing.m_presenceQueryDelay = 20ms;
        m_manager = &RFIDManager::Create(timing);
    }
    ~RFIDManagerTest() override { RFIDManager::Destroy(); }

    qdrm::test::ScopedJobPool m_pool;
    RFIDManager* m_manager = nullptr;
    RfidReaderSimulator m_reader;
};

TEST_F(RFIDManagerTest, ReaderIsOpenOnlyWhileSomeoneListens) {
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14100000, m_reader.SlavePath()));
    EXPECT_TRUE(m_manager->GetReaders().empty());
    // This wait is meant to run out: with no user alive the port must stay closed for the whole
    // 100 ms.
    EXPECT_FALSE(m_reader.WaitForOpen(true, 100ms));
    {
        auto first = std::make_shared<RFIDUser>();
        ASSERT_TRUE(m_reader.WaitForOpen(true, 5s));
        const auto readers = m_manager->GetReaders();
        ASSERT_EQ(readers.size(), 1u);
        EXPECT_EQ(readers.begin()->second->GetDescription(), "RFIDeas Serial on " + m_reader.SlavePath());
        // The second user comes before the first goes, so the count runs 1, 2, 1 and never touches
        // 0; the reader must stay open through the handover.
        auto second = std::make_shared<RFIDUser>();
        first.reset();
        EXPECT_EQ(m_manager->GetReaders().size(), 1u);
    }
    // The block's end took the last user away, which closes the port and empties the reader list,
    // though the node is still plugged in.
    EXPECT_TRUE(m_reader.WaitForOpen(false, 5s));
    EXPECT_TRUE(m_manager->GetReaders().empty());
    // A later subscriber opens it again.
    RFIDUser again;
    EXPECT_TRUE(m_reader.WaitForOpen(true, 5s));
    // Two opens in all, one for the first user and one for this one: the handover between the two
    // earlier users must not have reopened the port.
    EXPECT_EQ(m_reader.Opens(), 2u);
}

TEST_F(RFIDManagerTest, OnlyReadersWithASerialPortAreKnown) {
    // A live user rules out the other reason for an empty list, so only the nodes themselves can
    // keep it empty.
    RFIDUser user;
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14100000, ""));
    // The port is good here and only the product differs; the node before it had the right product
    // but no port.
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14200000, m_reader.SlavePath(), 0x1234));
    EXPECT_TRUE(m_manager->GetReaders().empty());
    EXPECT_FALSE(RFIDManager::GetReaderFromUSBNode(*ReaderNode(1, "")).m_valid);
    const auto information = RFIDManager::GetReaderFromUSBNode(*ReaderNode(1, "/dev/pts/9"));
    EXPECT_TRUE(information.m_valid);
    EXPECT_EQ(information.m_serialPort, "/dev/pts/9");
}

TEST_F(RFIDManagerTest, UnpluggedReaderIsClosedAndAnotherPortGivesANewOne) {
    RFIDUser user;
    // The node is kept because the removal below passes the same one.
    const auto node = ReaderNode(0x14100000, m_reader.SlavePath());
    m_manager->OnUSBDeviceAdded(node);
    ASSERT_TRUE(m_reader.WaitForOpen(true, 5s));
    m_manager->OnUSBDeviceRemoved(node);
    EXPECT_TRUE(m_reader.WaitForOpen(false, 5s));
    EXPECT_TRUE(m_manager->GetReaders().empty());
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14300000, m_reader.SlavePath()));
    EXPECT_TRUE(m_reader.WaitForOpen(true, 5s));
    ASSERT_EQ(m_manager->GetReaders().size(), 1u);
    // Readers are keyed by the node's location, so the same serial path at another location is
    // listed under the new key.
    EXPECT_EQ(m_manager->GetReaders().begin()->first, 0x14300000u);
}

TEST_F(RFIDManagerTest, CardsOfEveryReaderReachEverySubscriber) {
    RfidReaderSimulator other;
    // Both subscribe before any reader is added, so neither can miss an event.
    qdrm::test::CardEvents first(*m_manager), second(*m_manager);
    RFIDUser user;
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14100000, m_reader.SlavePath()));
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14200000, other.SlavePath()));
    ASSERT_TRUE(m_reader.WaitForOpen(true, 5s));
    ASSERT_TRUE(other.WaitForOpen(true, 5s));
    // The reader prints its prompt once it sees the link's line ends; give it that time.
    std::this_thread::sleep_for(50ms);
    m_reader.PlaceCard("111");
    // Waiting for the first card before placing the second fixes the order of the two "present"
    // events.
    ASSERT_EQ(first.WaitFor(1).size(), 1u);
    other.PlaceCard("222");
    ASSERT_EQ(first.WaitFor(2).size(), 2u);
    m_reader.RemoveCard();
    other.RemoveCard();
    const std::vector<std::string> expected{"present 111", "present 222", "removed 111", "removed 222"};
    auto events = first.WaitFor(4);
    EXPECT_EQ(events.size(), 4u);
    // The two removals come from separate readers with no wait between them, so either may be
    // first; sorting the last two makes the comparison stable. Stepping 2 past the start is in
    // range because two events were asserted above and the record only grows.
    std::sort(events.begin() + 2, events.end());
    EXPECT_EQ(events, expected);
    EXPECT_EQ(second.WaitFor(4).size(), 4u);
}

// Four threads make 25 users each, so the count keeps falling to 0 and rising again while one
// thread's last user leaves as another's arrives. Once a user's constructor returns, the reader
// must be listed, whatever the other threads do.
TEST_F(RFIDManagerTest, UsersComingAndGoingAtOnceNeverFindTheirReaderClosed) {
    m_manager->OnUSBDeviceAdded(ReaderNode(0x14100000, m_reader.SlavePath()));
    std::atomic<int> closedForAUser{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                RFIDUser user;
                if (m_manager->GetReaders().empty()) ++closedForAUser;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(closedForAUser.load(), 0);
    // All 100 users are gone after the joins, so a count other than 0 would mean an arrival or a
    // departure was lost.
    EXPECT_EQ(m_manager->GetUserCount(), 0);
    EXPECT_TRUE(m_manager->GetReaders().empty());
}

// A user made before the manager exists is not counted later: with both alive the count is 1, not
// 2. It also outlives the manager, so its destructor runs with no manager left.
TEST(RFIDUserWithoutManager, ChangesNothing) {
    RFIDUser early;
    auto& manager = RFIDManager::Create();
    {
        RFIDUser counted;
        EXPECT_EQ(manager.GetUserCount(), 1);
    }
    EXPECT_EQ(manager.GetUserCount(), 0);
    RFIDManager::Destroy();
}

}  // namespace
