#pragma once
// The writable keys of one hub: a table from key (compared without regard to case) to
// the handler that checks the client's value and runs the hub command. The table
// depends on what the hub is (ports, proxy board, rails, sensor, profiles), so it is
// built once, on first use after the hub's ports are known, and never changes after.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/jsonrpc/DictionaryResult.h"
#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::api {

class Device;

class DaemonSetDictionary {
public:
    using Handler = std::function<DictionaryResult(json::ConstValueReference value)>;

    explicit DaemonSetDictionary(Device& device);
    virtual ~DaemonSetDictionary();
    DaemonSetDictionary(const DaemonSetDictionary&) = delete;
    DaemonSetDictionary& operator=(const DaemonSetDictionary&) = delete;

    // Builds the table unless it is built; safe from any thread, any number of times.
    void Setup();
    // Builds the table unless it is built, without waiting: false when it is not built
    // and another thread holds it (a setting may be waiting on the hub).
    bool TrySetup();
    bool IsBuilt() const;
    // Sets one key. Waits (up to the port wait) for the hub's port count first when the
    // table is not built yet.
    DictionaryResult Set(std::string_view key, json::ConstValueReference value);
    // The keys in table order; -10009 when the table could not be built.
    DictionaryResult GetDictionary(std::vector<std::string>& keys);

    // How long a first Set waits for the hub's port count ("bd data").
    static constexpr std::chrono::seconds kPortWait{5};

private:
    void Add(std::string key, Handler handler);
    // Setup's work; the caller holds m_mutex.
    void Build();
    DictionaryResult Outcome(bool ok, const std::shared_ptr<std::string>& error) const;

    DictionaryResult OnMode(json::ConstValueReference value);
    DictionaryResult OnPortMode(json::ConstValueReference value, std::uint64_t port, bool allPorts = false);
    DictionaryResult OnPortLED(json::ConstValueReference value, std::uint64_t port, std::uint32_t led);
    DictionaryResult OnPortProfiles(json::ConstValueReference value, std::uint64_t port);
    DictionaryResult OnRebootDevice(json::ConstValueReference value, std::uint64_t port);
    DictionaryResult OnPortRGB(json::ConstValueReference value, std::uint64_t port);
    DictionaryResult OnGate(json::ConstValueReference value, std::uint64_t port);
    DictionaryResult OnAllGates(json::ConstValueReference value);
    DictionaryResult OnRGBControl(json::ConstValueReference value);
    DictionaryResult OnClearLCD(json::ConstValueReference value);
    DictionaryResult OnRemoteControl(json::ConstValueReference value);
    DictionaryResult OnSecurityArmed(json::ConstValueReference value);
    DictionaryResult OnBeep(json::ConstValueReference value);
    DictionaryResult OnClearRebootFlag(json::ConstValueReference value);
    DictionaryResult OnClearErrorFlags(json::ConstValueReference value);
    DictionaryResult OnReboot(json::ConstValueReference value);
    DictionaryResult OnRebootDevices(json::ConstValueReference value);
    DictionaryResult OnSetVoltageErrorFlag(json::ConstValueReference value, int rail, std::int32_t flags);
    DictionaryResult OnSetTemperatureErrorFlag(json::ConstValueReference value, std::int32_t flags);
    DictionaryResult OnEnableProfile(json::ConstValueReference value, std::uint64_t profile);
    // A key that acts on true: false succeeds at once, anything else but a boolean is refused.
    DictionaryResult OnTrue(json::ConstValueReference value,
                            const std::function<bool(const std::shared_ptr<std::string>&)>& command);

    Device& m_device;
    std::map<std::string, Handler, LessIgnoringCase> m_table;
    mutable std::mutex m_mutex;
    // Set under m_mutex once the table is whole; TrySetup reads it without the lock.
    std::atomic<bool> m_built{false};
    bool m_closing = false;
};

// The mode letter of a client's mode word, or none: a one-character text is passed on
// as it is, "on" is sync on hubs without power delivery and charge on those with it.
std::optional<data::SetPortMode> GetSensiblePortMode(std::string_view text, std::int32_t powerDeliveryVersion);
// "open", "close" or "stop" in any case; none for anything else.
std::optional<data::GateControl> GetGateControlFromAny(json::ConstValueReference value);
// The shape of a value: "?", "boolean", "number", "string", "[...]" or "{name: ...}".
std::string GotJsonArgs(json::ConstValueReference value);
// "Got <shape>, but expected <kind>".
std::string GotExpecting(json::ConstValueReference value, const char* kind);
// A colour 0xRRGGBBAA from an integer or a "#RGB", "#RGBA", "#RRGGBB" or "#RRGGBBAA" text.
std::optional<std::uint32_t> ParseRGBColour(json::ConstValueReference value);

}  // namespace qdrm::api
