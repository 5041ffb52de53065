#pragma once
// What the entity queries share: predicates built from the declared comparators of the
// searchable properties, and/or modes, sort criteria, the declarations themselves, and
// the number forms an integer value is written in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::intents {

enum class ComparatorMode { And, Or };
enum class Comparator { EqualTo, Contains };

// "equal-to" or "contains".
const char* ComparatorName(Comparator comparator);

template <typename Entity>
using Predicate = std::function<bool(const Entity&)>;

template <typename Entity>
struct PropertyComparator {
    Comparator kind;
    // The predicate that compares with `value`, given as text; none when the text is no
    // value of the property's type.
    std::function<std::optional<Predicate<Entity>>(std::string_view value)> make;
};

// A searchable property and its comparators, in declared order.
template <typename Entity>
struct QueryProperty {
    const char* name;
    std::vector<PropertyComparator<Entity>> comparators;
};

struct SortCriterion {
    std::string property;
    bool ascending = true;
};

namespace query {

// A whole decimal number, or "0x" and hexadecimal digits, either with a sign before it:
// the forms of an integer property's search value and of the program's number options.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace query

}  // namespace qdrm::intents
