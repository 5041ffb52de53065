// Settings files and network JSON: parse, copy and write back any bytes without crashing,
// and what is written reads back as the same document (numbers included), which the
// settings guard finds unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qdrmlib/Json.h"
#include "qdrmlib/SettingsGuard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document doc;
    if (!qdrm::json::ParseJSONFileText(doc, text)) {
        return 0;
    }
    const std::string compact = qdrm::json::ToString(doc, false);
    const qdrm::json::ValueCopy copy(doc);
    const std::string pretty = qdrm::json::ToString(*copy, true);
    rapidjson::Document reparsed;
    // Compared as text: == looks members up by name, which duplicate names defeat.
    if (!qdrm::json::ParseJSONFileText(reparsed, pretty) || qdrm::json::ToString(reparsed, false) != compact) {
        __builtin_trap();
    }
    using Reason = qdrm::lib::SettingsRefusal::Reason;
    const Reason reason =
        qdrm::lib::CheckSettingsChange(doc, reparsed, qdrm::lib::SettingsChangeForm::WholeFile, false).m_reason;
    if (reason != Reason::None && reason != Reason::DuplicateKey) __builtin_trap();
    return 0;
}
