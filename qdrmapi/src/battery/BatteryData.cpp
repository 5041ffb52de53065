#include "qdrmapi/battery/BatteryData.h"

#include <array>

namespace qdrm::api {

namespace {

template <std::size_t N>
std::string_view TextAt(const std::array<std::string_view, N>& texts, std::int32_t value, std::int32_t first = 0) {
    const std::int64_t index = static_cast<std::int64_t>(value) - first;
    if (index < 0 || index >= static_cast<std::int64_t>(N)) return "none";
    return texts[static_cast<std::size_t>(index)];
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
    return TextAt(texts, static_cast<std::int32_t>(level), 1);
}

}  // namespace qdrm::api
