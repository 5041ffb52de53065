#pragma once
// The readable keys of one hub: a table from key (compared without regard to case) to
// the handler that writes the key's present value. Hub-wide keys are registered once
// the hub's identity is read, per-port keys once its port count is known; the set
// never shrinks, and once both kinds are in it never changes again, so lookups then
// take no lock. Handlers run without the table's lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qdrmapi/device/ReadingState.h"
#include "qdrmapi/jsonrpc/DictionaryResult.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

class Device;
class DaemonSetDictionary;
namespace data {
class health;
class profiles;
}

class DaemonDictionary {
public:
    using Handler = DictionaryResult (DaemonDictionary::*)(json::ValueReference value, std::string_view key);
    struct DictionaryEntry {
        Handler m_handler = nullptr;
        bool m_requiresPorts = false;
        // The handler only copies what the hub's records hold: it never waits for a record
        // to come, nor asks the hub (HoldsReading).
        bool m_readsHeld = false;
    };

    DaemonDictionary(Device& device, DaemonSetDictionary& setDictionary);
    virtual ~DaemonDictionary();
    DaemonDictionary(const DaemonDictionary&) = delete;
    DaemonDictionary& operator=(const DaemonDictionary&) = delete;

    // Writes the key's value into `value`.
    DictionaryResult Get(json::ValueReference value, std::string_view key);
    // The keys that can be answered now, in table order.
    DictionaryResult GetDictionary(std::vector<std::string>& keys);
    // The key is registered and its value is a reading the hub's records hold: Get
    // answers it without waiting on the hub. Never waits: it registers the keys when
    // they are not yet (TrySetup), and says false when that cannot be done at once.
    bool HoldsReading(std::string_view key);

    // Registers every key from the hub's records without waiting for a lock: false when
    // a record is missing or another thread holds the table or the settings table.
    bool TrySetup();
    // Registration; the caller holds m_mutex (or owns the object). Without `mayWait`
    // the settings table is built only if its lock is free.
    bool SetupExpectedStateValues();
    bool SetupExpectedSlotsValues(bool mayWait = true);
    void SetupExpectedListWithPrefix(const std::string& prefix, const std::vector<const char*>& suffixes,
                                     DictionaryEntry entry);
    // N of "<name>.N." at the start of the key, 1 to the port count.
    DictionaryResult GetIDFromKey(std::size_t& number, std::string_view key, const char* name) const;

private:
    void Register(std::string key, DictionaryEntry entry);
    // Both kinds are registered: the folded index is made, and lookups take no lock.
    void MarkComplete();
    // The entry of the key in the folded index, once complete; null when there is none.
    const DictionaryEntry* FindComplete(std::string_view key) const;

    DictionaryResult Get_SystemTitle(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Hardware(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Firmware(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Compiled(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Group(json::ValueReference value, std::string_view key);
    DictionaryResult Get_HardwareFlags(json::ValueReference value, std::string_view key);
    DictionaryResult Get_nrOfPorts(json::ValueReference value, std::string_view key);
    DictionaryResult Get_FirmwareRequirements(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Uptime(json::ValueReference value, std::string_view key);
    DictionaryResult Get_PWM(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Rebooted(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Attached(json::ValueReference value, std::string_view key);
    DictionaryResult Get_TotalCurrent_mA(json::ValueReference value, std::string_view key);
    DictionaryResult Get_TotalPower_W(json::ValueReference value, std::string_view key);
    DictionaryResult Get_RFIDStatus(json::ValueReference value, std::string_view key);
    DictionaryResult Get_Limits(json::ValueReference value, std::string_view key);
    DictionaryResult Get_HardwareInformation(json::ValueReference value, std::string_view key);
    DictionaryResult Get_EndpointUsage(json::ValueReference value, std::string_view key);
    DictionaryResult Get_EnabledProfiles(json::ValueReference value, std::string_view key);
    DictionaryResult GetProfileEnabled(json::ValueReference value, std::string_view key);
    DictionaryResult Get_GetVoltages(json::ValueReference value, std::string_view key);
    DictionaryResult Get_GetTemperatures(json::ValueReference value, std::string_view key);
    DictionaryResult Get_SlotData(json::ValueReference value, std::string_view key);
    DictionaryResult GetPortProfiles(json::ValueReference value, std::string_view key);
    // The ports' state as CurrentReading answers it; -10009 while the hub has no ports.
    DictionaryResult WaitForSlotStates() const;
    // One reading of the health record (data::health_field bits), written by `write` while
    // the record is current and the hub gave it in this session; else why not.
    DictionaryResult HealthReading(std::uint32_t field, const std::function<void(const data::health&)>& write) const;
    // Up to 5 s for the system reply (or a hub without firmware); false when it does not come.
    bool WaitForSystemData() const;
    // The hub's reply to a profile command, read.
    DictionaryResult ReadProfiles(data::profiles& profiles, const std::string& command,
                                  http::JsonRpcApiErrorCodes parseError);

    Device& m_device;
    // Lookups ignore case; listings come out in case-insensitive alphabetical order.
    std::map<std::string, DictionaryEntry, LessIgnoringCase> m_keys;
    DaemonSetDictionary& m_setDictionary;
    std::mutex m_mutex;
    std::atomic<bool> m_destroyed{false};
    bool m_stateValuesRegistered = false;
    bool m_slotValuesRegistered = false;
    // Both kinds are registered, so m_keys is read without m_mutex (set under it).
    std::atomic<bool> m_complete{false};
    // Once complete, every key hashed in any letter case: a read looks its key up with one
    // hash and one comparison, not a dozen comparisons that fold both sides.
    struct FoldedHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept {
            std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, of the folded bytes
            for (const char c : key) hash = (hash ^ FoldAsciiCase(c)) * 1099511628211ull;
            return static_cast<std::size_t>(hash);
        }
    };
    struct FoldedEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return EqualIgnoringCase(a, b); }
    };
    std::unordered_map<std::string, DictionaryEntry, FoldedHash, FoldedEqual> m_folded;
};

// The one answer of every reading built from a held reading (CurrentReading): nothing
// while it is current; a reading being read (again) is waited for, up to 5 s, except on a
// network thread, which never waits on a hub; then -10003 when the hub refuses it ("The
// hub gives no ..."), else -10009 naming it ("The hub's ... are not current").
DictionaryResult CurrentReading(const Device& hub, HeldReading reading);
// -10009 for one reading of a record that the hub did not give in this session: no
// reading, never a zero.
DictionaryResult ReadingNotGiven(HeldReading reading);
// Whole seconds since the hub's start (monotonic nanoseconds); 0 without a start.
std::int64_t UptimeSeconds(std::int64_t upSince);
// A float cut to two decimals, halves rounded up: trunc((v + 0.005) x 100) / 100.
double RoundTwoDecimals(float value);
// "OV", "UV", "OV UV" or "" from voltage flag bits.
void GetVoltageFlagsString(std::string& text, std::int32_t flags);

}  // namespace qdrm::api
