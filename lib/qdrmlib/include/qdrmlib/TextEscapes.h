#pragma once
// Byte-by-byte text rewriting: markup entities, percent-decoding and Windows-1252 to
// UTF-8. Text made printable for a log line or a terminal is PrintableText's
// (Utf8Text.h), the one escaper of control bytes.
#include <cstdio>
#include <string>
#include <string_view>

namespace qdrm {

// The text as character data or a quoted attribute value of HTML or XML: "&", "<", ">",
// '"' and "'" become entities; every other byte stays.
std::string EscapeMarkup(std::string_view text);

// UTF-8 text for each byte 0x80 to 0xFF of Windows-1252 (index byte - 0x80).
extern const std::string_view CP1252ToUTF8Mapping[128];

// The visible form of one control byte (C0, DEL, or a C1 control's code point) as the
// one escaper writes it: "\n", "\r", "\t", "\e" or "\xNN". PrintableText and the
// Windows-1252 conversion both write this form, so a byte reads the same wherever it is shown.
std::string_view ControlEscape(unsigned char byte, char (&buffer)[5]);

// Appends the percent-decoded range to out. False on an incomplete escape or a
// digit that is not hexadecimal; out then keeps what was decoded before it.
template <typename Out, typename Iterator>
bool ConvertHttpRequestEscapeCodes(Out& out, Iterator first, Iterator last) {
    out.reserve(out.size() + static_cast<std::size_t>(last - first));
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    while (first != last) {
        const char c = *first++;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (last - first < 2) return false;
        const int high = hexValue(*first++);
        const int low = hexValue(*first++);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// Windows-1252 text from a hub as UTF-8, control bytes (C0 and DEL) in ControlEscape's
// form; the bytes Windows-1252 leaves unassigned come out as "\xNN" too.
template <typename Out, typename In>
void CP1252toUTF8(Out& out, const In& in, bool clearFirst) {
    const std::string_view input(in.data(), in.size());
    out.reserve(input.size());
    if (clearFirst) out.clear();
    for (const char c : input) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char buffer[5];
            const std::string_view escape = ControlEscape(byte, buffer);
            out.append(escape.data(), escape.size());
        } else if (byte < 0x80) {
            out.append(&c, 1);
        } else {
            const std::string_view mapped = CP1252ToUTF8Mapping[byte - 0x80];
            out.append(mapped.data(), mapped.size());
        }
    }
}

}  // namespace qdrm
