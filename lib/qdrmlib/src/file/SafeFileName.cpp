/*
 * Accepts a name only if it is non-empty, has no leading dot or "..", and uses just ASCII letters,
 * digits, '.', '_' and '-'.
 */
#include "qdrmlib/SafeFileName.h"

#include <algorithm>

namespace qdrm::lib {

bool IsSafeFileName(std::string_view name) noexcept {
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return false;
    // Explicit ranges keep the result independent of the locale.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace qdrm::lib
