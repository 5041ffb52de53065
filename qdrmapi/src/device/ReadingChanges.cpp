/*
 * Maps a command line to the set of held readings it may change, judged by its first word and, for
 * "proxy", by the second. An unlisted command gives the empty set.
 */
#include "qdrmapi/device/ReadingChanges.h"

#include "qdrmapi/device/CommandLineText.h"

namespace qdrm::api {

HeldReadings ReadingsChangedBy(std::string_view line) {
    const std::string_view first = FirstWordOf(line);
    if (first == "reboot") return kEveryHeldReading;
    if (first == "mode") return BitOf(HeldReading::PortStates);
    if (first == "crf" || first == "cef" || first == "sef") return BitOf(HeldReading::Health);
    if (first == "proxy") {
        // Cutting after the found word also copes with text before it: " proxy gate" leaves "
        // gate".
        const std::string_view rest = line.substr(line.find(first) + first.size());
        return FirstWordOf(rest) == "gate" ? BitOf(HeldReading::Gates) : HeldReadings{0};
    }
    constexpr std::string_view kSettings = "settings_";
    if (first.starts_with(kSettings) && first.size() > kSettings.size() && first != "settings_display" &&
        first != "settings_unlock" && first != "settings_lock")
        return BitOf(HeldReading::Settings);
    return 0;
}

}  // namespace qdrm::api
