#pragma once
// What the cloud inventory's files (computer record, hubs, devices, the cloud's lists)
// share about requests and replies: success, the texts of JSON values, wall-clock
// milliseconds for "updated" members.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "LogSections.h"
#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::api::cloudsync {

inline bool Succeeded(int status) { return status >= 200 && status <= 299; }

inline bool IsText(json::ConstValueReference value) { return value->IsString(); }
// The text, or empty when the value is no text.
inline std::string TextOf(json::ConstValueReference value) {
    return value->IsString() ? std::string(value->GetString(), value->GetStringLength()) : std::string();
}

// Milliseconds since 1970 on the system clock.
inline std::int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The text without the white space around it.
inline std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace qdrm::api::cloudsync
