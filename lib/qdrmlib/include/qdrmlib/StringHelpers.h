#pragma once
// Splitting, joining, trimming, placeholder filling and number lists over any text
// type (std::string, FixedString, string_view) and any list type (std::vector,
// std::list, small_vector). Nothing here cuts a text or drops an element.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "qdrmplatform/FixedString.h"

namespace qdrm {

namespace detail {
template <typename Text>
std::string_view AsView(const Text& text) {
    if constexpr (std::is_convertible_v<const Text&, std::string_view>)
        return std::string_view(text);
    else
        return std::string_view(text.data(), text.size());
}
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
}  // namespace detail

// Splits `in` into the maximal runs of characters that are not in `delimiters`
// (each character of it is one delimiter). `out` is emptied first; empty tokens
// never appear; an empty delimiter set gives the whole input as one token.
template <typename Container, typename Text>
void tokenise(Container& out, const Text& in, const char* delimiters) {
    out.clear();
    const std::string_view input = detail::AsView(in);
    const std::string_view delims(delimiters);
    if (input.empty()) return;
    std::size_t pos = 0;
    for (;;) {
        pos = input.find_first_not_of(delims, pos);
        if (pos == std::string_view::npos) return;
        if (delims.empty()) break;
        const std::size_t next = input.find_first_of(delims, pos);
        if (next == std::string_view::npos) break;
        out.emplace_back(input.substr(pos, next - pos));
        pos = next;
    }
    out.emplace_back(input.substr(pos));
}

// The elements in iteration order with `separator` between them; numbers as decimals.
template <typename Container>
std::string Join(const Container& items, const char* separator) {
    std::string result;
    bool first = true;
    for (const auto& item : items) {
        if (!first) result.append(separator);
        first = false;
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_integral_v<Item>) {
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, item).ptr;
            result.append(digits, static_cast<std::size_t>(end - digits));
        } else {
            result.append(detail::AsView(item));
        }
    }
    return result;
}

// A copy without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r);
// bytes from 0x80 are never white space, whatever the locale.
template <typename Text>
Text trim(const Text& text) {
    const std::string_view view = detail::AsView(text);
    const std::size_t first = view.find_first_not_of(detail::kWhiteSpace);
    if (first == std::string_view::npos) return Text();
    const std::size_t last = view.find_last_not_of(detail::kWhiteSpace);
    return Text(view.substr(first, last - first + 1));
}

// Replaces every occurrence of `pattern`, left to right and without overlap; the
// inserted text is never searched again. An empty pattern changes nothing.
template <typename Text, typename Replacement>
Text& ReplaceSubstring(Text& text, std::string_view pattern, const Replacement& replacement) {
    if (pattern.empty()) return text;
    const std::string_view with = detail::AsView(replacement);
    const std::string_view view = detail::AsView(text);
    std::size_t found = view.find(pattern);
    if (found == std::string_view::npos) return text;
    Text result;
    result.reserve(view.size() + with.size());
    std::size_t from = 0;
    while (found != std::string_view::npos) {
        result.append(view.data() + from, found - from);
        result.append(with.data(), with.size());
        from = found + pattern.size();
        found = view.find(pattern, from);
    }
    result.append(view.data() + from, view.size() - from);
    text = std::move(result);
    return text;
}

// Parses a delimited list of unsigned 32-bit numbers (decimal, "0x" hex, "0b" binary;
// text after the digits is ignored). False at the first token without digits or
// above 0xFFFFFFFF, keeping the numbers parsed before it. With `unique` a number
// already in the list is skipped.
template <typename List>
bool StringToNumberList(List& out, std::string_view in, bool unique, const char* delimiters) {
    out.clear();
    boost::container::small_vector<FixedString<8>, 6> tokens;
    tokenise(tokens, in, delimiters);
    for (const auto& token : tokens) {
        const char* text = token.c_str();
        int base = 10;
        if (text[0] == '0' && text[1] == 'x') {
            base = 16;
            text += 2;
        } else if (text[0] == '0' && text[1] == 'b') {
            base = 2;
            text += 2;
        }
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, base);
        if (end == text || value > 0xFFFFFFFFull) return false;
        const auto number = static_cast<std::uint32_t>(value);
        if (unique) {
            bool present = false;
            for (const auto& existing : out)
                if (existing == number) present = true;
            if (present) continue;
        }
        out.push_back(number);
    }
    return true;
}

}  // namespace qdrm
