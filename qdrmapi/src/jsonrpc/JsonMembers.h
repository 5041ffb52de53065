#pragma once
// Small writers the JSON-RPC answers share.
#include <string>

#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api::detail {

// A text member, left out when the text is empty.
inline void SetText(json::ValueReference target, const char* name, const std::string& text) {
    if (!text.empty()) target[name] = text;
}

}  // namespace qdrm::api::detail
