#include "qdrmapi/device/SettingsLine.h"

#include <algorithm>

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
    if (line.starts_with(kSettingsSetPrefix) || line == kSettingsSetPrefix.substr(0, kSettingsSetPrefix.size() - 1)) {
        const std::string_view rest = line.substr(std::min(line.size(), kSettingsSetPrefix.size()));
        const std::size_t space = rest.find(' ');
        if (!IsValidSettingName(rest.substr(0, space))) return false;
        return space == std::string_view::npos || IsValidSettingValue(rest.substr(space + 1));
    }
    if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return false;
    for (const char c : line.substr(kPrefix.size()))
        if (!IsWordCharacter(c)) return false;
    return true;
}

}  // namespace qdrm::api
