/*
 * Turns a text key such as "Port.3.mode" and a JSON value into a command for one hub. Build fills
 * m_table with handlers for the keys that fit what the hub reported, and m_built stops it from
 * running twice. Set waits for the port count while there is no table, then finds the key and runs
 * its handler with m_mutex held. A handler checks the value before it calls m_device with a shared
 * error text, and Outcome makes the DictionaryResult from both. The free functions at the end read
 * mode words, gate words and colours, and word the refusals.
 */
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "qdrmapi/device/Device.h"
#include "qdrmlib/StringHelpers.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// Text beyond 159 characters is cut off, since snprintf stops at the buffer's size and still ends
// it with a zero. The arguments pass through C varargs, so a std::string has to be handed over as
// c_str().
std::string Format(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// With no detail the client sees just the text of the InvalidParams code.
DictionaryResult Refused(std::string detail = {}) { return {JsonRpcApiErrorCodes::InvalidParams, detail}; }

std::shared_ptr<std::string> NewErrorText() { return std::make_shared<std::string>(); }

}  // namespace

DaemonSetDictionary::DaemonSetDictionary(Device& device) : m_device(device) {}

DaemonSetDictionary::~DaemonSetDictionary() {
    // Set keeps this mutex while a handler runs, so destruction waits here until such a command
    // has returned.
    std::lock_guard lock(m_mutex);
    m_closing = true;
}

bool DaemonSetDictionary::IsBuilt() const {
    std::lock_guard lock(m_mutex);
    return m_built;
}

// Adding a key that is already there replaces its handler. It takes no lock itself and counts on
// the caller of Build holding m_mutex.
void DaemonSetDictionary::Add(std::string key, Handler handler) { m_table[std::move(key)] = std::move(handler); }

void DaemonSetDictionary::Setup() {
    std::lock_guard lock(m_mutex);
    Build();
}

// Never waits for the mutex. False means that another thread holds it just now, perhaps for a
// running command, and that the caller can try again later.
bool DaemonSetDictionary::TrySetup() {
    // This first look is made without the mutex, which works because m_built is atomic and Build
    // sets it last.
    if (m_built.load()) return true;
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    Build();
    return true;
}

// Needs m_mutex held, as Setup and TrySetup do. Which keys exist is settled here from the hub's
// data at this moment; later changes in that data add or remove none.
void DaemonSetDictionary::Build() {
    if (m_built) return;
    Add("Mode", [this](json::ConstValueReference v) { return OnMode(v); });

    const bool proxyBoard = m_device.GetData_system()->m_hasProxyBoard;
    std::int32_t powerDelivery = 0;
    bool temperatureSensor = false;
    {
        // The block lets go of bd before other readings are taken, so the two fields are copied
        // out.
        const auto bd = m_device.GetData_bd();
        powerDelivery = bd->m_powerDeliveryVersion;
        temperatureSensor = bd->m_temperatureMonitoring;
    }
    const bool profiles = m_device.GetData_id()->m_formFactor == "un";

    // Hubs with a power delivery version also get keys for port 0. With 8 ports, version 0 gives
    // Port.1 to Port.8, and any other version gives Port.0 to Port.8.
    for (std::uint64_t port = powerDelivery == 0 ? 1 : 0; port <= m_device.GetPortCount(); ++port) {
        const std::string prefix = "Port." + std::to_string(port) + ".";
        // Port and led are captured by value because the handlers outlive the loop that makes
        // them.
        Add(prefix + "mode", [this, port](json::ConstValueReference v) { return OnPortMode(v, port); });
        for (std::uint32_t led = 1; led <= 3; ++led)
            Add(prefix + "led" + std::to_string(led),
                [this, port, led](json::ConstValueReference v) { return OnPortLED(v, port, led); });
        // LED number 0 stands for the port's LEDs together; OnPortLED tells the two cases apart by
        // it.
        Add(prefix + "leds", [this, port](json::ConstValueReference v) { return OnPortLED(v, port, 0); });
        if (profiles)
            Add(prefix + "profiles", [this, port](json::ConstValueReference v) { return OnPortProfiles(v, port); });
        Add(prefix + "RebootDevice", [this, port](json::ConstValueReference v) { return OnRebootDevice(v, port); });
    }
    if (proxyBoard) {
        // These keys start at port 1 whatever the power delivery version, unlike the loop above.
        for (std::uint64_t port = 1; port <= m_device.GetPortCount(); ++port) {
            const std::string prefix = "Port." + std::to_string(port) + ".";
            Add(prefix + "RGB", [this, port](json::ConstValueReference v) { return OnPortRGB(v, port); });
            Add(prefix + "Gate", [this, port](json::ConstValueReference v) { return OnGate(v, port); });
        }
        Add("Port.all.Gate", [this](json::ConstValueReference v) { return OnAllGates(v); });
        Add("RGBControl", [this](json::ConstValueReference v) { return OnRGBControl(v); });
    }
    Add("ClearLCD", [this](json::ConstValueReference v) { return OnClearLCD(v); });
    Add("RemoteControl", [this](json::ConstValueReference v) { return OnRemoteControl(v); });
    Add("SecurityArmed", [this](json::ConstValueReference v) { return OnSecurityArmed(v); });
    Add("Beep", [this](json::ConstValueReference v) { return OnBeep(v); });
    Add("ClearRebootFlag", [this](json::ConstValueReference v) { return OnClearRebootFlag(v); });
    Add("ClearErrorFlags", [this](json::ConstValueReference v) { return OnClearErrorFlags(v); });
    Add("Reboot", [this](json::ConstValueReference v) { return OnReboot(v); });
    Add("RebootDevices", [this](json::ConstValueReference v) { return OnRebootDevices(v); });
    using common::data::OverVoltage;
    using common::data::UnderVoltage;
    // Makes a handler for one rail and one flag. The inner lambda copies volts and flags, as the
    // parameters are gone once rail returns.
    const auto rail = [this](int volts, std::int32_t flags) {
        return [this, volts, flags](json::ConstValueReference v) { return OnSetVoltageErrorFlag(v, volts, flags); };
    };
    Add("FiveVoltRail.OverVoltage", rail(5, OverVoltage));
    Add("FiveVoltRail.UnderVoltage", rail(5, UnderVoltage));
    // A hub whose 12 V maximum is not above zero gets neither name of this rail. TwelveVoltRail
    // and InputRail are two names for the same commands.
    if (m_device.GetData_health()->m_12v.m_max > 0) {
        Add("TwelveVoltRail.OverVoltage", rail(12, OverVoltage));
        Add("TwelveVoltRail.UnderVoltage", rail(12, UnderVoltage));
        Add("InputRail.OverVoltage", rail(12, OverVoltage));
        Add("InputRail.UnderVoltage", rail(12, UnderVoltage));
    }
    if (temperatureSensor)
        Add("Temperature.OverTemperature", [this](json::ConstValueReference v) {
            return OnSetTemperatureErrorFlag(v, common::data::OverTemperature);
        });
    if (powerDelivery == 0) {
        for (std::uint64_t profile = 1; profile <= 6; ++profile)
            Add("ProfileEnable." + std::to_string(profile),
                [this, profile](json::ConstValueReference v) { return OnEnableProfile(v, profile); });
    }
    // Set last, so that TrySetup, which reads it without the mutex, does not see true while the
    // table is half filled.
    m_built = true;
}

// Finds the handler for key and runs it in the caller's thread, so the result is that of the
// finished device call.
DictionaryResult DaemonSetDictionary::Set(std::string_view key, json::ConstValueReference value) {
    // IsBuilt and Setup take the mutex themselves, so this part comes before the lock below. The
    // table depends on the port count, hence the wait for a count other than 0; if that wait
    // fails, the key is answered as not found.
    if (!IsBuilt()) {
        if (lib::TaskManager::WaitUntilCondition(m_device.StateSignal(), [this] { return m_device.GetPortCount() != 0; },
                                                 "bd data", kPortWait))
            Setup();
    }
    // Held through the handler's call too, so commands to this hub run one after another and a
    // slow one holds up the next, as well as IsBuilt and GetDictionary.
    std::unique_lock lock(m_mutex);
    if (m_closing || !m_built) return {JsonRpcApiErrorCodes::KeyNotFound, key};
    const auto found = m_table.find(key);
    if (found != m_table.end()) return found->second(value);
    // What follows uses just the key, so the mutex need not be held any longer.
    lock.unlock();
    constexpr std::string_view lcd = "LCDText.";
    // The prefix matches in any letter case and needs at least one character after it: "lcdtext.1"
    // gets this answer, while "LCDText." alone is an unknown key.
    if (key.size() > lcd.size() && EqualIgnoringCase(key.substr(0, lcd.size()), lcd))
        return {JsonRpcApiErrorCodes::ErrorSettingValue, "LCD control not implemented"};
    return {JsonRpcApiErrorCodes::KeyNotFound, key};
}

// Replaces the contents of keys with the names in the table, building it first if need be. Setup
// locks and unlocks on its own, so it has to return before the lock is taken here.
DictionaryResult DaemonSetDictionary::GetDictionary(std::vector<std::string>& keys) {
    Setup();
    std::lock_guard lock(m_mutex);
    if (!m_built) return {JsonRpcApiErrorCodes::SystemNotReady};
    keys.clear();
    for (const auto& entry : m_table) keys.push_back(entry.first);
    return {};
}

// Takes the error by reference to its holder and reads the text in here. Callers write the device
// call and the error as arguments of one call, and the text is filled by the time this body runs,
// in whatever order the arguments were evaluated.
DictionaryResult DaemonSetDictionary::Outcome(bool ok, const std::shared_ptr<std::string>& error) const {
    if (ok) return {};
    return {JsonRpcApiErrorCodes::ErrorSettingValue, error ? *error : std::string()};
}

// For commands that have no opposite: true runs the command, false succeeds without doing
// anything, and a value of another type is refused.
DictionaryResult DaemonSetDictionary::OnTrue(json::ConstValueReference value,
                                             const std::function<bool(const std::shared_ptr<std::string>&)>& command) {
    if (!value->IsBool()) return Refused(GotExpecting(value, "boolean"));
    if (!value->GetBool()) return {};
    const auto error = NewErrorText();
    return Outcome(command(error), error);
}

// The 0 is a filler, since allPorts makes OnPortMode leave the port unused.
DictionaryResult DaemonSetDictionary::OnMode(json::ConstValueReference value) { return OnPortMode(value, 0, true); }

DictionaryResult DaemonSetDictionary::OnPortMode(json::ConstValueReference value, std::uint64_t port, bool allPorts) {
    if (!value->IsString()) return Refused(GotExpecting(value, "string"));
    const std::string_view text(value->GetString(), value->GetStringLength());
    // The power delivery version matters here because "on" means a different mode with and without
    // it.
    const auto mode = GetSensiblePortMode(text, m_device.GetData_bd()->m_powerDeliveryVersion);
    // Reached by empty text and by longer words that are not known, since a single character is
    // taken as a mode as it stands.
    if (!mode)
        return Refused(
            Format("Unexpected mode '%s' (Requires (legacy) 's' | 'c' | 'b' | 'o', or (updated) 'on', "
                   "'off', 'charge', 'detect')",
                   std::string(text).c_str()));
    const auto error = NewErrorText();
    return Outcome(allPorts ? m_device.SetModeAllPorts(error, *mode) : m_device.SetModePort(error, port, *mode), error);
}

DictionaryResult DaemonSetDictionary::OnPortLED(json::ConstValueReference value, std::uint64_t port,
                                                std::uint32_t led) {
    // Takes 0 to 4294967295; negative numbers, fractions and larger numbers are refused.
    if (!value->IsUint()) return Refused(GotExpecting(value, "unsigned integer"));
    const auto error = NewErrorText();
    const bool ok = led == 0 ? m_device.SetPortAllLED(error, port, value->GetUint())
                             : m_device.SetPortLED(error, port, led, value->GetUint());
    return Outcome(ok, error);
}

DictionaryResult DaemonSetDictionary::OnPortProfiles(json::ConstValueReference value, std::uint64_t port) {
    if (!value->IsString()) return Refused(GotExpecting(value, "string"));
    std::vector<std::uint32_t> numbers;
    Device::ProfileList profiles;
    // The hub takes a handful of profiles; a longer list is refused like one that does not parse.
    if (!StringToNumberList(numbers, std::string_view(value->GetString(), value->GetStringLength()), true, ",") ||
        numbers.size() > profiles.capacity())
        return Refused(GotExpecting(value, "string"));
    // The capacity test above has to come first, as it makes sure that the numbers fit into
    // profiles.
    profiles.assign(numbers.begin(), numbers.end());
    const auto error = NewErrorText();
    return Outcome(m_device.SetPortProfiles(error, port, profiles), error);
}

DictionaryResult DaemonSetDictionary::OnRebootDevice(json::ConstValueReference value, std::uint64_t port) {
    // The lambda may capture port by reference because OnTrue calls it before returning and does
    // not keep it.
    return OnTrue(value, [&](const auto& error) { return m_device.RebootDevice(error, port); });
}

DictionaryResult DaemonSetDictionary::OnPortRGB(json::ConstValueReference value, std::uint64_t port) {
    const auto colour = ParseRGBColour(value);
    // Refused without a detail, as a colour may come as a number or as text and no single expected
    // type fits.
    if (!colour) return Refused();
    const auto error = NewErrorText();
    return Outcome(m_device.SetPortRGB(error, port, *colour), error);
}

DictionaryResult DaemonSetDictionary::OnGate(json::ConstValueReference value, std::uint64_t port) {
    const auto control = GetGateControlFromAny(value);
    // GotJsonArgs names the type of what came and not its content, so a misspelt word is reported
    // as "string".
    if (!control) return Refused("Got " + GotJsonArgs(value) + ", but expected 'open', 'close' or 'stop'");
    const auto error = NewErrorText();
    return Outcome(m_device.Gate(error, port, *control), error);
}

DictionaryResult DaemonSetDictionary::OnAllGates(json::ConstValueReference value) {
    const auto control = GetGateControlFromAny(value);
    if (!control) return Refused("Got " + GotJsonArgs(value) + ", but expected 'open', 'close' or 'stop'");
    const auto error = NewErrorText();
    return Outcome(m_device.AllGates(error, *control), error);
}

// Takes true or false for the whole hub, or an object that names one port or a range. For example
// {"port": 3} gives 3 to 3, and {"from": 2, "to": 5} gives 2 to 5, both enabling because "enable"
// defaults to true.
DictionaryResult DaemonSetDictionary::OnRGBControl(json::ConstValueReference value) {
    bool enable = true;
    std::int32_t first = -1, last = -1;
    if (value->IsBool()) {
        enable = value->GetBool();
        first = 1;
        // Clamped while still 64 bits wide, so that the cast cannot wrap into a negative port.
        last = static_cast<std::int32_t>(std::min<std::uint64_t>(m_device.GetPortCount(), INT32_MAX));
    } else if (value->IsObject()) {
        std::int32_t port = -1;
        for (const auto& member : value) {
            const std::string name = member.key.lower();
            // Anything but an integer becomes -1, the same value as a member that was not given.
            const std::int32_t number = member.value->IsInt() ? member.value->GetInt() : -1;
            if (name == "enable")
                enable = member.value->IsBool() && member.value->GetBool();
            else if (name == "port")
                port = number;
            else if (name == "from" || name == "start" || name == "begin")
                first = number;
            else if (name == "to" || name == "end" || name == "stop")
                last = number;
        }
        // The single port counts only if neither end of a range was given. With just {"from": 2}
        // the last port stays -1, and the request is refused as "2 -> -1".
        if (first == -1 && last == -1) first = last = port;
        if (first < 1 || last < 1) return Refused(Format("Invalid port range specified %d -> %d", first, last));
    } else {
        return Refused();
    }
    const auto error = NewErrorText();
    return Outcome(m_device.SetRGBControl(error, enable, first, last), error);
}

DictionaryResult DaemonSetDictionary::OnClearLCD(json::ConstValueReference value) {
    return OnTrue(value, [&](const auto& error) { return m_device.ClearLCD(error); });
}

DictionaryResult DaemonSetDictionary::OnRemoteControl(json::ConstValueReference value) {
    std::string mode;
    // The device takes a word, so booleans become "on" or "off". As text just "keys" and "auto"
    // are accepted; the string "on" is refused.
    if (value->IsBool())
        mode = value->GetBool() ? "on" : "off";
    else if (value == "keys" || value == "auto")
        mode = value->GetString();
    else
        return Refused();
    const auto error = NewErrorText();
    return Outcome(m_device.SetRemoteControl(error, mode), error);
}

DictionaryResult DaemonSetDictionary::OnSecurityArmed(json::ConstValueReference value) {
    // False is a command of its own here and goes to the device, which is why OnTrue is not used.
    if (!value->IsBool()) return Refused(GotExpecting(value, "boolean"));
    const auto error = NewErrorText();
    return Outcome(m_device.SetSecurityArmed(error, value->GetBool()), error);
}

DictionaryResult DaemonSetDictionary::OnBeep(json::ConstValueReference value) {
    // Numbers above the signed 64-bit range fail IsInt64 and are refused, while 3000000000 passes
    // and is cut to 2147483647 below.
    if (!value->IsInt64() || value->GetInt64() < 0) return Refused(GotExpecting(value, "unsigned integer"));
    // The hub's beep takes 32 bits of milliseconds; longer asks beep as long as it can.
    const auto milliseconds = static_cast<std::int32_t>(std::min<std::int64_t>(value->GetInt64(), INT32_MAX));
    const auto error = NewErrorText();
    return Outcome(m_device.Beep(error, milliseconds), error);
}

DictionaryResult DaemonSetDictionary::OnClearRebootFlag(json::ConstValueReference value) {
    if (!value->IsBool()) return Refused(GotExpecting(value, "boolean"));
    const auto error = NewErrorText();
    return Outcome(m_device.ClearRebootFlag(error), error);
}

DictionaryResult DaemonSetDictionary::OnClearErrorFlags(json::ConstValueReference value) {
    return OnTrue(value, [&](const auto& error) { return m_device.ClearErrorFlags(error); });
}

DictionaryResult DaemonSetDictionary::OnReboot(json::ConstValueReference value) {
    return OnTrue(value, [&](const auto& error) { return m_device.Reboot(error); });
}

DictionaryResult DaemonSetDictionary::OnRebootDevices(json::ConstValueReference value) {
    return OnTrue(value, [&](const auto& error) { return m_device.RebootDevices(error); });
}

DictionaryResult DaemonSetDictionary::OnSetVoltageErrorFlag(json::ConstValueReference value, int rail,
                                                            std::int32_t flags) {
    const auto bits = static_cast<common::data::VoltageFlags>(flags);
    return OnTrue(value, [&](const auto& error) {
        // Any rail other than 5 goes to the 12 V call; Build passes 5 or 12.
        return rail == 5 ? m_device.SetErrorFlags5V(error, bits) : m_device.SetErrorFlags12V(error, bits);
    });
}

DictionaryResult DaemonSetDictionary::OnSetTemperatureErrorFlag(json::ConstValueReference value, std::int32_t flags) {
    return OnTrue(value, [&](const auto& error) {
        return m_device.SetErrorFlagsTemperature(error, static_cast<common::data::TemperatureFlags>(flags));
    });
}

DictionaryResult DaemonSetDictionary::OnEnableProfile(json::ConstValueReference value, std::uint64_t profile) {
    // Both values reach the device, true to enable the profile and false to disable it.
    if (!value->IsBool()) return Refused(GotExpecting(value, "boolean"));
    const auto error = NewErrorText();
    return Outcome(m_device.EnableProfile(error, profile, value->GetBool()), error);
}

// A single character is itself the mode's value, so 's' becomes the mode with the code of 's'.
// Words must be in lower case. "on" gives Sync without power delivery and Charge with it.
std::optional<data::SetPortMode> GetSensiblePortMode(std::string_view text, std::int32_t powerDeliveryVersion) {
    if (text.size() == 1) return static_cast<data::SetPortMode>(text[0]);
    if (text == "on") return powerDeliveryVersion == 0 ? data::SetPortMode::Sync : data::SetPortMode::Charge;
    if (text == "off") return data::SetPortMode::Off;
    if (text == "charge") return data::SetPortMode::Charge;
    if (text == "detect" || text == "bias" || text == "biased") return data::SetPortMode::Biased;
    return std::nullopt;
}

// The words are compared with what lower() gives, and anything else yields nullopt, which both
// gate handlers turn into a refusal.
std::optional<data::GateControl> GetGateControlFromAny(json::ConstValueReference value) {
    const std::string word = value.lower();
    if (word == "open") return data::GateControl::Open;
    if (word == "close") return data::GateControl::Close;
    if (word == "stop") return data::GateControl::Stop;
    return std::nullopt;
}

// Describes the shape of a value without its contents, for error texts. The value [1, "a", {"b":
// true}] becomes "[number, string, {b: boolean}]", and null becomes "?". It calls itself for
// nested values, so its depth follows that of the JSON.
std::string GotJsonArgs(json::ConstValueReference value) {
    if (value->IsNull()) return "?";
    if (value->IsBool()) return "boolean";
    if (value->IsNumber()) return "number";
    if (value->IsString()) return "string";
    std::string text;
    if (value->IsArray()) {
        text = "[";
        for (const auto& element : value) {
            // More than the opening bracket means that an element is already there, because no
            // element is described by empty text.
            if (text.size() > 1) text += ", ";
            text += GotJsonArgs(element.value);
        }
        return text + "]";
    }
    text = "{";
    for (const auto& member : value) {
        if (text.size() > 1) text += ", ";
        text.append(member.key->GetString(), member.key->GetStringLength()).append(": ");
        text += GotJsonArgs(member.value);
    }
    return text + "}";
}

std::string GotExpecting(json::ConstValueReference value, const char* kind) {
    return "Got " + GotJsonArgs(value) + ", but expected " + kind;
}

// Gives the colour as four bytes, the first colour part highest. An unsigned number is taken as it
// is; text is read as 3, 4, 6 or 8 hex digits, and without a fourth part the lowest byte is FF.
std::optional<std::uint32_t> ParseRGBColour(json::ConstValueReference value) {
    if (value->IsUint()) return value->GetUint();
    if (!value->IsString()) return std::nullopt;
    std::string text(value->GetString(), value->GetStringLength());
    // The sign goes first, because the length of what is left decides the layout below.
    if (!text.empty() && text[0] == '#') text.erase(0, 1);
    char* end = nullptr;
    const unsigned long long read = std::strtoull(text.c_str(), &end, 16);
    // Refuses text that does not start with a number, and values too large for 32 bits before the
    // cast could cut them.
    if (end == text.c_str() || read > 0xFFFFFFFFull) return std::nullopt;
    const auto v = static_cast<std::uint32_t>(read);
    // Doubles one hex digit into a byte, as 0xF * 0x11 is 0xFF and 0x8 * 0x11 is 0x88. So "#f80"
    // becomes FF8800FF, the same as "#ff8800".
    const auto digit = [v](int shift) { return ((v >> shift) & 0xFu) * 0x11u; };
    switch (text.size()) {
        case 3: return digit(8) << 24 | digit(4) << 16 | digit(0) << 8 | 0xFFu;
        case 4: return digit(12) << 24 | digit(8) << 16 | digit(4) << 8 | digit(0);
        case 6: return v << 8 | 0xFFu;
        case 8: return v;
        default: return std::nullopt;
    }
}

}  // namespace qdrm::api
