#pragma once
// A simulated hub to flash, with firmware files made for its bootloaders, and update
// waits short enough for tests.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "TempFolder.h"
#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/FirmwareUpdateProgress.h"
#include "firmware_updater/FirmwareUpdateTiming.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"

namespace qdrm::test {

inline firmware_updater::FirmwareUpdateTiming FastTiming() {
    using namespace std::chrono_literals;
    firmware_updater::FirmwareUpdateTiming timing;
    timing.promptWindow = 1000ms;
    timing.replyLimit = 5000ms;
    timing.afterCommand = 1ms;
    timing.afterDisplayUpdate = 20ms;
    timing.pcpTimeout = 2000ms;
    timing.displayPcpTimeout = 3000ms;
    timing.displayByteDelay = 0ms;
    timing.beforeVerify = 0ms;
    timing.beforeReboot = 0ms;
    timing.afterReboot = 1ms;
    return timing;
}

// A simulated image of `size` program bytes for `code`, fitting any hardware unless one is named.
inline hubsim::SimulatedImage Image(const std::string& code, const std::string& version, std::size_t size = 3 * 768,
                                    std::uint8_t hardware = 0) {
    hubsim::SimulatedImage image;
    image.m_code = code;
    image.m_version = version;
    image.m_size = size;
    image.m_hardwareId = hardware;
    image.m_seed = static_cast<std::uint32_t>(size * 31 + hardware * 7 + code[0] + version.size());
    return image;
}

// How many of this process's descriptors refer to the file, also once it is gone (a
// pseudo-terminal whose other side closed).
inline int OpenDescriptorsOf(const std::string& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (target == path || target == path + " (deleted)") ++count;
    }
    return count;
}

struct ProgressStep {
    int percent;
    firmware_updater::FirmwareUpdateStage stage;
    int secondary;
    bool operator==(const ProgressStep&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ProgressStep& step) {
    return out << "{" << step.percent << ", " << static_cast<int>(step.stage) << ", " << step.secondary << "}";
}

class FlashTestBed {
public:
    explicit FlashTestBed(hubsim::HubModel model) : m_sim(std::move(model)) {
        m_sim.ModifyFaults([](hubsim::Faults& faults) { faults.m_rebootSilence = std::chrono::milliseconds(20); });
    }

    // Writes a file of simulated images and loads it.
    std::string AddFile(const std::string& name, const std::vector<hubsim::SimulatedImage>& images) {
        const std::string path = m_folder.Write(name, hubsim::SimulatedFirmwareFile(images)).string();
        m_files.LoadFirmware(path);
        return path;
    }

    firmware_updater::ProgressCallbacks Callbacks() {
        firmware_updater::ProgressCallbacks callbacks;
        callbacks.progress = [this](const firmware_updater::FirmwareUpdateProgress& progress) {
            m_steps.push_back({progress.percent, progress.stage, progress.secondaryBoard});
            m_versions.push_back(progress.currentVersion + ">" + progress.newVersion);
        };
        callbacks.beforeReboot = [this] { ++m_beforeReboot; };
        callbacks.traceText = [this](std::string_view label) { m_traceLabels.emplace_back(label); };
        callbacks.traceData = [this](std::string_view bytes) { m_traceData.emplace_back(bytes); };
        return callbacks;
    }

    // The simulator takes the last packet of a flash on its own thread, after the update
    // has returned: waits until the board runs `version`.
    bool RunsVersion(const std::string& version, hubsim::BootBoard board = hubsim::BootBoard::Main) const {
        return Eventually([&] {
            const hubsim::HubModel model = m_sim.Model();
            const std::string& running = board == hubsim::BootBoard::Main      ? model.m_firmware
                                         : board == hubsim::BootBoard::Display ? model.m_displayFirmware
                                                                               : model.m_proxyFirmware;
            return running == version;
        }, std::chrono::seconds(5));
    }

    bool SawStage(firmware_updater::FirmwareUpdateStage stage) const {
        for (const ProgressStep& step : m_steps)
            if (step.stage == stage) return true;
        return false;
    }

    hubsim::HubSimulator m_sim;
    TempFolder m_folder;
    firmware_updater::FirmwareFilesClass m_files;
    std::vector<ProgressStep> m_steps;
    std::vector<std::string> m_versions;
    int m_beforeReboot = 0;
    std::vector<std::string> m_traceLabels;
    std::vector<std::string> m_traceData;
};

}  // namespace qdrm::test
