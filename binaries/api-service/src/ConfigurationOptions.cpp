#include "qdrmapiservice/ConfigurationOptions.h"

#include <string>

#include "qdrmhttp/config/ConfigurationPageOption.h"

namespace qdrm {

namespace {

using http::ConfigurationPageOption;
using http::ConfigurationPageOptionType;

// The battery monitor and the USB tree own these settings; until they are part of the
// service the options show no value and refuse changes. Their setters then read a
// checkbox as exactly "1" and a number with ParseConfigurationNumber.
constexpr const char* kNoOwner = "This setting is not available yet";

ConfigurationPageOption& Add(const char* key, const char* title, ConfigurationPageOptionType type, const char* help) {
    auto& options = http::ConfigurationPage::m_options;
    options.emplace_back(
        key, title, [] { return std::string(); }, [](const std::string&) { return std::string(kNoOwner); }, type);
    options.back().m_help = help;
    return options.back();
}

}  // namespace

void RegisterConfigurationOptions() {
    using enum ConfigurationPageOptionType;
    // Owner: BatteryMonitor::SetOptionEnabled, saved as "battery-update-enabled".
    Add("battery-updates", "Battery Updates Enabled", Checkbox,
        "Enable or disable battery state updates. Disabling will stop all battery state updates, which in turn "
        "means that the API will not be able to report battery state to applications such as Quendarium Connect.");
    // Owner: BatteryMonitor::SetOptionConcurrency, saved as "battery-update-concurrency".
    Add("battery-concurrency", "Battery Update Concurrency", Number,
        "Number of battery state updates to perform concurrently. The default is a sensible use of available CPU "
        "cores. Increase for faster updates, but more CPU usage over multiple threads.")
        .m_min = 1;
    // Owner: BatteryMonitor::SetOptionFrequency, saved as "battery-update-frequency-seconds".
    Add("battery-frequency", "Battery Update Frequency (seconds)", Number,
        "Frequency of battery state updates in seconds. The default is 1 minute.")
        .m_min = 5;
    // Owner: USBTree::SetAppleFixEnabled, saved as "apple-fix".
    Add("fix-apple", "Enable Apple Fix", Checkbox,
        "This fixes cases where devices can be missing in Configurator although they're still present to the "
        "system. Especially noticeable if you plug in many Apple devices simultaneously. Generally leave this "
        "enabled, however it has been known for new versions of macOS to introduce subtle changes that can "
        "subsequently cause Apple devices to restart over and over.");
}

}  // namespace qdrm
