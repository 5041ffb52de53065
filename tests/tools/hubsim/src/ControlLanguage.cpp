/*
 * Turns one line of control text into a change of the simulated hub and a text answer.
 * ApplyControl splits the line and picks a handler by its first word; the handlers parse their
 * arguments and apply them in a callback given to Modify for the model or ModifyFaults for the
 * faults. Most parsing is done on the split words, while text whose spacing matters is cut from
 * the raw line. Problems come back as "error: " answers.
 */
#include "ControlLanguage.h"

#include <cstdlib>

#include "BootControl.h"
#include "HubCommandLine.h"
#include "hubsim/HubSimulator.h"
#include "hubsim/SimulatedFirmware.h"

namespace qdrm::hubsim {

namespace {

using Words = std::vector<std::string_view>;

// Words are joined by single spaces, so runs of spaces in the original line collapse. A start
// index at or past the end gives an empty string, which the delay fault uses to tell "no command
// given".
std::string Join(const Words& words, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (!text.empty()) text += ' ';
        text += words[i];
    }
    return text;
}

bool ParseReal(std::string_view text, float& value) {
    // strtof needs a terminated string, which a string_view does not promise. The end pointer must
    // reach the terminator, so "5.1V" is refused although strtof reads 5.1 from it.
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtof(copy.c_str(), &end);
    return !copy.empty() && *end == '\0';
}

// The output is written only when the word is known, so callers may pass a field of the model
// directly and keep its old value on bad input.
bool ParseSwitch(std::string_view text, bool& value) {
    if (text == "on" || text == "1" || text == "true") value = true;
    else if (text == "off" || text == "0" || text == "false") value = false;
    else return false;
    return true;
}

// A backslash at the very end stays as it is. Before a letter without a meaning of its own the
// backslash is dropped, so two backslashes give one.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 'e') out += '\x1b';
        else if (c == 'x' && i + 2 < text.size()) {
            // Takes exactly two characters after the x: "\x41" gives 'A'. With fewer than two left
            // the branch above is not taken and the x itself is put out.
            out += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// Each branch tests the field name together with whether its value parsed, so a known field with
// an unusable value falls through to the same error as an unknown field, with the port unchanged.
// The empty "pd" branch is intended: ParseSwitch has already stored the value inside the
// condition.
std::string SetPortField(PortModel& port, std::string_view field, std::string_view value) {
    long long number = 0;
    float real = 0;
    const bool isNumber = ParseNumber(value, number);
    // A value of any other length than one gives 0. That makes "mode" and "gate" fail, while
    // "status", "state" and "quick" use 0 for no letter, which "-" asks for.
    const char letter = value.size() == 1 ? value[0] : 0;
    if (field == "mode" && letter != 0) port.m_mode = letter;
    else if (field == "current" && isNumber) port.m_milliAmps = static_cast<std::int32_t>(number);
    else if (field == "voltage" && isNumber) port.m_voltage10mV = static_cast<std::int32_t>(number);
    else if (field == "profile" && isNumber) port.m_profile = static_cast<std::int32_t>(number);
    else if (field == "charging" && isNumber) port.m_timeCharging = number;
    else if (field == "charged" && isNumber) port.m_timeCharged = number;
    else if (field == "energy" && ParseReal(value, real)) port.m_energyWh = real;
    else if (field == "status") port.m_status = value == "-" ? 0 : letter;
    else if (field == "state") port.m_stateLetter = value == "-" ? 0 : letter;
    else if (field == "quick") port.m_quickCharge = value == "-" ? 0 : letter;
    else if (field == "pd" && ParseSwitch(value, port.m_pdContract)) {
    } else if (field == "errors" && isNumber) port.m_errorBits = static_cast<std::uint8_t>(number);
    else if (field == "gate" && letter != 0) port.m_gate = letter;
    else return "error: bad port field or value";
    return "ok";
}

std::string PortCommand(HubSimulator& simulator, const Words& words) {
    if (words.size() < 3) return "error: port <n|all> <what> ...";
    // The callback reports through this variable, so the lookup of the port, its bounds check and
    // the change all happen within one Modify call.
    std::string result = "ok";
    simulator.Modify([&](HubModel& model) {
        // Ports are numbered from 1 as on the hub and the loop end is inclusive. "all" keeps the
        // full range; a number narrows it to one port, so "port 3 detach" runs the loop with p = 3
        // and changes m_ports[2].
        std::size_t first = 1, last = model.PortCount();
        if (words[1] != "all") {
            long long port = 0;
            if (!ParseNumber(words[1], port) || port < 1 || static_cast<std::size_t>(port) > model.PortCount()) {
                result = "error: no such port";
                return;
            }
            first = last = static_cast<std::size_t>(port);
        }
        // The loop ends at the first error. As a field and value are accepted or refused alike for
        // all ports, "port all" with a bad field changes none of them.
        for (std::size_t p = first; p <= last && result == "ok"; ++p) {
            PortModel& port = model.m_ports[p - 1];
            long long current = 0;
            if (words[2] == "attach") {
                port.m_attached = true;
                if (words.size() > 3 && ParseNumber(words[3], current)) port.m_milliAmps = static_cast<std::int32_t>(current);
            } else if (words[2] == "detach") {
                // Unplugging a device also resets what it drew and its times, so that a later
                // attach without a current starts from 0 mA.
                port.m_attached = false;
                port.m_milliAmps = 0;
                port.m_timeCharging = 0;
                port.m_timeCharged = -1;
            } else if (words.size() == 4) {
                result = SetPortField(port, words[2], words[3]);
            } else {
                result = "error: port <n|all> <field> <value>";
            }
        }
    });
    return result;
}

// Field and value are checked together as in SetPortField, and a pair that fits no branch leaves
// the health readings as they were. "uptime" is stored as a moment in the past: 60 puts the boot
// time 60 seconds before now, so the uptime goes on growing from there.
std::string HealthCommand(HubSimulator& simulator, const Words& words) {
    if (words.size() != 3) return "error: health <field> <value>";
    std::string result = "ok";
    simulator.Modify([&](HubModel& model) {
        HealthModel& health = model.m_health;
        float real = 0;
        long long number = 0;
        const std::string_view field = words[1], value = words[2];
        if (field == "5v" && ParseReal(value, real)) health.m_5v.m_now = real;
        else if (field == "12v" && ParseReal(value, real)) health.m_12v.m_now = real;
        else if (field == "temperature" && ParseReal(value, real)) health.m_temperature.m_now = real;
        else if (field == "pwm" && ParseReal(value, real)) health.m_pwmPercent = real;
        else if (field == "rebooted" && ParseSwitch(value, health.m_rebooted)) {
        } else if (field == "uptime" && ParseNumber(value, number))
            health.m_bootTime = std::chrono::steady_clock::now() - std::chrono::seconds(number);
        else if (field == "5v-flags" && ParseNumber(value, number)) health.m_5v.m_flags = static_cast<std::uint32_t>(number);
        else if (field == "12v-flags" && ParseNumber(value, number)) health.m_12v.m_flags = static_cast<std::uint32_t>(number);
        else if (field == "temperature-flags" && ParseNumber(value, number))
            health.m_temperature.m_flags = static_cast<std::uint32_t>(number);
        else result = "error: bad health field or value";
    });
    return result;
}

std::string IdentityCommand(HubSimulator& simulator, const Words& words) {
    if (words.size() < 3) return "error: identity <field> <value>";
    // Everything after the field name is the value, so a model name may contain spaces.
    const std::string value = Join(words, 2);
    std::string result = "ok";
    simulator.Modify([&](HubModel& model) {
        const std::string_view field = words[1];
        // All fields are stored as text except "hwid", which strtoul reads with base 0: "0x10"
        // gives 16, "10" gives 10 and "010" is octal and gives 8.
        if (field == "model") model.m_model = value;
        else if (field == "firmware") model.m_firmware = value;
        else if (field == "bootloader") model.m_bootloader = value;
        else if (field == "proxy-firmware") model.m_proxyFirmware = value;
        else if (field == "serial") model.m_serialNumber = value;
        else if (field == "group") model.m_group = value;
        else if (field == "fc") model.m_formFactor = value;
        else if (field == "pv") model.m_pv = value;
        else if (field == "hwid") model.m_hardwareId = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        else result = "error: bad identity field";
    });
    return result;
}

// Each kind of fault is tried in turn with its word count, and a line that fits no form ends at
// "unknown fault". The raw line is passed along with the words because replies and fatal lines
// need their spacing kept.
std::string FaultCommand(HubSimulator& simulator, const Words& words, std::string_view line) {
    if (words.size() < 2) return "error: fault <what> ...";
    const std::string_view what = words[1];
    bool on = false;
    if ((what == "silent" || what == "garbage" || what == "liveview") && words.size() == 3 && ParseSwitch(words[2], on)) {
        simulator.ModifyFaults([&](Faults& faults) {
            (what == "silent" ? faults.m_silent : what == "garbage" ? faults.m_garbage : faults.m_liveView) = on;
        });
        return "ok";
    }
    long long number = 0;
    // Without a command the delay becomes the general one; with a command, which may be several
    // words, it is stored for that command alone. "fault delay 200 proxy id" stores 200 ms under
    // "proxy id".
    if (what == "delay" && words.size() >= 3 && ParseNumber(words[2], number) && number >= 0) {
        const std::string command = Join(words, 3);
        simulator.ModifyFaults([&](Faults& faults) {
            if (command.empty()) faults.m_replyDelay = std::chrono::milliseconds(number);
            else faults.m_commandDelays[command] = std::chrono::milliseconds(number);
        });
        return "ok";
    }
    // This removal form has to be tested before the one that sets a reply. The check for " = "
    // lets a replacement text end in the word "off": "fault reply sec = off" sets a reply, "fault
    // reply sec off" removes it.
    if (what == "reply" && words.size() >= 4 && line.find(" = ") == std::string_view::npos && words.back() == "off") {
        const std::string command = Join(Words(words.begin(), words.end() - 1), 2);
        simulator.ModifyFaults([&](Faults& faults) { faults.m_replies.erase(command); });
        return "ok";
    }
    if (what == "reply" && words.size() >= 4) {
        const std::size_t equals = line.find(" = ");
        if (equals == std::string_view::npos) return "error: fault reply <command> = <line> [| <line> ...]";
        // Only the part left of the first " = " names the command, and splitting it again drops
        // the words "fault reply" in front. A later " = " belongs to the reply text.
        const std::string command = Join(SplitWords(line.substr(0, equals)), 2);
        std::vector<std::string> lines;
        std::string_view rest = line.substr(equals + 3);
        while (true) {
            // The text is split before its escapes are resolved, so a reply line can hold a bar
            // between spaces when it is written as \x7c. With no bar left, substr takes the whole
            // rest and the loop ends.
            const std::size_t bar = rest.find(" | ");
            lines.push_back(Unescape(rest.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 3);
        }
        simulator.ModifyFaults([&](Faults& faults) { faults.m_replies[command] = lines; });
        return "ok";
    }
    if (what == "garble" && words.size() == 4) {
        // The command is a single word here, since the form takes exactly four words.
        const std::string command(words[2]), pattern(words[3]);
        if (pattern != "off" && pattern.find_first_not_of("x.") != std::string::npos)
            return "error: fault garble <command> <pattern of x and .|off>";
        simulator.ModifyFaults([&](Faults& faults) {
            if (pattern == "off")
                faults.m_garbled.erase(command);
            else
                faults.m_garbled[command] = {pattern, 0};
        });
        return "ok";
    }
    if (what == "fatal" && words.size() >= 3) {
        // Skips "fatal" and the one space after it, six characters, and keeps all further spacing.
        // The first match is the keyword itself, as only "fault" stands before it.
        const std::string fatal = Unescape(line.substr(line.find("fatal") + 6));
        simulator.ModifyFaults([&](Faults& faults) { faults.m_fatalLine = fatal; });
        return "ok";
    }
    if (what == "chunk" && words.size() >= 3) {
        Chunking chunking{};
        if (words[2] == "burst") chunking = Chunking::Burst;
        else if (words[2] == "line") chunking = Chunking::Line;
        else if (words[2] == "byte") chunking = Chunking::Byte;
        else return "error: fault chunk <burst|line|byte> [ms]";
        // The delay is checked before anything is changed, so a bad one leaves the old chunking in
        // force. When no delay is given, the one set earlier stays.
        if (words.size() > 3 && (!ParseNumber(words[3], number) || number < 0)) return "error: bad delay";
        simulator.ModifyFaults([&](Faults& faults) {
            faults.m_chunking = chunking;
            if (words.size() > 3) faults.m_chunkDelay = std::chrono::milliseconds(number);
        });
        return "ok";
    }
    if (what == "clear" && words.size() == 2) {
        // Assigning a fresh Faults returns every member to its default, so a member added later is
        // cleared here without further work.
        simulator.ModifyFaults([](Faults& faults) { faults = Faults(); });
        return "ok";
    }
    return "error: unknown fault";
}

}  // namespace

// The first word decides. Handlers that take only the words get no original spacing; FaultCommand
// and "emit" use the line itself. Where the word count is part of the test, a wrong count runs on
// to the "unknown command" answer at the end.
std::string ApplyControl(HubSimulator& simulator, std::string_view line) {
    const Words words = SplitWords(line);
    if (words.empty()) return "error: empty command";
    const std::string_view verb = words[0];
    if (verb == "port") return PortCommand(simulator, words);
    if (verb == "health") return HealthCommand(simulator, words);
    if (verb == "identity") return IdentityCommand(simulator, words);
    if (verb == "fault") return FaultCommand(simulator, words, line);
    if (verb == "boot") return BootCommand(simulator, words);
    if (verb == "setting" && words.size() >= 3) {
        const std::string name(words[1]), value = Join(words, 2);
        simulator.Modify([&](HubModel& model) { model.m_settings[name] = value; });
        return "ok";
    }
    if (verb == "lacks" && (words.size() == 2 || words.size() == 3)) {
        const std::string word(words[1]), version(words.size() == 3 ? words[2] : std::string_view());
        // The version is checked before the model changes. An empty one is valid and means the
        // word is lacking in every version, and "off" must be let through because it is not a
        // version.
        if (version != "off" && !version.empty() && !IsSimulatedVersion(version))
            return "error: lacks <word> [version|off]";
        simulator.Modify([&](HubModel& model) {
            if (version == "off")
                model.m_lackedWords.erase(word);
            else
                model.m_lackedWords[word] = version;
        });
        return "ok";
    }
    if (verb == "apple" && words.size() == 2) {
        bool on = false;
        if (!ParseSwitch(words[1], on)) return "error: apple <on|off>";
        simulator.Modify([&](HubModel& model) { model.m_appleCommands = on; });
        return "ok";
    }
    if (verb == "key" && words.size() == 6) {
        long long counter = 0;
        if (!ParseNumber(words[5], counter) || counter < 0)
            return "error: key <key prefix> <key suffix> <nonce prefix> <nonce suffix> <counter>";
        simulator.Modify([&](HubModel& model) {
            model.m_key = {std::string(words[1]), std::string(words[2]), std::string(words[3]), std::string(words[4]),
                           static_cast<std::uint32_t>(counter)};
        });
        return "ok";
    }
    if (verb == "prompt" && words.size() == 2) {
        PromptMode mode{};
        if (!PromptModeFromWord(words[1], mode)) return "error: prompt <normal|boot|bootd|bootp|pcp>";
        simulator.SetPromptMode(mode);
        return "ok";
    }
    if (verb == "emit" && words.size() >= 2) {
        // Skips "emit" and the one space after it, five characters, so further leading spaces and
        // runs of spaces are sent as written.
        simulator.Emit(Unescape(line.substr(line.find("emit") + 5)));
        return "ok";
    }
    if (verb == "flood") {
        long long count = 0;
        // The upper limit bounds the string built below, which is held in memory as a whole.
        if (words.size() != 2 || !ParseNumber(words[1], count) || count < 1 || count > 100'000'000)
            return "error: flood <bytes>, 1 to 100000000";
        simulator.Emit(std::string(static_cast<std::size_t>(count), 'x'));
        return "ok";
    }
    if (verb == "unplug") {
        simulator.Unplug();
        return "ok";
    }
    // The answer carries the terminal's path, so a caller can open it again after replugging.
    if (verb == "replug") return simulator.Replug() ? "ok " + simulator.SlavePath() : "error: no pseudo-terminal";
    if (verb == "hold") return simulator.HoldPort() ? "ok" : "error: could not hold the port";
    if (verb == "release") {
        simulator.ReleasePort();
        return "ok";
    }
    if (verb == "status") {
        // Works on a copy of the model, so the serial number and the port count come from the same
        // moment.
        const HubModel model = simulator.Model();
        return "path " + simulator.SlavePath() + " serial " + model.m_serialNumber + " ports " +
               std::to_string(model.PortCount()) + " plugged " + (simulator.IsPlugged() ? "yes" : "no") + " opens " +
               std::to_string(simulator.SlaveOpens());
    }
    if (verb == "openers" && words.size() == 1) return "most " + std::to_string(simulator.MostOpenersAtOnce());
    if (verb == "commands") {
        std::string text;
        // The separator goes before each command but the first, so there is no line end after the
        // last; with no commands recorded the answer is empty.
        for (const std::string& command : simulator.Commands()) text += (text.empty() ? "" : "\n") + command;
        return text;
    }
    if (verb == "clear-commands") {
        simulator.ClearCommands();
        return "ok";
    }
    return "error: unknown command '" + std::string(verb) + "'";
}

}  // namespace qdrm::hubsim
