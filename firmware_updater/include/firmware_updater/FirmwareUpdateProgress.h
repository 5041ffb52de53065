#pragma once
// How a firmware update reports its way: the stage and percentage of the board being
// flashed, and the callbacks that receive them on the update's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qdrm::firmware_updater {

class FlasherClass;

enum class FirmwareUpdateStage : std::int32_t {
    Connecting = 0,
    Initialising = 1,
    Erasing = 2,
    Updating = 3,
    Verifying = 4,
    Complete = 5,
    Rebooted = 6,
    Skipped = 7,
};

struct FirmwareUpdateProgress {
    int percent = 0;
    FirmwareUpdateStage stage = FirmwareUpdateStage::Connecting;
    // 1 while the display or proxy board is handled, 0 for the main board.
    int secondaryBoard = 0;
    std::string currentVersion;
    std::string newVersion;
    // The main board's flasher.
    std::shared_ptr<FlasherClass> flasher;
};

struct ProgressCallbacks {
    // After every change of percent or stage.
    std::function<void(const FirmwareUpdateProgress&)> progress;
    // Once per flashed image, just before its final reboot.
    std::function<void()> beforeReboot;
    // A label of bootloader traffic, then its raw bytes.
    std::function<void(std::string_view)> traceText;
    std::function<void(std::string_view)> traceData;
};

}  // namespace qdrm::firmware_updater
