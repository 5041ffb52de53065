#pragma once
// A writable view of a JSON value and the document that owns it. Member access creates
// what is missing (as an empty object), so answer["result"]["ports"] builds every level.
// Misuse throws std::runtime_error with the failed condition: "IsObject()" for a member
// of a non-object, "IsArray()" for appending to a non-array.
//
// A reference is a plain view: adding members or elements to a value may move that
// value's existing children, so take references to siblings again after adding.
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/DocumentCreator.h"

namespace qdrm::json {

class ValueReference {
public:
    explicit ValueReference(DocumentCreator& creator) noexcept
        : m_value(&creator.GetDocument()), m_document(&creator.GetDocument()) {}
    ValueReference(rapidjson::Value& value, rapidjson::Document& document) noexcept
        : m_value(&value), m_document(&document) {}
    ValueReference(const ValueReference&) noexcept = default;

    // The member named `key`, appended as an empty object when missing.
    template <typename Key>
        requires std::is_convertible_v<const Key&, std::string_view>
    ValueReference operator[](const Key& key) const {
        return Member(TextOf(key));
    }

    // Append to an array; an empty object first becomes an empty array. Each returns
    // the new last element.
    ValueReference push_back() const;  // an empty object
    ValueReference push_back(std::string_view text) const;
    ValueReference push_back(const char* text) const { return push_back(TextOf(text)); }
    template <typename T>
        requires std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                 std::is_same_v<T, std::uint32_t>
    ValueReference push_back(T value) const {
        if constexpr (std::is_same_v<T, bool>)
            return Append(rapidjson::Value(value));
        else
            return Append(rapidjson::Value(static_cast<unsigned>(value)));
    }
    // A deep copy of the other value.
    ValueReference push_back(ConstValueReference other) const;

    // Assignment overwrites the referenced value in place. Texts are copied into the
    // document; another value is copied deeply into this reference's document (also
    // from another ValueReference: assignment never rebinds a reference).
    ValueReference& operator=(const ValueReference& other);
    ValueReference& operator=(ConstValueReference other);
    ValueReference& operator=(std::string_view text);
    ValueReference& operator=(const char* text) { return *this = TextOf(text); }
    template <typename T>
        requires std::is_same_v<T, bool>
    ValueReference& operator=(T value) {
        m_value->SetBool(value);
        return *this;
    }
    // Unsigned numbers stay unsigned, signed stay signed, floating ones become double.
    template <typename T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
    ValueReference& operator=(T value) {
        if constexpr (std::is_floating_point_v<T>)
            m_value->SetDouble(static_cast<double>(value));
        else if constexpr (std::is_signed_v<T>)
            m_value->SetInt64(static_cast<std::int64_t>(value));
        else
            m_value->SetUint64(static_cast<std::uint64_t>(value));
        return *this;
    }

    operator ConstValueReference() const noexcept { return ConstValueReference(*m_value); }

    rapidjson::Value& GetValue() const noexcept { return *m_value; }
    rapidjson::Document& GetDocument() const noexcept { return *m_document; }
    rapidjson::Value* operator->() const noexcept { return m_value; }

private:
    template <typename Text>
    static std::string_view TextOf(const Text& text) {
        if constexpr (std::is_pointer_v<Text>) {
            if (text == nullptr) detail::ThrowFailedCondition("str != 0");
        }
        return std::string_view(text);
    }
    ValueReference Member(std::string_view key) const;
    ValueReference Append(rapidjson::Value&& element) const;

    rapidjson::Value* m_value;
    rapidjson::Document* m_document;
};

// A writable reference to a document's root that also hands out the root itself, so
// that the receiver can change the root's type (an array to answer a batch). A root
// that is null becomes an empty object.
class DocumentCreatorReference : public ValueReference {
public:
    explicit DocumentCreatorReference(DocumentCreator& creator);
    using ValueReference::operator=;

    rapidjson::Document& Root() const noexcept { return GetDocument(); }
};

}  // namespace qdrm::json
