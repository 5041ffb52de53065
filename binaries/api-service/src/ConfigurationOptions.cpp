#include "qdrmapiservice/ConfigurationOptions.h"

#include <algorithm>
#include <string>
#include <thread>

#include "qdrmapi/usb/USBTree.h"
#include "qdrmapiservice/NumberOptions.h"
#include "qdrmhttp/config/ConfigurationPageOption.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm {

namespace {

using http::ConfigurationPageOption;
using http::ConfigurationPageOptionType;

// The battery monitor reads its three options from the settings when it starts; until
// it is part of the service, the page reads and writes them there, with the monitor's
// rules for missing and out-of-range values.
constexpr const char* kBatteryEnabled = "battery-update-enabled";
constexpr const char* kBatteryConcurrency = "battery-update-concurrency";
constexpr const char* kBatteryFrequency = "battery-update-frequency-seconds";
constexpr std::int32_t kDefaultFrequencySeconds = 60;
// The least values that make sense; the page shows them and the service keeps to them
// whatever a form sends.
constexpr std::int32_t kMinConcurrency = 1;
constexpr std::int32_t kMinFrequencySeconds = 5;

// The settings store, made by its first user; the page may well be the first.
lib::Settings& Store() { return lib::Settings::CreateOnce(); }

std::int32_t DefaultConcurrency() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

// A stored integer below the least value counts as that; a missing or non-integer one
// as the default.
std::int32_t StoredCount(const char* key, std::int32_t fallback, std::int32_t least) {
    const json::ValueCopy value = Store().Get(key);
    if (!value->IsInt()) return fallback;
    return std::max(least, value->GetInt());
}

std::string StoreCount(const char* key, const std::string& text, std::int32_t least) {
    Store().Set(key, std::max(least, ParseConfigurationNumber(text)));
    return {};
}

std::string GetBatteryUpdates() {
    const json::ValueCopy value = Store().Get(kBatteryEnabled);
    return value->IsBool() && !value->GetBool() ? "0" : "1";
}

std::string SetBatteryUpdates(const std::string& value) {
    Store().Set(kBatteryEnabled, value == "1");
    return {};
}

ConfigurationPageOption& Add(const char* key, const char* title, ConfigurationPageOption::Getter getter,
                             ConfigurationPageOption::Setter setter, ConfigurationPageOptionType type, const char* help) {
    auto& options = http::ConfigurationPage::m_options;
    options.emplace_back(key, title, std::move(getter), std::move(setter), type);
    options.back().m_help = help;
    return options.back();
}

}  // namespace

void RegisterConfigurationOptions() {
    using enum ConfigurationPageOptionType;
    Add("battery-updates", "Battery Updates Enabled", GetBatteryUpdates, SetBatteryUpdates, Checkbox,
        "Enable or disable battery state updates. Disabling will stop all battery state updates, which in turn "
        "means that the API will not be able to report battery state to applications such as Quendarium Connect.");
    Add(
        "battery-concurrency", "Battery Update Concurrency",
        [] { return std::to_string(StoredCount(kBatteryConcurrency, DefaultConcurrency(), kMinConcurrency)); },
        [](const std::string& value) { return StoreCount(kBatteryConcurrency, value, kMinConcurrency); }, Number,
        "Number of battery state updates to perform concurrently. The default is a sensible use of available CPU "
        "cores. Increase for faster updates, but more CPU usage over multiple threads.")
        .m_min = kMinConcurrency;
    Add(
        "battery-frequency", "Battery Update Frequency (seconds)",
        [] { return std::to_string(StoredCount(kBatteryFrequency, kDefaultFrequencySeconds, kMinFrequencySeconds)); },
        [](const std::string& value) { return StoreCount(kBatteryFrequency, value, kMinFrequencySeconds); }, Number,
        "Frequency of battery state updates in seconds. The default is 1 minute.")
        .m_min = kMinFrequencySeconds;
    Add(
        "fix-apple", "Enable Apple Fix",
        [] {
            Store();
            return std::string(api::USBTree::IsAppleFixEnabled() ? "1" : "0");
        },
        [](const std::string& value) {
            Store();
            api::USBTree::SetAppleFixEnabled(value == "1");
            return std::string();
        },
        Checkbox,
        "This fixes cases where devices can be missing in Configurator although they're still present to the "
        "system. Especially noticeable if you plug in many Apple devices simultaneously. Generally leave this "
        "enabled, however it has been known for new versions of macOS to introduce subtle changes that can "
        "subsequently cause Apple devices to restart over and over.");
}

}  // namespace qdrm
