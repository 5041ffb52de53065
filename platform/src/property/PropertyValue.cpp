/*
 * Looks up keys in property values and compares values by what they hold; a lookup gives null both
 * for a value that is no dictionary and for a missing key.
 */
#include "qdrmplatform/property/PropertyValue.h"

namespace qdrm::platform {

const PropertyValue* PropertyValue::Find(std::string_view key) const noexcept {
    const Dictionary* dictionary = AsDictionary();
    if (!dictionary) return nullptr;
    const auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
}

bool operator==(const PropertyValue& a, const PropertyValue& b) { return a.m_value == b.m_value; }

}  // namespace qdrm::platform
