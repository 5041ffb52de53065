/*
 * Looks into a rapidjson value without changing it. A lookup on the wrong type, a missing key or
 * an index past the end yields a default-constructed reference instead of an error. The iterator
 * walks objects and arrays alike, handing out pairs of key and value; it tracks a member position
 * for the one and an index for the other.
 */
#include "qdrmlib/json/ConstValueReference.h"

#include <cctype>
#include <cstring>
#include <gsl/narrow>

namespace qdrm::json {

const rapidjson::Value ConstValueReference::NullValue;

ConstValueReference ConstValueReference::Member(std::string_view key) const {
    if (!m_value->IsObject()) return {};
    for (auto member = m_value->MemberBegin(); member != m_value->MemberEnd(); ++member) {
        const auto& name = member->name;
        // Comparing length and bytes lets a key with a NUL inside match too; of duplicate keys the
        // first wins.
        if (name.GetStringLength() == key.size() && std::memcmp(name.GetString(), key.data(), key.size()) == 0)
            return member->value;
    }
    return {};
}

ConstValueReference ConstValueReference::Element(std::uint64_t index) const {
    if (!m_value->IsArray()) return {};
    // Throws gsl::narrowing_error when the count does not fit in a signed 32-bit integer.
    const std::int32_t count = gsl::narrow<std::int32_t>(m_value->Size());
    if (index >= static_cast<std::uint64_t>(count)) return {};
    return (*m_value)[static_cast<rapidjson::SizeType>(index)];
}

bool ConstValueReference::operator==(std::string_view text) const noexcept {
    return m_value->IsString() && m_value->GetStringLength() == text.size() &&
           std::memcmp(m_value->GetString(), text.data(), text.size()) == 0;
}

std::string ConstValueReference::lower() const {
    if (!m_value->IsString()) return {};
    std::string text(m_value->GetString(), m_value->GetStringLength());
    // Without the unsigned char cast, bytes above 0x7F could reach tolower as negative values,
    // which is undefined.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

ConstValueReference::iterator::iterator(const rapidjson::Value* container, bool atEnd) noexcept {
    if (container->IsObject()) {
        m_container = container;
        m_member = atEnd ? container->MemberEnd() : container->MemberBegin();
    } else if (container->IsArray()) {
        m_container = container;
        m_index = atEnd ? container->Size() : 0;
    }
}

// m_key is not copied: operator* sets it afresh for each array element.
ConstValueReference::iterator& ConstValueReference::iterator::operator=(const iterator& other) noexcept {
    m_container = other.m_container;
    m_member = other.m_member;
    m_index = other.m_index;
    return *this;
}

ConstValueReference::iterator::Item ConstValueReference::iterator::operator*() const {
    if (m_container->IsObject()) return {m_member->name, m_member->value};
    // An array element's key is its index, so the third element has key 2; the next dereference
    // overwrites m_key.
    m_key.SetInt64(static_cast<std::int64_t>(m_index));
    return {m_key, (*m_container)[m_index]};
}

ConstValueReference::iterator& ConstValueReference::iterator::operator++() noexcept {
    if (m_container->IsObject())
        ++m_member;
    else
        ++m_index;
    return *this;
}

bool ConstValueReference::iterator::operator==(const iterator& other) const noexcept {
    if (m_container != other.m_container) return false;
    return m_container->IsObject() ? m_member == other.m_member : m_index == other.m_index;
}

}  // namespace qdrm::json
