/*
 * Turns a model name and serial number into a filled-in HubModel, and supplies the version and
 * serial arithmetic that goes with it. MakeHubModel copies the matching row of kModels over the
 * defaults of a fresh HubModel, then derives rail limits, port modes and settings from the copied
 * fields. Lacks relies on CompareVersions to judge the hub's firmware, while NthSerial stands
 * alone.
 */
#include "hubsim/HubModel.h"

#include <algorithm>

namespace qdrm::hubsim {

namespace {

struct ModelRow {
    std::string_view m_model;
    std::size_t m_ports;
    std::uint32_t m_hardwareId;
    int m_pdVersion;
    bool m_proxyBoard;
    bool m_displayBoard;
    bool m_rgbLeds;
};

// Aggregate rows in the field order of ModelRow; the last three bare bools are proxy board,
// display board and RGB LEDs, which are easy to swap.
constexpr ModelRow kModels[] = {
    {"Kestrin8 Charger", 8, 0x03, 0, false, true, false},
    {"Velquor8S", 8, 0x0A, 0, false, false, false},
    {"Velquor15S", 15, 0x0B, 0, false, false, false},
    {"Tarnvex15", 15, 0x0C, 0, false, false, false},
    {"Marwen-C4", 4, 0x14, 2, false, false, false},
    {"Brisolt2-16", 16, 0x10, 0, false, false, false},
    {"Brisolt3-16", 16, 0x11, 0, false, false, false},
    {"Brisolt3-C10", 10, 0x12, 0, true, false, true},
    {"Z8S-1U", 8, 0x20, 0, false, false, false},
    {"Ostrafil", 8, 0x21, 0, false, false, false},
    {"Z16S", 16, 0x22, 0, false, false, false},
};

}  // namespace

HubModel MakeHubModel(std::string_view model, std::string_view serialNumber, std::size_t portCount) {
    HubModel hub;
    hub.m_model = std::string(model);
    hub.m_serialNumber = std::string(serialNumber);
    // A name missing from the table is no error: the hub gets 8 ports and keeps HubModel's own
    // defaults for the other row fields.
    std::size_t ports = 8;
    for (const ModelRow& row : kModels) {
        if (row.m_model != model) continue;
        ports = row.m_ports;
        hub.m_hardwareId = row.m_hardwareId;
        hub.m_pdVersion = row.m_pdVersion;
        hub.m_proxyBoard = row.m_proxyBoard;
        hub.m_displayBoard = row.m_displayBoard;
        hub.m_rgbLeds = row.m_rgbLeds;
    }
    // A non-zero count from the caller beats the table; zero means the model's usual number.
    if (portCount != 0) ports = portCount;
    hub.m_fullName = "Quendarium " + hub.m_model;
    // The m_12v fields carry the input rail here, so limits and readings move to around 20 V.
    if (hub.m_pdVersion > 0) {
        hub.m_formFactor = "ps";
        hub.m_sync = false;
        hub.m_health.m_inputRail = true;
        hub.m_12vMin = 18.0f;
        hub.m_12vMax = 21.0f;
        hub.m_health.m_12v = {20.1f, 19.8f, 20.3f, 0};
    }
    if (hub.m_displayBoard) {
        hub.m_lcd = true;
        hub.m_console = "LCD";
    }
    hub.m_ports.resize(ports);
    for (PortModel& port : hub.m_ports) port.m_mode = hub.m_pdVersion > 0 ? 'c' : 's';
    hub.m_defaultSettings = {{"brightness", "100"}, {"default_mode", hub.m_pdVersion > 0 ? "c" : "s"}, {"beep", "1"}};
    hub.m_settings = hub.m_defaultSettings;
    return hub;
}

int CompareVersions(std::string_view a, std::string_view b) {
    const auto next = [](std::string_view& text) {
        unsigned long number = 0;
        std::size_t at = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') number = number * 10 + (text[at++] - '0');
        // Drops the digits and one separator, whatever it is; the min keeps this within the text
        // when the digits end it.
        text.remove_prefix(std::min(text.size(), at + 1));
        return number;
    };
    while (!a.empty() || !b.empty()) {
        const unsigned long x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// An empty version means the word is lacking in every firmware; otherwise only in firmware below
// that version.
bool HubModel::Lacks(std::string_view word) const {
    const auto found = m_lackedWords.find(std::string(word));
    return found != m_lackedWords.end() && (found->second.empty() || CompareVersions(m_firmware, found->second) < 0);
}

// Adds index to the trailing digits and keeps their width: AB009 with index 1 gives AB010, while
// AB99 grows to AB100.
std::string NthSerial(const std::string& first, std::size_t index) {
    std::size_t digits = first.size();
    while (digits > 0 && first[digits - 1] >= '0' && first[digits - 1] <= '9') --digits;
    // With no trailing digits, index 0 returns the text unchanged and others are appended to it.
    if (digits == first.size()) return index == 0 ? first : first + std::to_string(index);
    const std::size_t width = first.size() - digits;
    std::string number = std::to_string(std::stoull(first.substr(digits)) + index);
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return first.substr(0, digits) + number;
}


}  // namespace qdrm::hubsim
