#pragma once
// A JSON value copied out of a document that others keep changing: it owns its copy,
// so it stays valid whatever happens to the source afterwards.
#include <string_view>
#include <utility>

#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::json {

// Makes `out` a deep copy of `in` (texts copied too) in `allocator`'s memory. A value
// nested deeper than kMaxDepth throws std::runtime_error(kTooDeepText), `out` untouched.
void CopyValue(rapidjson::Value& out, const rapidjson::Value& in, rapidjson::Document::AllocatorType& allocator);

class ValueCopy {
public:
    // The null value.
    ValueCopy() = default;
    explicit ValueCopy(const rapidjson::Value& value) { CopyValue(m_document, value, m_document.GetAllocator()); }
    ValueCopy(ValueCopy&& other) noexcept : m_document(std::move(other.m_document)) {}
    ValueCopy& operator=(ValueCopy&& other) noexcept {
        m_document = std::move(other.m_document);
        return *this;
    }
    ValueCopy(const ValueCopy&) = delete;
    ValueCopy& operator=(const ValueCopy&) = delete;

    ConstValueReference Reference() const noexcept { return ConstValueReference(m_document); }
    operator ConstValueReference() const noexcept { return Reference(); }

    template <typename Key>
    ConstValueReference operator[](const Key& key) const {
        return Reference()[key];
    }
    bool operator==(std::string_view text) const noexcept { return Reference() == text; }

    const rapidjson::Value& GetValue() const noexcept { return m_document; }
    const rapidjson::Value& operator*() const noexcept { return m_document; }
    const rapidjson::Value* operator->() const noexcept { return &m_document; }

private:
    rapidjson::Document m_document;
};

}  // namespace qdrm::json
