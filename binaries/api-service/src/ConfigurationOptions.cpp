/*
 * Puts four settings on the configuration page, each as a pair of functions that turn the live
 * value into text and text back into a change. The three battery settings reach the running
 * BatteryMonitor at the moment of the call, so they can be registered before it exists. The Apple
 * setting goes through static functions of USBTree and needs no monitor. A setter returns an empty
 * string on success and otherwise the message to show.
 */
#include "qdrmapiservice/ConfigurationOptions.h"

#include <functional>
#include <string>

#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapiservice/NumberOptions.h"
#include "qdrmhttp/config/ConfigurationPageOption.h"
#include "qdrmlib/Settings.h"

namespace qdrm {

namespace {

using http::ConfigurationPageOption;
using http::ConfigurationPageOptionType;

// The settings store, made by its first user; the page may well be the first.
lib::Settings& Store() { return lib::Settings::CreateOnce(); }

constexpr const char* kNoMonitor = "The battery monitor is not running";

// The battery options go through the monitor, which applies and saves them.
std::string WithMonitor(const std::function<void(api::BatteryMonitor&)>& change) {
    auto* monitor = api::BatteryMonitor::Instance();
    // A change made without a monitor is refused with a message rather than lost silently.
    if (!monitor) return kNoMonitor;
    change(*monitor);
    return {};
}

// The getters' counterpart of WithMonitor: with no monitor the value is simply empty, as a getter
// has no way to report an error.
std::string ShowMonitor(const std::function<std::string(const api::BatteryMonitor&)>& show) {
    const auto* monitor = api::BatteryMonitor::Instance();
    return monitor ? show(*monitor) : std::string();
}

// A count of the page: at least 1.
std::string SetCount(const std::string& text, const std::function<void(api::BatteryMonitor&, std::int32_t)>& set) {
    // Text without a leading number gives 0 and is refused below, as is a value too large for 32
    // bits. "0x10" sets 16, and "12s" sets 12 because reading stops at the "s".
    const std::int32_t value = ParseConfigurationNumber(text);
    if (value < 1) return "Expects a whole number of at least 1";
    return WithMonitor([&](api::BatteryMonitor& monitor) { set(monitor, value); });
}

// The returned reference is for setting further fields at once, such as m_min; the next Add may
// move the options in memory.
ConfigurationPageOption& Add(const char* key, const char* title, ConfigurationPageOption::Getter getter,
                             ConfigurationPageOption::Setter setter, ConfigurationPageOptionType type, const char* help) {
    auto& options = http::ConfigurationPage::m_options;
    options.emplace_back(key, title, std::move(getter), std::move(setter), type);
    options.back().m_help = help;
    return options.back();
}

}  // namespace

// To be called once, since each call appends the four options again.
void RegisterConfigurationOptions() {
    using enum ConfigurationPageOptionType;
    Add(
        "battery-updates", "Battery Updates Enabled",
        [] {
            return ShowMonitor([](const auto& monitor) { return std::string(monitor.GetOptionEnabled() ? "1" : "0"); });
        },
        [](const std::string& value) {
            // Only "1" switches the updates on; other text switches them off.
            return WithMonitor([&](api::BatteryMonitor& monitor) { monitor.SetOptionEnabled(value == "1"); });
        },
        Checkbox,
        "Enable or disable battery state updates. Disabling will stop all battery state updates, which in turn "
        "means that the API will not be able to report battery state to applications such as Quendarium Connect.");
    Add(
        "battery-concurrency", "Battery Update Concurrency",
        [] { return ShowMonitor([](const auto& monitor) { return std::to_string(monitor.GetOptionConcurrency()); }); },
        [](const std::string& value) {
            return SetCount(value, [](auto& monitor, std::int32_t count) { monitor.SetOptionConcurrency(count); });
        },
        Number,
        "Number of battery state updates to perform concurrently. The default is a sensible use of available CPU "
        "cores. Increase for faster updates, but more CPU usage over multiple threads.")
        .m_min = 1;
    Add(
        "battery-frequency", "Battery Update Frequency (seconds)",
        [] { return ShowMonitor([](const auto& monitor) { return std::to_string(monitor.GetOptionFrequency()); }); },
        [](const std::string& value) {
            return SetCount(value, [](auto& monitor, std::int32_t seconds) { monitor.SetOptionFrequency(seconds); });
        },
        Number,
        "Frequency of battery state updates in seconds. The default is 1 minute.")
        .m_min = 5;
    Add(
        "fix-apple", "Enable Apple Fix",
        [] {
            Store();
            return std::string(api::USBTree::IsAppleFixEnabled() ? "1" : "0");
        },
        [](const std::string& value) {
            // The store must exist before the setting is changed, just as before it is read.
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
