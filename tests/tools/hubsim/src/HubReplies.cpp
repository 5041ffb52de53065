// The hub's reports, in the forms the service's reply parsers read.
#include <cstdarg>
#include <cstdio>

#include "HubCommandLine.h"

namespace qdrm::hubsim::replies {

namespace {

// Declared apart from the definition because GCC takes the attribute only on a declaration; it
// lets the compiler check arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts the result at 511 characters plus the terminator, so anything passed through
    // here has to fit.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Bit 0 selects the under word and bit 1 the over word, so 3 with UV and OV gives "UV OV" and 0
// gives an empty text.
std::string Flags(std::uint32_t flags, const char* under, const char* over) {
    std::string text;
    if (flags & 1) text += under;
    if (flags & 2) text += text.empty() ? over : std::string(" ") + over;
    return text;
}

void AddRail(std::vector<std::string>& lines, const char* name, const Rail& rail) {
    lines.push_back(Format("%s Now: %.2f", name, rail.m_now));
    lines.push_back(Format("%s Min: %.2f", name, rail.m_min));
    lines.push_back(Format("%s Max: %.2f", name, rail.m_max));
    // The temporary from Flags lives until the end of the full statement, so its c_str() stays
    // valid while Format reads it.
    lines.push_back(Format("%s Flags: %s", name, Flags(rail.m_flags, "UV", "OV").c_str()));
}

void AddTemperature(std::vector<std::string>& lines, const Rail& temperature) {
    lines.push_back(Format("Temperature Now (C): %.1f", temperature.m_now));
    lines.push_back(Format("Temperature Min (C): %.1f", temperature.m_min));
    lines.push_back(Format("Temperature Max (C): %.1f", temperature.m_max));
    lines.push_back(Format("Temperature Flags: %s", Flags(temperature.m_flags, "UT", "OT").c_str()));
}

// Whole seconds since m_bootTime, rounded down. The steady clock keeps the count from jumping when
// the system time is set. Health and ProxyHealth both report this value.
long long UpSeconds(const HubModel& model) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            model.m_health.m_bootTime)
        .count();
}

char StatusLetter(const PortModel& port) {
    if (port.m_status != 0) return port.m_status;
    switch (port.m_mode) {
        case 'o': return 'O';
        case 's': return 'S';
        case 'b': return 'B';
        default: break;
    }
    if (!port.m_attached) return 'I';
    if (port.m_milliAmps > 0) return 'C';
    return port.m_timeCharged >= 0 ? 'F' : 'I';
}

// A negative value means there is no charged time, and is written as x; zero is a real time.
std::string TimeCharged(const PortModel& port) {
    return port.m_timeCharged < 0 ? "x" : std::to_string(port.m_timeCharged);
}

// One chip serves up to 14 charging ports and the serial device (a port number is one hex
// digit of a USB location); larger hubs get a root chip with two chips below it.
constexpr std::size_t kPortsPerChip = 14;

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Any mode but Normal is reported as boot, including the display and proxy prompts. The fields are
// joined with + rather than passed through Format, so the strings of the model are not subject to
// its length limit.
std::string Id(const HubModel& model, PromptMode mode) {
    std::string line = "mfr:" + model.m_manufacturer + ",mode:" + (mode == PromptMode::Normal ? "main" : "boot") +
                       ",hw:" + model.m_model + Format(",hwid:0x%02X", model.m_hardwareId) + ",fw:" + model.m_firmware +
                       ",bl:" + model.m_bootloader + ",sn:" + model.m_serialNumber + ",group:" + model.m_group +
                       ",fc:" + model.m_formFactor;
    // The pv field is left out entirely when empty, unlike the others, which appear even with no
    // value.
    if (!model.m_pv.empty()) line += ",pv:" + model.m_pv;
    return line;
}

// The test is the reverse of the one in Id: only PromptMode::Proxy counts as boot here, so at the
// plain boot prompt the hub reports boot while its proxy still reports main.
std::string ProxyId(const HubModel& model, PromptMode mode) {
    return "mfr:" + model.m_manufacturer + ",mode:" + (mode == PromptMode::Proxy ? "boot" : "main") +
           ",hw:" + model.m_model + " Proxy,fw:" + model.m_proxyFirmware + ",bl:" + model.m_bootloader + ",fc:mc";
}

// The mode is fixed at boot because this takes no prompt mode. The serial number is the hub's own,
// while model and firmware are those of the display.
std::string DisplayId(const HubModel& model) {
    return "mfr:" + model.m_manufacturer + ",mode:boot,hw:" + model.m_displayModel + ",fw:" + model.m_displayFirmware +
           ",bl:" + model.m_bootloader + ",sn:" + model.m_serialNumber + ",fc:db";
}

// Describes the hub's settings and then its USB tree as nodes, in which each charging port and the
// control port has a place. The tree has one node for up to kPortsPerChip ports and three nodes
// above that.
std::vector<std::string> Board(const HubModel& model) {
    const std::size_t ports = model.PortCount();
    std::vector<std::string> lines{
        Format("Ports: %zu", ports),
        Format("Sync: %d", model.m_sync ? 1 : 0),
        Format("Temp: %d", model.m_temperatureMonitoring ? 1 : 0),
        Format("EXTPSU: %d", model.m_externalPsu ? 1 : 0),
        Format("PD: %d", model.m_pdVersion),
        "Console: " + model.m_console,
    };
    if (ports <= kPortsPerChip) {
        // One chip: the charging ports, then the hub's own serial device.
        lines.push_back("Nodes: 1");
        lines.push_back("Node 1 Type: Hub 1");
        // The extra port is the control port, numbered after the last charging port. With 14
        // charging ports it is 15, the highest number one hex digit can hold.
        lines.push_back(Format("Node 1 Ports: %zu", ports + 1));
        for (std::size_t p = 1; p <= ports; ++p) lines.push_back(Format("Hub 1 Port %zu: Port %zu", p, p));
        lines.push_back(Format("Hub 1 Port %zu: Control Port", ports + 1));
        return lines;
    }
    // Rounds up, so the first lower chip takes the odd port: 15 ports split into 8 and 7, and 16
    // into 8 and 8.
    const std::size_t first = (ports + 1) / 2;
    lines.push_back("Nodes: 3");
    lines.push_back("Node 1 Type: Hub 1");
    // Two ports lead to the lower chips and the third is the control port; no charging port sits
    // on the root.
    lines.push_back("Node 1 Ports: 3");
    lines.push_back("Hub 1 Port 1: Hub 2");
    lines.push_back("Hub 1 Port 2: Hub 3");
    lines.push_back("Hub 1 Port 3: Control Port");
    lines.push_back("Node 2 Type: Hub 2");
    lines.push_back(Format("Node 2 Ports: %zu", first));
    lines.push_back("Node 3 Type: Hub 3");
    lines.push_back(Format("Node 3 Ports: %zu", ports - first));
    for (std::size_t p = 1; p <= ports; ++p) {
        const bool upper = p <= first;
        // Numbering starts again at 1 on the second lower chip: with 15 ports, port 9 is Hub 3
        // Port 1. The number after the colon stays that of the whole hub.
        lines.push_back(Format("Hub %d Port %zu: Port %zu", upper ? 2 : 3, upper ? p : p - first, p));
    }
    return lines;
}

std::vector<std::string> System(const HubModel& model) {
    return {
        model.m_fullName,
        "Hardware: " + model.m_model,
        "Local Name: " + model.m_localName,
        "Firmware: " + model.m_firmware,
        "Compiled: " + model.m_compiled,
        "Group: " + model.m_group,
        Format("Panel ID: 0x%02X", static_cast<unsigned>(model.m_panelId)),
        std::string("LCD: ") + (model.m_lcd ? "Present" : "Not Present"),
        std::string("I2C board: ") + (model.m_proxyBoard ? "Proxy" : "None"),
    };
}

std::vector<std::string> Limits(const HubModel& model) {
    // The same choice of name as in Health, so limits and readings of this rail carry one label.
    // The values come from the m_12v fields in both cases.
    const char* rail = model.m_health.m_inputRail ? "Input" : "12V";
    return {
        Format("5V Min: %.2f", model.m_5vMin),
        Format("5V Max: %.2f", model.m_5vMax),
        Format("%s Min: %.2f", rail, model.m_12vMin),
        Format("%s Max: %.2f", rail, model.m_12vMax),
        Format("Temperature (C): %.1f", model.m_temperatureMax),
    };
}

std::vector<std::string> Settings(const HubModel& model) {
    std::vector<std::string> lines{"Current settings:"};
    // Each setting is written in the form of a settings_set command, name first and then value.
    for (const auto& [name, value] : model.m_settings) lines.push_back("settings_set " + name + " " + value);
    return lines;
}

// One line per port, in one of two layouts chosen by m_pdVersion. They differ in the number and
// order of fields: the PD layout adds the voltage and leaves out the profile. Ports are numbered
// from 1.
std::vector<std::string> State(const HubModel& model) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < model.PortCount(); ++i) {
        const PortModel& port = model.m_ports[i];
        std::string flags;
        if (model.m_pdVersion > 0) {
            if (port.m_stateLetter == 'r') flags = "r ";
            // D is detached, and an attached port is P with a PD contract or A without one. With a
            // contract, mode c and 900 mA the flags become "P C", and the current is printed as
            // 0900.
            flags += !port.m_attached ? 'D' : (port.m_pdContract ? 'P' : 'A');
            flags += ' ';
            // Mode o comes before a set m_status here, while StatusLetter puts m_status first. A
            // port that is off therefore shows O in this layout whatever status was set.
            flags += port.m_mode == 'o' ? 'O' : (port.m_status != 0 ? port.m_status : StatusLetter(port));
            if (port.m_quickCharge != 0) (flags += ' ') += port.m_quickCharge;
            // The current has at least two digits: that tells this form from the other.
            lines.push_back(Format("%zu, %d, %04d, %s, %lld, %s, %.2f", i + 1, port.m_voltage10mV, port.m_milliAmps,
                                   flags.c_str(), static_cast<long long>(port.m_timeCharging),
                                   TimeCharged(port).c_str(), port.m_energyWh));
            continue;
        }
        // The order is status, attachment, optional state letter, then e for any error bit. An
        // attached port in mode s gives "S A", or "S A e" once m_errorBits is not zero.
        flags += StatusLetter(port);
        flags += port.m_attached ? " A" : " D";
        if (port.m_stateLetter != 0) (flags += ' ') += port.m_stateLetter;
        if (port.m_errorBits != 0) flags += " e";
        lines.push_back(Format("%zu, %d, %s, %d, %lld, %s, %.2f", i + 1, port.m_milliAmps, flags.c_str(), port.m_profile,
                               static_cast<long long>(port.m_timeCharging), TimeCharged(port).c_str(), port.m_energyWh));
    }
    return lines;
}

std::vector<std::string> Detail(const HubModel& model) {
    // The index of a key is its bit number in m_errorBits, so the order must not change: 0x10 sets
    // bit 4 and reports over_volt as 1. A further key also needs the loop bound of 7 raised.
    static const char* const kKeys[] = {"err", "min_keep_out", "over_temp", "discharge",
                                        "over_volt", "back_volt", "over_current"};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < model.PortCount(); ++i) {
        const PortModel& port = model.m_ports[i];
        lines.push_back(Format("Port: %zu", i + 1));
        for (int bit = 0; bit < 7; ++bit) lines.push_back(Format("%s: %d", kKeys[bit], (port.m_errorBits >> bit) & 1));
        lines.push_back(Format("instant_ma: %d", port.m_milliAmps));
    }
    return lines;
}

std::vector<std::string> Health(const HubModel& model) {
    const HealthModel& health = model.m_health;
    std::vector<std::string> lines;
    AddRail(lines, "5V", health.m_5v);
    // The second 5 V rail adds its four lines only on hubs that have one, so the lines after it
    // have no fixed position.
    if (health.m_hasRail2) AddRail(lines, "5V Rail 2", health.m_5vRail2);
    AddRail(lines, health.m_inputRail ? "Input" : "12V", health.m_12v);
    AddTemperature(lines, health.m_temperature);
    // The doubled percent sign prints as one, and the value is rounded to a whole number.
    lines.push_back(Format("PWM %%: %.0f", health.m_pwmPercent));
    lines.push_back(std::string("Rebooted flag: ") + (health.m_rebooted ? "R" : "-"));
    lines.push_back(Format("System up for: %lld seconds", UpSeconds(model)));
    return lines;
}

std::vector<std::string> ProxyState(const HubModel& model) {
    std::vector<std::string> lines{"state of gates"};
    for (std::size_t i = 0; i < model.PortCount(); ++i) {
        const PortModel& port = model.m_ports[i];
        // The gate letter comes first, followed without spaces by S, X and T for stalled, disabled
        // and timed out. A stalled and timed out gate with letter O reads OST.
        std::string letters(1, port.m_gate);
        if (port.m_gateStalled) letters += 'S';
        if (port.m_gateDisabled) letters += 'X';
        if (port.m_gateTimedOut) letters += 'T';
        lines.push_back(Format("%zu, %d, %s, %.2f, %d", i + 1, port.m_gateMilliAmps, letters.c_str(), port.m_gateSeconds,
                               port.m_gateTransitionMilliAmps));
    }
    return lines;
}

std::vector<std::string> ProxyHealth(const HubModel& model) {
    std::vector<std::string> lines;
    AddRail(lines, "3.3V", model.m_proxyHealth.m_3v3);
    AddTemperature(lines, model.m_proxyHealth.m_temperature);
    lines.push_back(Format("PWM %%: %.0f", model.m_proxyHealth.m_pwmPercent));
    // The proxy has no boot time of its own here; it reports the hub's.
    lines.push_back(Format("System up for: %lld seconds", UpSeconds(model)));
    return lines;
}

// The port to report is counted from 1, and 0 asks for all of them. A number beyond the last port
// matches nothing and gives an empty ports array, still valid JSON.
std::string Leds(const HubModel& model, std::size_t only) {
    std::string json = "{\"result\":{\"ports\":[";
    bool first = true;
    for (std::size_t i = 0; i < model.PortCount(); ++i) {
        if (only != 0 && only != i + 1) continue;
        const PortModel& port = model.m_ports[i];
        // Tracks whether an entry was written rather than testing i, since the first entry may be
        // for a later port when others are skipped.
        if (!first) json += ',';
        first = false;
        // Colour and pattern go through JsonString, so quotes in them cannot break the reply, and
        // they stay outside the fixed buffer of Format.
        json += Format("{\"port\":%zu,\"color\":", i + 1) + JsonString(port.m_ledColor) +
                Format(",\"low\":%d,\"high\":%d,\"pattern\":", port.m_ledLow, port.m_ledHigh) +
                JsonString(port.m_ledPattern) + "}";
    }
    return json + "]}}";
}

// PD hubs offer only off and on. Note that this list holds words, while the port model stores
// single letters.
std::string Modes(const HubModel& model) {
    return model.m_pdVersion > 0 ? "{\"result\":[\"off\",\"on\"]}" : "{\"result\":[\"off\",\"on\",\"charge\",\"detect\"]}";
}

}  // namespace qdrm::hubsim::replies
