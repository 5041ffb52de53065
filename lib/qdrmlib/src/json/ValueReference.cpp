/*
 * Edits a JSON tree in place through a pointer to a value and one to its document, whose allocator
 * supplies the memory for whatever is added. Lookups create what they miss, and assignments
 * replace the value referred to. Adding a member or element can move its siblings, so references
 * to them obtained earlier may no longer hold.
 */
#include "qdrmlib/json/ValueReference.h"

#include "qdrmlib/json/ValueCopy.h"

#include <cstring>
#include <gsl/narrow>
#include <utility>

namespace qdrm::json {

namespace {

rapidjson::Value CopyText(std::string_view text, rapidjson::Document& document) {
    // An empty view may carry no characters at all; the library wants a pointer.
    const char* characters = text.data() != nullptr ? text.data() : "";
    return rapidjson::Value(characters, gsl::narrow<rapidjson::SizeType>(text.size()), document.GetAllocator());
}

}  // namespace

// Searches linearly, and the first of duplicate keys wins. A missing key is added with an empty
// object as its value, so even a lookup can change the document.
ValueReference ValueReference::Member(std::string_view key) const {
    if (!m_value->IsObject()) detail::ThrowFailedCondition("IsObject()");
    for (auto member = m_value->MemberBegin(); member != m_value->MemberEnd(); ++member) {
        const auto& name = member->name;
        if (name.GetStringLength() == key.size() && std::memcmp(name.GetString(), key.data(), key.size()) == 0)
            return {member->value, *m_document};
    }
    rapidjson::Value name = CopyText(key, *m_document);
    m_value->AddMember(name, rapidjson::Value(rapidjson::kObjectType), m_document->GetAllocator());
    return {(m_value->MemberEnd() - 1)->value, *m_document};
}

ValueReference ValueReference::Append(rapidjson::Value&& element) const {
    // Member creates empty objects, so the first append turns one into an array:
    // Member("a").push_back("x") yields {"a":["x"]}.
    if (m_value->IsObject() && m_value->ObjectEmpty()) m_value->SetArray();
    m_value->PushBack(element, m_document->GetAllocator());
    return {(*m_value)[m_value->Size() - 1], *m_document};
}

ValueReference ValueReference::push_back() const { return Append(rapidjson::Value(rapidjson::kObjectType)); }

ValueReference ValueReference::push_back(std::string_view text) const { return Append(CopyText(text, *m_document)); }

// Copied before the array grows, since the other value may lie inside it.
ValueReference ValueReference::push_back(ConstValueReference other) const {
    rapidjson::Value copy;
    CopyValue(copy, *other, m_document->GetAllocator());
    return Append(std::move(copy));
}

// Assigns the value; a default copy assignment would only point this reference elsewhere.
ValueReference& ValueReference::operator=(const ValueReference& other) { return *this = ConstValueReference(other); }

ValueReference& ValueReference::operator=(ConstValueReference other) {
    // Copy first: the other value may be this one or lie inside it.
    rapidjson::Value copy;
    // Throws when the value nests too deep, leaving the target as it was.
    CopyValue(copy, *other, m_document->GetAllocator());
    *m_value = copy;
    return *this;
}

ValueReference& ValueReference::operator=(std::string_view text) {
    rapidjson::Value copy = CopyText(text, *m_document);
    *m_value = copy;
    return *this;
}

// A null document becomes an empty object, which Member requires; existing content stays.
DocumentCreatorReference::DocumentCreatorReference(DocumentCreator& creator) : ValueReference(creator) {
    if (creator.GetDocument().IsNull()) creator.GetDocument().SetObject();
}

}  // namespace qdrm::json
