#pragma once
// Base64 of RFC 4648, strict: the standard alphabet with "=" padding (section 4)
// for binary payloads in JSON, and the URL-safe alphabet without padding
// (section 5) for the parts of bearer tokens. No line breaks are written and none,
// nor any other character outside the alphabet, is accepted.
//
// Decoding errors throw a parse_error (a std::exception): symbol_error for a
// character outside the alphabet, padding_error for missing or misplaced padding,
// invalid_input_length for a last block of a single symbol.
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace qdrm::base64 {

class parse_error : public std::exception {
public:
    explicit parse_error(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

class symbol_error : public parse_error {
public:
    explicit symbol_error(char symbol);
    char symbol() const noexcept { return m_symbol; }

private:
    char m_symbol;
};

class padding_error : public parse_error {
public:
    padding_error() : parse_error("parse error: codec expects padded input string but padding was invalid") {}
};

class invalid_input_length : public parse_error {
public:
    invalid_input_length() : parse_error("invalid number of symbols in last base64 block: found 1, expected 2 or 3") {}
};

enum class Alphabet {
    Standard,     // "+/" with "=" padding
    UrlUnpadded,  // "-_" without padding
};

namespace detail {
std::size_t EncodedSize(std::size_t bytes, Alphabet alphabet) noexcept;
// Writes exactly EncodedSize(bytes) characters.
void EncodeInto(char* out, const unsigned char* in, std::size_t bytes, Alphabet alphabet) noexcept;
// Room needed to decode `length` characters (at least the decoded size).
inline std::size_t MaxDecodedSize(std::size_t length) noexcept { return (length + 3) / 4 * 3; }
// Decodes into `out` and returns the number of bytes written; throws a parse_error.
std::size_t DecodeInto(unsigned char* out, const char* in, std::size_t length, Alphabet alphabet);

template <typename T>
concept Bytes = requires(const T& bytes) {
    bytes.data();
    bytes.size();
};

template <typename Bytes>
const unsigned char* BytePointer(const Bytes& bytes) {
    return reinterpret_cast<const unsigned char*>(static_cast<const void*>(bytes.data()));
}
}  // namespace detail

// Replaces `out` (any resizable text) with the encoding of `in` (any byte container).
template <typename Out, detail::Bytes In>
    requires(!std::is_const_v<Out>)
void Encode(Out& out, const In& in, Alphabet alphabet = Alphabet::Standard) {
    out.resize(detail::EncodedSize(in.size(), alphabet));
    detail::EncodeInto(reinterpret_cast<char*>(out.data()), detail::BytePointer(in), in.size(), alphabet);
}

// Replaces `out` (any resizable byte container) with the bytes of `in`; throws a
// parse_error on text that is not strict Base64 of the alphabet, `out` then being
// of no use.
template <typename Out, detail::Bytes In>
    requires(!std::is_const_v<Out>)
void Decode(Out& out, const In& in, Alphabet alphabet = Alphabet::Standard) {
    out.resize(detail::MaxDecodedSize(in.size()));
    const std::size_t written = detail::DecodeInto(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const char*>(in.data()), in.size(), alphabet);
    out.resize(written);
}

inline std::string Encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard) {
    std::string text;
    Encode(text, bytes, alphabet);
    return text;
}

inline std::string Decode(std::string_view text, Alphabet alphabet = Alphabet::Standard) {
    std::string bytes;
    Decode(bytes, text, alphabet);
    return bytes;
}

}  // namespace qdrm::base64
