// The connection handles of JSON-RPC clients: counted per hub, refreshed by use, kept while
// a request uses them, closed after the idle limit (shortened here), and kept while their
// hub is flashing.
#include "HubFixture.h"
#include "ReaderStream.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"

namespace {

using namespace qdrm;
using namespace std::chrono_literals;

class FlashingHub : public test::TestLocalDevice {
public:
    using TestLocalDevice::TestLocalDevice;
    bool IsFlashingFirmware() const override { return m_flashing.load(); }
    std::atomic<bool> m_flashing{false};
};

class HandleManager : public test::HubFixture {
protected:
    void SetUp() override {
        auto hub = std::make_unique<FlashingHub>(test::SerialDescriptor(m_sim.SlavePath()), test::QuickLinkTiming());
        m_flashingHub = hub.get();
        m_hub = std::move(hub);
        m_accessor = std::make_unique<api::DeviceAccessor>(m_hub.get());
    }
    void TearDown() override {
        m_handles.reset();
        // A handle dropped on a pool thread is done with the accessor once the count is 0
        // and the accessor's lock is free again.
        EXPECT_TRUE(test::Eventually([&] { return m_accessor->m_handleCount.load() == 0; }, 10s));
        std::lock_guard lock(m_accessor->m_transitionMutex);
    }
    api::DeviceHandle Handle() { return api::DeviceHandle(m_accessor.get()); }
    void MakeManager(std::chrono::nanoseconds idle) { m_handles = std::make_unique<api::DaemonHandleManager>(idle); }

    FlashingHub* m_flashingHub = nullptr;
    std::unique_ptr<api::DeviceAccessor> m_accessor;
    std::unique_ptr<api::DaemonHandleManager> m_handles;
};

TEST_F(HandleManager, CountsHandlesPerHubAndClosesEachOnce) {
    EXPECT_EQ(api::DaemonHandleManager::kIdleLimit, 30s);
    MakeManager(api::DaemonHandleManager::kIdleLimit);
    m_handles->DeviceOpened(2, Handle());
    m_handles->DeviceOpened(3, Handle());
    EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 2u);
    EXPECT_EQ(m_accessor->m_handleCount.load(), 2);
    EXPECT_TRUE(m_handles->GetOpenedDeviceInfo(2));
    EXPECT_FALSE(m_handles->GetOpenedDeviceInfo(4));
    m_handles->HandleClosed(2);
    m_handles->HandleClosed(2);
    EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 1u);
    EXPECT_FALSE(m_handles->GetOpenedDeviceInfo(2));
    EXPECT_TRUE(m_handles->GetOpenedDeviceInfo(3));
    m_handles->HandleClosed(3);
    EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 0u);
    EXPECT_EQ(m_accessor->m_handleCount.load(), 0);
}

TEST_F(HandleManager, AnUnusedHandleExpiresAndAUsedOneStays) {
    MakeManager(600ms);
    m_handles->DeviceOpened(2, Handle());
    m_handles->DeviceOpened(3, Handle());
    // Handle 3 is used all along, handle 2 never, until handle 2 is gone.
    bool used = true;
    ASSERT_TRUE(test::Eventually(
        [&] {
            used = used && m_handles->GetOpenedDeviceInfo(3);
            return m_handles->GetSerialNumberUsageCount("SIM00001") == 1;
        },
        10s));
    EXPECT_TRUE(used);
    EXPECT_FALSE(m_handles->GetOpenedDeviceInfo(2));
    EXPECT_TRUE(m_handles->GetOpenedDeviceInfo(3));
    ASSERT_TRUE(test::Eventually([&] { return m_handles->GetSerialNumberUsageCount("SIM00001") == 0; }, 10s));
    EXPECT_FALSE(m_handles->GetOpenedDeviceInfo(3));
    // The expired handles are dropped right after they leave the table.
    EXPECT_TRUE(test::Eventually([&] { return m_accessor->m_handleCount.load() == 0; }, 10s));
}

// A request uses its handle from the moment it names it until its answer is sent: a use
// longer than the idle limit keeps the handle, which expires that long after the use ends;
// a use of a handle closed meanwhile finds no hub, and one of no handle is empty.
TEST_F(HandleManager, AHandleInUseOutlastsTheIdleLimitAndExpiresThatLongAfterItsUse) {
    MakeManager(300ms);
    m_handles->DeviceOpened(2, Handle());
    m_handles->DeviceOpened(3, Handle());
    EXPECT_FALSE(m_handles->UseHandle(4));
    std::chrono::steady_clock::time_point ended;
    {
        const api::DaemonHandleManager::Use use = m_handles->UseHandle(2);
        ASSERT_TRUE(use);
        // Handle 3, unused, expires meanwhile; handle 2 stays for three idle limits.
        ASSERT_TRUE(test::Eventually([&] { return m_handles->GetSerialNumberUsageCount("SIM00001") == 1; }, 10s));
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 1u);
        EXPECT_TRUE(use.Hub());
        ended = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(test::Eventually([&] { return m_handles->GetSerialNumberUsageCount("SIM00001") == 0; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 300ms);

    m_handles->DeviceOpened(5, Handle());
    const api::DaemonHandleManager::Use use = m_handles->UseHandle(5);
    m_handles->HandleClosed(5);
    EXPECT_TRUE(use);
    EXPECT_FALSE(use.Hub());
}

TEST_F(HandleManager, AFlashingHubKeepsItsHandlesUntilFlashingEnds) {
    MakeManager(300ms);
    m_flashingHub->m_flashing = true;
    m_handles->DeviceOpened(2, Handle());
    EXPECT_EQ(m_handles->GetEarliestHandleTimeout(), 0);
    std::this_thread::sleep_for(900ms);
    m_handles->OnFirmwareUpdateProgress(m_flashingHub, nullptr);
    EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 1u);
    m_flashingHub->m_flashing = false;
    // The last progress report restarts the idle clock from there.
    m_handles->OnFirmwareUpdateProgress(m_flashingHub, nullptr);
    ASSERT_TRUE(test::Eventually([&] { return m_handles->GetSerialNumberUsageCount("SIM00001") == 0; }, 10s));
}

// Every request on a handle looks it up, from many threads at once (network threads and
// pool workers of every client): a stream of them holds off neither a client's open of a
// handle nor its close, each made within seconds however many lookups keep coming.
TEST_F(HandleManager, AStreamOfRequestsHoldsOffNeitherAnOpenNorACloseOfAHandle) {
    MakeManager(api::DaemonHandleManager::kIdleLimit);
    m_handles->DeviceOpened(2, Handle());
    std::atomic<int> missed{0};
    test::ReaderStream requests([&](int n) {
        const bool found = n % 2 == 0 ? static_cast<bool>(m_handles->UseHandle(2))
                                      : static_cast<bool>(m_handles->GetOpenedDeviceInfo(2));
        if (!found) missed.fetch_add(1);
    });
    const auto opened = test::ReaderStream::TimeOf([&] { m_handles->DeviceOpened(3, Handle()); });
    const auto closed = test::ReaderStream::TimeOf([&] { m_handles->HandleClosed(3); });
    requests.Stop();
    EXPECT_LT(opened, 15s) << "the open waited " << opened.count() << " ms behind " << requests.Size() << " requests";
    EXPECT_LT(closed, 15s) << "the close waited " << closed.count() << " ms behind " << requests.Size() << " requests";
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(m_handles->GetSerialNumberUsageCount("SIM00001"), 1u);
    m_handles->HandleClosed(2);
}

}  // namespace
