#pragma once
// The string member of an object read from outside, which may lack it or hold another type.
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

// The member `name` when `object` is an object and the member a string; null otherwise.
inline const rapidjson::Value* StringMember(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto found = object.FindMember(name);
    return found != object.MemberEnd() && found->value.IsString() ? &found->value : nullptr;
}

}  // namespace qdrm::json
