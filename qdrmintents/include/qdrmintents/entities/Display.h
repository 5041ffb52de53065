#pragma once
// What the automation platform shows of entities and choice lists: titled properties,
// display texts, and the cases of a choice list with their raw values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qdrm::intents {

// A property of an entity with the title the platform shows for it.
template <typename T>
struct EntityProperty {
    explicit EntityProperty(const char* propertyTitle, T initial = T{}) : title(propertyTitle), value(std::move(initial)) {}
    const char* title;
    T value;
};

// One entity as the platform lists it.
struct DisplayRepresentation {
    std::string title;
    std::string subtitle;
    std::string image;  // the name of the picture
};

// The name of an entity type, and how a count of entities is shown ("%lld" is the count).
struct TypeDisplayRepresentation {
    std::string name;
    std::string numericFormat;

    // The numeric format with the count in place of its "%lld"; empty without a format.
    std::string Count(long long count) const;
};

// A property's value as text or number, for listing and sorting; monostate when absent.
using PropertyValue = std::variant<std::monostate, std::string, std::int64_t, double>;

struct PropertyView {
    const char* name;
    const char* title;
    PropertyValue value;
};

// One case of a choice list. The image is a picture's or a system symbol's name; empty
// for none.
struct EnumCase {
    std::string_view rawValue;
    std::string_view title;
    std::string_view subtitle;
    std::string_view image;
};

// Specialised for each choice list E: `typeName`, and `cases` in declaration order, at
// the index of the enumerator's value.
template <typename E>
struct EnumTraits;

template <typename E>
const EnumCase& CaseOf(E value) {
    return EnumTraits<E>::cases[static_cast<std::size_t>(value)];
}

template <typename E>
std::string_view RawValue(E value) {
    return CaseOf(value).rawValue;
}

// The case whose raw value is exactly `text` (letter case counts), or none.
template <typename E>
std::optional<E> FromRawValue(std::string_view text) {
    const auto& cases = EnumTraits<E>::cases;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].rawValue == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace qdrm::intents
