#include "qdrmlib/json/JsonText.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include "json/Limits.h"
#include "qdrmlib/Utf8Text.h"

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

// Between the limits and the writer, so that every text written is JSON that a strict
// reader takes: strings that are not UTF-8 (device strings, an id echoed from a request)
// are written as Windows-1252, as hub text is kept, and a number that no JSON text can
// hold (infinity, NaN) is written as null.
template <typename Writer>
class ValidOutput {
public:
    using Ch = char;

    explicit ValidOutput(Writer& writer) noexcept : m_writer(writer) {}

    bool Null() { return m_writer.Null(); }
    bool Bool(bool value) { return m_writer.Bool(value); }
    bool Int(int value) { return m_writer.Int(value); }
    bool Uint(unsigned value) { return m_writer.Uint(value); }
    bool Int64(std::int64_t value) { return m_writer.Int64(value); }
    bool Uint64(std::uint64_t value) { return m_writer.Uint64(value); }
    bool Double(double value) { return std::isfinite(value) ? m_writer.Double(value) : m_writer.Null(); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_writer.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (IsValidUtf8(view)) return m_writer.String(text, length, copy);
        const std::string converted = Utf8FromUnknownText(view);
        return m_writer.String(converted.data(), static_cast<rapidjson::SizeType>(converted.size()), true);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (IsValidUtf8(view)) return m_writer.Key(text, length, copy);
        const std::string converted = Utf8FromUnknownText(view);
        return m_writer.Key(converted.data(), static_cast<rapidjson::SizeType>(converted.size()), true);
    }
    bool StartObject() { return m_writer.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return m_writer.EndObject(members); }
    bool StartArray() { return m_writer.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return m_writer.EndArray(elements); }

private:
    Writer& m_writer;
};

template <typename Writer>
void Write(const rapidjson::Value& value, Writer& writer) {
    ValidOutput<Writer> output(writer);
    detail::Limits<ValidOutput<Writer>> limit(output);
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
