/*
 * Answers named values of one hub, such as "Firmware" or "Port.3.VID", by mapping each key to a
 * handler that writes JSON. Keys are registered on demand under m_mutex in two halves: the
 * hub-wide ones once the hub's identity is valid, the per-port ones once the port count is known.
 * When both are in, MarkComplete copies the table to m_folded and lookups go on without the lock.
 * Handlers for health and port states first ask CurrentReading, which may wait for a reading; the
 * profile handlers send the hub a command each time.
 */
#include "qdrmapi/jsonrpc/DaemonDictionary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qdrmapi/data/MonotonicClock.h"
#include "qdrmapi/data/profiles.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/rfid/RFIDReader.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

namespace {

// Appended directly to a rail's name: "FiveVoltRail" and "Min_V" make "FiveVoltRailMin_V".
constexpr const char* kRailSuffixes[] = {"_V", "Min_V", "Max_V", "_flags", "_Limit_Max_V", "_Limit_Min_V"};
// Appended to a port's prefix: "Port.3." and "Energy_Wh" make "Port.3.Energy_Wh". All of them
// share one handler, which is given the key.
constexpr const char* kPortSuffixes[] = {
    "Mode",       "Current_mA", "Flags",        "ProfileID",    "TimeCharging_sec", "TimeCharged_sec", "Energy_Wh",
    "VID",        "PID",        "Manufacturer", "Description",  "SerialNumber",     "USBVersion",      "FlashDrive",
    "LocationID", "USBSpeed",   "USBPowerMode", "Voltage_10mV", "USBStrings"};

}  // namespace

namespace {

// What a reading is called in answers: its name, and its verb ("is"/"are").
struct ReadingName {
    const char* name;
    const char* verb;
};

// The switch has no default, so a compiler can warn when a new enumerator is left out; the last
// return serves values outside the enumeration.
ReadingName ReadingNameOf(HeldReading reading) {
    switch (reading) {
        case HeldReading::PortStates: return {"port states", "are"};
        case HeldReading::Health: return {"health readings", "are"};
        case HeldReading::Gates: return {"gate states", "are"};
        case HeldReading::Identity: return {"identity", "is"};
        case HeldReading::ProxyIdentity: return {"proxy board's identity", "is"};
        case HeldReading::Settings: return {"settings", "are"};
    }
    return {"readings", "are"};
}

}  // namespace

// Turns the state of a reading into a result a handler can return as it is: OK when current,
// KeyNotFound when the hub refuses it, SystemNotReady otherwise. Call it before reading the
// record, as HealthReading does.
DictionaryResult CurrentReading(const Device& hub, HeldReading reading) {
    // A reading refused, set aside or old is answered at once; only one being read is waited
    // for, and not on a network thread, which never waits on a hub.
    ReadingState state = hub.GetReadingState(reading);
    if (state == ReadingState::Awaited && !http::SocketConnection::IsNetworkThread())
        lib::TaskManager::WaitUntilCondition(
            hub.StateSignal(),
            [&] {
                // Writes to the outer state, so the switch below judges the state seen last. If
                // five seconds pass and it is still Awaited, the default case answers "not
                // current".
                state = hub.GetReadingState(reading);
                return state != ReadingState::Awaited;
            },
            "a reading being read", std::chrono::seconds(5));
    const ReadingName named = ReadingNameOf(reading);
    switch (state) {
        case ReadingState::Current: return {};
        case ReadingState::Refused:
            return {JsonRpcApiErrorCodes::KeyNotFound, std::string("The hub gives no ") + named.name};
        default: return ReadingNotGiven(reading);
    }
}

// Also used by HealthReading for a single missing field. The name and verb give, for example, "The
// hub's identity is not current" or "The hub's port states are not current".
DictionaryResult ReadingNotGiven(HeldReading reading) {
    const ReadingName named = ReadingNameOf(reading);
    return {JsonRpcApiErrorCodes::SystemNotReady,
            std::string("The hub's ") + named.name + " " + named.verb + " not current"};
}

// A start of 0 stands for unknown and gives 0, not the age of the clock. The division drops
// fractions: 90.9 s gives 90.
std::int64_t UptimeSeconds(std::int64_t upSince) {
    return upSince == 0 ? 0 : (data::MonotonicNanoseconds() - upSince) / 1000000000;
}

// Adds half a hundredth and cuts off the rest, which rounds positive values to the nearest
// hundredth: 5.126 becomes 5.131, then 513, then 5.13. Times 100 the value must fit 32 bits.
double RoundTwoDecimals(float value) {
    return static_cast<double>(static_cast<std::int32_t>((static_cast<double>(value) + 0.005) * 100.0)) / 100.0;
}

// Appends to the text, so callers start with an empty one. Both flags give "OV UV"; neither leaves
// the text as it was.
void GetVoltageFlagsString(std::string& text, std::int32_t flags) {
    if (flags & common::data::OverVoltage) text += "OV";
    if (flags & common::data::UnderVoltage) {
        if (!text.empty()) text += ' ';
        text += "UV";
    }
}

DaemonDictionary::DaemonDictionary(Device& device, DaemonSetDictionary& setDictionary)
    : m_device(device), m_setDictionary(setDictionary) {}

// Taking the lock makes destruction wait for a thread that is registering keys or listing the
// dictionary.
DaemonDictionary::~DaemonDictionary() {
    std::lock_guard lock(m_mutex);
    m_destroyed.store(true);
}

// A key registered twice keeps the later entry.
void DaemonDictionary::Register(std::string key, DictionaryEntry entry) { m_keys[std::move(key)] = entry; }

// Called with m_mutex held, by whichever half of the setup finishes last. The release store comes
// after the copy and pairs with the acquire load in Get, so a thread that sees m_complete also
// sees the full table. From then on neither table may change, as m_folded is read without a lock.
void DaemonDictionary::MarkComplete() {
    m_folded.insert(m_keys.begin(), m_keys.end());
    m_complete.store(true, std::memory_order_release);
}

// Valid once m_complete has been seen true; before that m_folded is not filled.
const DaemonDictionary::DictionaryEntry* DaemonDictionary::FindComplete(std::string_view key) const {
    const auto found = m_folded.find(key);
    return found == m_folded.end() ? nullptr : &found->second;
}

void DaemonDictionary::SetupExpectedListWithPrefix(const std::string& prefix, const std::vector<const char*>& suffixes,
                                                   DictionaryEntry entry) {
    for (const char* suffix : suffixes) m_keys[prefix + suffix] = entry;
}

// Registers the hub-wide keys once, with m_mutex held by the caller. It returns false while the
// identity is not valid, and the next call tries again. Which optional keys exist is settled here
// for good, from the records as they are now.
bool DaemonDictionary::SetupExpectedStateValues() {
    if (m_stateValuesRegistered) return true;
    std::string formFactor, hardware;
    {
        // The accessor is released at the end of this block, before other records of the device
        // are read; hence the copies of the two strings.
        const auto id = m_device.GetData_id();
        if (!id->IsValid()) return false;
        formFactor = id->m_formFactor;
        hardware = id->m_model;
    }
    using D = DaemonDictionary;
    // Third: needs the ports; fourth: reads only what the hub's records hold (HoldsReading).
    const struct {
        const char* key;
        DictionaryEntry entry;
    } fixed[] = {
        {"SystemTitle", {&D::Get_SystemTitle, false, true}},
        {"Hardware", {&D::Get_Hardware, false, true}},
        {"Firmware", {&D::Get_Firmware, false, true}},
        {"Compiled", {&D::Get_Compiled, false, true}},
        {"Group", {&D::Get_Group, false, true}},
        {"HardwareFlags", {&D::Get_HardwareFlags, true, true}},
        {"nrOfPorts", {&D::Get_nrOfPorts, true, true}},
        {"FirmwareRequirements", {&D::Get_FirmwareRequirements, false, false}},
        {"Uptime_sec", {&D::Get_Uptime, false, true}},
        {"pwm_percent", {&D::Get_PWM, false, true}},
        {"Rebooted", {&D::Get_Rebooted, false, true}},
        {"Attached", {&D::Get_Attached, true, true}},
        {"TotalCurrent_mA", {&D::Get_TotalCurrent_mA, true, true}},
        {"TotalPower_W", {&D::Get_TotalPower_W, true, true}},
        {"RFIDStatus", {&D::Get_RFIDStatus, false, false}},
        {"Limits", {&D::Get_Limits, false, true}},
        {"HardwareInformation", {&D::Get_HardwareInformation, false, true}},
        {"EndpointUsage", {&D::Get_EndpointUsage, true, false}},
    };
    for (const auto& row : fixed) Register(row.key, row.entry);
    // The profile keys have both flags false: they need no port table, and their handlers ask the
    // hub instead of its records.
    if (formFactor == "un") {
        Register("EnabledProfiles", {&D::Get_EnabledProfiles, false, false});
        for (int n = 1; n <= 6; ++n)
            Register("Profile." + std::to_string(n) + ".enabled", {&D::GetProfileEnabled, false, false});
    }
    const std::vector<const char*> rails(std::begin(kRailSuffixes), std::end(kRailSuffixes));
    SetupExpectedListWithPrefix("FiveVoltRail", rails, {&D::Get_GetVoltages, false, true});
    // rfind with position 0 tests for a prefix, so "QS15" followed by anything matches. Either the
    // device's hardware name or the model in its identity is enough.
    if (m_device.GetHardware().rfind("QS15", 0) == 0 || hardware.rfind("QS15", 0) == 0)
        SetupExpectedListWithPrefix("FiveVoltRail2", rails, {&D::Get_GetVoltages, true, true});
    // A maximum of 0 means there are no 12 V limits; the keys of both rails are then left out, and
    // Get answers KeyNotFound for them.
    if (m_device.GetData_limits()->m_12v.m_max != 0) {
        SetupExpectedListWithPrefix("TwelveVoltRail", rails, {&D::Get_GetVoltages, true, true});
        SetupExpectedListWithPrefix("InputRail", rails, {&D::Get_GetVoltages, true, true});
    }
    if (m_device.GetData_bd()->m_temperatureMonitoring)
        SetupExpectedListWithPrefix("Temperature", {"_C", "Max_C", "_flags", "_Limit_Max_C"},
                                    {&D::Get_GetTemperatures, true, true});
    m_stateValuesRegistered = true;
    // The halves may finish in either order, so each checks for the other and the last one
    // completes the table.
    if (m_slotValuesRegistered) MarkComplete();
    return true;
}

// Registers the per-port keys once, with m_mutex held by the caller. A port count of 0 means not
// known yet and returns false, to be tried again on a later call. With mayWait false the settings
// table is merely tried, so the call gives up where it would otherwise wait.
bool DaemonDictionary::SetupExpectedSlotsValues(bool mayWait) {
    if (m_slotValuesRegistered) return true;
    const std::uint64_t ports = m_device.GetPortCount();
    if (ports == 0) return false;
    // The settings table is built with the per-port keys, from the same records.
    if (mayWait)
        m_setDictionary.Setup();
    else if (!m_setDictionary.TrySetup())
        return false;
    // Set after the settings table is ready, so a failed TrySetup leaves this half open for the
    // next call.
    m_slotValuesRegistered = true;
    const std::vector<const char*> suffixes(std::begin(kPortSuffixes), std::end(kPortSuffixes));
    for (std::uint64_t n = 1; n <= ports; ++n)
        SetupExpectedListWithPrefix("Port." + std::to_string(n) + ".", suffixes,
                                    {&DaemonDictionary::Get_SlotData, true, true});
    // The profile key of a port exists when the power delivery version is 0. Its last flag is
    // false because the handler sends a command to the hub.
    if (m_device.GetData_bd()->m_powerDeliveryVersion == 0) {
        for (std::uint64_t n = 1; n <= ports; ++n)
            Register("Port." + std::to_string(n) + ".Profiles", {&DaemonDictionary::GetPortProfiles, true, false});
    }
    if (m_stateValuesRegistered) MarkComplete();
    return true;
}

// Looks up the entry and calls its handler. The entry is copied, and on both paths the handler
// runs without m_mutex, so one that waits seconds for the hub does not hold up other keys.
DictionaryResult DaemonDictionary::Get(json::ValueReference value, std::string_view key) {
    DictionaryEntry entry;
    if (m_complete.load(std::memory_order_acquire)) {
        // Every key is registered and the table no longer changes: no lock is needed.
        if (m_destroyed.load()) return {JsonRpcApiErrorCodes::InvalidHandle};
        const DictionaryEntry* found = FindComplete(key);
        if (!found) return {JsonRpcApiErrorCodes::KeyNotFound};
        entry = *found;
    } else {
        std::lock_guard lock(m_mutex);
        if (m_destroyed.load()) return {JsonRpcApiErrorCodes::InvalidHandle};
        if (!SetupExpectedStateValues()) return {JsonRpcApiErrorCodes::SystemNotReady};
        auto found = m_keys.find(key);
        // An unknown key may be a per-port one that is not registered yet, so the ports are set up
        // and the key is looked up once more.
        if (found == m_keys.end() && !m_slotValuesRegistered) {
            SetupExpectedSlotsValues();
            found = m_keys.find(key);
        }
        if (found == m_keys.end()) return {JsonRpcApiErrorCodes::KeyNotFound};
        entry = found->second;
        // Some hub-wide keys, such as "TotalPower_W", are found before the ports are known; they
        // are refused until the per-port half is in.
        if (entry.m_requiresPorts && !SetupExpectedSlotsValues()) return {JsonRpcApiErrorCodes::SystemNotReady};
    }
    return (this->*entry.m_handler)(value, key);
}

// Never waits for the table: if another thread holds m_mutex it returns false at once, and it
// passes mayWait as false.
bool DaemonDictionary::TrySetup() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || m_destroyed.load()) return false;
    return SetupExpectedStateValues() && SetupExpectedSlotsValues(false);
}

bool DaemonDictionary::HoldsReading(std::string_view key) {
    // The first read registers the keys here when the records allow it and no one holds
    // the table; until every key is registered, no key counts as held.
    if (!m_complete.load(std::memory_order_acquire) && !TrySetup()) return false;
    if (m_destroyed.load()) return false;
    const DictionaryEntry* found = FindComplete(key);
    // An unknown key counts as not held, like one whose handler has to ask the hub.
    return found && found->m_readsHeld;
}

// Lists the keys that can be answered right now by running each handler into a scratch document
// and keeping those that succeed. The profile handlers among them send commands to the hub. All
// this happens with m_mutex held, so a handler must not take that mutex itself.
DictionaryResult DaemonDictionary::GetDictionary(std::vector<std::string>& keys) {
    std::lock_guard lock(m_mutex);
    if (!SetupExpectedStateValues() || !SetupExpectedSlotsValues()) return {JsonRpcApiErrorCodes::SystemNotReady};
    // Cleared after the setup has succeeded, so a SystemNotReady answer leaves the caller's list
    // as it was.
    keys.clear();
    if (m_destroyed.load()) return {};
    json::DocumentCreator scratch;
    json::ValueReference root(scratch);
    for (const auto& [key, entry] : m_keys) {
        if ((this->*entry.m_handler)(root[key], key).IsOk()) keys.push_back(key);
    }
    return {};
}

// Reads the number from a key such as "Port.12.Profiles" with the name "Port": the prefix matches,
// a dot follows, and sscanf reads 12. The number must lie between 1 and the port count; otherwise
// number stays 0 and the answer is KeyNotFound.
DictionaryResult DaemonDictionary::GetIDFromKey(std::size_t& number, std::string_view key, const char* name) const {
    number = 0;
    const std::string_view prefix(name);
    // sscanf needs a terminated string, which a string_view does not promise.
    const std::string text(key);
    unsigned read = 0;
    // %n is stored when the dot after the number has matched and is not counted in sscanf's return
    // value. "Port.12" therefore returns 1 but leaves consumed at 0 and is refused.
    int consumed = 0;
    if (key.substr(0, prefix.size()) == prefix && key.size() > prefix.size() && key[prefix.size()] == '.' &&
        std::sscanf(text.c_str() + prefix.size() + 1, "%u.%n", &read, &consumed) == 1 && consumed > 0 && read != 0) {
        const std::uint64_t ports = m_device.GetPortCount();
        if (ports != 0 && read <= ports) {
            number = read;
            return {};
        }
    }
    return {JsonRpcApiErrorCodes::KeyNotFound};
}

// --- Hub-wide keys ---

DictionaryResult DaemonDictionary::Get_SystemTitle(json::ValueReference value, std::string_view) {
    value = m_device.GetData_system()->m_fullName;
    return {};
}

DictionaryResult DaemonDictionary::Get_Hardware(json::ValueReference value, std::string_view) {
    value = m_device.GetHardware();
    return {};
}

DictionaryResult DaemonDictionary::Get_Firmware(json::ValueReference value, std::string_view) {
    value = m_device.GetData_system()->m_firmware;
    return {};
}

DictionaryResult DaemonDictionary::Get_Compiled(json::ValueReference value, std::string_view) {
    value = m_device.GetData_system()->m_compiled;
    return {};
}

DictionaryResult DaemonDictionary::Get_Group(json::ValueReference value, std::string_view) {
    const char group = m_device.GetData_system()->m_group;
    // A zero character stands for no group and gives an empty string, not one holding a NUL.
    value = std::string_view(&group, group ? 1 : 0);
    return {};
}

// Builds the letters in the fixed order S, L, E, T, P, where L is always present. A hub with sync
// and temperature monitoring alone gives "SLT".
DictionaryResult DaemonDictionary::Get_HardwareFlags(json::ValueReference value, std::string_view) {
    std::string flags;
    {
        const auto bd = m_device.GetData_bd();
        if (bd->m_sync) flags += 'S';
        flags += 'L';
        if (bd->m_externalPSU) flags += 'E';
        if (bd->m_temperatureMonitoring) flags += 'T';
        if (bd->m_powerDeliveryVersion > 0) flags += 'P';
    }
    value = flags;
    return {};
}

DictionaryResult DaemonDictionary::Get_nrOfPorts(json::ValueReference value, std::string_view) {
    value = m_device.GetPortCount();
    return {};
}

DictionaryResult DaemonDictionary::Get_FirmwareRequirements(json::ValueReference value, std::string_view) {
    if (!WaitForSystemData()) return {};
    // The boards' identities alone: how the proxy board's gates read has no part in it.
    const std::vector<std::string> codes = m_device.GetFirmwareRequirements(true);
    auto main = m_device.GetData_id();
    // std::lock takes all three without risk of deadlock, but it expects none of them to be held
    // by this thread. The main identity arrives locked, so it is let go first, and the other two
    // are created unlocked.
    main.unlock();
    auto display = IDataAccessorInstance<data::id>(m_device.GetDeviceData().m_display_id, std::defer_lock);
    auto proxy = IDataAccessorInstance<data::id>(m_device.GetDeviceData().m_proxy_id, std::defer_lock);
    std::lock(main, display, proxy);
    value.GetValue().SetArray();
    for (const std::string& code : codes) {
        const data::id& block = data::BoardIdentity(code, *main, *display, *proxy);
        json::ValueReference entry = value.push_back();
        entry["Manufacturer"] = block.m_manufacturer;
        entry["Hardware"] = block.m_model;
        entry["Firmware"] = block.m_firmwareRevision;
        entry["Bootloader"] = block.m_bootloaderRevision;
        entry["FormFactor"] = block.m_formFactor;
        entry["HardwareID"] = block.m_boardID;
        entry["Group"] = block.m_group;
        // A board without a serial number of its own is listed under the main board's.
        entry["SerialNumber"] = block.m_serialNumber.empty() ? main->m_serialNumber : block.m_serialNumber;
    }
    return {};
}

DictionaryResult DaemonDictionary::Get_Uptime(json::ValueReference value, std::string_view) {
    return HealthReading(data::health_field::kUpTime, [&](const data::health& health) {
        value = UptimeSeconds(health.m_upSince);
    });
}

DictionaryResult DaemonDictionary::Get_PWM(json::ValueReference value, std::string_view) {
    return HealthReading(data::health_field::kPulseWidthModulation, [&](const data::health& health) {
        value = health.m_pulseWidthModulation;
    });
}

DictionaryResult DaemonDictionary::Get_Rebooted(json::ValueReference value, std::string_view) {
    return HealthReading(data::health_field::kRebootedFlag, [&](const data::health& health) {
        value = health.m_rebooted;
    });
}

// Shared by the health keys. The reading as a whole must be current, and the hub must also have
// given this field; otherwise the answer is "not current" and write is not called. write runs
// while the record is still held, so it should do no more than copy the value out.
DictionaryResult DaemonDictionary::HealthReading(std::uint32_t field,
                                                 const std::function<void(const data::health&)>& write) const {
    if (auto current = CurrentReading(m_device, HeldReading::Health); !current.IsOk()) return current;
    const auto health = m_device.GetData_health();
    if (!health->Gave(field)) return ReadingNotGiven(HeldReading::Health);
    write(*health);
    return {};
}

// Asked first by the handlers that add up ports. A port count of 0 means not ready, so an unknown
// hub does not pass for one with nothing attached.
DictionaryResult DaemonDictionary::WaitForSlotStates() const {
    if (m_device.GetPortCount() == 0) return {JsonRpcApiErrorCodes::SystemNotReady};
    return CurrentReading(m_device, HeldReading::PortStates);
}

DictionaryResult DaemonDictionary::Get_Attached(json::ValueReference value, std::string_view) {
    if (!dynamic_cast<LocalDevice*>(&m_device)) return {JsonRpcApiErrorCodes::InvalidHandle};
    if (auto wait = WaitForSlotStates(); !wait.IsOk()) return wait;
    // Port 1 is bit 0, so ports 1 and 3 attached give 5.
    std::uint32_t bits = 0;
    const std::uint64_t ports = m_device.GetPortCount();
    for (std::uint64_t n = 1; n <= ports; ++n) {
        const auto slot = m_device.GetSlotState(n);
        // Ports above 32 share the bits of the first 32.
        if (slot && slot->m_connection == 'A') bits |= 1u << ((n - 1) % 32);
    }
    // The answer is a signed 32-bit number: with port 32 attached, the top bit makes it negative.
    value = static_cast<std::int32_t>(bits);
    return {};
}

// Adds up the ports whose connection is 'A'; a port without a state is skipped. Two such ports at
// 500 and 900 mA give 1400.
DictionaryResult DaemonDictionary::Get_TotalCurrent_mA(json::ValueReference value, std::string_view) {
    if (auto wait = WaitForSlotStates(); !wait.IsOk()) return wait;
    std::int64_t total = 0;
    for (std::uint64_t n = 1; n <= m_device.GetPortCount(); ++n) {
        const auto slot = m_device.GetSlotState(n);
        if (slot && slot->m_connection == 'A') total += slot->m_milliAmps;
    }
    value = static_cast<std::int32_t>(total);
    return {};
}

DictionaryResult DaemonDictionary::Get_TotalPower_W(json::ValueReference value, std::string_view) {
    if (auto wait = WaitForSlotStates(); !wait.IsOk()) return wait;
    std::int64_t milliwatts = 0;
    for (std::uint64_t n = 1; n <= m_device.GetPortCount(); ++n) {
        const auto slot = m_device.GetSlotState(n);
        if (!slot || slot->m_connection != 'A') continue;
        // The voltage is in units of 10 mV, so dividing by 100 gives milliwatts: 2000 mA at 900 (9
        // V) is 18000 mW. A voltage of 0 means none was reported and counts as 5 V: 500 mA is 2500
        // mW. The 64-bit factor keeps the product from overflowing.
        milliwatts += slot->m_voltage10mv != 0 ? std::int64_t{slot->m_milliAmps} * slot->m_voltage10mv / 100
                                               : std::int64_t{slot->m_milliAmps} * 5;
    }
    // Dividing by a double keeps the fraction: 2500 mW gives 2.5.
    value = static_cast<double>(static_cast<std::int32_t>(milliwatts)) / 1000.0;
    return {};
}

DictionaryResult DaemonDictionary::Get_RFIDStatus(json::ValueReference value, std::string_view) {
    // The open reader with the highest location, whatever hub it hangs on.
    RFIDManager::ReaderMap readers;
    if (auto* manager = RFIDManager::Instance()) readers = manager->GetReaders();
    // The type of the answer varies: false without an open reader, otherwise the reader's
    // description.
    if (readers.empty())
        value = false;
    else
        value = readers.rbegin()->second->GetDescription();
    return {};
}

DictionaryResult DaemonDictionary::Get_Limits(json::ValueReference value, std::string_view) {
    if (!JsonRpcApi::HubDataReady(m_device)) return {JsonRpcApiErrorCodes::SystemNotReady};
    const bool temperature = m_device.GetData_bd()->m_temperatureMonitoring;
    // Copied, so the record is not held while the JSON is written; the accessor of the line above
    // is gone by then too.
    const data::limits limits = *m_device.GetData_limits();
    if (temperature) {
        value["Temperature"]["Min"] = RoundTwoDecimals(limits.m_temperature.m_min);
        value["Temperature"]["Max"] = RoundTwoDecimals(limits.m_temperature.m_max);
    }
    value["FiveVoltRail"]["Min"] = RoundTwoDecimals(limits.m_5v.m_min);
    value["FiveVoltRail"]["Max"] = RoundTwoDecimals(limits.m_5v.m_max);
    // Without 12 V limits "InputRail" is left out of the answer rather than shown as zeros.
    if (limits.m_12v.m_max > 0) {
        value["InputRail"]["Min"] = RoundTwoDecimals(limits.m_12v.m_min);
        value["InputRail"]["Max"] = RoundTwoDecimals(limits.m_12v.m_max);
    }
    return {};
}

DictionaryResult DaemonDictionary::Get_EndpointUsage(json::ValueReference value, std::string_view) {
    Device::GetEndpointUsageToJSON(value, m_device.GetEndPointMemoryUsage(false));
    return {};
}

// Sends the command and waits up to five seconds for its lines, which works for a LocalDevice
// alone; others answer InvalidHandle. The caller picks the error for lines that do not parse:
// InternalError for the list of all profiles, CommunicationTimeout for those of one port.
DictionaryResult DaemonDictionary::ReadProfiles(data::profiles& profiles, const std::string& command,
                                                JsonRpcApiErrorCodes parseError) {
    auto* hub = dynamic_cast<LocalDevice*>(&m_device);
    if (!hub) return {JsonRpcApiErrorCodes::InvalidHandle};
    // Held by shared pointers, so the buffers stay valid for a holder that outlives this call
    // after a timeout.
    const auto lines = std::make_shared<std::vector<std::string>>();
    if (!hub->SendCommandWaitResult(command, lines, std::make_shared<std::string>(), true,
                                    std::chrono::milliseconds(5000)))
        return {JsonRpcApiErrorCodes::CommunicationTimeout};
    if (!profiles.Parse(*lines)) return {parseError};
    return {};
}

DictionaryResult DaemonDictionary::Get_EnabledProfiles(json::ValueReference value, std::string_view) {
    data::profiles profiles;
    if (auto read = ReadProfiles(profiles, "list_profiles", JsonRpcApiErrorCodes::InternalError); !read.IsOk())
        return read;
    std::string text;
    profiles.GetSortedProfilesString(text);
    value = text;
    return {};
}

DictionaryResult DaemonDictionary::GetProfileEnabled(json::ValueReference value, std::string_view key) {
    std::size_t number = 0;
    // The key is checked before the hub is asked, so a wrong number costs no command.
    if (auto id = GetIDFromKey(number, key, "Profile"); !id.IsOk()) return id;
    data::profiles profiles;
    if (auto read = ReadProfiles(profiles, "list_profiles", JsonRpcApiErrorCodes::InternalError); !read.IsOk())
        return read;
    value = profiles.IsProfileEnabled(number);
    return {};
}

// Asks the hub for one port: "Port.3.Profiles" sends "get_profiles 3". The key comes without the
// profiles' enabled state, which GetProfileEnabled answers from the full list.
DictionaryResult DaemonDictionary::GetPortProfiles(json::ValueReference value, std::string_view key) {
    std::size_t number = 0;
    if (auto id = GetIDFromKey(number, key, "Port"); !id.IsOk()) return id;
    data::profiles profiles;
    if (auto read = ReadProfiles(profiles, "get_profiles " + std::to_string(number),
                                 JsonRpcApiErrorCodes::CommunicationTimeout);
        !read.IsOk())
        return read;
    std::string text;
    profiles.GetSortedProfilesString(text);
    value = text;
    return {};
}

}  // namespace qdrm::api
