#pragma once
// What a simulated hub reports and remembers: identity, board, limits, settings,
// health and one record per port. Tests change it freely between commands.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::hubsim {

struct PortModel {
    char m_mode = 's';             // 'o' off, 's' sync, 'c' charge, 'b' biased
    bool m_attached = false;
    std::int32_t m_milliAmps = 0;
    std::int32_t m_voltage10mV = 500;  // printed by Power Delivery hubs only
    std::int32_t m_profile = 0;
    std::int64_t m_timeCharging = 0;   // seconds
    std::int64_t m_timeCharged = -1;   // seconds; -1 prints "x"
    float m_energyWh = 0;
    char m_status = 0;       // status letter to print instead of the one the mode gives (C F I P ...)
    char m_stateLetter = 0;  // 'R', 'T' or 'r' when set
    char m_quickCharge = 0;  // Power Delivery: '+', '-', 'Q' or 'q' when set
    bool m_pdContract = false;
    std::uint8_t m_errorBits = 0;  // "detail" bits; any bit adds the letter 'e' to the flags
    std::uint8_t m_leds[3] = {0, 0, 0};
    std::vector<std::uint32_t> m_profiles;
    std::uint32_t m_rgb = 0;
    // The RGB LED of hubs that take "/port/led".
    std::string m_ledColor = "off";
    int m_ledLow = 0;
    int m_ledHigh = 255;
    std::string m_ledPattern;
    // The gate in front of the port (hubs with a proxy board).
    char m_gate = 'C';  // 'O' open, 'C' closed, 'o' opening, 'c' closing, 'U' unknown
    bool m_gateStalled = false;
    bool m_gateDisabled = false;
    bool m_gateTimedOut = false;
    std::int32_t m_gateMilliAmps = 0;
    float m_gateSeconds = 0;           // duration of the last movement
    std::int32_t m_gateTransitionMilliAmps = 0;
};

struct Rail {
    float m_now = 0;
    float m_min = 0;
    float m_max = 0;
    std::uint32_t m_flags = 0;  // 1 under the limit, 2 over it
};

struct HealthModel {
    Rail m_5v{5.12f, 5.01f, 5.20f, 0};
    Rail m_5vRail2{5.10f, 5.00f, 5.18f, 0};
    bool m_hasRail2 = false;
    Rail m_12v{12.03f, 11.90f, 12.10f, 0};
    bool m_inputRail = false;  // names the 12 V rail "Input"
    Rail m_temperature{31.5f, 20.0f, 35.0f, 0};
    float m_pwmPercent = 0;
    bool m_rebooted = false;
    std::chrono::steady_clock::time_point m_bootTime = std::chrono::steady_clock::now();
};

struct ProxyHealthModel {
    Rail m_3v3{3.31f, 3.28f, 3.34f, 0};
    Rail m_temperature{30.0f, 22.0f, 33.0f, 0};
    float m_pwmPercent = 0;
};

// The fixed pieces of key material for protected commands; tests make up their own.
struct ProtectedKey {
    std::string m_keyPrefix;
    std::string m_keySuffix;
    std::string m_noncePrefix;
    std::string m_nonceSuffix;
    std::uint32_t m_counter = 0;
    bool IsSet() const { return !m_keyPrefix.empty(); }
};

struct HubModel {
    // Identity ("id").
    std::string m_manufacturer = "quendarium";
    std::string m_model = "Velquor8S";
    std::uint32_t m_hardwareId = 0x0A;
    std::string m_firmware = "1.79";
    std::string m_bootloader = "0.12";
    std::string m_serialNumber = "SIM00001";
    std::string m_group = "-";
    std::string m_formFactor = "un";
    std::string m_pv;  // printed when set
    // Boards beside the main one.
    bool m_proxyBoard = false;
    std::string m_proxyFirmware = "1.10";
    bool m_displayBoard = false;
    std::string m_displayModel = "Kestrin8 Display";
    std::string m_displayFirmware = "2.05";
    bool m_rgbLeds = false;  // answers "/port/led"
    bool m_appleCommands = true;  // knows the protected "/port/apple/..." commands
    // "system".
    std::string m_fullName;
    std::string m_localName = "-";
    std::string m_compiled = "Mar 01 2024 12:34:56";
    std::int32_t m_panelId = 0;
    bool m_lcd = false;
    // "bd".
    int m_pdVersion = 0;  // above 0: Power Delivery, with the PD3 "state" lines
    bool m_sync = true;
    bool m_temperatureMonitoring = true;
    bool m_externalPsu = false;
    std::string m_console = "LED";
    // "limits".
    float m_5vMin = 4.50f, m_5vMax = 5.50f, m_12vMin = 11.00f, m_12vMax = 13.00f, m_temperatureMax = 70.0f;

    std::vector<PortModel> m_ports;
    HealthModel m_health;
    ProxyHealthModel m_proxyHealth;
    std::map<std::string, std::string> m_settings;
    std::map<std::string, std::string> m_defaultSettings;
    bool m_settingsUnlocked = false;
    std::map<std::uint32_t, bool> m_profilesEnabled;  // by "en_profile"
    std::uint32_t m_errorFlags = 0;  // by "sef"/"cef": 1 5V OV, 2 5V UV, 4 12V OV, 8 12V UV, 16 OT
    bool m_securityArmed = false;
    std::string m_remote = "off";
    int m_lastBeepMs = 0;
    bool m_rgbControl = false;  // "proxy rgb start"/"leave"
    ProtectedKey m_key;
    // Command words the main board's firmware does not know (it answers them "not
    // recognised"): for good with an empty version, else while its firmware is older.
    std::map<std::string, std::string> m_lackedWords;

    std::size_t PortCount() const { return m_ports.size(); }
    // Whether the firmware running now refuses commands of this first word.
    bool Lacks(std::string_view word) const;
};

// The model as a hub of that kind reports itself: port count, boards and rails from a
// small table of the maker's models. `portCount` 0 keeps the model's own count.
HubModel MakeHubModel(std::string_view model, std::string_view serialNumber, std::size_t portCount = 0);

// Dotted versions compared number by number, a missing number counting 0 ("2.0" equals
// "2.0.0"): below 0, 0 or above 0.
int CompareVersions(std::string_view a, std::string_view b);

// The serial number of the hub `index` places after the one numbered `first`:
// "SIM00009" and 3 give "SIM00011" (the trailing digits count up, keeping their width).
std::string NthSerial(const std::string& first, std::size_t index);

}  // namespace qdrm::hubsim
