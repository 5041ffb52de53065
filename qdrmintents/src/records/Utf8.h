#pragma once
// The UTF-8 check of reply bodies: the records hold UTF-8 text only.
#include <string_view>

namespace qdrm::intents {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms,
// no surrogates and nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

}  // namespace qdrm::intents
