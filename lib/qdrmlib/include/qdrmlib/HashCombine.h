#pragma once
// Change-detection hashes. Texts hash with CityHash64 and integers with their own
// value, so a hash is the same in every run and on every machine; some of them are
// stored and compared with fresh ones later. Never std::hash for those.
//
// A type of the system takes part by offering `std::uint64_t HashValue(const T&)`
// in its own namespace (found by argument-dependent lookup).
#include <concepts>
#include <cstdint>
#include <iterator>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qdrmlib/CityHash.h"

namespace qdrm::lib {

// Integers widen to 64 bits (signed ones sign-extended), a flag gives 0 or 1.
template <std::integral T>
std::uint64_t HashValue(T value) noexcept {
    if constexpr (std::is_same_v<T, bool>)
        return value ? 1 : 0;
    else if constexpr (std::is_signed_v<T>)
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    else
        return static_cast<std::uint64_t>(value);
}

template <typename E>
    requires std::is_enum_v<E>
std::uint64_t HashValue(E value) noexcept {
    return HashValue(static_cast<std::underlying_type_t<E>>(value));
}

template <typename Text>
    requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_integral_v<Text>)
std::uint64_t HashValue(const Text& text) noexcept {
    return CityHash64(std::string_view(text));
}

template <typename... Values>
void hash_combine(std::uint64_t& seed, const Values&... values);

// A list (of texts, say) folds its elements in order from 0; an empty list gives 0.
template <std::ranges::input_range List>
    requires(!std::is_convertible_v<const List&, std::string_view>)
std::uint64_t HashValue(const List& list) {
    std::uint64_t seed = 0;
    for (const auto& item : list) hash_combine(seed, item);
    return seed;
}

// Mixes the hash of each value into `seed`, in argument order.
template <typename... Values>
void hash_combine(std::uint64_t& seed, const Values&... values) {
    // The added constant is the 32-bit golden ratio, as stored hashes were made with it.
    ((seed ^= HashValue(values) + 0x9E3779B9ull + (seed << 6) + (seed >> 2)), ...);
}

}  // namespace qdrm::lib
