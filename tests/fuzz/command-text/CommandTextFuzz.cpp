// Text from clients and from the key pieces file: the command-text rules, the split into
// command lines, the settings lines and the key pieces take any bytes. What they let
// through holds no byte that could end a hub command early, and accepted pieces have
// their fixed form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmapi/core/ProtectedCommandKey.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/SettingsLine.h"

namespace {
bool Printable(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qdrm::api::IsRefusedCommand(text);
    for (const std::string_view line : qdrm::api::SplitCommandLines(text))
        if (line.empty() || line.find('\n') != std::string_view::npos) __builtin_trap();
    if (qdrm::api::IsValidCommandText(text) && !Printable(text)) __builtin_trap();
    if (qdrm::api::IsSettingsLine(text) && (!Printable(text) || text.rfind("settings_", 0) != 0)) __builtin_trap();
    const std::size_t split = text.find('=');
    if (split != std::string_view::npos) {
        std::string line;
        if (qdrm::api::MakeSettingsSetLine(line, text.substr(0, split), text.substr(split + 1)) &&
            !qdrm::api::IsSettingsLine(line))
            __builtin_trap();
    }
    qdrm::api::ProtectedCommandKey key;
    std::string reason;
    if (qdrm::api::ProtectedCommandKey::Parse(text, key, reason) &&
        (key.m_keyPrefix.size() != 3 || key.m_keySuffix.size() != 2 || key.m_noncePrefix.size() != 3 ||
         key.m_nonceSuffix.size() != 2 || !Printable(key.m_keyPrefix + key.m_noncePrefix)))
        __builtin_trap();
    return 0;
}
