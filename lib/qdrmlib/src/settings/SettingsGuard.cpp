/*
 * Decides whether a posted settings document may replace or amend the stored one, and words the
 * refusal if not. The check first rejects repeated names anywhere in the posted JSON, then
 * collects the listed settings whose value would differ, and tests only those against the caller's
 * rights and the setting's type. A missing setting and an explicit null count as the same value
 * throughout. The first problem found is the one returned, with the key concerned, from which Text
 * later builds its sentence.
 */
#include "qdrmlib/SettingsGuard.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "qdrmlib/SettingKeys.h"

namespace qdrm::lib {

namespace {

std::string_view JsonKeyName(const rapidjson::Value& name) { return {name.GetString(), name.GetStringLength()}; }

// A name that an object of `value`, at any depth, holds twice. The parser bounds the depth.
std::optional<std::string_view> DuplicateJsonKey(const rapidjson::Value& value) {
    // Arrays have no names of their own but may hold objects that do.
    if (value.IsArray()) {
        for (const rapidjson::Value& item : value.GetArray())
            if (const auto found = DuplicateJsonKey(item)) return found;
        return std::nullopt;
    }
    if (!value.IsObject()) return std::nullopt;
    std::vector<std::string_view> names;
    names.reserve(value.MemberCount());
    for (const auto& member : value.GetObject()) names.push_back(JsonKeyName(member.name));
    // Sorting brings equal names together: b, a, b becomes a, b, b and reports b. The views point
    // into the parsed document, so a caller that keeps the result must copy it.
    std::sort(names.begin(), names.end());
    if (const auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end()) return *twice;
    for (const auto& member : value.GetObject())
        if (const auto found = DuplicateJsonKey(member.value)) return found;
    return std::nullopt;
}

// Type and value exactly: rapidjson's own comparison takes 4 and 4.0 for the same.
bool SameJsonValue(const rapidjson::Value& a, const rapidjson::Value& b) {
    if (a.GetType() != b.GetType()) return false;
    switch (a.GetType()) {
        // True and false are separate types in rapidjson, so equal types already mean equal values
        // here.
        case rapidjson::kNullType:
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return true;
        case rapidjson::kStringType:
            // Lengths are compared first because a JSON string may contain a zero character.
            return a.GetStringLength() == b.GetStringLength() &&
                   std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
        case rapidjson::kNumberType:
            // Comparing the bits makes 0.0 and -0.0 differ, and a double never equals an integer.
            if (a.IsDouble() || b.IsDouble())
                return a.IsDouble() && b.IsDouble() &&
                       std::bit_cast<std::uint64_t>(a.GetDouble()) == std::bit_cast<std::uint64_t>(b.GetDouble());
            // Values above the signed 64-bit maximum are not Int64, so pairs with such a number
            // are compared as unsigned. A negative number fails both tests against one.
            if (a.IsInt64() && b.IsInt64()) return a.GetInt64() == b.GetInt64();
            return a.IsUint64() && b.IsUint64() && a.GetUint64() == b.GetUint64();
        case rapidjson::kArrayType:
            return a.Size() == b.Size() && std::equal(a.Begin(), a.End(), b.Begin(), SameJsonValue);
        case rapidjson::kObjectType:
            // In order: a member moved is a change too.
            return a.MemberCount() == b.MemberCount() &&
                   std::equal(a.MemberBegin(), a.MemberEnd(), b.MemberBegin(), [](const auto& x, const auto& y) {
                       return JsonKeyName(x.name) == JsonKeyName(y.name) && SameJsonValue(x.value, y.value);
                   });
    }
    return false;
}

// Null fits every type, and since SettingValue gives null for a missing key, removing a setting
// passes too. IsInt means 32 bits: 2147483648 and 4.0 are both refused for an Integer.
bool OfSettingType(const SettingKey& key, const rapidjson::Value& value) {
    if (value.IsNull()) return true;
    switch (key.m_type) {
        case SettingType::Boolean: return value.IsBool();
        case SettingType::Integer: return value.IsInt() && value.GetInt() >= key.m_least;
        case SettingType::Text: return value.IsString();
        case SettingType::TextList:
            return value.IsArray() && std::all_of(value.Begin(), value.End(),
                                                  [](const rapidjson::Value& item) { return item.IsString(); });
    }
    return false;
}

// Describes what OfSettingType accepts, apart from null; the two switches and the integer limits
// must stay in step.
std::string SettingTypeText(std::string_view name) {
    for (const SettingKey& key : setting::kAll) {
        if (key.m_name != name) continue;
        switch (key.m_type) {
            case SettingType::Boolean: return "true or false";
            case SettingType::Integer:
                return "a whole number from " + std::to_string(key.m_least) + " to " +
                       std::to_string(std::numeric_limits<std::int32_t>::max());
            case SettingType::Text: return "a text";
            case SettingType::TextList: return "an array of texts";
        }
    }
    return "another value";
}

// The key's value in `object`; null when it has none (or is no object).
const rapidjson::Value& SettingValue(const rapidjson::Value& object, std::string_view key) {
    // Static because the function returns a reference, which must outlive the call.
    static const rapidjson::Value kNone;
    if (!object.IsObject()) return kNone;
    // StringRef borrows the characters with an explicit length, so the key is neither copied nor
    // required to end in a zero.
    const rapidjson::Value name(rapidjson::StringRef(key.data(), key.size()));
    const auto found = object.FindMember(name);
    return found == object.MemberEnd() ? kNone : found->value;
}

// Tells a key explicitly set to null from one left out, which SettingValue cannot.
bool MentionsSetting(const rapidjson::Value& object, std::string_view key) {
    return object.IsObject() && object.HasMember(rapidjson::Value(rapidjson::StringRef(key.data(), key.size())));
}

}  // namespace

std::string SettingsRefusal::Text() const {
    const std::string quoted = "'" + m_key + "'";
    switch (m_reason) {
        case Reason::None: break;
        case Reason::DuplicateKey: return "The key " + quoted + " is given more than once";
        case Reason::Guarded: return "Only an administrator or a client on this computer may change " + quoted;
        case Reason::WrongType: return "The setting " + quoted + " takes " + SettingTypeText(m_key);
    }
    return {};
}

SettingsRefusal CheckSettingsChange(const rapidjson::Value& stored, const rapidjson::Value& posted,
                                    SettingsChangeForm form, bool mayChangeGuarded) {
    using Reason = SettingsRefusal::Reason;
    // Has to come first: FindMember returns one member only, so a second one of the same name
    // would escape the checks below.
    if (const auto twice = DuplicateJsonKey(posted)) return {Reason::DuplicateKey, std::string(*twice)};
    // The known keys whose value would change, in the order they are listed.
    std::vector<const SettingKey*> changed;
    for (const SettingKey& key : setting::kAll) {
        // In the Members form a key left out stays as it is. In any other form it counts as null,
        // so leaving out a stored setting is a change.
        if (form == SettingsChangeForm::Members && !MentionsSetting(posted, key.m_name)) continue;
        // Names that are not listed in kAll are never compared and so cause no refusal here.
        if (!SameJsonValue(SettingValue(stored, key.m_name), SettingValue(posted, key.m_name))) changed.push_back(&key);
    }
    // Rights are checked before types, so a caller without them gets Guarded even when the value
    // is also of the wrong type.
    if (!mayChangeGuarded)
        for (const SettingKey* key : changed)
            if (key->m_guard == SettingGuard::Admin) return {Reason::Guarded, std::string(key->m_name)};
    // Only changed values are checked, so a stored value of the wrong type can be posted back
    // untouched without blocking other changes.
    for (const SettingKey* key : changed)
        if (!OfSettingType(*key, SettingValue(posted, key->m_name)))
            return {Reason::WrongType, std::string(key->m_name)};
    return {};
}

}  // namespace qdrm::lib
