// The text form of an in-memory USB device (see InMemoryUSBDevice.h).
#include <charconv>
#include <cstdio>

#include "qdrmplatform/usb/InMemoryUSBDevice.h"

namespace qdrm::platform {

namespace {

// The newline is left out because LoadFixture splits on it and AppendHexBytes tests for it
// separately.
constexpr std::string_view kSpace = " \t\r";

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first word of `text`, removed from it.
std::string_view TakeWord(std::string_view& text) {
    text = Trim(text);
    // When no space follows, npos is cut down to the text's length, so the last word is taken
    // whole. From "bos 05 0f" this takes "bos" and leaves "05 0f".
    const auto end = std::min(text.find_first_of(kSpace), text.size());
    const std::string_view word = text.substr(0, end);
    text = Trim(text.substr(end));
    return word;
}

// Takes a plain decimal number from 0 to 255. An empty word, "12x", "0x10" and "256" are all
// refused, and value then stays as it was.
bool ParseByte(std::string_view word, std::uint8_t& value) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (error != std::errc() || end != word.data() + word.size() || number > 0xFF) return false;
    value = static_cast<std::uint8_t>(number);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool AppendHexBytes(std::string_view text, std::vector<std::uint8_t>& out) {
    // Holds the first digit of a pair, or -1 between bytes. "12 01" and "1201" both give 0x12 and
    // 0x01, while "1 2" fails at the space. Bytes read before a failure stay in out.
    int high = -1;
    for (const char c : text) {
        if (kSpace.find(c) != std::string_view::npos || c == '\n') {
            if (high >= 0) return false;  // a lone digit
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) return false;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return high < 0;
}

// Works line by line, and each block goes to its setter when the next keyword or the end of the
// text closes it. A failure therefore leaves the earlier blocks applied, and loading a second text
// adds its configurations to those already there.
bool InMemoryUSBDevice::LoadFixture(std::string_view text, std::string& error) {
    enum class Block { None, Device, Configuration, BOS, String };
    Block block = Block::None;
    Bytes bytes;
    std::uint8_t stringIndex = 0;
    const auto finish = [&] {
        switch (block) {
            case Block::None: break;
            case Block::Device: SetDeviceDescriptor(std::move(bytes)); break;
            case Block::Configuration: AddConfiguration(std::move(bytes)); break;
            case Block::BOS: SetBOS(std::move(bytes)); break;
            case Block::String: SetStringDescriptor(stringIndex, std::move(bytes)); break;
        }
        // Resetting both makes a second call harmless and gives the next block an empty buffer
        // after the move.
        block = Block::None;
        bytes.clear();
    };
    const auto fail = [&error](int line, const char* what) {
        char message[96];
        std::snprintf(message, sizeof message, "line %d: %s", line, what);
        error = message;
        return false;
    };

    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const auto lineEnd = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, lineEnd);
        // The last line may lack a newline, so the step past it must not go beyond the end.
        text.remove_prefix(std::min(lineEnd + 1, text.size()));

        std::string_view rest = line;
        const std::string_view keyword = TakeWord(rest);
        // Handled before comments are cut, so the string may contain '#'. Spaces inside it are
        // kept, those at its ends are not.
        if (keyword == "text") {
            finish();
            std::uint8_t index = 0;
            if (!ParseByte(TakeWord(rest), index)) return fail(lineNumber, "text needs a string index");
            if (!SetString(index, rest)) return fail(lineNumber, "text is not UTF-8 or too long");
            continue;
        }
        line = line.substr(0, std::min(line.find('#'), line.size()));
        rest = line;
        const std::string_view word = TakeWord(rest);
        if (word.empty()) continue;
        Block next = Block::None;
        if (word == "device") {
            next = Block::Device;
        } else if (word == "configuration") {
            next = Block::Configuration;
        } else if (word == "bos") {
            next = Block::BOS;
        } else if (word == "string") {
            // The open block must be stored before the index is read: it may be a string itself,
            // and finish uses stringIndex.
            finish();
            if (!ParseByte(TakeWord(rest), stringIndex)) return fail(lineNumber, "string needs an index");
            next = Block::String;
        } else if (word == "current-configuration" || word == "number-of-configurations") {
            // Also closes the open descriptor, so hex bytes after this line need a new keyword.
            finish();
            std::uint8_t value = 0;
            if (!ParseByte(TakeWord(rest), value) || !rest.empty()) return fail(lineNumber, "expected one number");
            if (word == "current-configuration")
                SetCurrentConfiguration(value);
            else
                SetNumberOfConfigurations(value);
            continue;
        } else {
            // Hex bytes continuing the open descriptor.
            if (block == Block::None) return fail(lineNumber, "bytes outside a descriptor");
            // The whole line is passed, because its first word is already a byte. A misspelt
            // keyword inside a block also ends up here and is refused as not hex.
            if (!AppendHexBytes(line, bytes)) return fail(lineNumber, "not hex bytes");
            continue;
        }
        // A string has already closed the previous block above.
        if (next != Block::String) finish();
        block = next;
        if (!AppendHexBytes(rest, bytes)) return fail(lineNumber, "not hex bytes");
    }
    // No keyword follows the last block, so it is stored here.
    finish();
    return true;
}

}  // namespace qdrm::platform
