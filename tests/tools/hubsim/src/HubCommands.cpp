// The commands of the hub's command line and what each changes.
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>

#include "HubCommandLine.h"

namespace qdrm::hubsim {

namespace {

// Builds the hub's error line: 410 and "Invalid port number" give "*E410: Invalid port number".
std::string Error(unsigned number, const char* text) { return "*E" + std::to_string(number) + ": " + text; }

// Replies made by these helpers never ask for a restart; the reboot commands build their Response
// directly to set that flag.
Response Reply(std::vector<std::string> lines) { return Response{std::move(lines), false}; }
Response Reply(std::string line) { return Response{{std::move(line)}, false}; }
Response Fail(unsigned number, const char* text) { return Reply(Error(number, text)); }
Response NotRecognised(std::string_view word) {
    return Reply("*E400: Command '" + std::string(word) + "' not recognised. Try 'help'");
}
// Success without output: a command that only changes the model answers with no lines.
Response Done() { return Response{}; }

// A port number of the command, or 0 with the error reply set.
std::size_t PortArgument(const HubModel& model, std::string_view word, Response& error) {
    // Ports count from 1 in commands and from 0 in m_ports, so callers subtract one from the
    // result. Zero can therefore stand for failure, and the error is written only in that case.
    long long port = 0;
    if (!ParseNumber(word, port) || port < 1 || static_cast<std::size_t>(port) > model.PortCount()) {
        error = Fail(410, "Invalid port number");
        return 0;
    }
    return static_cast<std::size_t>(port);
}

// Letters, digits, underscore, dot and hyphen are allowed. The cast matters because isalnum is
// undefined for the negative values a plain char can have.
bool ValidSettingName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
    return true;
}

// "name=value" arguments of the slash commands.
std::string_view Argument(const std::vector<std::string_view>& words, std::string_view name) {
    // The first matching word wins. For "port", the word "port=3" gives "3", while "portal=3"
    // fails as its fifth character is not '='. A missing argument and an empty one such as "port="
    // both give an empty view, so callers cannot tell them apart.
    for (std::string_view word : words)
        if (word.size() > name.size() && word.substr(0, name.size()) == name && word[name.size()] == '=')
            return word.substr(name.size() + 1);
    return {};
}

}  // namespace

// The words are views into the given text and must not outlive it. Only the space separates, so a
// tab stays part of its word. Trailing spaces end the loop at the npos check without adding an
// empty word.
std::vector<std::string_view> SplitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', position);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find(' ', start);
        words.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        position = end == std::string_view::npos ? text.size() : end;
    }
    return words;
}

bool ParseNumber(std::string_view text, long long& value) {
    // With at most 18 characters, sign included, the result stays below 10^18 and cannot overflow
    // a long long, so the loop needs no check. Longer text is refused even if it is only leading
    // zeros. On failure the caller's value is left as it was.
    if (text.empty() || text.size() > 18) return false;
    long long result = 0;
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    // Refuses a lone minus sign, which would otherwise pass as 0.
    if (i == text.size()) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + (text[i] - '0');
    }
    value = negative ? -result : result;
    return true;
}

// The prompt mode decides which commands exist. Normal mode has the full set; the boot, display
// and proxy prompts know little more than "id" and answer anything else with *E900 instead of
// *E400; the packet prompt answers nothing. Only "boot", "displayupdate" and "proxyupdate",
// handled in normal mode, change the mode here.
Response HubCommandLine::Execute(std::string_view command, PromptMode& mode) {
    const std::vector<std::string_view> words = SplitWords(command);
    // An empty line has no first word, and the error at the end would otherwise read past the
    // empty list.
    const std::string_view first = words.empty() ? std::string_view() : words[0];
    switch (mode) {
        case PromptMode::Normal: return ExecuteNormal(command, mode);
        case PromptMode::Boot:
            if (command == "id") return Reply(replies::Id(m_model, mode));
            if (command == "reboot") return Response{{}, true};
            break;
        case PromptMode::Display:
            if (command == "id") return Reply(replies::DisplayId(m_model));
            break;
        case PromptMode::Proxy:
            if (command == "id") return Reply(replies::ProxyId(m_model, mode));
            break;
        case PromptMode::Packet: return Done();
    }
    return Reply("*E900: Command '" + std::string(first) + "' not recognised");
}

// Some commands are compared as a whole line, so "id x" is not recognised. Those with parameters
// are compared by first word and then count and check the rest themselves, and the order of these
// checks decides which error number is reported.
Response HubCommandLine::ExecuteNormal(std::string_view command, PromptMode& mode) {
    const std::vector<std::string_view> words = SplitWords(command);
    if (words.empty()) return Done();
    const std::string_view first = words[0];
    // Comes before all dispatching, so a lacked word is unknown even if it is "proxy", a settings
    // command or a slash command.
    if (m_model.Lacks(first)) return NotRecognised(first);
    if (!command.empty() && command[0] == '/') return ExecuteSlash(command);
    if (first == "proxy") return ExecuteProxy(words);
    if (first.substr(0, 9) == "settings_") return ExecuteSettings(words, command);
    const std::size_t count = words.size();
    Response error;

    if (command == "id") return Reply(replies::Id(m_model, mode));
    if (command == "bd") return Reply(replies::Board(m_model));
    if (command == "system") return Reply(replies::System(m_model));
    if (command == "limits") return Reply(replies::Limits(m_model));
    if (command == "state") return Reply(replies::State(m_model));
    if (command == "detail") return Reply(replies::Detail(m_model));
    if (command == "health") return Reply(replies::Health(m_model));
    if (command == "help")
        return Reply(std::vector<std::string>{"Commands: id bd system limits state detail health mode ledb beep crf cef "
                                              "sef clcd remote sec en_profile set_profiles reboot boot settings_display "
                                              "settings_unlock settings_set settings_reset"});
    if (command == "reboot") return Response{{}, true};
    if (command == "boot") {
        // The mode belongs to the caller, so the next line it passes to Execute is already read by
        // the bootloader's prompt.
        mode = PromptMode::Boot;
        return Done();
    }
    if (command == "displayupdate" || command == "proxyupdate") {
        const bool display = command == "displayupdate";
        // A hub without the board answers as if the command did not exist, and the prompt stays
        // normal.
        if (!(display ? m_model.m_displayBoard : m_model.m_proxyBoard)) return NotRecognised(first);
        mode = display ? PromptMode::Display : PromptMode::Proxy;
        return Done();
    }
    if (command == "crf") {
        m_model.m_health.m_rebooted = false;
        return Done();
    }
    // Clears the same two places that "sef" sets, the combined bits and the flags of each reading,
    // so that they stay in step.
    if (command == "cef") {
        m_model.m_errorFlags = 0;
        m_model.m_health.m_5v.m_flags = m_model.m_health.m_12v.m_flags = m_model.m_health.m_temperature.m_flags = 0;
        return Done();
    }
    // Every named error sets a bit of its own in m_errorFlags and a flag on its reading, where 2
    // stands for over and 1 for under. "sef 5UV OT" adds 2 and 16, so 18, to the combined bits,
    // sets 1 on the 5 V reading and 2 on the temperature. A bad word ends the loop, but the flags
    // named before it stay set.
    if (first == "sef") {
        for (std::size_t i = 1; i < count; ++i) {
            if (words[i] == "5OV") m_model.m_errorFlags |= 1, m_model.m_health.m_5v.m_flags |= 2;
            else if (words[i] == "5UV") m_model.m_errorFlags |= 2, m_model.m_health.m_5v.m_flags |= 1;
            else if (words[i] == "12OV") m_model.m_errorFlags |= 4, m_model.m_health.m_12v.m_flags |= 2;
            else if (words[i] == "12UV") m_model.m_errorFlags |= 8, m_model.m_health.m_12v.m_flags |= 1;
            else if (words[i] == "OT") m_model.m_errorFlags |= 16, m_model.m_health.m_temperature.m_flags |= 2;
            else return Fail(426, "Bad error flag");
        }
        return Done();
    }
    if (first == "beep") {
        long long ms = 0;
        if (count < 2) return Fail(404, "Missing parameter");
        if (count > 2) return Fail(401, "Extraneous parameter");
        if (!ParseNumber(words[1], ms) || ms < 0) return Fail(402, "Invalid parameter");
        m_model.m_lastBeepMs = static_cast<int>(ms);
        return Done();
    }
    if (first == "mode") {
        if (count < 2) return Fail(420, "Missing mode character");
        if (count > 3) return Fail(401, "Extraneous parameter");
        const std::string_view letter = words[1];
        // The length is tested first, so an overlong word such as "os" is refused instead of being
        // judged by its first letter.
        const bool known = letter.size() == 1 && std::string_view("oscb").find(letter[0]) != std::string_view::npos;
        // With a PD version other than 0 only 'o' and 'c' are allowed; 's' and 'b' then give the
        // same error as an unknown letter.
        const bool allowed = known && (m_model.m_pdVersion == 0 || letter[0] == 'o' || letter[0] == 'c');
        if (!allowed) return Fail(421, "Invalid mode character");
        // A third word picks one port. Without it the mode goes to all ports.
        if (count == 3) {
            const std::size_t port = PortArgument(m_model, words[2], error);
            if (port == 0) return error;
            m_model.m_ports[port - 1].m_mode = letter[0];
        } else {
            for (PortModel& port : m_model.m_ports) port.m_mode = letter[0];
        }
        return Done();
    }
    if (first == "ledb") {
        // Too few words give two different errors: "ledb" alone lacks the port number (419), while
        // "ledb 2" or "ledb 2 1" lacks a later parameter (404).
        if (count < 4) return Fail(count < 2 ? 419 : 404, count < 2 ? "Missing port number" : "Missing parameter");
        if (count > 4) return Fail(401, "Extraneous parameter");
        const std::size_t port = PortArgument(m_model, words[1], error);
        if (port == 0) return error;
        long long led = 0, value = 0;
        if (!ParseNumber(words[2], led) || led < 1 || led > 3 || !ParseNumber(words[3], value) || value < 0 ||
            value > 255)
            return Fail(402, "Invalid parameter");
        // The checks above keep the LED within 1 to 3 and the value within a byte, so the index is
        // 0 to 2 and the cast loses nothing.
        m_model.m_ports[port - 1].m_leds[led - 1] = static_cast<std::uint8_t>(value);
        return Done();
    }
    // On a hub without RGB LEDs this test fails and the command runs on to the "not recognised"
    // answer at the end.
    if (first == "led" && m_model.m_rgbLeds) {
        if (count < 3) return Fail(count < 2 ? 419 : 404, count < 2 ? "Missing port number" : "Missing parameter");
        if (count > 3) return Fail(401, "Extraneous parameter");
        const std::size_t port = PortArgument(m_model, words[1], error);
        if (port == 0) return error;
        static constexpr std::string_view kColours[] = {"off",    "red",     "green", "blue",
                                                        "yellow", "magenta", "cyan",  "white"};
        if (std::find(std::begin(kColours), std::end(kColours), words[2]) == std::end(kColours))
            return Fail(402, "Invalid parameter");
        m_model.m_ports[port - 1].m_ledColor = std::string(words[2]);
        return Done();
    }
    if (command == "clcd") return Done();
    if (first == "remote") {
        // The bare command switches remote control on and "exit" switches it off; "keys" and
        // "auto" are stored under their own names.
        if (count == 1) m_model.m_remote = "on";
        else if (count == 2 && words[1] == "exit") m_model.m_remote = "off";
        else if (count == 2 && (words[1] == "keys" || words[1] == "auto")) m_model.m_remote = std::string(words[1]);
        else return Fail(402, "Invalid parameter");
        return Done();
    }
    if (first == "sec") {
        if (count != 2 || (words[1] != "arm" && words[1] != "disarm")) return Fail(402, "Invalid parameter");
        m_model.m_securityArmed = words[1] == "arm";
        return Done();
    }
    if (first == "en_profile") {
        long long profile = 0, enable = 0;
        // One error covers a missing profile and a missing enable value, since both are needed.
        if (count < 3) return Fail(409, "Missing profile ID");
        if (!ParseNumber(words[1], profile) || profile < 0 || profile > 15) return Fail(407, "Unknown profile ID");
        if (!ParseNumber(words[2], enable) || (enable != 0 && enable != 1)) return Fail(402, "Invalid parameter");
        m_model.m_profilesEnabled[static_cast<std::uint32_t>(profile)] = enable == 1;
        return Done();
    }
    if (first == "set_profiles") {
        if (count < 2) return Fail(419, "Missing port number");
        // Six words are the command, the port and at most four profiles.
        if (count > 6) return Fail(408, "Profile list too long");
        const std::size_t port = PortArgument(m_model, words[1], error);
        if (port == 0) return error;
        // The list is gathered first and moved into the port only when every profile is valid, so
        // a bad one leaves the old list whole. A port without any profiles after it gets an empty
        // list.
        std::vector<std::uint32_t> profiles;
        for (std::size_t i = 2; i < count; ++i) {
            long long profile = 0;
            if (!ParseNumber(words[i], profile) || profile < 0 || profile > 15) return Fail(407, "Unknown profile ID");
            profiles.push_back(static_cast<std::uint32_t>(profile));
        }
        m_model.m_ports[port - 1].m_profiles = std::move(profiles);
        return Done();
    }
    return NotRecognised(first);
}

// The words still start with "proxy", so the subcommand is words[1]. A known subcommand with a
// wrong word count ends at the invalid parameter error.
Response HubCommandLine::ExecuteProxy(const std::vector<std::string_view>& words) {
    if (!m_model.m_proxyBoard) return NotRecognised(words[0]);
    const std::size_t count = words.size();
    if (count == 2 && words[1] == "id") return Reply(replies::ProxyId(m_model, PromptMode::Normal));
    if (count == 2 && words[1] == "state") return Reply(replies::ProxyState(m_model));
    if (count == 2 && words[1] == "health") return Reply(replies::ProxyHealth(m_model));
    Response error;
    if (count >= 3 && words[1] == "rgb") {
        if (words[2] != "start" && words[2] != "leave") return Fail(402, "Invalid parameter");
        m_model.m_rgbControl = words[2] == "start";
        return Done();
    }
    if (count == 4 && words[1] == "rgb_led") {
        const std::size_t port = PortArgument(m_model, words[2], error);
        if (port == 0) return error;
        const std::string colour(words[3]);
        char* end = nullptr;
        const unsigned long value = std::strtoul(colour.c_str(), &end, 16);
        // strtoul stops at the first character that is not a hex digit, so the end pointer shows
        // whether the whole word was read: "ff8000" gives 16744448, "ff80zz" is refused.
        if (colour.empty() || *end != '\0') return Fail(412, "Bad hex digit");
        m_model.m_ports[port - 1].m_rgb = static_cast<std::uint32_t>(value);
        return Done();
    }
    if (count == 4 && words[1] == "gate") {
        // Stays 0 for "stop", which still has its port checked but then moves no gate. The
        // direction is checked before the port, so a line with both wrong reports the direction.
        char gate = 0;
        if (words[2] == "open") gate = 'O';
        else if (words[2] == "close") gate = 'C';
        else if (words[2] != "stop") return Fail(402, "Invalid parameter");
        std::size_t first = 1, last = m_model.PortCount();
        if (words[3] != "all") {
            first = last = PortArgument(m_model, words[3], error);
            if (first == 0) return error;
        }
        for (std::size_t p = first; p <= last; ++p)
            if (gate != 0) m_model.m_ports[p - 1].m_gate = gate;
        return Done();
    }
    return Fail(402, "Invalid parameter");
}

// Displaying, locking and unlocking work at any time; setting and resetting need the unlocked
// flag, which stays on until "settings_lock" as far as these commands go.
Response HubCommandLine::ExecuteSettings(const std::vector<std::string_view>& words, std::string_view command) {
    const std::string_view first = words[0];
    if (command == "settings_display") return Reply(replies::Settings(m_model));
    if (command == "settings_unlock") {
        m_model.m_settingsUnlocked = true;
        return Reply("Unlocked");
    }
    if (command == "settings_lock") {
        m_model.m_settingsUnlocked = false;
        return Reply("Locked");
    }
    if (command == "settings_reset") {
        if (!m_model.m_settingsUnlocked) return Fail(403, "Settings are locked");
        m_model.m_settings = m_model.m_defaultSettings;
        return Reply("Settings reset");
    }
    if (first == "settings_set") {
        // The lock is tested before the parameters, so a locked hub answers 403 even to an
        // incomplete line.
        if (!m_model.m_settingsUnlocked) return Fail(403, "Settings are locked");
        if (words.size() < 3) return Fail(404, "Missing parameter");
        if (!ValidSettingName(words[1])) return Fail(402, "Invalid parameter");
        // The value is the rest of the line, spaces included.
        const std::size_t at = command.find(words[1]) + words[1].size();
        std::string_view value = command.substr(at);
        // find_first_not_of returns npos when nothing but spaces is left. The minimum turns that
        // into the full length, as removing more than the view holds is undefined.
        value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
        m_model.m_settings[std::string(words[1])] = std::string(value);
        return Reply("Setting updated");
    }
    return NotRecognised(first);
}

// The caller has already made sure that the line has a first word. Session, modes and LED reports
// answer in JSON, while bad port numbers and unknown commands keep the *E form of the plain
// commands.
Response HubCommandLine::ExecuteSlash(std::string_view command) {
    const std::vector<std::string_view> words = SplitWords(command);
    const std::string_view first = words[0];
    if (command == "/session?") {
        std::mt19937_64 random(std::random_device{}() + ++m_sessions);
        // Sixteen hex digits of a 64-bit number and the terminator. The zero padding keeps the id
        // at a fixed length.
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
        // A new session replaces the old one, so protected commands are checked against the latest
        // id only.
        m_sessionId = id;
        return Reply("{\"result\":{\"session\":{\"id\":\"" + m_sessionId + "\"}}}");
    }
    if (command.substr(0, 2) == "//") {
        if (!m_model.m_appleCommands) return NotRecognised(first);
        std::string plain;
        // Without an earlier "/session?" there is no id to check against, so the command is
        // refused before any decoding.
        if (m_sessionId.empty() || !DecodeProtected(m_model.m_key, m_sessionId, command, plain))
            return Reply(std::string("{\"error\":{\"code\":403,\"message\":\"Invalid protected command\"}}"));
        const std::vector<std::string_view> inner = SplitWords(plain);
        // The deciphered text is checked too: only commands under "/port/apple/", twelve
        // characters, are accepted in protected form. Text that deciphers to nothing gets the same
        // answer.
        if (inner.empty() || inner[0].substr(0, 12) != "/port/apple/")
            return Reply(std::string("{\"error\":{\"code\":404,\"message\":\"Unknown protected command\"}}"));
        return Reply("{\"result\":{\"command\":" + replies::JsonString(plain) + ",\"status\":\"ok\"}}");
    }
    // The same commands sent in the clear are turned away, whether or not the protected ones are
    // switched on.
    if (first.substr(0, 12) == "/port/apple/")
        return Reply(std::string("{\"error\":{\"code\":403,\"message\":\"Protected command\"}}"));
    if (first == "/port/modes?") return Reply(replies::Modes(m_model));
    if ((first == "/port/led?" || first == "/port/led") && m_model.m_rgbLeds) {
        const std::string_view portText = Argument(words, "port");
        // Zero stands for all ports here and in replies::Leds. A missing port argument is empty
        // text, which PortArgument refuses, so it does not mean all.
        std::size_t port = 0;
        if (portText != "all") {
            Response error;
            port = PortArgument(m_model, portText, error);
            if (port == 0) return error;
        }
        if (first == "/port/led?") return Reply(replies::Leds(m_model, port));
        const std::string_view color = Argument(words, "color");
        if (color.empty()) return Fail(404, "Missing parameter");
        for (std::size_t p = 1; p <= m_model.PortCount(); ++p) {
            if (port != 0 && p != port) continue;
            PortModel& target = m_model.m_ports[p - 1];
            // The low and high values change only when given as numbers, as ParseNumber fails on
            // an absent argument. The colour and the pattern are always replaced, so leaving out
            // the pattern clears the old one.
            long long number = 0;
            target.m_ledColor = std::string(color);
            if (ParseNumber(Argument(words, "low"), number)) target.m_ledLow = static_cast<int>(number);
            if (ParseNumber(Argument(words, "high"), number)) target.m_ledHigh = static_cast<int>(number);
            target.m_ledPattern = std::string(Argument(words, "pattern"));
        }
        return Reply(std::string("{\"result\":{}}"));
    }
    return NotRecognised(first);
}

}  // namespace qdrm::hubsim
