/*
 * Runs one firmware update over a serial port: it opens the port, identifies the main board, then
 * handles the secondary board and after it the main board, as the flags ask. For each board it
 * looks up a file by firmware code, compares versions and either skips the board or hands the file
 * to that board's flasher. All steps share m_progress, which Report passes to the callback. Errors
 * leave as exceptions, and the port is closed on that path too.
 */
#include "firmware_updater/UpdateController.h"

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareVersion.h"

namespace qdrm::firmware_updater {

namespace {

// Closes the port however the update ends.
class PortCloser {
public:
    explicit PortCloser(FirmwareSerialClass& serial) : m_serial(serial) {}
    ~PortCloser() { m_serial.close(); }
    // A copy would close the same port a second time.
    PortCloser(const PortCloser&) = delete;
    PortCloser& operator=(const PortCloser&) = delete;

private:
    FirmwareSerialClass& m_serial;
};

}  // namespace

UpdateController::UpdateController(FirmwareFilesClass& files, WhatToFlash whatToFlash, std::string portName,
                                   IdMap idMap, bool force, FirmwareUpdateTiming timing)
    : m_firmwareFiles(files),
      m_whatToFlash(whatToFlash),
      m_portName(std::move(portName)),
      m_idMap(std::move(idMap)),
      m_force(force),
      m_serial(timing) {}

void UpdateController::Report() {
    // Calling an empty std::function throws, so a missing callback is passed over.
    if (m_callbacks.progress) m_callbacks.progress(m_progress);
}

bool UpdateController::SkipIfCurrent(FlasherClass& flasher, const FirmwareClass& file, const std::string& code,
                                     int secondary) {
    const std::string fileVersion = file.GetVersion(code);
    const std::string boardVersion = flasher.GetFirmwareVersion();
    m_progress.currentVersion = boardVersion;
    m_progress.newVersion = fileVersion;
    m_progress.secondaryBoard = secondary;
    // Equal versions count as current, so only a strictly newer file or m_force leads to flashing.
    // The versions stored above stay in m_progress either way, for the flashing that follows.
    if (m_force || EncodeFirmwareVersion(boardVersion) < EncodeFirmwareVersion(fileVersion)) return false;
    m_progress.percent = 100;
    m_progress.stage = FirmwareUpdateStage::Skipped;
    Report();
    return true;
}

void UpdateController::UpdateFirmware(const ProgressCallbacks& callbacks) {
    // Set before the first Report and before the flashers below are built with it.
    m_callbacks = callbacks;
    m_progress = FirmwareUpdateProgress{};
    Report();

    // Declared before the port is opened, so the destructor also runs when open or a later step
    // throws.
    const PortCloser closer(m_serial);
    m_serial.open(m_portName);
    m_mainFlasher = std::make_shared<FlasherClass>(m_serial, m_idMap, "charger", m_callbacks);
    m_secondaryFlasher = std::make_shared<FlasherClass>(m_serial, "display", m_callbacks);
    m_progress.flasher = m_mainFlasher;

    // The main board is identified even when only the secondary one is to be flashed; a failure
    // here ends the update before any flashing.
    const std::string mainCode = m_mainFlasher->getFirmwareCode();
    m_progress.stage = FirmwareUpdateStage::Initialising;
    Report();

    if (m_whatToFlash & kFlashSecondaryBoard) {
        // Stays empty when identification throws, and an empty code then bypasses the file lookup
        // and the flashing.
        std::string code;
        try {
            code = m_secondaryFlasher->getFirmwareCode();
            // The board is switched before SkipIfCurrent asks this flasher for its version.
            if (code != "db") m_secondaryFlasher->setBoard("proxy");
        } catch (const std::exception&) {
            // A hub without a secondary board still has its main board flashed.
            const bool identificationFailed = m_secondaryFlasher->IdentityMap().count("exception") != 0;
            // Only a failed identification is tolerated, and only if the main board is still to be
            // done; otherwise the caller gets the exception.
            if (!identificationFailed || !(m_whatToFlash & kFlashMainBoard)) throw;
        }
        const auto file = code.empty() ? nullptr : m_firmwareFiles.GetFirmwareFromCode(code, {});
        // A board that was asked for and is there is never passed over for want of a file:
        // the update would end as done with nothing flashed.
        if (!code.empty() && !file)
            throw firmware_exception("Cannot find firmware with code '%s' to update secondary firmware", code.c_str());
        if (file && !SkipIfCurrent(*m_secondaryFlasher, *file, code, 1)) {
            m_progress.stage = FirmwareUpdateStage::Initialising;
            Report();
            m_secondaryFlasher->UpdateFirmware(file, m_secondaryFlasher->IdentityMap(), m_progress);
        }
    }

    if (m_whatToFlash & kFlashMainBoard) {
        const auto file = m_firmwareFiles.GetFirmwareFromCode(mainCode, {});
        if (!file) throw firmware_exception("Cannot find firmware with code '%s' to update main firmware", mainCode.c_str());
        if (!SkipIfCurrent(*m_mainFlasher, *file, mainCode, 0)) {
            // A skipped secondary board leaves the stage at Skipped, so it is set again before the
            // main board starts.
            m_progress.stage = FirmwareUpdateStage::Initialising;
            Report();
            m_mainFlasher->UpdateFirmware(file, m_mainFlasher->IdentityMap(), m_progress);
        }
    }

    // The stage is left as the last board set it, so a run that ends with a skipped board still
    // reports Skipped here.
    m_progress.percent = 100;
    Report();
}

}  // namespace qdrm::firmware_updater
