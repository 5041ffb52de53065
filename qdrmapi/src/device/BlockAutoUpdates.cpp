/*
 * Pauses the polling of a hub for as long as an object of this kind exists. Pauses can overlap and
 * are counted on the device: the one that raises the count from 0 stops the polling and waits for
 * a running command, and the one that brings it back to 0 resumes.
 */
#include "qdrmapi/device/BlockAutoUpdates.h"

#include <chrono>
#include <cstring>

#include "LogSections.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

namespace {
constexpr std::chrono::seconds kAutoUpdateCommandWait{2};
}  // namespace

BlockAutoUpdates::BlockAutoUpdates(LocalDevice& device, const char* reason)
    : DebugName(reason ? reason : ""), m_device(device) {
    // The wait check is skipped for the disconnect reason, which is recognised by its text, not by
    // its pointer.
    if (std::strcmp(m_debugName.c_str(), kDisconnected) != 0) device.AssertMayWait("Pausing the polling");
    const std::int32_t before = device.m_blockAutoUpdates.fetch_add(1);
    QDRM_LOG_DEBUG(kHubSection, "[%s] ++BlockAutoUpdates = %d%s (%s)", device.GetLogName(), before + 1,
                   before == 0 ? " - stopping because of " : "", m_debugName.c_str());
    if (before != 0) return;
    // Polling stops before the wait, so that it does not keep supplying new commands to wait for.
    device.StopAutoUpdate();
    bool waiting = false;
    const bool finished = device.WaitOnHub(
        [&] {
            const auto provider = device.OutstandingCommand();
            if (!provider) return true;
            // The condition can be tested many times; the flag lets the message appear once.
            if (!waiting)
                QDRM_LOG_DEBUG(kHubSection, "[%s] BlockAutoUpdates - WAITING for '%s'", device.GetLogName(),
                               provider->IsConfidential() ? "<confidential>" : provider->m_expectedEcho.c_str());
            waiting = true;
            return false;
        },
        "command to finish", kAutoUpdateCommandWait);
    // After two seconds without success the pause goes ahead anyway, and only this message is
    // missing.
    if (finished && waiting) QDRM_LOG_DEBUG(kHubSection, "[%s] BlockAutoUpdates - WAITED success", device.GetLogName());
}

BlockAutoUpdates::~BlockAutoUpdates() {
    // Stamped before the count drops, so that whoever sees no pause sees this one's end.
    m_device.m_pauseEndedAt.store(parser::IDataProvider::Now());
    const std::int32_t before = m_device.m_blockAutoUpdates.fetch_sub(1);
    QDRM_LOG_DEBUG(kHubSection, "[%s] --BlockAutoUpdates = %d%s", m_device.GetLogName(), before - 1,
                   before == 1 ? " - resuming" : "");
    if (before != 1) return;
    // A command held back while polling paused goes out now rather than at a prompt
    // that nothing else would bring.
    if (m_device.IsReady()) m_device.WriteNextQueuedCommand();
    // Polling starts last, so the held-back command gets its chance first.
    m_device.StartAutoUpdate();
}

}  // namespace qdrm::api
