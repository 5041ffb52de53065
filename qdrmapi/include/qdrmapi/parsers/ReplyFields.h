#pragma once
// How hub replies write their values: integers in decimal, or after "0x" in hexadecimal
// and after "0b" in binary; real numbers; and lines of a key, a colon and a value.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <limits>
#include <string_view>

namespace qdrm::api::parser {

// An integer after optional white space and an optional '-' sign: at least one digit,
// a value within [minimum, maximum]; text after the digits is ignored.
bool ReadReplyInteger(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& value);

template <typename T>
bool ReadReplyInteger(std::string_view text, T& value) {
    std::int64_t read = 0;
    if (!ReadReplyInteger(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), read)) return false;
    value = static_cast<T>(read);
    return true;
}

// A real number: at least one character read, and within the range of a float.
bool ReadReplyReal(std::string_view text, float& value);

// The pieces of `line` between the `separators`, empty pieces dropped.
using ReplyFieldList = boost::container::small_vector<std::string_view, 8>;
void SplitReplyLine(ReplyFieldList& fields, std::string_view line, const char* separators);

// `text` without white space at either end.
std::string_view TrimReplyField(std::string_view text);

// A line of a key, a colon and a value: the first two pieces between colons, each
// trimmed. False when the line has fewer than two pieces (the key then holds the first
// piece, if any, and the value is empty).
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value);

}  // namespace qdrm::api::parser
