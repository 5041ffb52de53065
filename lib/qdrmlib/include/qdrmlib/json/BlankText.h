#pragma once
// A JSON file that holds nothing (emptied, made with "touch", or only blanks and the byte
// order mark the parser skips) is an empty document, never a broken one.
#include <string_view>

namespace qdrm::json {

inline bool IsBlankText(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace qdrm::json
