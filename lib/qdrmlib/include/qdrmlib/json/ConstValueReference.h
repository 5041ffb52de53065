#pragma once
// A read-only view of a JSON value that never fails on what is absent: a missing
// member, a wrong type or an index out of range all give the shared null value.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "qdrmlib/json/DocumentCreator.h"

namespace qdrm::json {

class ConstValueReference {
public:
    // The one null value that every lookup finding nothing refers to; never written.
    static const rapidjson::Value NullValue;

    ConstValueReference() noexcept : m_value(&NullValue) {}
    ConstValueReference(const rapidjson::Value& value) noexcept : m_value(&value) {}
    explicit ConstValueReference(const DocumentCreator& creator) noexcept : m_value(&creator.GetDocument()) {}

    // The member's value, or NullValue when this is not an object or has no such member.
    template <typename Key>
        requires std::is_convertible_v<const Key&, std::string_view>
    ConstValueReference operator[](const Key& key) const {
        if constexpr (std::is_pointer_v<Key>) {
            if (key == nullptr) return {};
        }
        return Member(std::string_view(key));
    }
    // The element of an array, or NullValue when out of range or not an array.
    template <typename Index>
        requires std::is_integral_v<Index> && (!std::is_same_v<Index, bool>)
    ConstValueReference operator[](Index index) const {
        if constexpr (std::is_signed_v<Index>) {
            if (index < 0) return {};
        }
        return Element(static_cast<std::uint64_t>(index));
    }

    // True when this is a string with exactly these bytes.
    bool operator==(std::string_view text) const noexcept;
    bool operator==(const char* text) const noexcept { return text != nullptr && *this == std::string_view(text); }

    // The string with A to Z lowered; empty when this is not a string.
    std::string lower() const;

    const rapidjson::Value& GetValue() const noexcept { return *m_value; }
    const rapidjson::Value& operator*() const noexcept { return *m_value; }
    const rapidjson::Value* operator->() const noexcept { return m_value; }

    // Members of an object or elements of an array, in stored order; any other value
    // iterates as empty.
    class iterator;
    iterator begin() const noexcept;
    iterator end() const noexcept;

private:
    ConstValueReference Member(std::string_view key) const;
    ConstValueReference Element(std::uint64_t index) const;

    const rapidjson::Value* m_value;
};

// For an array the key is a number holding the element's index; it lives in the
// iterator, so copy it before advancing.
class ConstValueReference::iterator {
public:
    struct Item {
        ConstValueReference key;
        ConstValueReference value;
    };
    using iterator_category = std::input_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Item;

    iterator() noexcept : m_container(&NullValue) {}
    iterator(const iterator& other) noexcept { *this = other; }
    iterator& operator=(const iterator& other) noexcept;

    Item operator*() const;
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
        iterator before(*this);
        ++*this;
        return before;
    }
    bool operator==(const iterator& other) const noexcept;

private:
    friend class ConstValueReference;
    iterator(const rapidjson::Value* container, bool atEnd) noexcept;

    const rapidjson::Value* m_container = &NullValue;
    mutable rapidjson::Value m_key;
    rapidjson::Value::ConstMemberIterator m_member{};
    rapidjson::SizeType m_index = 0;
};

inline ConstValueReference::iterator ConstValueReference::begin() const noexcept { return iterator(m_value, false); }
inline ConstValueReference::iterator ConstValueReference::end() const noexcept { return iterator(m_value, true); }

}  // namespace qdrm::json
