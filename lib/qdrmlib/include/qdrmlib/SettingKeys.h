#pragma once
// The keys of the API service's settings file, each with who may change it through the
// API. A key that decides whom the service trusts, where it connects or which files it
// reads, or how much a client may make it hold, is guarded: only an administrator or a
// client on this computer changes it. A new key is added here, with its guard.
#include <string_view>

namespace qdrm::lib {

enum class SettingGuard {
    Write,  // any client that may write the settings
    Admin,  // an administrator's token, or a client on this computer
};

struct SettingKey {
    std::string_view m_name;
    SettingGuard m_guard;
};

namespace setting {

// Host names that count as this computer.
inline constexpr SettingKey kTrustedHostNames{"trusted-host-names", SettingGuard::Admin};
// What a client that reads nothing may leave waiting.
inline constexpr SettingKey kClientQueueLimitMiB{"client-queue-limit-mib", SettingGuard::Admin};
// The Android Debug Bridge server the battery monitor connects to, "host:port".
inline constexpr SettingKey kAdbServer{"battery-adb-server", SettingGuard::Admin};
// The file of the protected hub commands' key pieces.
inline constexpr SettingKey kProtectedCommandKeyFile{"protected-command-key-file", SettingGuard::Admin};

inline constexpr SettingKey kBatteryUpdateEnabled{"battery-update-enabled", SettingGuard::Write};
inline constexpr SettingKey kBatteryUpdateFrequency{"battery-update-frequency-seconds", SettingGuard::Write};
inline constexpr SettingKey kBatteryUpdateConcurrency{"battery-update-concurrency", SettingGuard::Write};
inline constexpr SettingKey kAppleFix{"apple-fix", SettingGuard::Write};
inline constexpr SettingKey kConsoleWidth{"console-width", SettingGuard::Write};
inline constexpr SettingKey kConsoleHeight{"console-height", SettingGuard::Write};

inline constexpr SettingKey kAll[] = {
    kTrustedHostNames,       kClientQueueLimitMiB,    kAdbServer,        kProtectedCommandKeyFile,
    kBatteryUpdateEnabled,   kBatteryUpdateFrequency, kBatteryUpdateConcurrency,
    kAppleFix,               kConsoleWidth,           kConsoleHeight,
};

}  // namespace setting

}  // namespace qdrm::lib
