#include "qdrmlib/json/JsonText.h"

#include <array>
#include <stdexcept>

#include "json/Limits.h"
#include "json/ValidOutput.h"

namespace qdrm::json {

namespace {

constexpr std::array<const char*, 7> kTypeNames = {"null", "false", "true", "object", "array", "string", "number"};

constexpr std::array<const char*, 19> kParseErrors = {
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
    "Terminate parsing due to Handler error",
    "Unspecific syntax error",
    kTooDeepText,
};
static_assert(kParseErrors.size() == kParseErrorTooDeep + 1u);

// What a small value needs; larger texts grow the buffer as they are written.
constexpr std::size_t kInitialOutput = 256;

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
    detail::ValidOutput<Writer> output(writer);
    detail::Limits<detail::ValidOutput<Writer>> limit(output);
    const bool written = value.Accept(limit);
    limit.ThrowIfTooDeep();
    // A text cut short would read as valid JSON to nobody: never hand one out.
    if (!written) throw std::runtime_error("The value could not be written as JSON");
}

}  // namespace

std::string ToString(const rapidjson::Value& value, bool pretty) {
    rapidjson::StringBuffer buffer(nullptr, kInitialOutput);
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
