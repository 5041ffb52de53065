#pragma once
// The log sections of the library's parts: the names a log filter selects them by.

namespace qdrm::lib {

inline constexpr const char* kConsoleSection = "lib.console";
inline constexpr const char* kWatcherSection = "lib.filesystem.watcher";
inline constexpr const char* kServiceSection = "lib.service";
inline constexpr const char* kServiceUserSection = "lib.service.user";
inline constexpr const char* kSettingsSection = "lib.settings";
inline constexpr const char* kTaskSection = "lib.task";
inline constexpr const char* kThreadSection = "lib.thread";
inline constexpr const char* kTimerSection = "lib.timer";
inline constexpr const char* kWatchdogSection = "lib.watchdog";

}  // namespace qdrm::lib
