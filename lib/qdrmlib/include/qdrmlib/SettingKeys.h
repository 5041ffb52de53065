#pragma once
// The keys of the API service's settings file, each with who may change it through the
// API and the type of JSON value its reader takes. A key that decides whom the service
// trusts, where it connects or which files it reads, or how much a client may make it
// hold, is guarded: only an administrator or a client on this computer changes it. A new
// key is added here, with its guard and its type; SettingsGuard.h checks both.
#include <cstdint>
#include <limits>
#include <string_view>

namespace qdrm::lib {

enum class SettingGuard {
    Write,  // any client that may write the settings
    Admin,  // an administrator's token, or a client on this computer
};

// What a key's reader takes; null (or no key) stands for the default with every type.
enum class SettingType {
    Boolean,
    Integer,   // a whole number written without fraction or exponent, -2^31 to 2^31-1
    Text,
    TextList,  // an array of texts
};

struct SettingKey {
    std::string_view m_name;
    SettingGuard m_guard;
    SettingType m_type;
    // The least whole number the reader takes rather than ignores.
    std::int32_t m_least = std::numeric_limits<std::int32_t>::min();
};

namespace setting {

// Host names that count as this computer.
inline constexpr SettingKey kTrustedHostNames{"trusted-host-names", SettingGuard::Admin, SettingType::TextList};
// What a client that reads nothing may leave waiting.
inline constexpr SettingKey kClientQueueLimitMiB{"client-queue-limit-mib", SettingGuard::Admin, SettingType::Integer, 1};
// The Android Debug Bridge server the battery monitor connects to, "host:port".
inline constexpr SettingKey kAdbServer{"battery-adb-server", SettingGuard::Admin, SettingType::Text};
// The file of the protected hub commands' key pieces.
inline constexpr SettingKey kProtectedCommandKeyFile{"protected-command-key-file", SettingGuard::Admin,
                                                        SettingType::Text};

inline constexpr SettingKey kBatteryUpdateEnabled{"battery-update-enabled", SettingGuard::Write, SettingType::Boolean};
inline constexpr SettingKey kBatteryUpdateFrequency{"battery-update-frequency-seconds", SettingGuard::Write,
                                                       SettingType::Integer};
inline constexpr SettingKey kBatteryUpdateConcurrency{"battery-update-concurrency", SettingGuard::Write,
                                                         SettingType::Integer};
inline constexpr SettingKey kAppleFix{"apple-fix", SettingGuard::Write, SettingType::Boolean};
inline constexpr SettingKey kConsoleWidth{"console-width", SettingGuard::Write, SettingType::Integer};
inline constexpr SettingKey kConsoleHeight{"console-height", SettingGuard::Write, SettingType::Integer};

inline constexpr SettingKey kAll[] = {
    kTrustedHostNames,       kClientQueueLimitMiB,    kAdbServer,        kProtectedCommandKeyFile,
    kBatteryUpdateEnabled,   kBatteryUpdateFrequency, kBatteryUpdateConcurrency,
    kAppleFix,               kConsoleWidth,           kConsoleHeight,
};

}  // namespace setting

}  // namespace qdrm::lib
