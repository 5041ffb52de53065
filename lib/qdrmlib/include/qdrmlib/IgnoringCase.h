#pragma once
// Texts compared byte by byte with the letters A to Z taken as a to z (header, host,
// argument and key names); every other byte compares as it is.
#include <algorithm>
#include <string_view>

namespace qdrm {

inline unsigned char FoldAsciiCase(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

inline bool EqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
    // Most texts come in the case they are compared with (every key read looks its key up
    // so): the same bytes are found whole at once, before a fold of each byte.
    return a.size() == b.size() &&
           (a == b ||
            std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldAsciiCase(x) == FoldAsciiCase(y); }));
}

inline bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualIgnoringCase(text.substr(0, prefix.size()), prefix);
}

inline bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// The order of such texts; as a map's order, lookups take any text type.
struct LessIgnoringCase {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return FoldAsciiCase(x) < FoldAsciiCase(y); });
    }
};

}  // namespace qdrm
