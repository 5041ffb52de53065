/*
 * Builds and recognises settings command lines, and tells whether a line or a whole script would
 * change settings. Building and recognising are strict: names and values must pass character
 * checks. The search for changes is lenient, ignoring case and leading blanks and looking only at
 * a line's first word.
 */
#include "qdrmapi/device/SettingsLine.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "qdrmapi/device/CommandLineText.h"

namespace qdrm::api {

namespace {
constexpr std::string_view kPrefix = "settings_";

bool IsWordCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
}  // namespace

bool IsValidSettingName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!IsWordCharacter(c) && c != '.' && c != '-') return false;
    return true;
}

bool IsValidSettingValue(std::string_view value) { return IsValidCommandText(value); }

bool MakeSettingsSetLine(std::string& line, std::string_view name, std::string_view value) {
    if (!IsValidSettingName(name) || !IsValidSettingValue(value)) return false;
    line.assign(kSettingsSetPrefix).append(name).append(" ").append(value);
    return true;
}

bool IsSettingsLine(std::string_view line) {
    // The prefix without its last character also enters this branch; the rest is then empty, fails
    // the name check and gives false.
    if (line.starts_with(kSettingsSetPrefix) || line == kSettingsSetPrefix.substr(0, kSettingsSetPrefix.size() - 1)) {
        const std::string_view rest = line.substr(std::min(line.size(), kSettingsSetPrefix.size()));
        const std::size_t space = rest.find(' ');
        if (!IsValidSettingName(rest.substr(0, space))) return false;
        // A name alone is enough; otherwise the value is everything after the first space, further
        // spaces included.
        return space == std::string_view::npos || IsValidSettingValue(rest.substr(space + 1));
    }
    if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return false;
    for (const char c : line.substr(kPrefix.size()))
        if (!IsWordCharacter(c)) return false;
    return true;
}

bool ChangesHubSettings(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    const std::string_view first = line.substr(0, line.find_first_of(" \t\r"));
    const auto lowered = [](std::string_view text) {
        std::string out(text);
        // The cast is needed because std::tolower is undefined for negative values other than EOF.
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string word = lowered(first);
    // For example, " Settings_Reset now" gives settings_reset and returns true; settings_display
    // is the one exempt word.
    return word.starts_with(kPrefix) && word != "settings_display";
}

bool ScriptChangesHubSettings(std::string_view script) {
    while (!script.empty()) {
        const std::size_t end = script.find('\n');
        // On the last line end is npos, and substr then takes all that is left.
        if (ChangesHubSettings(script.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        script.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace qdrm::api
