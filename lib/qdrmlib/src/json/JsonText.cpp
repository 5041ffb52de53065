#include "qdrmlib/json/JsonText.h"

#include <array>

#include "json/Limits.h"

namespace qdrm::json {

namespace {

constexpr std::array<const char*, 7> kTypeNames = {"null", "false", "true", "object", "array", "string", "number"};

constexpr std::array<const char*, 18> kParseErrors = {
    "none",
    "The document is empty",
    "The document root must not follow by other values",
    "Invalid value",
    "Missing a name for object member",
    "Missing a colon after a name of object member",
    "Missing a comma or '}' after an object member",
    "Missing a comma or ']' after an array element",
    "Incorrect hex digit after \\u escape in string",
    "The surrogate pair in string is invalid",
    "Invalid escape character in string",
    "Missing a closing quotation mark in string",
    "Invalid encoding in string",
    "Number too big to be stored in double",
    "Miss fraction part in number",
    "Miss exponent in number",
    kTooDeepText,  // only the depth limit ends a parse early
    "Unspecific syntax error",
};

// Texts of a megabyte or less are written without growing the buffer.
constexpr std::size_t kReservedOutput = 1024 * 1024;

}  // namespace

const char* TypeString(rapidjson::Type type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : "?";
}

const char* GetRapidJsonParseErrorString(rapidjson::ParseErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    return index < kParseErrors.size() ? kParseErrors[index] : "unknown";
}

namespace {

template <typename Writer>
void Write(const rapidjson::Value& value, Writer& writer) {
    detail::Limits<Writer> limit(writer);
    value.Accept(limit);
    limit.ThrowIfTooDeep();
}

}  // namespace

std::string ToString(const rapidjson::Value& value, bool pretty) {
    rapidjson::StringBuffer buffer(nullptr, kReservedOutput);
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        Write(value, writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        Write(value, writer);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace qdrm::json
