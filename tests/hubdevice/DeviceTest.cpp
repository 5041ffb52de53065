// The hub device interface: counted handles that activate a hub and deactivate it 4 s
// after the last one goes, locking, the status shown to users and the removed mark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "ScopedJobPool.h"
#include "qdrmapi/device/DeviceHandle.h"

namespace {

using namespace std::chrono_literals;
using qdrm::api::DeviceHandle;
using qdrm::api::DeviceHandleCount;
using qdrm::api::DeviceStatus;
using qdrm::common::ConnectionDescriptor;
using qdrm::test::FakeHub;
using Clock = std::chrono::steady_clock;

// The pool is a member of the fixture, so it exists before a test body starts and outlives the
// hubs declared in that body.
class DeviceTest : public ::testing::Test {
protected:
    qdrm::test::ScopedJobPool m_pool;
};

// Gives 0 both for an accessor that is not entered and for one entered without handles. Where the
// difference matters, the tests look the accessor up in the map themselves.
std::size_t RegisteredHandles(const FakeHub& hub) {
    const auto handles = DeviceHandleCount::GetHandles();
    const auto found = handles.find(&hub.m_accessor);
    return found == handles.end() ? 0 : static_cast<std::size_t>(found->second);
}

TEST_F(DeviceTest, HandlesCountAndAreRegistered) {
    FakeHub hub;
    FakeHub other;
    EXPECT_FALSE(DeviceHandle());
    {
        DeviceHandle first = hub.Handle();
        DeviceHandle second = first;
        EXPECT_EQ(hub.HandleCount(), 2);
        EXPECT_EQ(RegisteredHandles(hub), 2u);
        // The second handle only raises the count; the activation came with the first.
        EXPECT_EQ(hub->Read(hub->m_activations), 1);
        EXPECT_TRUE(hub->IsActivated());
        EXPECT_EQ(second.get(), hub.get());

        // A move keeps the count: the moved-from handle no longer counts.
        DeviceHandle moved = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(hub.HandleCount(), 2);
        EXPECT_EQ(RegisteredHandles(hub), 2u);
        // Move assignment in both directions must neither lose the reference nor count it twice.
        second = std::move(moved);
        moved = std::move(second);
        EXPECT_EQ(RegisteredHandles(hub), 2u);

        // Assigning another hub's handle drops this hub's reference and takes the other's.
        moved = other.Handle();
        EXPECT_EQ(hub.HandleCount(), 1);
        EXPECT_EQ(other.HandleCount(), 1);
        EXPECT_EQ(RegisteredHandles(other), 1u);
        // Assigning a handle to itself must not release the only reference, which would take the
        // count to 0 and deactivate the hub.
        moved = moved;
        EXPECT_EQ(other.HandleCount(), 1);
        moved.reset();
        EXPECT_EQ(other.HandleCount(), 0);
        // IsActivated() turns false as soon as the last handle goes; the call that really closes
        // the hub follows only after the delay.
        EXPECT_FALSE(other->IsActivated());
    }
    EXPECT_EQ(hub.HandleCount(), 0);
    EXPECT_EQ(RegisteredHandles(hub), 0u);
    EXPECT_FALSE(hub->IsActivated());
    // The accessor stays entered, with no handles, for as long as it exists.
    EXPECT_EQ(DeviceHandleCount::GetHandles().count(&hub.m_accessor), 1u);
    // The address is kept only as a key to look up in the map; it is not dereferenced once the
    // accessor is gone.
    const qdrm::api::DeviceAccessor* gone = nullptr;
    {
        FakeHub brief;
        gone = &brief.m_accessor;
        EXPECT_EQ(DeviceHandleCount::GetHandles().count(gone), 1u);
    }
    EXPECT_EQ(DeviceHandleCount::GetHandles().count(gone), 0u);
}

// Handles taken on many threads at once activate the hub once.
TEST_F(DeviceTest, RacingFirstHandlesActivateOnce) {
    FakeHub hub;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // The handles are created empty up front, so each thread assigns its own element and the
    // vector never grows while they run.
    std::vector<DeviceHandle> handles(8);
    for (std::size_t i = 0; i < handles.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            handles[i] = hub.Handle();
        });
    // The threads spin until this point so that their first handles overlap as much as possible.
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(hub->Read(hub->m_activations), 1);
    EXPECT_EQ(hub.HandleCount(), 8);
}

// Threads taking and dropping handles, so that the count keeps passing through 0: whoever
// holds a handle finds the hub active, and the last drop leaves it inactive.
TEST_F(DeviceTest, HandlesTakenWhileOthersDropTheLastFindTheHubActive) {
    FakeHub hub;
    // The threads only count failures, and the total is checked once they have been joined.
    std::atomic<int> inactive{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 10000; ++round) {
                DeviceHandle first = hub.Handle();
                const DeviceHandle copy = first;
                if (!hub->IsActivated()) inactive.fetch_add(1);
                // The copy still holds the hub here, so it must stay active. At the end of the
                // round the copy goes too, which can take the count to 0 while other threads take
                // new handles.
                first.reset();
                if (!hub->IsActivated()) inactive.fetch_add(1);
            }
        });
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(inactive.load(), 0);
    EXPECT_EQ(hub.HandleCount(), 0);
    EXPECT_FALSE(hub->IsActivated());
    // How often the count reaches 0 depends on the scheduling, so only the lower bound is certain.
    EXPECT_GE(hub->Read(hub->m_activations), 1);
}

// Taken, dropped, taken again within the delay, dropped again: one deactivation, 4 s
// after the second drop; the hub was activated twice.
TEST_F(DeviceTest, DeactivatesFourSecondsAfterTheLastHandle) {
    FakeHub hub;
    auto handle = std::make_unique<DeviceHandle>(hub.Handle());
    auto second = std::make_unique<DeviceHandle>(*handle);
    handle.reset();
    second.reset();
    // The hub is no longer wanted at once, yet two seconds later it has still not been
    // deactivated.
    EXPECT_FALSE(hub->IsActivated());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(hub->Read(hub->m_deactivations), 0);
    handle = std::make_unique<DeviceHandle>(hub.Handle());
    // A new handle activates the hub again even though the pending deactivation had not run.
    EXPECT_EQ(hub->Read(hub->m_activations), 2);
    std::this_thread::sleep_for(1s);
    handle.reset();
    // Counted from the first drop, the new handle comes at 2 s and goes at 3 s. The first timer
    // was due at 4 s, inside the 3.5 s wait that follows, and the second is due at about 7 s,
    // after that wait.
    const auto dropped = Clock::now();
    // The first timer would have fired by now, had the new handle not cancelled it.
    EXPECT_FALSE(hub->WaitForCount(hub->m_deactivations, 1, 3500ms));
    ASSERT_TRUE(hub->WaitForCount(hub->m_deactivations, 1, 10s));
    // The time is taken after the drop, when the delay has already begun, so the bound is a little
    // under 4 s.
    EXPECT_GE(Clock::now() - dropped, 3900ms);
    EXPECT_FALSE(hub->WaitForCount(hub->m_deactivations, 2, 500ms));
    EXPECT_EQ(hub->Read(hub->m_activations), 2);
}

// A hub whose read has not ended is not closed as idle: it would stay unread, and listed
// as not ready, until someone opened it again. It is closed once the read ends.
TEST_F(DeviceTest, AnIdleCloseWaitsForTheReadToEnd) {
    class Hub : public qdrm::test::FakeDevice {
    public:
        // Cancelling belongs in this destructor: a base destructor runs when m_reading and the
        // override that reads it are already gone.
        ~Hub() override { CancelPendingDeactivation(); }
        bool IsReadUnderway() const override { return m_reading.load(); }
        std::atomic<bool> m_reading{true};
    };
    Hub hub;
    qdrm::api::DeviceAccessor accessor(&hub);
    // Taking a handle and dropping it at once activates the hub and starts the delay.
    DeviceHandle(&accessor).reset();
    EXPECT_FALSE(hub.IsActivated());
    // Past the 4 s delay, and past the first put-off.
    EXPECT_FALSE(hub.WaitForCount(hub.m_deactivations, 1, 9s));
    // No new handle is taken after the read ends: the close that was put off has to come by
    // itself.
    hub.m_reading.store(false);
    EXPECT_TRUE(hub.WaitForCount(hub.m_deactivations, 1, 10s));
    EXPECT_EQ(hub.Read(hub.m_activations), 1);
}

TEST_F(DeviceTest, DestroyingTheHubDropsAPendingDeactivation) {
    class Hub : public qdrm::test::FakeDevice {
    public:
        explicit Hub(std::atomic<int>& deactivations) : m_count(deactivations) {}
        void DoDeactivate() override { ++m_count; }
        // The counter lives outside the hub, so it can still be read after the hub is destroyed.
        std::atomic<int>& m_count;
    };
    std::atomic<int> deactivations{0};
    {
        // The accessor is declared last and so goes first; the hub is then destroyed with its
        // deactivation still pending.
        Hub device(deactivations);
        qdrm::api::DeviceAccessor accessor(&device);
        DeviceHandle(&accessor).reset();
        EXPECT_FALSE(device.IsActivated());
    }
    // This outlasts the 4 s delay, so a timer that survived the hub would have raised the count.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(deactivations.load(), 0);
}

TEST_F(DeviceTest, LockingClosesAWantedHubAndUnlockingOpensIt) {
    FakeHub hub;
    {
        DeviceHandle handle = hub.Handle();
        // Locking closes the hub at once, without the 4 s delay. IsActivated() stays true because
        // the handle still wants the hub, and that is what makes Unlock() open it again.
        hub->Lock();
        EXPECT_EQ(hub->Read(hub->m_deactivations), 1);
        EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Locked);
        EXPECT_TRUE(hub->IsActivated());
        hub->Unlock();
        EXPECT_EQ(hub->Read(hub->m_activations), 2);
        EXPECT_NE(hub->GetDeviceStatus(), DeviceStatus::Locked);
    }
    FakeHub idle;
    // Nobody holds this hub, so locking has nothing to close. A handle taken during the lock is
    // only noted, and the activation waits for Unlock().
    idle->Lock();
    EXPECT_EQ(idle->Read(idle->m_deactivations), 0);
    DeviceHandle handle = idle.Handle();
    EXPECT_TRUE(idle->IsActivated());
    EXPECT_EQ(idle->Read(idle->m_activations), 0);
    idle->Unlock();
    EXPECT_EQ(idle->Read(idle->m_activations), 1);
}

TEST_F(DeviceTest, StatusTakesTheFirstThatApplies) {
    // Each step adds a condition and leaves the earlier ones in place, so the answers show the
    // precedence: Missing before Locked, Locked before Unresponsive, Unresponsive before Active.
    FakeHub hub;
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Idle);
    hub->m_connected = true;
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Idle) << "no ports known yet";
    hub->GetData_bd()->m_portCount = 8;
    EXPECT_EQ(hub->GetPortCount(), 8u);
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Idle) << "its identity not read yet";
    {
        auto identity = hub->GetData_id();
        identity->m_manufacturer = "quendarium";
        identity->m_model = "Velquor8S";
        identity->m_operatingMode = 'm';
        identity->m_valid = true;
    }
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Active);
    // The hub is still connected and identified here, but an error outranks both.
    hub->SetConnectionError({5, boost::system::generic_category()});
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Unresponsive);
    hub->Lock();
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Locked);
    hub->SetWasRemovedFromUSBTree();
    EXPECT_EQ(hub->GetDeviceStatus(), DeviceStatus::Missing);

    // Both hubs have the Dynamic type, so the name makes the difference: "Dynamic:a,b" has no
    // status, while "Dock:A1:B2" is treated like an ordinary idle hub.
    ConnectionDescriptor made(ConnectionDescriptor::Type::Dynamic, "");
    made.SetName("Dynamic:a,b");
    EXPECT_EQ(FakeHub(made)->GetDeviceStatus(), DeviceStatus::None);
    ConnectionDescriptor dock(ConnectionDescriptor::Type::Dynamic, "");
    dock.SetName("Dock:A1:B2");
    EXPECT_EQ(FakeHub(dock)->GetDeviceStatus(), DeviceStatus::Idle);
}

TEST(DeviceStatusText, NamesEachStatus) {
    using qdrm::api::Device;
    // Values outside 0 to 5 must give "none" too, hence the rows for 6 and -1.
    const std::pair<int, const char*> rows[] = {{0, "none"},         {1, "idle"},   {2, "active"},
                                                {3, "missing"},      {4, "unresponsive"}, {5, "locked"},
                                                {6, "none"},         {-1, "none"}};
    for (const auto& [value, text] : rows)
        EXPECT_STREQ(Device::GetDeviceStatusString(static_cast<DeviceStatus>(value)), text) << value;
}

TEST(DeviceRemovedMark, IsSetAndClearedOnce) {
    FakeHub hub;
    // Clearing a mark that was never set does not count as a reconnection.
    hub->SetNotRemovedFromUSBTree(0x14100000);
    EXPECT_EQ(hub->Read(hub->m_reconnections), 0);
    hub->SetWasRemovedFromUSBTree();
    hub->SetWasRemovedFromUSBTree();
    EXPECT_EQ(hub->Read(hub->m_removals), 1);
    EXPECT_TRUE(hub->WasRemovedFromUSBTree());
    // Only a hub marked as removed reports a reconnection, and it passes on the location given
    // here.
    hub->SetNotRemovedFromUSBTree(0x14100000);
    EXPECT_FALSE(hub->WasRemovedFromUSBTree());
    EXPECT_EQ(hub->Read(hub->m_reconnections), 1);
    EXPECT_EQ(hub->m_reconnectedAt.load(), 0x14100000u);
}

TEST(DeviceData, AbsentPortsAndGatesHaveTheirDefaults) {
    FakeHub hub;
    auto port = std::make_shared<qdrm::api::data::SlotConnectionState>();
    port->m_port = 1;
    hub->GetData_state()->SetSlotState(1, port);
    EXPECT_EQ(hub->GetSlotState(1), port);
    EXPECT_EQ(hub->GetSlotState(3), nullptr);
    // An absent port gives a null pointer, but an absent gate gives a record with default values,
    // recognisable by its index of -1.
    const auto gate = hub->GetData_proxy_state(3);
    EXPECT_EQ(gate.m_index, -1);
    EXPECT_EQ(gate.m_state, 'U');
    EXPECT_EQ(gate.m_milliAmps, 0);
    EXPECT_FALSE(hub->IsReadingCurrent(api::HeldReading::Gates));
}

}  // namespace
