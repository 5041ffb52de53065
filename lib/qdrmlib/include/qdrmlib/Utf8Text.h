#pragma once
// Text from outside (device strings, hub replies, client requests) checked as UTF-8,
// and made fit for a JSON text or a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace qdrm {

// The longest start of `text` of at most `most` bytes that does not end inside a UTF-8
// character (it goes back at most three continuation bytes).
std::string_view Utf8Prefix(std::string_view text, std::size_t most);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text as UTF-8: unchanged when it is UTF-8 already, else read as Windows-1252 (as
// hub text is kept), control bytes left as they are.
std::string Utf8FromUnknownText(std::string_view text);

// The text for one log line or one line of a drawing: printable UTF-8 stays, control
// characters (C0, DEL and C1) become "\n", "\r", "\t", "\e" or "\xNN", and so does each
// byte that is not part of well-formed UTF-8. A device that names itself with a line
// break or a terminal escape can neither forge a line nor reach the terminal.
std::string PrintableText(std::string_view text);

}  // namespace qdrm
