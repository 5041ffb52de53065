#pragma once
// Text forms of JSON values, type names and parse-error names.
#include <cstddef>
#include <stdexcept>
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

// Grants `bytes` for a text before they are taken; false refuses them.
using TextRoom = bool (*)(std::size_t bytes);
// A text whose room was refused: none of it was made.
class NoRoomForText : public std::runtime_error {
public:
    explicit NoRoomForText(std::size_t length) : std::runtime_error("No room for the text"), m_length(length) {}
    // The length of the text refused.
    std::size_t Length() const noexcept { return m_length; }

private:
    std::size_t m_length;
};
// As ToString, the text made once `room` granted its length (throws NoRoomForText
// otherwise). A text of more than a few kilobytes is written twice, once to measure it:
// it is then made at its length and never grown.
std::string ToString(const rapidjson::Value& value, bool pretty, TextRoom room);

// As ToString, for a value that holds one large string (a file in Base64) as a reference
// to `piece`'s characters (rapidjson::StringRef): the text is made in the piece's own
// memory, the text before the string put ahead of it and the text after behind it, so
// that the string is moved into the text, not copied, and `piece` is left empty. `room`
// is asked only for a text larger than the piece's capacity, which is then made apart,
// `piece` left as it was; so is a text of a value that does not hold the piece, or of a
// piece that JSON does not take as it is (printable ASCII without '"' or '\\').
std::string ToStringAround(const rapidjson::Value& value, bool pretty, TextRoom room, std::string& piece);

// The length of the compact text of the value, made nowhere.
std::size_t TextLength(const rapidjson::Value& value);

}  // namespace qdrm::json
