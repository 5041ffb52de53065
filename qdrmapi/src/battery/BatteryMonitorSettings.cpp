// The battery monitor's options, as the settings store keeps them.
#include <algorithm>

#include <gsl/narrow>

#include "LogSections.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::api {

namespace {

// The names are handed on as plain C strings without a length, so each m_name must end with a null
// character.
constexpr const char* kEnabledKey = lib::setting::kBatteryUpdateEnabled.m_name.data();
constexpr const char* kFrequencyKey = lib::setting::kBatteryUpdateFrequency.m_name.data();
constexpr const char* kConcurrencyKey = lib::setting::kBatteryUpdateConcurrency.m_name.data();
constexpr const char* kAdbServerKey = lib::setting::kAdbServer.m_name.data();
constexpr int kDefaultFrequency = 60;

const char* DefaultMark(bool isDefault) { return isDefault ? " (default)" : ""; }
const char* EnabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }

// A stored integer below 1 counts as 1; none, or another type, gives the default.
int StoredCount(lib::Settings& settings, const char* key, int fallback, bool& isDefault) {
    const json::ValueCopy value = settings.Get(key);
    // Tells the log where the number came from. A stored 0 gives 1 and is not marked as default; a
    // stored text gives the fallback and is.
    isDefault = !value->IsInt();
    return isDefault ? fallback : std::max(1, value->GetInt());
}

}  // namespace

// Takes over the stored options without starting or stopping updates; ReloadSettings does that
// afterwards. The constructor calls it too.
void BatteryMonitor::LoadSettings() {
    auto& settings = lib::Settings::CreateOnce();
    const json::ValueCopy enabled = settings.Get(kEnabledKey);
    // Only a stored false switches updates off.
    m_enabled.store(!(enabled->IsBool() && !enabled->GetBool()));
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor updates %s%s", EnabledText(m_enabled.load()),
                   DefaultMark(!enabled->IsBool()));
    bool isDefault = false;
    m_updateFrequency.store(StoredCount(settings, kFrequencyKey, kDefaultFrequency, isDefault));
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor update frequency set to %lld seconds%s",
                   static_cast<long long>(m_updateFrequency.load()), DefaultMark(isDefault));
    m_concurrency.store(StoredCount(settings, kConcurrencyKey, UPDATE_CONCURRENCY_DEFAULT, isDefault));
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor update concurrency set to %d%s", m_concurrency.load(),
                   DefaultMark(isDefault));

    // Starts from the server in use, so that fields other than host and port are kept. Those two
    // go back to their standard values first; otherwise an address deleted from the settings would
    // stay in force until the program ends.
    AdbServer server = AdbInterface::GetServer();
    const AdbServer standard;
    server.m_host = standard.m_host;
    server.m_port = standard.m_port;
    const json::ValueCopy address = settings.Get(kAdbServerKey);
    if (address->IsString() && !AdbInterface::ParseServerAddress(address->GetString(), server))
        QDRM_LOG_WARN("BatteryMonitor: \"%s\" is no host:port; the adb server is taken at %s:%u", kAdbServerKey,
                      server.m_host.c_str(), static_cast<unsigned>(server.m_port));
    AdbInterface::SetServer(server);
}

void BatteryMonitor::ReloadSettings() {
    LoadSettings();
    // Applied at once: enabled updates run soon with the new values, and disabled ones lose a
    // timer that may still be waiting.
    if (m_enabled.load())
        TriggerUpdate(m_timing.m_newDevice);
    else
        StopUpdateTimer();
}

void BatteryMonitor::SetOptionEnabled(bool enabled) {
    // Setting the present state again neither triggers an update nor writes to the store.
    if (m_enabled.load() == enabled) return;
    QDRM_LOG_INFO("BatteryMonitor updates %s", EnabledText(enabled));
    m_enabled.store(enabled);
    if (enabled)
        TriggerUpdate(m_timing.m_newDevice);
    else
        StopUpdateTimer();
    lib::Settings::CreateOnce().Set(kEnabledKey, enabled);
}

void BatteryMonitor::SetOptionFrequency(std::int64_t seconds) {
    QDRM_LOG_INFO("BatteryMonitor update frequency set to %lld seconds", static_cast<long long>(seconds));
    // Checked before anything changes: 2147483648 seconds does not fit the stored 32-bit value and
    // throws here, with the running frequency, the timer and the settings untouched.
    const auto stored = gsl::narrow<std::int32_t>(seconds);
    m_updateFrequency.store(seconds);
    // The waiting timer still has the old interval. It is dropped, and the update triggered next
    // takes its place, unless updates are disabled.
    StopUpdateTimer();
    if (m_enabled.load()) TriggerUpdate(m_timing.m_newDevice);
    lib::Settings::CreateOnce().Set(kFrequencyKey, stored);
}

void BatteryMonitor::SetOptionConcurrency(int concurrency) {
    // A batch with no worker would never run.
    concurrency = std::max(1, concurrency);
    QDRM_LOG_INFO("BatteryMonitor update concurrency set to %d", concurrency);
    m_concurrency.store(concurrency);
    // The raised value is stored, so a request for 0 is kept as 1, the same lower limit that
    // StoredCount applies on loading. No update is triggered and the timer keeps running.
    lib::Settings::CreateOnce().Set(kConcurrencyKey, static_cast<std::int32_t>(concurrency));
}

}  // namespace qdrm::api
