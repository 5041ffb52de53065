#pragma once
// The texts of a hub's command line as its engine reads and writes them: prompt lines,
// fatal error lines and the command texts it may send.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::api {

enum class PromptLine {
    None,         // not a prompt: a line of the current reply block
    Normal,       // exactly ">> "
    MainBoot,     // exactly "boot>> "
    DisplayBoot,  // exactly "bootd>> "
    ProxyBoot,    // exactly "bootp>> "
    Other,        // another line ending in ">> ": it ends the block and is dropped
};

// What the log shows instead of a protected command or its reply.
inline constexpr const char* kConfidential = "<confidential>";

// A line of more than 2 characters that ends in ">> " is a prompt line.
PromptLine ClassifyPromptLine(std::string_view line);

// A line of at least 12 characters holding "*FATAL ERROR E<number>:": true with the
// number and the text after the first ':' at or after that place.
bool ReadFatalErrorLine(std::string_view line, unsigned& number, std::string_view& message);

// The hub's refusal of a command it does not know, the whole line
// "*E400: Command '<word>' not recognised. Try 'help'": true with the word, the refused
// command's first word (1 to 255 characters, no quote). A line cut or garbled on its way
// is no refusal.
bool ReadRefusalLine(std::string_view line, std::string_view& word);
// The start of that line: a line that has it and is no refusal was damaged on its way.
inline constexpr std::string_view kRefusalStart = "*E400: Command '";

// The first word of a command text (leading spaces ignored).
std::string_view FirstWordOf(std::string_view text);

// A text the engine sends as a command: printable ASCII only. A carriage return, a line
// feed, Ctrl-C or an escape would end the command early or chain another one.
bool IsValidCommandText(std::string_view text);

// The lines of a client's text of command lines, read in place: a line feed ends a line,
// one carriage return before it belongs to the line's end (CRLF), and blank lines are
// skipped. What is left of a line is checked as it is (IsValidCommandText).
std::vector<std::string_view> SplitCommandLines(std::string_view text);

// A command the API never sends for a caller: its first word (leading spaces ignored,
// case counts) enters a bootloader or a live log the engine could not leave.
bool IsRefusedCommand(std::string_view text);

// A command whose first word (leading spaces ignored, case counts) reboots the hub: the
// hub leaves the USB tree after it, and may come back with what it refused before.
bool IsRebootCommand(std::string_view text);

// The line that ends what a client's script of command lines gave once its hub left the
// USB tree: the count of lines not run, as the hub that came back is not the one they
// were meant for.
std::string NotRunAsHubLeft(std::size_t lines);
// The same once its hub restarted (a reboot line that succeeded) or its link dropped while
// it stayed in the USB tree.
std::string NotRunAsHubRestarted(std::size_t lines);
// Why a single line of a request was not sent: its hub left the USB tree since the
// request began.
inline constexpr const char* kHubLeftDuringRequest = "The hub left the USB tree while the request ran";
// Why a single line of a request was not sent: its hub restarted or its link dropped
// since the request began.
inline constexpr const char* kHubRestartedDuringRequest = "The hub restarted or its link dropped while the request ran";
// What became of a line sent to a hub that left the USB tree before it answered: it may
// have run or not.
inline constexpr const char* kUnknownAsHubLeft = "unknown: the hub left before it answered";
// What became of a line sent to a hub whose link dropped before it answered, the hub
// staying in the USB tree: it may have run or not.
inline constexpr const char* kUnknownAsLinkDropped = "unknown: the hub's link dropped before it answered";
// What became of a reboot line the hub never answered, staying in the USB tree with its
// link up: it may be restarting.
inline constexpr const char* kUnknownAsRebootUnanswered = "unknown: the hub gave no answer to the reboot, and may be restarting";
// Whether the error text of a line cut from its request says that the hub left the USB
// tree (else it restarted or its link dropped).
bool CutAsHubLeft(std::string_view error);
// Why a script's answer is an error when its hub left the USB tree before it ended.
inline constexpr const char* kScriptCutAsHubLeft = "the hub left the USB tree before every line ran";
// Why it is an error when its hub restarted or its link dropped before it ended.
inline constexpr const char* kScriptCutAsHubRestarted = "the hub restarted or its link dropped before every line ran";

}  // namespace qdrm::api
