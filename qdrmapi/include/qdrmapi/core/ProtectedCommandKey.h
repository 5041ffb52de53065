#pragma once
// The fixed pieces from which the key of a protected hub command is derived for each
// session. The hubs' firmware fixes them; the service never carries them itself but
// reads them from a file that only the service's user may read, named by the settings
// key kSettingsKey. The file is one JSON object:
//   {"key-prefix": "3 chars", "key-suffix": "2 chars", "nonce-prefix": "3 chars",
//    "nonce-suffix": "2 chars", "initial-counter": 0..4294967295}
// The texts are printable ASCII; each nonce piece differs from its key piece.
// The pieces are never logged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmlib/SettingKeys.h"

namespace qdrm::api {

struct ProtectedCommandKey {
    static constexpr const char* kSettingsKey = lib::setting::kProtectedCommandKeyFile.m_name.data();

    std::string m_keyPrefix;
    std::string m_keySuffix;
    std::string m_noncePrefix;
    std::string m_nonceSuffix;
    std::uint32_t m_initialCounter = 0;

    // The pieces from the file's text; false with the reason (never a piece) otherwise.
    static bool Parse(std::string_view text, ProtectedCommandKey& key, std::string& reason);
    // The pieces from the file, which must be a regular file of this process's user
    // with no access for group or others; false with the reason otherwise.
    static bool Load(const std::filesystem::path& path, ProtectedCommandKey& key, std::string& reason);

    // The pieces in use, or empty; with none, Why tells the reason, which clients may
    // read: it never describes a file.
    static std::shared_ptr<const ProtectedCommandKey> Current();
    static std::string Why();
    // Reads the file the settings name (logging the outcome, not the pieces) and
    // makes its pieces current; without a setting or a usable file none are.
    static bool LoadConfigured();
    // Makes `key` current (empty: none, for `why`).
    static void SetCurrent(std::shared_ptr<const ProtectedCommandKey> key, std::string why = {});
};

}  // namespace qdrm::api
