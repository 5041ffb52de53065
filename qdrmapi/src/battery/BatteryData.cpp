/*
 * Keeps the latest values of one phone and runs their updates. Query copies the values under the
 * mutex, lets QueryImpl change the copy without holding it, and swaps the result in through
 * Publish. Readers therefore get the old or the new set, never a half-filled one, and do not wait
 * for a slow device. The rest turns enum values into texts and hashes the readings.
 */
#include "qdrmapi/battery/BatteryData.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

template <std::size_t N>
std::string_view TextAt(const std::array<std::string_view, N>& texts, std::int32_t value, std::int32_t first = 0) {
    // Widened to 64 bits so that the subtraction cannot overflow. With `first` 1, value 2 gives
    // index 1, while value 0 gives -1 and so "none".
    const std::int64_t index = static_cast<std::int64_t>(value) - first;
    if (index < 0 || index >= static_cast<std::int64_t>(N)) return "none";
    return texts[static_cast<std::size_t>(index)];
}

// Zero of either sign hashes as 0, any other value as its bit pattern.
std::uint64_t TemperatureHash(float temperature) {
    // 0.0 and -0.0 compare equal but differ in the sign bit, so without this equal temperatures
    // would hash differently.
    return temperature == 0.0f ? 0 : std::bit_cast<std::uint32_t>(temperature);
}

}  // namespace

std::string_view GetBatteryDataSourceString(BatteryDataSource source) {
    static constexpr std::array<std::string_view, 3> texts{"none", "adb", "imobiledevice"};
    return TextAt(texts, static_cast<std::int32_t>(source));
}

std::string_view GetBatteryChargingStatusString(ChargingStatus status) {
    static constexpr std::array<std::string_view, 6> texts{"none",        "unknown",      "charging",
                                                           "discharging", "not-charging", "full"};
    return TextAt(texts, static_cast<std::int32_t>(status));
}

std::string_view GetBatteryHealthString(BatteryHealth health) {
    static constexpr std::array<std::string_view, 6> texts{"none", "best", "good", "ok", "bad", "worst"};
    return TextAt(texts, static_cast<std::int32_t>(health));
}

std::string_view GetTrustLevelString(TrustLevel level) {
    static constexpr std::array<std::string_view, 8> texts{"none",   "not-paired", "paired", "pending",
                                                           "failed", "prohibited", "denied", "error"};
    // Trust levels are numbered from 1 here: 1 is "none" and 2 is "not-paired".
    return TextAt(texts, static_cast<std::int32_t>(level), 1);
}

void BatteryValues::AppendError(std::string_view text) {
    if (!m_lastError.empty()) m_lastError += ", ";
    m_lastError += text;
}

BatteryData::BatteryData(std::string serial, BatteryDataSource source) : m_serial(std::move(serial)) {
    m_values.m_dataSource = source;
}

BatteryData::~BatteryData() = default;

bool BatteryData::Query() {
    // During shutdown nothing is touched: no times change and no waiter is notified.
    if (ICoreStatus::IsCoreShuttingDown()) return false;
    QDRM_LOG_DEBUG(kBatterySection, "Updating : %s", PrintableText(m_serial).c_str());
    m_queryRunning.store(true);
    BatteryValues values;
    {
        std::lock_guard lock(m_mutex);
        // Noted before the slow read, so that GetLastAttemptTime already counts an update that is
        // still running.
        m_lastStart = std::chrono::steady_clock::now();
        // Starting from the current values lets a field that this update does not read keep its
        // last reading.
        values = m_values;
    }
    bool read = false;
    try {
        read = QueryImpl(values);
    } catch (const std::exception& e) {
        // A value out of range, say: the update fails, with the reason kept.
        values.AppendError(e.what());
    }
    // A device whose first update read nothing is shown all the same, with its error.
    if (values.m_currentTime == WallTime{}) values.m_currentTime = std::chrono::system_clock::now();
    // Stamped for failed updates too, so this is the time of the last finished attempt, not of the
    // last success.
    values.m_lastQueryTime = std::chrono::steady_clock::now();
    Publish(std::move(values));
    // The values are published before the flag falls and the waiters are notified, so whoever sees
    // the query end finds its result.
    m_queryRunning.store(false);
    m_queryEnded.Notify();
    return read;
}

BatteryValues BatteryData::Values() const {
    std::lock_guard lock(m_mutex);
    return m_values;
}

BatteryData::WallTime BatteryData::GetCurrentTime() const {
    std::lock_guard lock(m_mutex);
    return m_values.m_currentTime;
}

BatteryData::SteadyTime BatteryData::GetLastQueryTime() const {
    std::lock_guard lock(m_mutex);
    return m_values.m_lastQueryTime;
}

BatteryData::SteadyTime BatteryData::GetLastAttemptTime() const {
    std::lock_guard lock(m_mutex);
    // While an update runs, its start is the later of the two; once it has ended, or after
    // SetUnavailable, the query time is.
    return std::max(m_values.m_lastQueryTime, m_lastStart);
}

void BatteryData::SetUnavailable(std::string_view reason) {
    std::lock_guard lock(m_mutex);
    m_values.m_currentTime = std::chrono::system_clock::now();
    m_values.m_lastQueryTime = std::chrono::steady_clock::now();
    // Replaces the earlier error, where AppendError would add to it. Level, temperature and the
    // other readings stay as they were.
    m_values.m_lastError = reason;
}

void BatteryData::Publish(BatteryValues values) {
    std::lock_guard lock(m_mutex);
    // `values` now holds the old set. As a parameter it outlives the local lock, so other threads
    // do not wait while it is destroyed.
    std::swap(m_values, values);
    // The old texts are freed after the lock is released.
}

// Hashes a copy, so the fields belong to one update and the mutex is not held during the hashing.
std::uint64_t BatteryData::GetCloudStorageHash() const { return GetCloudStorageHash(Values()); }

std::uint64_t BatteryData::GetCloudStorageHash(const BatteryValues& values) {
    std::uint64_t seed = 0x87654321;
    // Times and the error text are left out, so a new update with the same readings gives the same
    // hash. Changing the seed or the list of fields changes the hash of unchanged readings.
    lib::hash_combine(seed, values.m_phoneIdentity, values.m_phoneSoftwareVersion, values.m_currentLevel,
                      values.m_chargingStatus, TemperatureHash(values.m_temperature), values.m_healthPercent,
                      values.m_phoneProductType);
    return seed;
}

}  // namespace qdrm::api
