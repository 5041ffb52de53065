#pragma once
// The work both entity queries do on a fresh list: keep the entities a set of identifiers
// names, filter by predicates, sort stably by criteria, and the comparators' predicates.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qdrmintents/queries/EntityQuery.h"

namespace qdrm::intents::query {

// A property's value as the sort compares it.
using SortKey = std::variant<std::string, std::int64_t>;

// The entities whose id is one of `identifiers`, in list order, each once.
template <typename Entity>
std::vector<Entity> WithIdentifiers(std::vector<Entity> all, const std::vector<std::string>& identifiers) {
    std::erase_if(all, [&](const Entity& entity) {
        return std::find(identifiers.begin(), identifiers.end(), entity.id) == identifiers.end();
    });
    std::vector<Entity> once;
    for (Entity& entity : all)
        if (std::find(once.begin(), once.end(), entity) == once.end()) once.push_back(std::move(entity));
    return once;
}

// With And every predicate must hold (none: all pass); with Or one is enough (none: none pass).
template <typename Entity>
std::vector<Entity> Matching(std::vector<Entity> all, const std::vector<Predicate<Entity>>& predicates,
                             ComparatorMode mode) {
    std::erase_if(all, [&](const Entity& entity) {
        const auto holds = [&](const Predicate<Entity>& predicate) { return predicate(entity); };
        return mode == ComparatorMode::And ? !std::all_of(predicates.begin(), predicates.end(), holds)
                                           : !std::any_of(predicates.begin(), predicates.end(), holds);
    });
    return all;
}

// Sorts stably, criterion by criterion; criteria on properties that are not among
// `sortable` are skipped. `keyOf(entity, property)` gives a sortable property's value.
template <typename Entity, typename KeyOf>
void SortStably(std::vector<Entity>& list, const std::vector<SortCriterion>& criteria,
                const std::vector<std::string>& sortable, KeyOf keyOf) {
    std::vector<SortCriterion> used;
    for (const SortCriterion& criterion : criteria)
        if (std::find(sortable.begin(), sortable.end(), criterion.property) != sortable.end()) used.push_back(criterion);
    if (used.empty()) return;
    std::stable_sort(list.begin(), list.end(), [&](const Entity& a, const Entity& b) {
        for (const SortCriterion& criterion : used) {
            const SortKey x = keyOf(a, criterion.property), y = keyOf(b, criterion.property);
            if (x == y) continue;
            return criterion.ascending ? x < y : y < x;
        }
        return false;
    });
}

// Equal-to and contains on a text property (letter case counts).
template <typename Entity, typename Get>
PropertyComparator<Entity> TextEqualTo(Get get) {
    return {Comparator::EqualTo, [get](std::string_view value) -> std::optional<Predicate<Entity>> {
                return [get, wanted = std::string(value)](const Entity& e) { return get(e) == wanted; };
            }};
}
template <typename Entity, typename Get>
PropertyComparator<Entity> TextContains(Get get) {
    return {Comparator::Contains, [get](std::string_view value) -> std::optional<Predicate<Entity>> {
                return [get, wanted = std::string(value)](const Entity& e) {
                    return get(e).find(wanted) != std::string::npos;
                };
            }};
}
// Equal-to on an integer property.
template <typename Entity, typename Get>
PropertyComparator<Entity> IntegerEqualTo(Get get) {
    return {Comparator::EqualTo, [get](std::string_view value) -> std::optional<Predicate<Entity>> {
                const std::optional<std::int64_t> wanted = ParseInteger(value);
                if (!wanted) return std::nullopt;
                return [get, number = *wanted](const Entity& e) { return get(e) == number; };
            }};
}

}  // namespace qdrm::intents::query
