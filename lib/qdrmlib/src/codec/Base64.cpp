/*
 * Turns bytes into Base64 text and back, in a standard alphabet padded with '=' and a URL alphabet
 * without padding. EncodedSize gives the exact number of characters that EncodeInto then writes,
 * with no NUL after them. DecodeInto looks each character up in a table built at compile time and
 * packs four 6-bit values into three bytes. It throws on malformed text, when earlier blocks may
 * already be in the output.
 */
#include "qdrmlib/Base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace qdrm::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both markers have the top bit set and symbol values end at 63, so a test of 0x80 tells markers
// from symbols.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable MakeDecodeTable(const char* alphabet, bool padding) {
    DecodeTable table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    // Without this entry '=' stays kInvalid, so in URL text it raises symbol_error, not
    // padding_error.
    if (padding) table['='] = kPad;
    return table;
}

constexpr DecodeTable kStandardDecode = MakeDecodeTable(kStandard, true);
constexpr DecodeTable kUrlDecode = MakeDecodeTable(kUrl, false);

std::string SymbolMessage(char symbol) {
    char text[64];
    const auto code = static_cast<unsigned char>(symbol);
    if (code >= 0x20 && code < 0x7F)
        std::snprintf(text, sizeof text, "parse error: character [%d '%c'] out of bounds", code, symbol);
    else
        std::snprintf(text, sizeof text, "parse error: character [%d] out of bounds", code);
    return text;
}

}  // namespace

symbol_error::symbol_error(char symbol) : parse_error(SymbolMessage(symbol)), m_symbol(symbol) {}

namespace detail {

std::size_t EncodedSize(std::size_t bytes, Alphabet alphabet) noexcept {
    if (alphabet == Alphabet::Standard) return (bytes + 2) / 3 * 4;
    const std::size_t rest = bytes % 3;
    // A rest of 1 byte takes 2 symbols and a rest of 2 takes 3: 4 bytes give 4 + 2 = 6 characters
    // here, but 8 in the padded form.
    return bytes / 3 * 4 + (rest == 0 ? 0 : rest + 1);
}

void EncodeInto(char* out, const unsigned char* in, std::size_t bytes, Alphabet alphabet) noexcept {
    const char* symbols = alphabet == Alphabet::Standard ? kStandard : kUrl;
    const std::size_t whole = bytes / 3 * 3;
    std::size_t i = 0;
    for (; i < whole; i += 3) {
        // The bytes 4D 61 6E make 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out[0] = symbols[group >> 18];
        out[1] = symbols[(group >> 12) & 0x3F];
        out[2] = symbols[(group >> 6) & 0x3F];
        out[3] = symbols[group & 0x3F];
        out += 4;
    }
    const std::size_t rest = bytes - whole;
    if (rest == 0) return;
    // Missing bytes count as zero and are not read. The single byte 4D gives 19 and 16, "TQ", and
    // the standard alphabet adds "==".
    const std::uint32_t group = static_cast<std::uint32_t>(in[i]) << 16 | (rest == 2 ? static_cast<std::uint32_t>(in[i + 1]) << 8 : 0);
    out[0] = symbols[group >> 18];
    out[1] = symbols[(group >> 12) & 0x3F];
    if (rest == 2) out[2] = symbols[(group >> 6) & 0x3F];
    if (alphabet == Alphabet::Standard) {
        if (rest == 1) out[2] = '=';
        out[3] = '=';
    }
}

// Returns the number of bytes decoded. The output needs room for 3 bytes per started block of four
// characters, even when fewer are kept, because a short last block is also written as 3.
std::size_t DecodeInto(unsigned char* out, const char* in, std::size_t length, Alphabet alphabet) {
    const DecodeTable& table = alphabet == Alphabet::Standard ? kStandardDecode : kUrlDecode;
    auto value = [&](std::size_t at) {
        const std::uint8_t v = table[static_cast<unsigned char>(in[at])];
        if (v == kInvalid) throw symbol_error(in[at]);
        return v;
    };
    unsigned char* const start = out;
    // Appends the 3 bytes of 4 symbols.
    auto emit = [&out](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        const std::uint32_t group = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                                    static_cast<std::uint32_t>(c) << 6 | d;
        out[0] = static_cast<unsigned char>(group >> 16);
        out[1] = static_cast<unsigned char>(group >> 8);
        out[2] = static_cast<unsigned char>(group);
        out += 3;
    };

    // Whole blocks of four symbols, except the last block, which may hold padding.
    const std::size_t whole = length == 0 ? 0 : (length - 1) / 4 * 4;
    // For 8 characters `whole` is 4: the last block goes to the stricter loop below even when it
    // is full.
    for (std::size_t i = 0; i < whole; i += 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(in + i);
        const std::uint8_t a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
        if ((a | b | c | d) & 0x80) {
            // One check per block on the fast path; find out which error it was.
            for (std::size_t k = i; k < i + 4; ++k) value(k);
            throw padding_error();  // "=" before the last block
        }
        emit(a, b, c, d);
    }

    // The last block: up to four characters, symbols first, then only padding.
    std::uint8_t symbols[4];
    std::size_t count = 0;
    std::size_t padding = 0;
    for (std::size_t i = whole; i < length; ++i) {
        const std::uint8_t v = value(i);
        if (v == kPad) {
            ++padding;
        } else {
            if (padding) throw padding_error();  // a symbol after "="
            symbols[count++] = v;
        }
    }
    const std::size_t tail = length - whole;
    // Padded text must fill its last block; the tail is 0 only for an empty text, which decodes to
    // no bytes.
    if (alphabet == Alphabet::Standard && tail != 0 && tail != 4) throw padding_error();
    if (count == 0 && padding != 0) throw padding_error();
    // One symbol carries 6 bits, too few for a byte, so "A===" fails here as a lone "A" does in
    // the URL alphabet.
    if (count == 1) throw invalid_input_length();
    if (count >= 2) {
        // A short block decodes like a whole one with zero symbols, keeping count - 1 bytes.
        for (std::size_t i = count; i < 4; ++i) symbols[i] = 0;
        emit(symbols[0], symbols[1], symbols[2], symbols[3]);
        // Takes back the bytes that came from the filled-in zeros: "TQ==" has 2 symbols, so 2 of
        // the 3 bytes go and 4D stays.
        out -= 4 - count;
    }
    return static_cast<std::size_t>(out - start);
}

}  // namespace detail
}  // namespace qdrm::base64
