/*
 * Plays Apple devices from a property list that maps each udid to a dictionary of prepared answers
 * and error codes. FromText and FromFile check and load that tree, Change edits it, and Announce
 * sends a device event to the subscriber. Handles carry only a udid, so requests look the device
 * up again and see later changes. m_mutex guards the tree, the callback and the request log.
 * m_eventMutex covers event delivery and is taken before m_mutex where both are needed.
 */
#include "qdrmapi/battery/SimulatedAppleBackend.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::api {

namespace {

// Every handle names its device.
template <typename Base>
class SimHandle final : public Base {
public:
    explicit SimHandle(std::string udid) : m_udid(std::move(udid)) {}
    // A name rather than a node: Change may replace nodes while a handle is still in use.
    const std::string m_udid;
};
using SimDevice = SimHandle<AppleDeviceBackend::Device>;
using SimLockdown = SimHandle<AppleDeviceBackend::Lockdown>;
using SimService = SimHandle<AppleDeviceBackend::Service>;
using SimRelay = SimHandle<AppleDeviceBackend::Relay>;

// Sim must be the type the handle was created as, because the cast is not checked.
template <typename Sim, typename Base>
const std::string& Udid(Base& handle) {
    return static_cast<Sim&>(handle).m_udid;
}

bool IsDictionary(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }

// An integer node as a (negative) error code; 0 for anything else.
int ErrorCode(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return 0;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Negative codes come out of the unsigned read as their two's complement: 18446744073709551615
    // becomes -1.
    return static_cast<int>(static_cast<std::int64_t>(value));
}

// Nodes in the tree belong to m_devices and may change once the lock is released, so callers get
// their own copy.
PlistPtr Copy(plist_t node) { return PlistPtr(node ? plist_copy(node) : nullptr); }

// A code the library could return: the given one when it lies within the library's
// range, otherwise its unknown error.
template <typename Error>
Error AsError(int code, int lowest, Error unknown) {
    // A code of -1 passes through, while 5 lies above zero and becomes the unknown error.
    return code >= lowest && code <= 0 ? static_cast<Error>(code) : unknown;
}
// The unknown error doubles as the lower bound, being the library's lowest code.
lockdownd_error_t LockdownError(int code) { return AsError(code, LOCKDOWN_E_UNKNOWN_ERROR, LOCKDOWN_E_UNKNOWN_ERROR); }
diagnostics_relay_error_t RelayError(int code) {
    return AsError(code, DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR, DIAGNOSTICS_RELAY_E_UNKNOWN_ERROR);
}

// A relay's answer: an error code, or a copy of the dictionary.
diagnostics_relay_error_t RelayAnswer(plist_t answer, PlistPtr& result) {
    // A missing answer, or one that is neither an error nor a dictionary, counts as success with
    // an empty result, so callers must check the result as well as the code.
    if (const int error = ErrorCode(answer)) return RelayError(error);
    result = IsDictionary(answer) ? Copy(answer) : PlistPtr();
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}

}  // namespace

// Anything but a dictionary is replaced by an empty one, so m_devices is always a dictionary and
// the lookups need no check of their own.
SimulatedAppleBackend::SimulatedAppleBackend(PlistPtr devices)
    : m_devices(IsDictionary(devices.get()) ? std::move(devices) : PlistPtr(plist_new_dict())) {}

std::shared_ptr<SimulatedAppleBackend> SimulatedAppleBackend::FromText(std::string_view text, std::string& error) {
    if (text.size() > kMaxFileSize) {
        error = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        return nullptr;
    }
    plist_t root = nullptr;
    // Empty text is not parsed. Like text the parser rejects, it leaves root null and is refused
    // by the dictionary check below.
    if (!text.empty()) plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    // Owns the tree from here on, so the error returns free it too.
    PlistPtr devices(root);
    if (!IsDictionary(root)) {
        error = "not a property-list dictionary";
        return nullptr;
    }
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    bool allDevices = true;
    for (plist_t device = nullptr;; device = nullptr) {
        // Without asking for the key: libplist ends the process on a key with a zero byte inside.
        plist_dict_next_item(root, iterator, nullptr, &device);
        if (!device) break;
        // Once one entry fails, this stays false for the rest of the walk; the loop still runs to
        // the end so that the iterator is freed in one place.
        allDevices = allDevices && IsDictionary(device);
    }
    // libplist allocates the iterator with malloc and leaves freeing it to the caller.
    std::free(iterator);
    if (!allDevices) {
        error = "a device is not a dictionary";
        return nullptr;
    }
    return std::make_shared<SimulatedAppleBackend>(std::move(devices));
}

std::shared_ptr<SimulatedAppleBackend> SimulatedAppleBackend::FromFile(const std::filesystem::path& path,
                                                                       std::string& error) {
    std::error_code sizeError;
    // On failure file_size returns the largest possible value, which would look like a file that
    // is too big. Testing sizeError afterwards lets such a path reach ReadFile, which reports the
    // real reason.
    if (std::filesystem::file_size(path, sizeError) > kMaxFileSize && !sizeError) {
        error = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        return nullptr;
    }
    boost::system::error_code ec;
    std::string text;
    if (!lib::ReadFile(text, path, ec)) {
        error = ec.message();
        return nullptr;
    }
    // The size is checked again there, on the text actually read, in case the file grew after the
    // first check.
    return FromText(text, error);
}

// Returns a node borrowed from m_devices, or null for an unknown udid or a non-dictionary entry.
// Callers hold m_mutex while they use it.
plist_t SimulatedAppleBackend::DeviceEntry(const std::string& udid) const {
    const plist_t device = plist_dict_get_item(m_devices.get(), udid.c_str());
    return IsDictionary(device) ? device : nullptr;
}

// Zero means no error is set, which also covers an unknown device and a member that is not an
// integer.
int SimulatedAppleBackend::ErrorOf(const std::string& udid, const char* name) const {
    const plist_t device = DeviceEntry(udid);
    return device ? ErrorCode(plist_dict_get_item(device, name)) : 0;
}

void SimulatedAppleBackend::Change(const std::string& udid, const std::function<void(plist_t device)>& change) {
    std::lock_guard lock(m_mutex);
    // Creates the device if it is new and also replaces an entry that is not a dictionary, so the
    // change always receives a dictionary. The tree takes ownership of the new node.
    if (!DeviceEntry(udid)) plist_dict_set_item(m_devices.get(), udid.c_str(), plist_new_dict());
    // Runs with m_mutex held, so the function should only work on the node it is given.
    change(DeviceEntry(udid));
}

void SimulatedAppleBackend::Announce(idevice_event_type type, const std::string& udid) {
    // Held until the callback returns, which makes Unsubscribe on another thread wait for an event
    // in progress. m_mutex is released earlier, so the callback can query this backend.
    std::lock_guard events(m_eventMutex);
    idevice_event_cb_t callback = nullptr;
    void* userData = nullptr;
    {
        std::lock_guard lock(m_mutex);
        callback = m_callback;
        userData = m_userData;
    }
    if (!callback) return;
    // The event points into udid, so a callback that needs the name later has to copy it.
    const idevice_event_t event{type, udid.c_str(), CONNECTION_USBMUXD};
    callback(&event, userData);
}

std::vector<std::string> SimulatedAppleBackend::Requests() const {
    std::lock_guard lock(m_mutex);
    // A copy, so the caller can read it while further requests are being logged.
    return m_requests;
}

idevice_error_t SimulatedAppleBackend::NewDevice(std::unique_ptr<Device>& device, const std::string& udid) {
    std::lock_guard lock(m_mutex);
    // A device exists as soon as it has an entry, even an empty dictionary; on failure the
    // caller's pointer is untouched.
    if (!DeviceEntry(udid)) return IDEVICE_E_NO_DEVICE;
    device = std::make_unique<SimDevice>(udid);
    return IDEVICE_E_SUCCESS;
}

lockdownd_error_t SimulatedAppleBackend::NewLockdown(std::unique_ptr<Lockdown>& client, Device& device, bool handshake,
                                                     const char*) {
    const std::string& udid = Udid<SimDevice>(device);
    std::lock_guard lock(m_mutex);
    // The two kinds of client read different members, so a device can refuse the handshake and
    // still accept a plain connection, as it does after PairRequest.
    if (const int error = ErrorOf(udid, handshake ? "Handshake" : "Lockdown"))
        return LockdownError(error);
    client = std::make_unique<SimLockdown>(udid);
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t SimulatedAppleBackend::GetValue(Lockdown& client, const char* domain, const char* key,
                                                  PlistPtr& value) {
    std::lock_guard lock(m_mutex);
    // Cleared first, so an early return leaves no old value behind.
    value.reset();
    const plist_t device = DeviceEntry(Udid<SimLockdown>(client));
    const plist_t domains = device ? plist_dict_get_item(device, "Values") : nullptr;
    const plist_t values = IsDictionary(domains) ? plist_dict_get_item(domains, domain ? domain : "") : nullptr;
    // An integer in place of a domain's dictionary makes the whole domain fail with that code.
    if (const int error = ErrorCode(values)) return LockdownError(error);
    if (!IsDictionary(values)) return LOCKDOWN_E_MISSING_VALUE;
    // A null key asks for the whole domain.
    const plist_t found = key ? plist_dict_get_item(values, key) : values;
    if (!found) return LOCKDOWN_E_MISSING_VALUE;
    value = Copy(found);
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t SimulatedAppleBackend::StartService(Lockdown& client, const char* identifier,
                                                      std::unique_ptr<Service>& service) {
    const std::string& udid = Udid<SimLockdown>(client);
    std::lock_guard lock(m_mutex);
    const plist_t device = DeviceEntry(udid);
    const plist_t services = device ? plist_dict_get_item(device, "Services") : nullptr;
    // Without a Services array any service can be started; with one, only those listed, so an
    // empty array offers none.
    if (services && plist_get_node_type(services) == PLIST_ARRAY) {
        bool offered = false;
        for (std::uint32_t i = 0; i < plist_array_get_size(services) && !offered; ++i)
            offered = plist_string_val_compare(plist_array_get_item(services, i), identifier) == 0;
        if (!offered) return LOCKDOWN_E_INVALID_SERVICE;
    }
    service = std::make_unique<SimService>(udid);
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t SimulatedAppleBackend::PairRequest(Lockdown& client, const char* verb, const char* member) {
    const std::string& udid = Udid<SimLockdown>(client);
    QDRM_LOG_INFO("Simulated Apple device %s: %s", PrintableText(udid).c_str(), verb);
    std::lock_guard lock(m_mutex);
    // Logged before the error check, so refused requests appear in Requests as well, in the form
    // of the verb, a space and the udid.
    m_requests.push_back(std::string(verb) + " " + udid);
    // A refusal leaves the handshake state as it was. After an accepted request, NewLockdown with
    // handshake reports the pending dialog until Change sets something else.
    if (const int error = ErrorOf(udid, member)) return LockdownError(error);
    // The device now shows its trust dialog until its user answers.
    plist_dict_set_item(DeviceEntry(udid), "Handshake",
                        plist_new_uint(static_cast<std::uint64_t>(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING)));
    return LOCKDOWN_E_SUCCESS;
}

lockdownd_error_t SimulatedAppleBackend::Pair(Lockdown& client) { return PairRequest(client, "pair", "Pair"); }

lockdownd_error_t SimulatedAppleBackend::Unpair(Lockdown& client) { return PairRequest(client, "unpair", "Unpair"); }

// Only the device decides the outcome; which service was started makes no difference.
diagnostics_relay_error_t SimulatedAppleBackend::NewRelay(std::unique_ptr<Relay>& relay, Device& device, Service&) {
    const std::string& udid = Udid<SimDevice>(device);
    std::lock_guard lock(m_mutex);
    if (const int error = ErrorOf(udid, "Relay")) return RelayError(error);
    relay = std::make_unique<SimRelay>(udid);
    return DIAGNOSTICS_RELAY_E_SUCCESS;
}

diagnostics_relay_error_t SimulatedAppleBackend::Goodbye(Relay&) { return DIAGNOSTICS_RELAY_E_SUCCESS; }

diagnostics_relay_error_t SimulatedAppleBackend::QueryIORegistryEntry(Relay& relay, const char* entryName, const char*,
                                                                      PlistPtr& result) {
    std::lock_guard lock(m_mutex);
    result.reset();
    const plist_t device = DeviceEntry(Udid<SimRelay>(relay));
    const plist_t entries = device ? plist_dict_get_item(device, "IORegistry") : nullptr;
    // The entry is found by name alone and the class is ignored. A null name gives success with an
    // empty result.
    return RelayAnswer(IsDictionary(entries) && entryName ? plist_dict_get_item(entries, entryName) : nullptr, result);
}

diagnostics_relay_error_t SimulatedAppleBackend::QueryMobileGestalt(Relay& relay, plist_t, PlistPtr& result) {
    std::lock_guard lock(m_mutex);
    result.reset();
    const plist_t device = DeviceEntry(Udid<SimRelay>(relay));
    // The requested keys are ignored: the stored answer comes back whole, whatever was asked for.
    return RelayAnswer(device ? plist_dict_get_item(device, "MobileGestalt") : nullptr, result);
}

diagnostics_relay_error_t SimulatedAppleBackend::Restart(Relay& relay, diagnostics_relay_action_t) {
    const std::string& udid = Udid<SimRelay>(relay);
    QDRM_LOG_INFO("Simulated Apple device %s: restart", PrintableText(udid).c_str());
    std::lock_guard lock(m_mutex);
    m_requests.push_back("restart " + udid);
    // With no error set, ErrorOf gives 0, which lies within the accepted range and becomes the
    // success code.
    return RelayError(ErrorOf(udid, "Restart"));
}

idevice_error_t SimulatedAppleBackend::Subscribe(idevice_event_cb_t callback, void* userData) {
    std::lock_guard lock(m_mutex);
    // There is room for one subscriber; a second call replaces the first.
    m_callback = callback;
    m_userData = userData;
    return IDEVICE_E_SUCCESS;
}

void SimulatedAppleBackend::Unsubscribe() {
    // Taken first, as in Announce, to wait for a running callback. Once this returns no further
    // event reaches the old subscriber, so its user data can be released.
    std::lock_guard events(m_eventMutex);
    std::lock_guard lock(m_mutex);
    m_callback = nullptr;
    m_userData = nullptr;
}

}  // namespace qdrm::api
