/*
 * Checks, converts and cuts text whose encoding may be unsure. SequenceAt decodes a single UTF-8
 * sequence; IsValidUtf8 rejects a text at the first malformed one, while PrintableText escapes it
 * and goes on. Utf8FromUnknownText lets the validity check choose between a plain copy and a
 * conversion byte by byte.
 */
#include "qdrmlib/Utf8Text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qdrmlib/TextEscapes.h"

namespace qdrm {

namespace {

// The length of the well-formed sequence at the start of `text` and its code point;
// 0 when the first byte starts none.
std::size_t SequenceAt(std::string_view text, char32_t& point) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    // The lead byte does not rule out every overlong form: E0 80 80 decodes to 0, below the
    // minimum of 0x800.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

void AppendEscape(std::string& out, std::uint8_t byte) {
    char buffer[5];
    out += ControlEscape(byte, buffer);
}

}  // namespace

// The result may point into the caller's buffer and must not outlive it.
std::string_view ControlEscape(unsigned char byte, char (&buffer)[5]) {
    switch (byte) {
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        case 0x1B: return "\\e";
        default: {
            static constexpr char kDigits[] = "0123456789ABCDEF";
            buffer[0] = '\\';
            buffer[1] = 'x';
            buffer[2] = kDigits[byte >> 4];
            buffer[3] = kDigits[byte & 0x0F];
            buffer[4] = '\0';
            return {buffer, 4};
        }
    }
}

std::string_view Utf8Prefix(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text;
    std::size_t cut = most;
    // Steps back while the first byte left out is a continuation byte. For 61 C3 A9 and a limit of
    // 2, text[2] is A9, so the cut moves to 1 and the split character goes entirely. Three steps
    // reach the lead of the longest sequence.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    return text.substr(0, cut);
}

bool IsValidUtf8(std::string_view text) {
    while (!text.empty()) {
        // Plain ASCII runs are the common case: eight bytes at a time while none has its
        // high bit set.
        constexpr std::uint64_t kHighBits = 0x8080808080808080u;
        if (std::uint64_t word = 0; text.size() >= sizeof word) {
            // Copied because the text need not be aligned for a 64-bit read.
            std::memcpy(&word, text.data(), sizeof word);
            if ((word & kHighBits) == 0) {
                text.remove_prefix(sizeof word);
                continue;
            }
        }
        if (static_cast<std::uint8_t>(text.front()) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        char32_t point = 0;
        const std::size_t length = SequenceAt(text, point);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string Utf8FromUnknownText(std::string_view text) {
    // A single malformed byte makes the whole text count as CP1252, so well-formed sequences
    // elsewhere in it are converted byte by byte too.
    if (IsValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte < 0x80)
            out += c;
        else
            out += CP1252ToUTF8Mapping[byte - 0x80];
    }
    return out;
}

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t point = 0;
        const std::size_t length = SequenceAt(text, point);
        // After a malformed sequence point may hold a partial value; length 0 selects the byte
        // branch regardless.
        const bool control = point < 0x20 || (point >= 0x7F && point <= 0x9F);
        if (length == 0 || control) {
            if (length <= 1) {
                AppendEscape(out, static_cast<std::uint8_t>(text.front()));
                // Only one byte goes, so a valid character right after a broken lead byte is still
                // decoded.
                text.remove_prefix(1);
            } else {
                // A C1 control as UTF-8: its code point, so the escape tells what it was.
                AppendEscape(out, static_cast<std::uint8_t>(point));
                text.remove_prefix(length);
            }
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace qdrm
