#pragma once
// Lines of the hub's stored-settings commands. Callers build "settings_set" lines only
// through MakeSettingsSetLine, and RunNvRamStrings sends only lines IsSettingsLine
// accepts, so that no name or value can add a command of its own.
#include <string>
#include <string_view>

namespace qdrm::api {

// The start of every "settings_set" line.
inline constexpr std::string_view kSettingsSetPrefix = "settings_set ";

// One or more of A-Z, a-z, 0-9, '_', '.' and '-'.
bool IsValidSettingName(std::string_view name);
// Printable ASCII, spaces included.
bool IsValidSettingValue(std::string_view value);
// "settings_set NAME VALUE"; false, `line` untouched, when the name or value is not valid.
bool MakeSettingsSetLine(std::string& line, std::string_view name, std::string_view value);
// A settings command without arguments ("settings_unlock", "settings_display", ...), or
// "settings_set" with a valid name and an optional valid value.
bool IsSettingsLine(std::string_view line);
// A command line that changes or unlocks the hub's stored settings: its first word
// (leading blanks ignored, any letter case) begins "settings_" and is not the read
// "settings_display". Such a line needs the scope of the settings route on every route.
bool ChangesHubSettings(std::string_view line);
// A script of lines separated by line feeds, one of which does.
bool ScriptChangesHubSettings(std::string_view script);

}  // namespace qdrm::api
