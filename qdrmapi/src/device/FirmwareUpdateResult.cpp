/*
 * Maps each firmware update stage to a fixed lower-case word; the strings are literals, so callers
 * may keep the pointer and must not free it.
 */
#include "qdrmapi/device/FirmwareUpdateResult.h"

namespace qdrm::api {

const char* GetFirmwareUpdateStageStringLower(firmware_updater::FirmwareUpdateStage stage) {
    using Stage = firmware_updater::FirmwareUpdateStage;
    switch (stage) {
        case Stage::Connecting: return "connecting";
        case Stage::Initialising: return "initialising";
        case Stage::Erasing: return "erasing";
        case Stage::Updating: return "updating";
        case Stage::Verifying: return "verifying";
        case Stage::Complete: return "complete";
        case Stage::Rebooted: return "rebooted";
        case Stage::Skipped: return "skipped";
    }
    // Reached for a stage value that no case names; this fallback is capitalised, unlike the rest.
    return "None";
}

}  // namespace qdrm::api
