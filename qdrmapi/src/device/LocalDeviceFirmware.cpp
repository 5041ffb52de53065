// A local hub's firmware updates: the update task with its progress record and results,
// the hand-over of the serial port to the firmware updater and back, and the firmware
// questions of the hub (its boards' form-factor codes and versions).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "LogSections.h"
#include "firmware_updater/FirmwareClass.h"
#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/UpdateController.h"
#include "qdrmapi/device/ActiveFlasher.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/FirmwareUpdateResult.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/Parser_bd.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

using firmware_updater::FirmwareUpdateStage;
using Values = FirmwareUpdateResult::Values;

bool IsSecondaryBoard(FirmwareType type) { return type == FirmwareType::DisplayBoard || type == FirmwareType::ProxyBoard; }

bool IsOneBoard(FirmwareType type) { return type == FirmwareType::MainBoard || IsSecondaryBoard(type); }

bool Includes(FirmwareType set, FirmwareType type) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(type)) != 0;
}

// The main board for type 1, the secondary board (display or proxy) for 2 or 4.
firmware_updater::WhatToFlash BoardsToFlash(FirmwareType type) {
    firmware_updater::WhatToFlash boards = 0;
    if (Includes(type, FirmwareType::MainBoard)) boards |= firmware_updater::kFlashMainBoard;
    if (Includes(type, FirmwareType::DisplayBoard) || Includes(type, FirmwareType::ProxyBoard))
        boards |= firmware_updater::kFlashSecondaryBoard;
    return boards;
}

}  // namespace

// One update of one hub, on the pool worker that runs it.
class FirmwareUpdateTask {
public:
    FirmwareUpdateTask(LocalDevice& hub, FirmwareType type, Device::ErrorText error,
                       std::shared_ptr<FirmwareUpdateStart> start)
        : m_hub(hub), m_type(type), m_error(std::move(error)), m_start(std::move(start)) {}

    bool Run(FirmwareUpdateData::Files files) {
        QDRM_LOG_DEBUG(kFirmwareSection, "StartFirmwareUpdate");
        // The update holds the hub's "queued" mark from its start: every way out from here
        // on, a throw included, ends it in one place.
        const Ending ending{*this};
        const bool ready = m_hub.WaitOnHub(
            [this] {
                const auto transport = m_hub.GetTransport();
                return transport && transport->IsReady();
            },
            "comms to be ready", m_hub.m_firmwareTiming.m_linkReady);
        m_transport = m_hub.GetTransport();
        if (!ready || !m_transport) {
            QDRM_LOG_DEBUG(kFirmwareSection, "[%s] StartFirmwareUpdate: comms not ready", m_hub.GetLogName());
            Fail("Hub not connected");
        } else {
            m_success = Flash(files, *m_transport);
        }
        return m_success;
    }

private:
    // Ends the update when Run is left, whichever way.
    struct Ending {
        FirmwareUpdateTask& m_task;
        ~Ending() { m_task.End(); }
    };

    // Reads the files, then hands the port to the updater and flashes; the port is
    // closed again when this returns.
    bool Flash(FirmwareUpdateData::Files& files, SerialTransport& transport) {
        FirmwareUpdateData data;
        try {
            if (data.ReadFirmwareFile(files) == 0) {
                Fail("No firmware files");
                return false;
            }
        } catch (const std::exception& e) {
            Fail(e.what());
            return false;
        }
        if (const std::string missing = BoardWithoutImage(files, data); !missing.empty()) {
            Fail(missing);
            return false;
        }
        // Whatever fails from here on is the update's failure; its end follows in End.
        try {
            // Released in reverse: the updater's objects, the registration, the pause, the files.
            const BlockAutoUpdates pause(m_hub, "FirmwareUpdate");
            const ActiveFlasher flasher(m_hub);
            // Set first: a hand-over that fails half-way may have closed the port, which
            // the link then opens again.
            m_initialised = true;
            HoldLink();
            transport.InitialiseFirmwareUpdate();
            firmware_updater::FirmwareFilesClass loaded;
            for (const auto& [type, file] : data.m_files) {
                loaded.m_files[files.at(type)] = file;
                if (IsSecondaryBoard(type)) {
                    m_secondType = type;
                    m_secondFile = file;
                }
            }
            firmware_updater::IdMap identity = IdentityMap();
            Start(FirstBoard(loaded, identity));
            firmware_updater::UpdateController controller(loaded, BoardsToFlash(m_type),
                                                          transport.GetDescriptor().GetAddress(), std::move(identity),
                                                          true, m_hub.m_firmwareTiming.m_updater);
            firmware_updater::ProgressCallbacks callbacks;
            callbacks.progress = [this](const firmware_updater::FirmwareUpdateProgress& progress) {
                OnProgress(progress);
            };
            callbacks.beforeReboot = [this, &flasher] {
                BeforeReboot(flasher);
                // The main board's reboot makes the hub leave the USB tree: its return from
                // now on is the one the update's end awaits. A return before (a hub that
                // left while it was flashed) has not read the reboot yet.
                if (m_board == 0) m_hub.MoveUpdateHold(LocalDevice::UpdateHold::Flashing, LocalDevice::UpdateHold::Rebooting);
            };
            // The whole update blocks this worker: the pool may add one meanwhile.
            const lib::TaskManager::WaitingScope waiting;
            controller.UpdateFirmware(callbacks);
            return true;
        } catch (const std::exception& e) {
            // The failure may quote outside text (a file's, a hub's reply).
            QDRM_LOG_INFO("Failed firmware update on %s : %s",
                          PrintableText(m_hub.CopyDescriptor().GetSerialNumber()).c_str(),
                          PrintableText(lib::LogQuote(e.what())).c_str());
            Fail(e.what());
            return false;
        }
    }

    // A board asked for whose file holds no image for it would be passed over, and the
    // update reported done with nothing flashed: it is refused before the hub is touched.
    std::string BoardWithoutImage(const FirmwareUpdateData::Files& files, const FirmwareUpdateData& data) const {
        for (const auto& [type, file] : data.m_files) {
            if (!Includes(m_type, type)) continue;
            const char* board = "main board";
            std::string code;
            if (type == FirmwareType::DisplayBoard) {
                board = "display board";
                code = "db";
            } else if (type == FirmwareType::ProxyBoard) {
                board = "proxy board";
                code = "mc";
            } else {
                // Unknown until the hub was read: then the updater names what it lacks.
                code = m_hub.GetData_id()->m_formFactor;
            }
            if (code.empty() || file->m_firmware.count(code) != 0) continue;
            return "No firmware for the " + std::string(board) + " ('" + code + "') in " +
                   std::filesystem::path(files.at(type)).filename().string();
        }
        return {};
    }

    // The identity the updater is told, from the hub's own identity record.
    firmware_updater::IdMap IdentityMap() const {
        const std::string serial = m_hub.CopyDescriptor().GetSerialNumber();
        const auto id = m_hub.GetData_id();
        char hardware[16];
        std::snprintf(hardware, sizeof hardware, "0x%02x", static_cast<unsigned>(id->m_boardID));
        return {{"mfr", id->m_manufacturer},  {"mode", "main"},         {"hw", id->m_model},
                {"hwid", hardware},           {"fw", id->m_firmwareRevision}, {"bl", id->m_bootloaderRevision},
                {"sn", serial},               {"group", id->m_group},   {"fc", id->m_formFactor}};
    }

    std::shared_ptr<FirmwareUpdateResult> NewRecord(std::string previousVersion) const {
        Values values;
        values.m_type = m_type;
        values.m_previousVersion = std::move(previousVersion);
        values.m_started = std::chrono::system_clock::now();
        return std::make_shared<FirmwareUpdateResult>(std::move(values));
    }

    // The board the updater takes first, with its versions as far as the hub's records
    // and the files tell: the updater learns them only after it has reached the hub, but
    // clients see the update from the moment it is published.
    Values FirstBoard(const firmware_updater::FirmwareFilesClass& loaded,
                      const firmware_updater::IdMap& identity) const {
        Values values;
        values.m_type = FirmwareType::MainBoard;
        values.m_previousVersion = identity.at("fw");
        std::string code = identity.at("fc");
        // The secondary board goes first; which one the hub has is known once it was read.
        if (BoardsToFlash(m_type) & firmware_updater::kFlashSecondaryBoard && m_secondFile) {
            auto [secondCode, secondVersion] = SecondaryBoard();
            // Not read yet: the code of the images in the file given for it.
            if (secondCode.empty() && !m_secondFile->m_firmware.empty())
                secondCode = m_secondFile->m_firmware.begin()->first;
            if (!secondCode.empty() && loaded.GetFirmwareFromCode(secondCode, {})) {
                values.m_type = m_secondType;
                values.m_previousVersion = std::move(secondVersion);
                code = std::move(secondCode);
            }
        }
        if (const auto file = loaded.GetFirmwareFromCode(code, {})) values.m_version = file->GetVersion(code);
        values.m_started = std::chrono::system_clock::now();
        return values;
    }

    // The code and firmware version of the hub's display or proxy board; empty unless read.
    std::pair<std::string, std::string> SecondaryBoard() const {
        // One board's lock at a time.
        const auto read = [](const auto& board) {
            return board->IsValid() ? std::pair(board->m_formFactor, board->m_firmwareRevision)
                                    : std::pair<std::string, std::string>();
        };
        auto display = read(m_hub.GetData_display_id());
        return display.first.empty() ? read(m_hub.GetData_proxy_id()) : display;
    }

    // From here on the hub counts as being flashed.
    void Start(Values values) {
        m_record = std::make_shared<FirmwareUpdateResult>(std::move(values));
        {
            std::lock_guard lock(m_hub.m_firmwareMutex);
            m_hub.m_currentFirmwareUpdate = m_record;
        }
        m_hub.NotifyStateChanged();
        if (m_start) m_start->SetBegan();
    }

    // A failure, also one before anything was flashed, is recorded and reported once.
    void Fail(const std::string& text) {
        if (m_error) *m_error = text;
        if (!m_record) m_record = NewRecord(m_hub.GetData_id()->m_firmwareRevision);
        m_record->Change([&](Values& values) { values.m_error = text; });
        Notify(*m_record);
    }

    // A listener that throws is logged, the first time in an update and then with a count
    // at its end; the update goes on to its end. Its fault is kept for a progress report,
    // which then fails the flash with it.
    void Notify(const FirmwareUpdateResult& record) noexcept {
        try {
            if (const auto core = ICoreStatus::Current()) core->OnFirmwareUpdateProgress(m_hub, record);
        } catch (...) {
            m_listenerFault = std::current_exception();
            if (++m_listenerFaults == 1) LogListenerFault();
        }
    }

    void LogListenerFault() const noexcept {
        try {
            std::string what = "unknown";
            try {
                std::rethrow_exception(m_listenerFault);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            QDRM_LOG_ERROR("[%s] A listener of the firmware update failed: %s", m_hub.GetLogName(),
                           PrintableText(lib::LogQuote(what)).c_str());
        } catch (...) {
        }
    }

    void OnProgress(const firmware_updater::FirmwareUpdateProgress& progress) {
        m_board = progress.secondaryBoard;
        if (!m_record) return;
        std::shared_ptr<FirmwareUpdateResult> secondaryDone;
        m_record->Change([&](Values& values) {
            // Until the updater has picked a board it knows neither the board nor the
            // versions: the record keeps those it started with.
            if (!progress.newVersion.empty()) {
                FirmwareType type = values.m_type;
                if (progress.secondaryBoard == 0) type = FirmwareType::MainBoard;
                else if (progress.secondaryBoard == 1 && m_secondType != FirmwareType::None) type = m_secondType;
                // The secondary board is done when the main board's turn comes: its result is kept apart.
                if (IsSecondaryBoard(values.m_type) && type == FirmwareType::MainBoard && m_secondaryReported)
                    secondaryDone = std::make_shared<FirmwareUpdateResult>(values);
                if (progress.secondaryBoard == 1) m_secondaryReported = true;
                values.m_type = type;
                values.m_previousVersion = progress.currentVersion;
                values.m_version = progress.newVersion;
            }
            values.m_progress = progress.percent;
            values.m_stage = progress.stage;
            if (progress.stage == FirmwareUpdateStage::Complete) values.m_finished = std::chrono::system_clock::now();
        });
        if (progress.secondaryBoard == 0 && progress.stage == FirmwareUpdateStage::Rebooted) m_mainRebooted = true;
        if (secondaryDone) {
            const FirmwareType type = secondaryDone->Get().m_type;
            std::lock_guard lock(m_hub.m_firmwareMutex);
            m_hub.m_firmwareUpdateResults[type] = std::move(secondaryDone);
        }
        Notify(*m_record);
        // A listener that cannot follow the flash stops it, as any failure in it does.
        if (m_listenerFault) std::rethrow_exception(m_listenerFault);
    }

    // Rebooting this hub also cuts off the hubs below it: one still being flashed is
    // given time to finish first.
    void BeforeReboot(const ActiveFlasher& flasher) {
        common::ConnectionDescriptor child;
        LocationID location = InvalidLocationID;
        if (flasher.IsSafeToReboot(child, location)) return;
        QDRM_LOG_INFO("[%s] StartFirmwareUpdate: Waiting to reboot for child hub (%s:%s:%08x) to complete flash process",
                      m_hub.GetLogName(), child.GetAddress().c_str(), PrintableText(child.GetSerialNumber()).c_str(),
                      location);
        // A flash's end, and a change of the USB tree (the hub below may leave it), change the answer.
        const lib::WaitSignal::Relay treeChanges(USBTree::ProcessedSignal(), ActiveFlasher::Ended());
        const bool finished = lib::TaskManager::WaitUntilCondition(
            ActiveFlasher::Ended(),
            [&] {
                common::ConnectionDescriptor other;
                LocationID otherLocation = InvalidLocationID;
                return flasher.IsSafeToReboot(other, otherLocation);
            },
            "chained hub to complete fw update", m_hub.m_firmwareTiming.m_chainedHub);
        if (finished) {
            QDRM_LOG_INFO("[%s] StartFirmwareUpdate: Finished waiting to reboot", m_hub.GetLogName());
        } else {
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(m_hub.m_firmwareTiming.m_chainedHub);
            QDRM_LOG_WARN("[%s] StartFirmwareUpdate: Waited %u seconds for parent hub to finished flashing firmware, "
                          "giving up and rebooting dependent hub",
                          m_hub.GetLogName(), static_cast<unsigned>(waited.count()));
        }
    }

    // The update's end: its result is filed, the link taken back from the updater, and
    // listeners learn that the hub is no longer being flashed.
    void Finish() {
        const bool success = m_success;
        // A link never handed over is left alone: it still holds the port.
        if (m_initialised) m_transport->EndFirmwareUpdate(success);
        bool wasFlashing = false;
        {
            std::lock_guard lock(m_hub.m_firmwareMutex);
            if (m_record) {
                // A failure before any board reported is filed under the first board asked for.
                FirmwareType type = m_record->Get().m_type;
                if (!Includes(m_type, type) || !IsOneBoard(type)) {
                    const auto asked = static_cast<std::uint32_t>(m_type);
                    type = static_cast<FirmwareType>(asked & (~asked + 1));
                    m_record->Change([&](Values& values) { values.m_type = type; });
                }
                m_hub.m_firmwareUpdateResults[type] = m_record;
            }
            wasFlashing = m_hub.m_currentFirmwareUpdate != nullptr;
            m_hub.m_currentFirmwareUpdate.reset();
            m_hub.m_firmwareUpdateQueued = false;
        }
        m_hub.ReleaseBlock(m_hub.m_disconnectedBlock);
        m_hub.m_promptMode.store(FirmwareType::None);
        m_hub.m_requestedPromptMode.store(FirmwareType::None);
        // Whatever became of the update, the hub's boards may run other firmware now.
        if (m_initialised) m_hub.AskAgainWhatWasRefused();
        if (success) {
            // What the new firmware reports is read again when the link is back; until then
            // the hub counts as being read, so that the firmware it ran before is not
            // answered as the one it runs. Its health reply, asked last, ends that read.
            for (const auto& provider : m_hub.GetParsers({&LocalDevice::m_parserId, &LocalDevice::m_parserSystem,
                                                          &LocalDevice::m_parserLimits, &LocalDevice::m_parserBd,
                                                          &LocalDevice::m_parserHealth, &LocalDevice::m_parserProxyId}))
                provider->ForceRefetch();
            if (m_initialised) m_hub.m_rereadPending.store(true);
        }
        QDRM_LOG_DEBUG(kFirmwareSection, "StartFirmwareUpdate finished with %s", success ? "success" : "FAIL");
        // Listeners learn that the hub is no longer being flashed; the link is let go after.
        if (wasFlashing) Notify(*m_record);
    }

    // The one end of every update, also one that threw on its way: its result is filed
    // as far as that goes, the hub no longer counts as being updated, the update lets go
    // of its link, and its start is told it ended. Throws nothing.
    void End() noexcept {
        try {
            Finish();
        } catch (const std::exception& e) {
            LogEndFault(e.what());
        } catch (...) {
            LogEndFault("unknown");
        }
        try {
            {
                std::lock_guard lock(m_hub.m_firmwareMutex);
                m_hub.m_currentFirmwareUpdate.reset();
                m_hub.m_firmwareUpdateQueued = false;
            }
            if (m_initialised) ReleaseLink();
        } catch (...) {
            // Nothing may hold the link for good: without its rejoin wait, the hold ends here.
            try {
                QDRM_LOG_ERROR("[%s] A firmware update could not let go of the hub's link as it should",
                               m_hub.GetLogName());
                if (m_initialised) m_hub.SetUpdateHold(LocalDevice::UpdateHold::None);
            } catch (...) {
            }
        }
        try {
            if (m_listenerFaults > 1)
                QDRM_LOG_ERROR("[%s] A listener of the firmware update failed %u times in all", m_hub.GetLogName(),
                               m_listenerFaults);
        } catch (...) {
        }
        if (m_start) m_start->SetEnded();
    }

    void LogEndFault(const char* what) const noexcept {
        try {
            QDRM_LOG_ERROR("[%s] A firmware update's end failed: %s", m_hub.GetLogName(),
                           PrintableText(lib::LogQuote(what)).c_str());
        } catch (...) {
        }
    }

    // From the hand-over on, nothing but the update's end starts the hub's link: neither
    // a client that takes the hub nor its return to the USB tree. A rejoin wait left from
    // an update before is dropped, so that it cannot end this one's.
    void HoldLink() {
        {
            std::lock_guard lock(m_hub.m_timersMutex);
            m_hub.m_rejoinTimer.reset();
        }
        m_hub.SetUpdateHold(LocalDevice::UpdateHold::Flashing);
    }

    // The update lets go of the link. A hub it did not reboot, or one that is back from
    // its reboot already, gets its link (the one it has now, also when it moved to another
    // port meanwhile) at once when it may have it; a hub it rebooted waits for its return.
    void ReleaseLink() {
        if (m_hub.EndUpdateHold(m_mainRebooted) == LocalDevice::UpdateHold::AwaitingReturn)
            AwaitRejoin();
        else
            m_hub.StartLink(m_hub.GetTransport(), LocalDevice::LinkStarter::UpdateEnd);
    }

    // A rebooted hub normally leaves the USB tree and its return starts the link; one
    // that stays gets its link started here. Until either, a client's activation does
    // not start it: the port may still hold the last packet, which the hub reads only
    // after the updater has closed the port, and an opening would discard it.
    void AwaitRejoin() {
        LocalDevice& hub = m_hub;
        auto timer = lib::TimerManager::Add(
            hub.m_firmwareTiming.m_rejoin, hub.m_jobs.Wrap([&hub] {
                {
                    std::lock_guard lock(hub.m_timersMutex);
                    hub.m_rejoinTimer.reset();
                }
                hub.MoveUpdateHold(LocalDevice::UpdateHold::AwaitingReturn, LocalDevice::UpdateHold::None);
                // A link that its hub's return started meanwhile is running already.
                const auto transport = hub.GetTransport();
                if (!transport || transport->IsWorkerRunning()) return;
                if (hub.StartLink(transport, LocalDevice::LinkStarter::Rejoin))
                    QDRM_LOG_DEBUG(kFirmwareSection, "[%s] The hub stayed in the USB tree after its reboot: connected again",
                                   hub.GetLogName());
            }),
            "[%s] LocalDevice::FirmwareUpdateRejoin(%s)", hub.GetLogName(), hub.CopyDescriptor().GetSerialNumber().c_str());
        std::lock_guard lock(hub.m_timersMutex);
        hub.m_rejoinTimer.swap(timer);
    }

    LocalDevice& m_hub;
    const FirmwareType m_type;
    const Device::ErrorText m_error;
    const std::shared_ptr<FirmwareUpdateStart> m_start;
    std::shared_ptr<FirmwareUpdateResult> m_record;
    // The hub's link as the update found it; null when it had none.
    std::shared_ptr<SerialTransport> m_transport;
    bool m_success = false;
    // What a listener threw last, and how often one threw in this update.
    std::exception_ptr m_listenerFault;
    unsigned m_listenerFaults = 0;
    // The display or proxy board's type among the files.
    FirmwareType m_secondType = FirmwareType::None;
    std::shared_ptr<const firmware_updater::FirmwareClass> m_secondFile;
    // The port was handed to the updater.
    bool m_initialised = false;
    // The board the updater reported on last: 0 the main board, 1 the display or proxy board.
    int m_board = 0;
    bool m_mainRebooted = false;
    // The updater has reported on the display or proxy board.
    bool m_secondaryReported = false;
};

bool LocalDevice::StartFirmwareUpdate(const FirmwareUpdateData::Files& files, FirmwareType type,
                                      const ErrorText& error, std::shared_ptr<FirmwareUpdateStart> start) {
    {
        std::lock_guard lock(m_firmwareMutex);
        if (m_firmwareUpdateQueued) {
            if (error) *error = "A firmware update of this hub is running already";
            return false;
        }
        m_firmwareUpdateQueued = true;
    }
    lib::TaskManager::Add(
        m_jobs.Wrap([this, files, type, error, start] { StartFirmwareUpdateImpl(files, type, error, start); }),
        "[%s] FirmwareUpdate", GetLogName());
    return true;
}

bool LocalDevice::StartFirmwareUpdateImpl(FirmwareUpdateData::Files files, FirmwareType type, const ErrorText& error,
                                          std::shared_ptr<FirmwareUpdateStart> start) {
    {
        std::lock_guard lock(m_firmwareMutex);
        m_firmwareUpdateQueued = true;
    }
    return FirmwareUpdateTask(*this, type, error, std::move(start)).Run(std::move(files));
}

bool LocalDevice::IsFlashingFirmware() const { return GetCurrentFirmwareUpdate() != nullptr; }

std::shared_ptr<FirmwareUpdateResult> LocalDevice::GetCurrentFirmwareUpdate() const {
    std::lock_guard lock(m_firmwareMutex);
    return m_currentFirmwareUpdate;
}

Device::FirmwareUpdateResults LocalDevice::GetFirmwareUpdateResults() const {
    std::lock_guard lock(m_firmwareMutex);
    return m_firmwareUpdateResults;
}

std::vector<std::string> LocalDevice::GetFirmwareRequirements(bool requestDisplay) {
    if (requestDisplay && !WaitForDataReady()) return {};
    if (requestDisplay) AwaitBoardIdentities();
    std::vector<std::string> codes{GetData_id()->m_formFactor};
    // The proxy board as this session read it: none listed from before (its firmware may
    // have changed meanwhile), nor while its identity is not current.
    if (IsReadingCurrent(HeldReading::ProxyIdentity)) {
        const auto proxy = GetData_proxy_id();
        if (proxy->IsValid()) codes.push_back(proxy->m_formFactor);
    }
    {
        const auto display = GetData_display_id();
        if (display->IsValid()) {
            codes.push_back(display->m_formFactor);
            return codes;
        }
    }
    if (requestDisplay && RequestDisplayData()) {
        const auto display = GetData_display_id();
        if (display->IsValid()) codes.push_back(display->m_formFactor);
    }
    return codes;
}

void LocalDevice::AwaitBoardIdentities() const {
    const bool proxyBoard = GetData_system()->m_hasProxyBoard;
    // The proxy board's identity is read after the hub counts as read: it is waited for
    // while it is being read (again), never because of another of the board's readings.
    WaitOnHub(
        [&] {
            return GetReadingState(HeldReading::Identity) != ReadingState::Awaited &&
                   (!proxyBoard || GetReadingState(HeldReading::ProxyIdentity) != ReadingState::Awaited);
        },
        "the boards' identities", std::chrono::seconds(5));
}

std::string LocalDevice::GetFirmwareVersion(FirmwareType type) const {
    // The serial worker never waits for the hub, nor does anyone for a hub that nobody
    // holds open (it is not being read): there only what is read counts.
    const bool wait = !IsOnSerialWorkerThread() && m_activated.load();
    if (wait ? !WaitForDataReady() : !IsEverythingParsed()) return {};
    switch (type) {
        case FirmwareType::MainBoard: return GetData_id()->m_firmwareRevision;
        case FirmwareType::DisplayBoard: {
            const auto display = GetData_display_id();
            return display->IsValid() ? display->m_firmwareRevision : std::string();
        }
        case FirmwareType::ProxyBoard: {
            if (!IsReadingCurrent(HeldReading::ProxyIdentity)) return {};
            const auto proxy = GetData_proxy_id();
            return proxy->IsValid() ? proxy->m_firmwareRevision : std::string();
        }
        default: return {};
    }
}

}  // namespace qdrm::api
