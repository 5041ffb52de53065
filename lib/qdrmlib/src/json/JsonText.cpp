#include "qdrmlib/json/JsonText.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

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

// True when every string of the value was UTF-8 (or, `knownValid`, was found so before).
template <typename Writer>
bool Write(const rapidjson::Value& value, Writer& writer, bool knownValid) {
    detail::ValidOutput<Writer> output(writer, knownValid);
    detail::Limits<detail::ValidOutput<Writer>> limit(output);
    const bool written = value.Accept(limit);
    limit.ThrowIfTooDeep();
    // A text cut short would read as valid JSON to nobody: never hand one out.
    if (!written) throw std::runtime_error("The value could not be written as JSON");
    return output.AllValid();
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

bool WriteInto(MeasuringOutput& output, const rapidjson::Value& value, bool pretty, bool knownValid = false) {
    if (pretty) {
        rapidjson::PrettyWriter<MeasuringOutput> writer(output);
        writer.SetIndent(' ', 2);
        return Write(value, writer, knownValid);
    }
    rapidjson::Writer<MeasuringOutput> writer(output);
    return Write(value, writer, knownValid);
}

}  // namespace

std::string ToString(const rapidjson::Value& value, bool pretty, TextRoom room) {
    char first[kFirstPass];
    MeasuringOutput measured(first, sizeof first);
    const bool allValid = WriteInto(measured, value, pretty);
    const std::size_t length = measured.Length();
    if (room && !room(length)) throw NoRoomForText(length);
    if (measured.Fits()) return std::string(first, length);
    std::string text(length, '\0');
    MeasuringOutput output(text.data(), length);
    // The same value writes the same text: strings that were UTF-8 still are.
    WriteInto(output, value, pretty, allValid);
    if (output.Length() != length) throw std::runtime_error("The value changed while it was written as JSON");
    return text;
}

std::string ToString(const rapidjson::Value& value, bool pretty) { return ToString(value, pretty, nullptr); }

std::size_t TextLength(const rapidjson::Value& value) {
    MeasuringOutput measured(nullptr, 0);
    WriteInto(measured, value, false);
    return measured.Length();
}

namespace {

constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);

// Writes a value's text but for one string, the piece, which it writes empty, noting
// where its characters go: between its quotes.
template <typename Writer, typename Output>
class PieceHole : public detail::ValidOutput<Writer> {
public:
    PieceHole(Writer& writer, const Output& output, std::string_view piece) noexcept
        : detail::ValidOutput<Writer>(writer), m_output(output), m_piece(piece) {}

    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        if (text != m_piece.data() || length != m_piece.size() || m_place != kNoPlace)
            return detail::ValidOutput<Writer>::String(text, length, copy);
        if (!detail::ValidOutput<Writer>::String("", 0, true)) return false;
        m_place = m_output.Length() - 1;
        return true;
    }
    std::size_t Place() const noexcept { return m_place; }

private:
    const Output& m_output;
    const std::string_view m_piece;
    std::size_t m_place = kNoPlace;
};

// Where the text around a piece goes: before the piece's place as it comes, and after it
// past the piece's characters.
class AroundOutput {
public:
    using Ch = char;
    AroundOutput(char* text, std::size_t place, std::size_t piece) noexcept
        : m_text(text), m_place(place), m_piece(piece) {}
    void Put(char c) noexcept {
        m_text[m_length < m_place ? m_length : m_length + m_piece] = c;
        ++m_length;
    }
    void Flush() noexcept {}
    std::size_t Length() const noexcept { return m_length; }

private:
    char* const m_text;
    const std::size_t m_place, m_piece;
    std::size_t m_length = 0;
};

// Writes the value's text without the piece into `output`: where the piece goes, or
// kNoPlace when the value does not hold it.
template <typename Output>
std::size_t WriteAround(Output& output, const rapidjson::Value& value, bool pretty, std::string_view piece) {
    auto write = [&](auto& writer) {
        PieceHole<std::remove_reference_t<decltype(writer)>, Output> hole(writer, output, piece);
        detail::Limits<decltype(hole)> limit(hole);
        const bool written = value.Accept(limit);
        limit.ThrowIfTooDeep();
        if (!written) throw std::runtime_error("The value could not be written as JSON");
        return hole.Place();
    };
    if (pretty) {
        rapidjson::PrettyWriter<Output> writer(output);
        writer.SetIndent(' ', 2);
        return write(writer);
    }
    rapidjson::Writer<Output> writer(output);
    return write(writer);
}

bool WrittenAsItIs(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

}  // namespace

std::string ToStringAround(const rapidjson::Value& value, bool pretty, TextRoom room, std::string& piece) {
    const std::string_view characters(piece);
    if (characters.empty() || !WrittenAsItIs(characters)) return ToString(value, pretty, room);
    MeasuringOutput measured(nullptr, 0);
    const std::size_t place = WriteAround(measured, value, pretty, characters);
    if (place == kNoPlace) return ToString(value, pretty, room);
    const std::size_t around = measured.Length();
    const std::size_t length = around + characters.size();
    std::string text;
    if (length <= piece.capacity()) {
        // Within its capacity the piece's characters are moved, never its memory.
        text = std::exchange(piece, std::string());
        text.resize(length);
        std::memmove(text.data() + place, text.data(), characters.size());
    } else {
        if (room && !room(length)) throw NoRoomForText(length);
        text.resize(length);
        std::memcpy(text.data() + place, characters.data(), characters.size());
    }
    AroundOutput output(text.data(), place, characters.size());
    // The same value writes the same text, and the piece is known by its address alone.
    if (WriteAround(output, value, pretty, characters) != place || output.Length() != around)
        throw std::runtime_error("The value changed while it was written as JSON");
    return text;
}

}  // namespace qdrm::json
