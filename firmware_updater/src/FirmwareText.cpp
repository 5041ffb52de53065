/*
 * Small text helpers for the updater: hex conversion, splitting, trimming and prefix or suffix
 * tests, none of which keep state.
 */
#include "firmware_updater/FirmwareText.h"

#include "qdrmlib/StringHelpers.h"

namespace qdrm::firmware_updater {

namespace {

// Only upper-case digits are decoded; any other character counts as 0 and raises no error.
std::uint8_t Nibble(char digit) {
    if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
    if (digit >= 'A' && digit <= 'F') return static_cast<std::uint8_t>(digit - 'A' + 10);
    return 0;
}

}  // namespace

// Empty or odd-length text gives an empty result. "1F" becomes 1 << 4 | 15, the byte 0x1F.
ByteString decodehex(std::string_view text) {
    ByteString bytes;
    if (text.empty() || text.size() % 2 != 0) return bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(Nibble(text[i]) << 4 | Nibble(text[i + 1])));
    return bytes;
}

std::string encodehex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Inner empty pieces are kept but a trailing one is not: "a,,b" gives "a", "" and "b", while "a,"
// gives only "a".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string& trim(std::string& text) {
    // The qualified name picks the outer namespace's trim; unqualified, this function would call
    // itself.
    text = qdrm::trim(text);
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace qdrm::firmware_updater
