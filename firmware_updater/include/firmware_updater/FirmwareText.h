#pragma once
// Text helpers of the firmware updater: the upper-case hexadecimal of firmware files,
// splitting at one separator character, trimming and affix tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::firmware_updater {

using ByteString = std::vector<std::uint8_t>;

// The bytes of an even-length, non-empty hex text; empty for an odd or empty text. A
// character other than 0-9 and A-F counts as the digit 0, so callers that must refuse
// such text compare the re-encoding with the original.
ByteString decodehex(std::string_view text);
// Two upper-case digits per byte, high nibble first.
std::string encodehex(std::span<const std::uint8_t> bytes);
// The pieces up to each separator: adjacent separators give an empty piece, a trailing
// one gives no empty last piece, an empty text gives none.
std::vector<std::string> split(std::string_view text, char separator);
// Removes ASCII white space at both ends, in place.
std::string& trim(std::string& text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace qdrm::firmware_updater
