#pragma once
// The record of one running or finished firmware update of a hub, shared by pointer
// between the update's task, which changes it, and the API, which reports it. Its
// values are read and changed as a whole under the record's own lock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "firmware_updater/FirmwareUpdateProgress.h"
#include "qdrmapi/device/FirmwareType.h"

namespace qdrm::api {

class FirmwareUpdateResult {
public:
    struct Values {
        // The board being flashed.
        FirmwareType m_type = FirmwareType::None;
        std::string m_previousVersion;
        std::string m_version;
        std::chrono::system_clock::time_point m_started{};
        // Zero until the stage reaches complete.
        std::chrono::system_clock::time_point m_finished{};
        firmware_updater::FirmwareUpdateStage m_stage = firmware_updater::FirmwareUpdateStage::Initialising;
        // Percent of the current stage.
        std::int32_t m_progress = 0;
        // Empty unless the update failed.
        std::string m_error;
    };

    FirmwareUpdateResult() = default;
    explicit FirmwareUpdateResult(Values values) : m_values(std::move(values)) {}

    Values Get() const {
        std::lock_guard lock(m_mutex);
        return m_values;
    }
    template <typename F>
    void Change(F&& change) {
        std::lock_guard lock(m_mutex);
        change(m_values);
    }

private:
    mutable std::mutex m_mutex;
    Values m_values;
};

// "connecting", "initialising", "erasing", "updating", "verifying", "complete",
// "rebooted", "skipped"; "None" for any other value.
const char* GetFirmwareUpdateStageStringLower(firmware_updater::FirmwareUpdateStage stage);

}  // namespace qdrm::api
