/*
 * Reads and checks the text that goes to and from a hub's command line: prompts, fatal errors and
 * refusals on the way in, command words and line splitting on the way out. The functions keep no
 * state. Views they return point into the caller's text, which must outlive them, and the readers
 * write their outputs only on success.
 */
#include "qdrmapi/device/CommandLineText.h"

#include <array>
#include <charconv>

namespace qdrm::api {

PromptLine ClassifyPromptLine(std::string_view line) {
    // The trailing space belongs to the prompt, so "boot>>" is not one. Any unknown text before
    // the ending gives Other.
    if (line.size() <= 2 || !line.ends_with(">> ")) return PromptLine::None;
    if (line == ">> ") return PromptLine::Normal;
    if (line == "boot>> ") return PromptLine::MainBoot;
    if (line == "bootd>> ") return PromptLine::DisplayBoot;
    if (line == "bootp>> ") return PromptLine::ProxyBoot;
    return PromptLine::Other;
}

bool ReadFatalErrorLine(std::string_view line, unsigned& number, std::string_view& message) {
    constexpr std::string_view kMarker = "*FATAL ERROR";
    constexpr std::string_view kNumbered = "*FATAL ERROR E";
    // 12 is the length of the marker, which may stand anywhere in the line.
    if (line.size() < 12) return false;
    const std::size_t found = line.find(kMarker);
    if (found == std::string_view::npos) return false;
    const std::string_view rest = line.substr(found);
    if (!rest.starts_with(kNumbered)) return false;
    const char* digits = rest.data() + kNumbered.size();
    const char* end = rest.data() + rest.size();
    unsigned value = 0;
    const auto [next, error] = std::from_chars(digits, end, value);
    // A number too large for unsigned also ends here, as does a missing digit after the E.
    if (error != std::errc() || next == digits) return false;
    number = value;
    const std::size_t colon = rest.find(':');
    // "*FATAL ERROR E12: Overheated" gives 12 and " Overheated", with the leading space kept.
    // Without a colon the message is empty.
    message = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    return true;
}

bool ReadRefusalLine(std::string_view line, std::string_view& word) {
    constexpr std::string_view kEnd = "' not recognised. Try 'help'";
    constexpr std::size_t kLongestWord = 255;
    // Being longer than both parts together means that they cannot overlap and that the word has
    // at least one character.
    if (line.size() <= kRefusalStart.size() + kEnd.size() || !line.starts_with(kRefusalStart) || !line.ends_with(kEnd))
        return false;
    const std::string_view named = line.substr(kRefusalStart.size(), line.size() - kRefusalStart.size() - kEnd.size());
    if (named.size() > kLongestWord || named.find('\'') != std::string_view::npos) return false;
    word = named;
    return true;
}

// Only spaces separate words: "  reboot now" gives "reboot", but a tab would be part of the word.
std::string_view FirstWordOf(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    return text.substr(0, text.find(' '));
}

// Accepts 0x20 to 0x7E. Tabs, line ends and bytes of non-ASCII text are refused, while empty text
// passes.
bool IsValidCommandText(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

std::vector<std::string_view> SplitCommandLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
        // The last line needs no line end. Without this break, npos + 1 would wrap to 0, nothing
        // would be removed and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace qdrm::api

namespace qdrm::api {

bool IsRefusedCommand(std::string_view text) {
    static constexpr std::array<std::string_view, 6> kRefused = {"l",    "logc",        "loge",
                                                                 "boot", "proxyupdate", "displayupdate"};
    const std::string_view first = FirstWordOf(text);
    for (const std::string_view refused : kRefused)
        if (first == refused) return true;
    return false;
}

bool IsRebootCommand(std::string_view text) { return FirstWordOf(text) == "reboot"; }

std::string NotRunAsHubLeft(std::size_t lines) {
    return "Not run, as the hub left the USB tree: the last " + std::to_string(lines) + " lines";
}

std::string NotRunAsHubRestarted(std::size_t lines) {
    return "Not run, as the hub restarted or its link dropped: the last " + std::to_string(lines) + " lines";
}

// Only the complete texts match, so an error with anything added to it does not count.
bool CutAsHubLeft(std::string_view error) { return error == kHubLeftDuringRequest || error == kUnknownAsHubLeft; }

}  // namespace qdrm::api
