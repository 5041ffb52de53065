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

// A text up to this length is written once, here, and then copied at its length.
constexpr std::size_t kFirstPass = 4096;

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

// Writes into the room it was given and counts what did not fit: the whole text's length.
class MeasuringOutput {
public:
    using Ch = char;
    MeasuringOutput(char* room, std::size_t size) noexcept : m_room(room), m_size(size) {}
    void Put(char c) noexcept {
        if (m_length < m_size) [[likely]]
            m_room[m_length] = c;
        ++m_length;
    }
    void Flush() noexcept {}
    std::size_t Length() const noexcept { return m_length; }
    bool Fits() const noexcept { return m_length <= m_size; }

private:
    char* const m_room;
    const std::size_t m_size;
    std::size_t m_length = 0;
};

void WriteInto(MeasuringOutput& output, const rapidjson::Value& value, bool pretty) {
    if (pretty) {
        rapidjson::PrettyWriter<MeasuringOutput> writer(output);
        writer.SetIndent(' ', 2);
        Write(value, writer);
    } else {
        rapidjson::Writer<MeasuringOutput> writer(output);
        Write(value, writer);
    }
}

}  // namespace

std::string ToString(const rapidjson::Value& value, bool pretty, TextRoom room) {
    char first[kFirstPass];
    MeasuringOutput measured(first, sizeof first);
    WriteInto(measured, value, pretty);
    const std::size_t length = measured.Length();
    if (room && !room(length)) throw NoRoomForText(length);
    if (measured.Fits()) return std::string(first, length);
    std::string text(length, '\0');
    MeasuringOutput output(text.data(), length);
    WriteInto(output, value, pretty);
    // The same value writes the same text.
    if (output.Length() != length) throw std::runtime_error("The value changed while it was written as JSON");
    return text;
}

std::string ToString(const rapidjson::Value& value, bool pretty) { return ToString(value, pretty, nullptr); }

std::size_t TextLength(const rapidjson::Value& value) {
    MeasuringOutput measured(nullptr, 0);
    WriteInto(measured, value, false);
    return measured.Length();
}

}  // namespace qdrm::json
