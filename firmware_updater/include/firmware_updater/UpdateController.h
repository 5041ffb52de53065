#pragma once
// One firmware update of one hub: opens its port, flashes the secondary board (display
// or proxy) and then the main board, each when asked for and not already current, and
// reports every step. Runs on the caller's thread; the port is closed when it ends.
#include <cstdint>
#include <memory>
#include <string>

#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/FirmwareSerialClass.h"
#include "firmware_updater/FirmwareUpdateProgress.h"
#include "firmware_updater/FlasherClass.h"

namespace qdrm::firmware_updater {

// Bits: which boards to flash.
using WhatToFlash = std::uint32_t;
inline constexpr WhatToFlash kFlashMainBoard = 1;
inline constexpr WhatToFlash kFlashSecondaryBoard = 2;

class UpdateController {
public:
    // `files` must outlive the controller. With `force` boards are flashed even when they
    // report the file's version or a newer one.
    UpdateController(FirmwareFilesClass& files, WhatToFlash whatToFlash, std::string portName, IdMap idMap,
                     bool force, FirmwareUpdateTiming timing = {});
    ~UpdateController() = default;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // The whole update; throws firmware_exception (or what a callback throws), always
    // with the port closed. A board asked for that the hub has, but for which no file
    // holds firmware, fails the update rather than being passed over.
    void UpdateFirmware(const ProgressCallbacks& callbacks);

private:
    void Report();
    // Reports the board as skipped and returns true when it already runs the file's
    // version or a newer one (and the update is not forced).
    bool SkipIfCurrent(FlasherClass& flasher, const FirmwareClass& file, const std::string& code, int secondary);

    FirmwareFilesClass& m_firmwareFiles;
    WhatToFlash m_whatToFlash;
    std::string m_portName;
    IdMap m_idMap;
    bool m_force;
    // Kept for the controller's life, so that the flashers never refer to a port object
    // that is gone; it is open only during UpdateFirmware.
    FirmwareSerialClass m_serial;
    std::shared_ptr<FlasherClass> m_mainFlasher;
    std::shared_ptr<FlasherClass> m_secondaryFlasher;
    FirmwareUpdateProgress m_progress;
    ProgressCallbacks m_callbacks;
};

}  // namespace qdrm::firmware_updater
