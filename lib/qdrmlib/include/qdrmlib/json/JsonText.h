#pragma once
// Text forms of JSON values, type names and parse-error names.
#include <string>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

// "null", "false", "true", "object", "array", "string", "number"; "?" for anything else.
const char* TypeString(rapidjson::Type type);
// The English text of a parse error code; "unknown" for a code the table lacks.
// kParseErrorTooDeep reads kTooDeepText.
const char* GetRapidJsonParseErrorString(rapidjson::ParseErrorCode code);

// Compact (no white space) or pretty (2-space indentation, one member or element a
// line, a blank after each colon) text of the value, with no final newline. The text is
// always valid JSON in UTF-8: a string that is not UTF-8 is written as read from
// Windows-1252, and infinity or NaN as null. A value nested deeper than kMaxDepth
// throws std::runtime_error(kTooDeepText).
std::string ToString(const rapidjson::Value& value, bool pretty);

}  // namespace qdrm::json
