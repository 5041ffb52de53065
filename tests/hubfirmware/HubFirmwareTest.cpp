// Firmware updates of a local hub on a simulated hub that plays the bootloaders: the
// update task, its record and results, the reports to the service core, the hand-over
// of the port to the updater and back, failures before and during the flash, and
// chained hubs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeDiscovery.h"
#include "FakeUSBTree.h"
#include "FlashTestBed.h"
#include "HubFixture.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"
#include "qdrmapi/device/ActiveFlasher.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/FirmwareUpdateStart.h"
#include "qdrmapi/device/LineOutcome.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/Settings.h"

namespace qdrm::test {
namespace {

using api::FirmwareType;
using api::FirmwareUpdateResult;
using firmware_updater::FirmwareUpdateStage;
using Stage = FirmwareUpdateStage;

// The service core as an update reports to it: every record it was shown, as it was then.
class ReportingCore : public api::ICoreStatus {
public:
    bool IsShuttingDown() const override { return false; }
    void OnFirmwareUpdateProgress(const api::LocalDevice& hub, const FirmwareUpdateResult& result) override {
        const FirmwareUpdateResult::Values values = result.Get();
        {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(values);
        }
        if (m_listener) m_listener(hub, values);
    }
    // A listener of the service core's, called after the report was kept; set before the update.
    std::function<void(const api::LocalDevice&, const FirmwareUpdateResult::Values&)> m_listener;
    std::vector<FirmwareUpdateResult::Values> Reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }

private:
    std::mutex m_mutex;
    std::vector<FirmwareUpdateResult::Values> m_reports;
};

// A local hub with a window into its link and into the decision that starts it.
class FirmwareHub : public api::LocalDevice {
public:
    using LocalDevice::LocalDevice;
    // The link's worker may call into this object until Shutdown has stopped it.
    ~FirmwareHub() override {
        CancelPendingDeactivation();
        Shutdown();
    }
    using LocalDevice::LinkStarter;
    using LocalDevice::UpdateHold;
    std::shared_ptr<api::SerialTransport> Transport() const { return GetTransport(); }
    bool MayStart(UpdateHold hold, LinkStarter starter) {
        SetUpdateHold(hold);
        std::lock_guard activation(m_activationMutex);
        return MayStartLinkLocked(starter);
    }
};

api::HubFirmwareTiming QuickFirmwareTiming() {
    api::HubFirmwareTiming timing;
    timing.m_linkReady = 300ms;
    timing.m_chainedHub = 5s;
    timing.m_rejoin = 200ms;
    timing.m_updater = FastTiming();
    return timing;
}

class HubFirmware : public ::testing::Test {
protected:
    explicit HubFirmware(const char* model = "Velquor8S") : m_sim(hubsim::MakeHubModel(model, "SIM00001")) {
        api::ICoreStatus::SetCurrent(m_core);
        lib::Settings::m_settingsPath = m_folder.Path();
        m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_rebootSilence = 20ms; });
        // What a test before this one logged is not this test's.
        m_log.Clear();
    }
    ~HubFirmware() override {
        m_hub.reset();
        api::ICoreStatus::SetCurrent(nullptr);
    }

    // The hub, read completely and wanted by a client.
    void OpenHub(const api::HubFirmwareTiming& timing = QuickFirmwareTiming()) {
        m_hub = std::make_unique<FirmwareHub>(SerialDescriptor(m_sim.SlavePath()), QuickLinkTiming(), timing);
        m_hub->Init();
        ASSERT_TRUE(WaitUntilRead(*m_hub))
            << "the hub was never read completely: " << m_hub->GetConnectionErrorCode().message();
        m_hub->Activate();
    }
    // A firmware file of simulated images in the firmware folder; its name.
    std::string Store(const std::string& name, const std::vector<hubsim::SimulatedImage>& images) {
        m_folder.Write(std::filesystem::path("firmware") / name, hubsim::SimulatedFirmwareFile(images));
        return name;
    }
    // Runs an update to its end on this thread; `m_start` tells how far it got.
    bool Update(const api::FirmwareUpdateData::Files& files, FirmwareType type) {
        m_start = std::make_shared<api::FirmwareUpdateStart>();
        const bool done = m_hub->StartFirmwareUpdateImpl(files, type, m_error, m_start);
        EXPECT_FALSE(m_hub->IsFlashingFirmware());
        EXPECT_TRUE(m_start->Ended());
        return done;
    }
    FirmwareUpdateResult::Values Result(FirmwareType type) const {
        const auto results = m_hub->GetFirmwareUpdateResults();
        const auto found = results.find(type);
        return found == results.end() || !found->second ? FirmwareUpdateResult::Values{} : found->second->Get();
    }
    // The hub answers again, reporting `version` for its main board.
    bool BackInService(const std::string& version) {
        return Eventually([&] {
            return m_hub->IsReady() && m_hub->GetFirmwareVersion(FirmwareType::MainBoard) == version;
        }, 15s);
    }

    CapturingAppender& m_log = CapturingAppender::Instance();
    ScopedJobPool m_pool{6};
    TempFolder m_folder;
    std::shared_ptr<ReportingCore> m_core = std::make_shared<ReportingCore>();
    hubsim::HubSimulator m_sim;
    std::unique_ptr<FirmwareHub> m_hub;
    std::shared_ptr<std::string> m_error = std::make_shared<std::string>();
    std::shared_ptr<api::FirmwareUpdateStart> m_start;
};

TEST_F(HubFirmware, FlashesTheMainBoardFromTheFirmwareFolderAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    const unsigned opensBefore = m_sim.SlaveOpens();

    // A name stands for the firmware folder's file.
    ASSERT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)) << *m_error;
    // From the update's end on, the firmware the hub ran before is never answered as the one
    // it runs: until its identity is read again the hub is not ready.
    EXPECT_NE(m_hub->GetFirmwareVersion(FirmwareType::MainBoard), "1.79") << "answered from before the update";
    EXPECT_EQ(*m_error, "");
    // Over before anyone looked, the update still counts as started for its client.
    EXPECT_TRUE(m_start->Began());
    const auto result = Result(FirmwareType::MainBoard);
    EXPECT_EQ(result.m_stage, Stage::Rebooted);
    EXPECT_EQ(result.m_progress, 100);
    EXPECT_EQ(result.m_previousVersion, "1.79");
    EXPECT_EQ(result.m_version, "2.0.0");
    EXPECT_EQ(result.m_error, "");
    EXPECT_GE(result.m_finished, result.m_started);
    EXPECT_NE(result.m_finished, std::chrono::system_clock::time_point{});

    // Every state a client could see, also the first ones before the updater has talked
    // to the hub, names the board and both versions.
    const auto reports = m_core->Reports();
    ASSERT_GE(reports.size(), 4u);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.m_stage == Stage::Updating; }));
    for (const auto& report : reports) {
        EXPECT_EQ(report.m_type, FirmwareType::MainBoard);
        EXPECT_EQ(report.m_previousVersion, "1.79") << static_cast<int>(report.m_stage);
        EXPECT_EQ(report.m_version, "2.0.0") << static_cast<int>(report.m_stage);
    }

    // The rebooted hub stayed on its port: its link starts again by itself, and the new
    // firmware is read.
    ASSERT_TRUE(BackInService("2.0.0")) << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    EXPECT_EQ(m_sim.Model().m_firmware, "2.0.0");
    // The link and the updater each opened the port, never both at once.
    EXPECT_GE(m_sim.SlaveOpens(), opensBefore + 2);
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);

    // The hub's return after the reboot keeps the results.
    m_hub->OnHubPhysicallyReconnected(api::InvalidLocationID);
    EXPECT_EQ(m_hub->GetFirmwareUpdateResults().size(), 1u);
}

TEST_F(HubFirmware, AFailureBeforeTheFlashIsReportedOnceAndLeavesTheLinkAlone) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string stored = Store("stored.enfir", {Image("un", "2.0.0")});
    std::filesystem::create_symlink(m_folder / "firmware" / stored, m_folder / "firmware" / "link.enfir");
    hubsim::SimulatedImage unsendable = Image("un", "2.0.0");
    unsendable.m_blockSize = 770;
    Store("blocks-770.enfir", {unsendable});
    struct Case {
        api::FirmwareUpdateData::Files files;
        const char* error;
    };
    const Case cases[] = {
        {{}, "No firmware files"},
        {{{FirmwareType::MainBoard, "missing.enfir"}},
         "Error reading firmware from missing.enfir : No such file or directory"},
        // Only a regular file of the firmware folder is read, never through a link.
        {{{FirmwareType::MainBoard, "link.enfir"}}, "Error reading firmware from link.enfir : No such file or directory"},
        {{{FirmwareType::MainBoard, "bad name"}}, "Error reading firmware from bad name : Invalid file name"},
        // Blocks that no bootloader packet carries: refused before the board is erased.
        {{{FirmwareType::MainBoard, "blocks-770.enfir"}},
         "Error reading firmware from blocks-770.enfir : Invalid firmware file"},
    };
    for (const Case& c : cases) {
        const std::size_t before = m_core->Reports().size();
        const unsigned opens = m_sim.SlaveOpens();
        EXPECT_FALSE(Update(c.files, FirmwareType::MainBoard));
        EXPECT_EQ(m_error->rfind(c.error, 0), 0u) << *m_error;
        EXPECT_FALSE(m_start->Began()) << c.error;
        const auto reports = m_core->Reports();
        ASSERT_EQ(reports.size(), before + 1) << c.error;
        EXPECT_EQ(reports.back().m_error, *m_error);
        EXPECT_EQ(Result(FirmwareType::MainBoard).m_error, *m_error);
        // The port was never handed over.
        EXPECT_TRUE(m_hub->IsReady());
        EXPECT_EQ(m_sim.SlaveOpens(), opens);
    }
    // The board was never erased: it keeps its image.
    for (const auto& [board, image] : m_sim.GetBootloader().m_boards) EXPECT_EQ(image.m_erases, 0u);
    EXPECT_EQ(m_sim.Model().m_firmware, "1.79");
}

// The firmware file's name is the client's text: refused as a name, it is quoted in the
// log with its control bytes escaped.
TEST_F(HubFirmware, ARefusedFileNameReachesTheLogEscaped) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    m_log.Clear();
    EXPECT_FALSE(Update({{FirmwareType::MainBoard, "\x1b]0;PWNED\x07\x1b[2J\xc2\x9b" "31m.enfir"}},
                        FirmwareType::MainBoard));
    const auto lines = m_log.Matching("Error reading firmware from ");
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        for (const char* raw : {"\x1b", "\x07", "\xc2\x9b"})
            EXPECT_EQ(line.message.find(raw), std::string::npos) << ::testing::PrintToString(line.message);
}

TEST_F(HubFirmware, AFailureWhileTheHubIsHandedOverEndsTheUpdateAndTheNextOneRuns) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    // A listener that fails once, when the link lets go of the port for the update.
    std::atomic<bool> armed{true};
    const auto listener = m_hub->GetDeviceStatePointer()->m_listeners.Register([&armed](auto state) {
        if (state == common::DeviceConnectionState::Disconnected && armed.exchange(false))
            throw std::runtime_error("listener failed");
    });
    ASSERT_TRUE(m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, m_error));
    ASSERT_TRUE(Eventually([&] { return !Result(FirmwareType::MainBoard).m_error.empty(); }, 20s)) << *m_error;
    EXPECT_FALSE(armed.load());
    EXPECT_EQ(Result(FirmwareType::MainBoard).m_error, "listener failed");
    EXPECT_FALSE(m_hub->IsFlashingFirmware());
    // The hub is not left marked as being updated: its link comes back, and the next
    // update is taken and flashes it.
    ASSERT_TRUE(BackInService("1.79"));
    const auto refusal = std::make_shared<std::string>();
    ASSERT_TRUE(m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, refusal))
        << *refusal;
    ASSERT_TRUE(BackInService("2.0.0"));
    EXPECT_EQ(m_sim.Model().m_firmware, "2.0.0");
}

TEST(HubFirmwareLink, AHubWithoutALinkFailsWithAnErrorInsteadOfLookingDone) {
    ScopedJobPool pool;
    auto core = std::make_shared<ReportingCore>();
    api::ICoreStatus::SetCurrent(core);
    api::LocalDevice hub(SerialDescriptor("/dev/null-hub"), QuickLinkTiming(), QuickFirmwareTiming());
    const auto error = std::make_shared<std::string>();
    EXPECT_FALSE(hub.StartFirmwareUpdateImpl({{FirmwareType::MainBoard, "x.enfir"}}, FirmwareType::MainBoard, error));
    EXPECT_EQ(*error, "Hub not connected");
    ASSERT_EQ(core->Reports().size(), 1u);
    EXPECT_EQ(core->Reports()[0].m_error, "Hub not connected");
    EXPECT_EQ(hub.GetFirmwareUpdateResults().count(FirmwareType::MainBoard), 1u);
    api::ICoreStatus::SetCurrent(nullptr);
}

// A listener that throws at the report of a failure before the flash (a hub without a link,
// an update without files) does not keep the update from its end: the failure is filed,
// the update's end marked, and the hub takes the next update.
TEST_F(HubFirmware, AListenerThatFailsAtAnEarlyFailureStillEndsTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    m_core->m_listener = [](const api::LocalDevice&, const FirmwareUpdateResult::Values&) {
        throw std::runtime_error("listener failed");
    };
    api::LocalDevice unlinked(SerialDescriptor("/dev/null-hub"), QuickLinkTiming(), QuickFirmwareTiming());
    for (api::LocalDevice* hub : {&unlinked, static_cast<api::LocalDevice*>(m_hub.get())}) {
        const bool linked = hub != &unlinked;
        const std::string expected = linked ? "No firmware files" : "Hub not connected";
        SCOPED_TRACE(expected);
        api::FirmwareUpdateData::Files files;
        if (!linked) files = {{FirmwareType::MainBoard, "x.enfir"}};
        // The second is refused if the first left the hub marked as being updated.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto error = std::make_shared<std::string>();
            const auto start = std::make_shared<api::FirmwareUpdateStart>();
            ASSERT_TRUE(hub->StartFirmwareUpdate(files, FirmwareType::MainBoard, error, start)) << "refused: " << *error;
            ASSERT_TRUE(Eventually([&] { return start->Ended(); }, 60s)) << "the update never ended";
            EXPECT_EQ(*error, expected);
            EXPECT_FALSE(hub->IsFlashingFirmware());
            const auto results = hub->GetFirmwareUpdateResults();
            ASSERT_EQ(results.count(FirmwareType::MainBoard), 1u);
            EXPECT_EQ(results.at(FirmwareType::MainBoard)->Get().m_error, expected);
        }
    }
    m_core->m_listener = nullptr;
    // The link the update never took keeps running.
    EXPECT_TRUE(m_hub->IsReady());
}

TEST_F(HubFirmware, AFailedFlashRecordsItsErrorAndTheHubReturnsWithoutAReplug) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    ASSERT_EQ(m_sim.Control("boot crc"), "ok");
    EXPECT_FALSE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard));
    EXPECT_NE(m_error->find("Failed to verify flash image"), std::string::npos) << *m_error;
    // It failed, but it ran: its client was told it started.
    EXPECT_TRUE(m_start->Began());
    const auto result = Result(FirmwareType::MainBoard);
    EXPECT_EQ(result.m_error, *m_error);
    EXPECT_EQ(result.m_finished, std::chrono::system_clock::time_point{});
    const auto reports = m_core->Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().m_error, *m_error);
    // The hub was left in its bootloader; its link starts again at once and brings it back.
    ASSERT_EQ(m_sim.Control("boot clear"), "ok");
    ASSERT_TRUE(BackInService("1.79"));
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);
}

class DisplayHubFirmware : public HubFirmware {
protected:
    DisplayHubFirmware() : HubFirmware("Kestrin8 Charger") {}
};

TEST_F(DisplayHubFirmware, BothBoardsReportTheirOwnTypesAndKeepTheirOwnResults) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string main = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    const std::string display = Store("hub-db-0.30.enfir", {Image("db", "0.30.0")});
    ASSERT_TRUE(Update({{FirmwareType::MainBoard, main}, {FirmwareType::DisplayBoard, display}}, FirmwareType::All))
        << *m_error;
    // Board 1 (the display) is flashed first, then board 0 (the main board).
    bool sawDisplay = false;
    bool mainAfterDisplay = false;
    for (const auto& report : m_core->Reports()) {
        // From the first report on, each board shows its own file's version.
        EXPECT_EQ(report.m_version, report.m_type == FirmwareType::DisplayBoard ? "0.30.0" : "2.0.0")
            << static_cast<int>(report.m_type) << " " << static_cast<int>(report.m_stage);
        if (report.m_type == FirmwareType::DisplayBoard && report.m_stage == Stage::Erasing) sawDisplay = true;
        if (sawDisplay && report.m_type == FirmwareType::MainBoard && report.m_stage == Stage::Erasing)
            mainAfterDisplay = true;
    }
    EXPECT_TRUE(sawDisplay);
    EXPECT_TRUE(mainAfterDisplay);
    EXPECT_EQ(Result(FirmwareType::DisplayBoard).m_version, "0.30.0");
    EXPECT_EQ(Result(FirmwareType::DisplayBoard).m_stage, Stage::Rebooted);
    EXPECT_EQ(Result(FirmwareType::MainBoard).m_version, "2.0.0");
    ASSERT_TRUE(BackInService("2.0.0"));
    EXPECT_EQ(m_sim.Model().m_displayFirmware, "0.30.0");
}

class ProxyHubFirmware : public HubFirmware {
protected:
    ProxyHubFirmware() : HubFirmware("Brisolt3-C10") {}
};

TEST_F(ProxyHubFirmware, AProxyUpdateReportsTheProxyTypeAndLeavesTheMainBoardRunning) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string proxy = Store("hub-mc-3.1.0.enfir", {Image("mc", "3.1.0")});
    ASSERT_TRUE(Update({{FirmwareType::ProxyBoard, proxy}}, FirmwareType::ProxyBoard)) << *m_error;
    const auto reports = m_core->Reports();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const auto& r) {
        return r.m_type == FirmwareType::ProxyBoard && r.m_stage == Stage::Updating;
    }));
    for (const auto& report : reports) {
        EXPECT_EQ(report.m_type, FirmwareType::ProxyBoard) << static_cast<int>(report.m_stage);
        EXPECT_EQ(report.m_version, "3.1.0") << static_cast<int>(report.m_stage);
    }
    EXPECT_EQ(Result(FirmwareType::ProxyBoard).m_version, "3.1.0");
    EXPECT_TRUE(m_hub->GetFirmwareUpdateResults().count(FirmwareType::MainBoard) == 0);
    EXPECT_EQ(m_sim.Reboots(), 0u);
    // The main board never rebooted: the link is back at once. The proxy's restart is
    // the updater's last packet, which the hub may take in after the update has ended.
    ASSERT_TRUE(BackInService("1.79"));
    EXPECT_TRUE(Eventually([&] { return m_sim.Model().m_proxyFirmware == "3.1.0"; }, 5s))
        << m_sim.Model().m_proxyFirmware;
}

TEST_F(HubFirmware, AHubWaitsForAHubBelowItThatIsStillBeingFlashed) {
    ScopedUSBTree tree;
    auto above = tree->Add(0x20100000);
    auto below = tree->Add(0x20110000);
    above->m_children.push_back(below);
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    m_hub->SetRootLocationID(0x20100000);
    api::LocalDevice child(SerialDescriptor("/dev/child-hub", "SIM00002"));
    child.SetRootLocationID(0x20110000);

    // Registrations alone: the hub above must wait, the one below need not.
    {
        const api::ActiveFlasher parentFlash(*m_hub);
        const api::ActiveFlasher childFlash(child);
        common::ConnectionDescriptor blocking;
        api::LocationID location = api::InvalidLocationID;
        EXPECT_FALSE(parentFlash.IsSafeToReboot(blocking, location));
        EXPECT_EQ(blocking.GetSerialNumber(), "SIM00002");
        EXPECT_EQ(location, 0x20110000u);
        EXPECT_TRUE(childFlash.IsSafeToReboot(blocking, location));
    }

    // A real update of the hub above reboots only once the one below is done.
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    auto childFlash = std::make_unique<api::ActiveFlasher>(child);
    std::thread release([&] {
        Eventually([&] { return !m_log.Matching("Waiting to reboot for child hub").empty(); });
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(m_sim.Reboots(), 0u);
        childFlash.reset();
    });
    EXPECT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)) << *m_error;
    release.join();
    EXPECT_FALSE(m_log.Matching("Finished waiting to reboot").empty());
    // The simulator takes the last packet after the update has returned.
    EXPECT_TRUE(Eventually([&] { return m_sim.Reboots() == 1u; }));
}

// While the hub is being flashed its port is the updater's: a client's line is refused at
// once, as before; the port handed over is no link gone that the USB tree must explain.
TEST_F(HubFirmware, ALineWhileTheHubIsFlashedIsRefusedAtOnce) {
    ScopedUSBTree tree;
    auto above = tree->Add(0x20100000);
    auto below = tree->Add(0x20110000);
    above->m_children.push_back(below);
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    m_hub->SetRootLocationID(0x20100000);
    api::LocalDevice child(SerialDescriptor("/dev/child-hub", "SIM00002"));
    child.SetRootLocationID(0x20110000);
    // The hub below, still being flashed, holds the update before its reboot.
    auto childFlash = std::make_unique<api::ActiveFlasher>(child);
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    std::thread update([&] { EXPECT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)); });
    const bool flashing = Eventually([&] { return !m_log.Matching("Waiting to reboot for child hub").empty(); });
    std::chrono::steady_clock::duration took{};
    api::LineOutcome outcome = api::LineOutcome::Answered;
    if (flashing) {
        const auto began = std::chrono::steady_clock::now();
        outcome = m_hub->SendCommandWaitOutcome("beep 1", nullptr, std::make_shared<std::string>(), false, 5000ms);
        took = std::chrono::steady_clock::now() - began;
    }
    childFlash.reset();
    update.join();
    ASSERT_TRUE(flashing) << "the update never reached its reboot";
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(api::LineOutcome::Failed));
    EXPECT_LT(took, 3s) << "the line waited for a verdict on a port the service handed over itself";
}

// While the hub is flashed its link stays stopped, whatever comes: the hub leaving the
// USB tree and coming back, a client letting it go and taking it again. After the update
// rebooted it, the hub's return starts the link, not a client that takes it first: the
// port may still hold the update's last packet, which an opening would discard before
// the hub has read it, and the hub would never run its new firmware.
TEST_F(HubFirmware, AHubThatLeavesAndReturnsDuringItsUpdateRunsItsNewFirmwareOnItsReturn) {
    ScopedUSBTree tree;
    auto above = tree->Add(0x20100000);
    auto below = tree->Add(0x20110000);
    above->m_children.push_back(below);
    api::HubFirmwareTiming timing = QuickFirmwareTiming();
    // Past the test's end: here the hub's return starts the link after the reboot.
    timing.m_rejoin = 10min;
    ASSERT_NO_FATAL_FAILURE(OpenHub(timing));
    m_hub->SetRootLocationID(0x20100000);
    api::LocalDevice child(SerialDescriptor("/dev/child-hub", "SIM00002"));
    child.SetRootLocationID(0x20110000);
    // The hub below, still being flashed, holds the update before its reboot.
    auto childFlash = std::make_unique<api::ActiveFlasher>(child);
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    const unsigned reboots = m_sim.Reboots();
    std::thread update([&] { EXPECT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)); });
    const bool held = Eventually([&] { return !m_log.Matching("Waiting to reboot for child hub").empty(); });
    const std::uint64_t starts = m_hub->GetLinkStarts();
    if (held) {
        m_hub->SetWasRemovedFromUSBTree();
        m_hub->SetNotRemovedFromUSBTree(0x20100000);
        m_hub->Deactivate();
        m_hub->Activate();
        EXPECT_EQ(m_hub->GetLinkStarts(), starts) << "the link started while the updater had the port";
    }

    // The hub is slow to read its port: the update's last packet waits there.
    std::atomic<bool> stalled{false};
    std::atomic<bool> release{false};
    std::thread slow([&] {
        m_sim.Modify([&](hubsim::HubModel&) {
            stalled = true;
            Eventually([&] { return release.load(); }, 60s);
        });
    });
    const bool slowed = Eventually([&] { return stalled.load(); });
    childFlash.reset();
    update.join();
    // A client takes the hub the moment the update has ended.
    m_hub->Deactivate();
    m_hub->Activate();
    const bool started = m_hub->GetLinkStarts() != starts;
    EXPECT_FALSE(started) << "a client's activation started the link before the hub's return";
    // Had it started, the port is opened (and the packet discarded) before the hub reads on.
    if (started) Eventually([&] { return m_hub->IsSerialLinkOpen(); }, 30s);
    release = true;
    slow.join();
    ASSERT_TRUE(held) << "the update never reached its reboot";
    ASSERT_TRUE(slowed);

    const auto commands = [&] {
        std::string text;
        for (const std::string& command : m_sim.Commands()) text += command.substr(0, 40) + "\n";
        return text;
    };
    ASSERT_TRUE(Eventually([&] { return m_sim.Reboots() == reboots + 1; }, 30s))
        << "the hub never ran the update's last packet:\n" << m_sim.Control("boot status") << "\n" << commands();
    // The rebooted hub left the USB tree and is back: its return starts the link.
    EXPECT_EQ(m_hub->GetLinkStarts(), starts);
    m_hub->SetWasRemovedFromUSBTree();
    m_hub->SetNotRemovedFromUSBTree(0x20100000);
    ASSERT_TRUE(BackInService("2.0.0")) << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    EXPECT_EQ(m_sim.Model().m_firmware, "2.0.0");
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);
}

// Whatever throws at an update's end (here a listener of the service core told that the
// hub is no longer being flashed), the update lets go of the hub: its end is marked, the
// next update is taken, and the link comes back as after any update: at once for a hub
// the update did not reboot, after the rejoin wait for one that stayed on its port.
TEST_F(HubFirmware, AThrowAtTheUpdatesEndStillGivesTheHubItsLinkBack) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    std::atomic<bool> armed{false};
    m_core->m_listener = [&armed](const api::LocalDevice& hub, const FirmwareUpdateResult::Values&) {
        if (!hub.IsFlashingFirmware() && armed.exchange(false)) throw std::runtime_error("listener failed");
    };
    struct Case {
        const char* fault;  // a simulator control, or null
        const char* runs;   // the main board's firmware once the hub is back
    };
    for (const Case& c : {Case{"boot crc", "1.79"}, Case{nullptr, "2.0.0"}}) {
        SCOPED_TRACE(c.runs);
        if (c.fault) {
            ASSERT_EQ(m_sim.Control(c.fault), "ok");
        }
        armed = true;
        m_start = std::make_shared<api::FirmwareUpdateStart>();
        const auto refusal = std::make_shared<std::string>();
        ASSERT_TRUE(m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, refusal,
                                               m_start))
            << *refusal;
        ASSERT_TRUE(Eventually([&] { return !armed.load(); }, 60s)) << "the update never ended";
        EXPECT_TRUE(Eventually([&] { return m_start->Ended(); }, 10s)) << "the update's end was never marked";
        EXPECT_FALSE(m_hub->IsFlashingFirmware());
        // A failed flash left the hub in its bootloader.
        if (c.fault) {
            ASSERT_EQ(m_sim.Control("boot clear"), "ok");
        }
        ASSERT_TRUE(BackInService(c.runs)) << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    }
    EXPECT_EQ(m_sim.Model().m_firmware, "2.0.0");
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);
}

// A listener that fails at every report (not only at the end) fails the update, and the
// update still ends as any other does: the hub no longer counts as being flashed, takes
// the next update, and gets its link back.
TEST_F(HubFirmware, AListenerThatFailsAtEveryReportStillLetsTheHubGo) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    m_core->m_listener = [](const api::LocalDevice&, const FirmwareUpdateResult::Values&) {
        throw std::runtime_error("listener failed");
    };
    m_start = std::make_shared<api::FirmwareUpdateStart>();
    const auto refusal = std::make_shared<std::string>();
    ASSERT_TRUE(
        m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, refusal, m_start))
        << *refusal;
    ASSERT_TRUE(Eventually([&] { return m_start->Ended(); }, 60s)) << "the update never ended";
    m_core->m_listener = nullptr;
    EXPECT_TRUE(Eventually([&] { return !m_hub->IsFlashingFirmware(); }, 10s)) << "the hub stays marked as flashed";
    EXPECT_TRUE(BackInService("1.79")) << "the link stays held: " << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    // The failed update wrote its failure into its own error text: the next one gets a text
    // of its own, and once taken is awaited, as the hub must not go while it runs.
    const auto next = std::make_shared<api::FirmwareUpdateStart>();
    const auto nextRefusal = std::make_shared<std::string>();
    const bool taken =
        m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, nextRefusal, next);
    EXPECT_TRUE(taken) << "the next update is refused: " << *nextRefusal;
    if (taken) {
        EXPECT_TRUE(Eventually([&] { return next->Ended(); }, 60s));
    }
}

// After its update rebooted the hub, the link waits for the hub's return: nothing that
// moves the link otherwise (a reset, the boot prompt's mode change, a write that fails)
// starts it, as an opening could discard the update's last packet before the hub read it.
TEST_F(HubFirmware, WhileTheRebootedHubIsAwaitedOnlyItsReturnStartsItsLink) {
    api::HubFirmwareTiming timing = QuickFirmwareTiming();
    // Past the test's end: here only the hub's return starts the link.
    timing.m_rejoin = 10min;
    ASSERT_NO_FATAL_FAILURE(OpenHub(timing));
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    const unsigned reboots = m_sim.Reboots();
    ASSERT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)) << *m_error;
    const auto transport = m_hub->Transport();
    ASSERT_TRUE(transport);
    struct Poke {
        const char* what;
        std::function<void()> act;
    };
    const Poke pokes[] = {
        {"a reset of the link", [&] { m_hub->ResetConnection(); }},
        {"the boot prompt's mode change", [&] { m_hub->ChangeBootPromptMode(FirmwareType::MainBoard, true); }},
        {"a write that fails",
         [&] {
             boost::system::error_code ec;
             transport->Write("id", ec);
         }},
    };
    for (const Poke& poke : pokes) {
        poke.act();
        EXPECT_FALSE(transport->IsWorkerRunning()) << poke.what << " started the link";
        EXPECT_TRUE(transport->IsClosed()) << poke.what;
    }
    ASSERT_TRUE(Eventually([&] { return m_sim.Reboots() == reboots + 1; }, 30s))
        << "the hub never ran the update's last packet";
    m_hub->SetWasRemovedFromUSBTree();
    m_hub->SetNotRemovedFromUSBTree(api::InvalidLocationID);
    ASSERT_TRUE(BackInService("2.0.0")) << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);
}

// The hub rebooted by its update may be back in the USB tree before the update has ended
// (the updater closing the port, the listeners being told): its return is kept, and the
// update's end starts the link at once instead of when the rejoin wait runs out.
TEST_F(HubFirmware, AHubBackBeforeItsUpdateEndedGetsItsLinkAtTheEnd) {
    api::HubFirmwareTiming timing = QuickFirmwareTiming();
    // Past the test's end: the link must not wait for it.
    timing.m_rejoin = 10min;
    ASSERT_NO_FATAL_FAILURE(OpenHub(timing));
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    const unsigned reboots = m_sim.Reboots();
    const std::uint64_t starts = m_hub->GetLinkStarts();
    // The update stays at its report of the main board's reboot until the hub is back.
    std::atomic<bool> rebooted{false};
    std::atomic<bool> back{false};
    m_core->m_listener = [&](const api::LocalDevice&, const FirmwareUpdateResult::Values& values) {
        if (values.m_stage != Stage::Rebooted || values.m_type != FirmwareType::MainBoard) return;
        rebooted = true;
        Eventually([&] { return back.load(); }, 60s);
    };
    std::thread update([&] { EXPECT_TRUE(Update({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard)); });
    const bool reported = Eventually([&] { return rebooted.load(); }, 30s);
    const bool ran = reported && Eventually([&] { return m_sim.Reboots() == reboots + 1; }, 30s);
    if (ran) {
        m_hub->SetWasRemovedFromUSBTree();
        m_hub->SetNotRemovedFromUSBTree(api::InvalidLocationID);
        EXPECT_EQ(m_hub->GetLinkStarts(), starts) << "the link started while the updater had the port";
    }
    back = true;
    update.join();
    ASSERT_TRUE(reported) << "the update never reported the reboot";
    ASSERT_TRUE(ran) << "the hub never ran the update's last packet";
    ASSERT_TRUE(BackInService("2.0.0")) << m_hub->GetFirmwareVersion(FirmwareType::MainBoard);
    EXPECT_EQ(m_sim.MostOpenersAtOnce(), 1);
}

// While an update holds the hub's link, whoever asks is refused: the update's end, the
// hub's return and the rejoin wait end the hold first, and then ask as anyone does.
TEST(HubFirmwareLink, OnlyAHubThatNoUpdateHoldsMayStartItsLink) {
    ScopedJobPool pool;
    FirmwareHub hub(SerialDescriptor("/dev/null-hub"), QuickLinkTiming(), QuickFirmwareTiming());
    hub.Activate();
    using Hold = FirmwareHub::UpdateHold;
    using Starter = FirmwareHub::LinkStarter;
    for (const Hold hold : {Hold::None, Hold::Flashing, Hold::Rebooting, Hold::ReturnedEarly, Hold::AwaitingReturn})
        for (const Starter starter :
             {Starter::FirstRead, Starter::Activation, Starter::Return, Starter::UpdateEnd, Starter::Rejoin})
            EXPECT_EQ(hub.MayStart(hold, starter), hold == Hold::None)
                << "hold " << static_cast<int>(hold) << ", starter " << static_cast<int>(starter);
}

TEST_F(HubFirmware, AnswersTheFirmwareQuestionsOfTheHub) {
    ASSERT_NO_FATAL_FAILURE(OpenHub());
    EXPECT_EQ(m_hub->GetFirmwareVersion(FirmwareType::MainBoard), "1.79");
    EXPECT_EQ(m_hub->GetFirmwareVersion(static_cast<FirmwareType>(3)), "");
    EXPECT_EQ(m_hub->GetFirmwareVersion(FirmwareType::DisplayBoard), "");
    EXPECT_EQ(m_hub->GetFirmwareRequirements(false), std::vector<std::string>{"un"});
    EXPECT_STREQ(api::GetFirmwareUpdateStageStringLower(static_cast<Stage>(8)), "None");
    EXPECT_STREQ(api::GetFirmwareUpdateStageStringLower(Stage::Rebooted), "rebooted");
    // A second update is refused while one is queued or running.
    const std::string name = Store("hub-un-2.0.0.enfir", {Image("un", "2.0.0")});
    ASSERT_TRUE(m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, m_error));
    const auto refusal = std::make_shared<std::string>();
    EXPECT_FALSE(m_hub->StartFirmwareUpdate({{FirmwareType::MainBoard, name}}, FirmwareType::MainBoard, refusal));
    EXPECT_EQ(*refusal, "A firmware update of this hub is running already");
    ASSERT_TRUE(Eventually([&] { return !m_hub->GetFirmwareUpdateResults().empty() && !m_hub->IsFlashingFirmware(); },
                           20s));
    EXPECT_EQ(*m_error, "");
}

}  // namespace
}  // namespace qdrm::test
