/*
 * Queries, pairs and reboots an Apple device through an AppleDeviceBackend. A query opens the
 * device, then a lockdown client on it, and reads the battery domain, the identity values and
 * finally the diagnostics relay, whose capacities give the health percentage. A device or client
 * that can't be opened ends the query; later failures are mostly noted in m_lastError while the
 * rest goes on. Pairing and rebooting open connections of their own, and reboot shares the search
 * for a diagnostics service with the query.
 */
#include "qdrmapi/battery/BatteryDataApple.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <gsl/narrow>

#include "LogSections.h"
#include "qdrmapi/battery/ApplePlist.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

constexpr const char* kBatteryDomain = "com.apple.mobile.battery";
// StartDiagnostics tries these from left to right, so the order decides which service is used when
// a device offers both.
constexpr const char* kDiagnosticsServices[] = {"com.apple.mobile.diagnostics_relay", "com.apple.iosdiagnostics.relay"};

std::string Library(std::string serial) {
    // A 24-character serial lacks the dash the device library expects: it goes in after the 8th
    // character and makes 25. Other lengths, and a UDID that already has its dash, pass unchanged.
    // KeyOfUdid in the monitor does the reverse for its map keys.
    if (serial.size() == 24) serial.insert(8, "-");
    return serial;
}

// Four errors tell how the user or the device answered the pairing request; the others, such as a
// lost connection, fall together as Error.
TrustLevel TrustOfHandshake(lockdownd_error_t error) {
    switch (error) {
        case LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION: return TrustLevel::Prohibited;
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING: return TrustLevel::Pending;
        case LOCKDOWN_E_USER_DENIED_PAIRING: return TrustLevel::Denied;
        case LOCKDOWN_E_PAIRING_FAILED: return TrustLevel::Failed;
        default: return TrustLevel::Error;
    }
}

// An unsigned value that must fit a non-negative int (gsl::narrowing_error otherwise);
// unchanged when the key is missing or of another type.
void ReadInt(std::int32_t& out, plist_t dictionary, const char* key) {
    std::uint64_t value = 0;
    std::string ignored;
    if (GetPListValue(value, dictionary, key, true, ignored).m_code == LOCKDOWN_E_SUCCESS)
        out = gsl::narrow<std::int32_t>(value);
}

// The value as a float, which must hold it exactly (gsl::narrowing_error otherwise); a
// float has 24 significant bits.
float ExactFloat(std::uint64_t value) {
    // Shifting out the trailing zero bits leaves the digits a float must store, which have to stay
    // below 2^24 = 16777216. So 16777217 throws, while 16777218 = 2 * 8388609 passes. Zero is
    // tested first because countr_zero gives 64 for it, and a shift by 64 is undefined.
    if (value != 0 && (value >> std::countr_zero(value)) >= (std::uint64_t{1} << 24)) throw gsl::narrowing_error();
    return static_cast<float>(value);
}

// Returns a nested dictionary, or null when the parent is null or no dictionary, or the entry is
// missing or of another type. Lookups can therefore be chained without checks in between. The node
// still belongs to its parent and dies with it.
plist_t Member(plist_t dictionary, const char* key) {
    if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return nullptr;
    const plist_t node = plist_dict_get_item(dictionary, key);
    return node && plist_get_node_type(node) == PLIST_DICT ? node : nullptr;
}

std::string Joined(std::string_view prefix, std::string_view text) { return std::string(prefix).append(text); }

}  // namespace

BatteryDataApple::BatteryDataApple(std::string serial, std::shared_ptr<AppleDeviceBackend> backend)
    : BatteryData(Library(std::move(serial)), BatteryDataSource::None), m_backend(std::move(backend)) {}

// The result says whether this query read a battery level. Failures in the identity or diagnostics
// steps leave it true, with their messages in m_lastError.
bool BatteryDataApple::QueryImpl(BatteryValues& values) {
    // The device may take seconds to answer: the pool adds workers meanwhile.
    const lib::TaskManager::WaitingScope waiting;
    std::unique_ptr<Device> device;
    const idevice_error_t deviceError = m_backend->NewDevice(device, m_serial);
    values.m_lastError.clear();
    if (deviceError != IDEVICE_E_SUCCESS) {
        values.m_trustLevel = TrustLevel::NotPaired;
        values.m_lastError = Joined("idevice_new returned ", GetDeviceErrorMessage(deviceError));
        QDRM_LOG_DEBUG(kBatterySection, "Did not update battery info on %s because %s", PrintableText(m_serial).c_str(),
                       PrintableText(values.m_lastError).c_str());
        // The time is set on failure too: GetBatteryData hides a record whose time was never set,
        // and with it the error.
        values.m_currentTime = std::chrono::system_clock::now();
        return false;
    }
    // A query cut short by a stop returns false without an error, since the device did nothing
    // wrong. The same test stands between the later steps because each may wait on the device.
    if (BatteryMonitor::IsStopping()) return false;

    values.m_dataSource = BatteryDataSource::IMobileDevice;
    std::unique_ptr<Lockdown> client;
    const lockdownd_error_t clientError = m_backend->NewLockdown(client, *device, true, kLabel);
    if (clientError != LOCKDOWN_E_SUCCESS) {
        // Without a client nothing can be read, so the level and both capacities are zeroed
        // instead of keeping an earlier query's figures beside the new trust level.
        values.m_currentLevel = 0;
        values.m_capacity = 0;
        values.m_capacityNew = 0;
        values.m_trustLevel = TrustOfHandshake(clientError);
        values.m_lastError = Joined("ideviceinfo returned ", GetLockdownErrorMessage(clientError));
        QDRM_LOG_DEBUG(kBatterySection, "Did not update battery info on %s because %s", PrintableText(m_serial).c_str(),
                       PrintableText(values.m_lastError).c_str());
        values.m_currentTime = std::chrono::system_clock::now();
        return false;
    }
    values.m_lastError.clear();

    bool levelRead = false;
    ReadBatteryDomain(values, *client, levelRead);
    if (BatteryMonitor::IsStopping()) return false;
    ReadIdentity(values, *client);
    if (BatteryMonitor::IsStopping()) return false;
    FetchDeviceDiagnosticsData(values, *device, *client);
    // Computed in 64 bits, since a capacity times 100 can exceed an int. 2900 of 3200 gives 290000
    // / 3200 = 90 after truncation; a battery above its design value, say 3300 of 3200, would give
    // 103 and is held at 100.
    if (values.m_capacityNew > 0 && values.m_capacity > 0)
        values.m_healthPercent =
            static_cast<std::int32_t>(std::min<std::int64_t>(100, std::int64_t{values.m_capacity} * 100 / values.m_capacityNew));
    return levelRead;
}

void BatteryDataApple::ReadBatteryDomain(BatteryValues& values, Lockdown& client, bool& levelRead) const {
    PlistPtr battery;
    const lockdownd_error_t error = m_backend->GetValue(client, kBatteryDomain, nullptr, battery);
    if (error != LOCKDOWN_E_SUCCESS) {
        values.AppendError(Joined("Could not fetch BatteryCurrentCapacity: ", GetLockdownErrorMessage(error)));
        // Drops whatever the failed call may have left, so that the charging reads below work on a
        // null dictionary.
        battery.reset();
    } else {
        values.m_trustLevel = TrustLevel::Paired;
        std::uint64_t level = 0;
        std::string ignored;
        if (GetPListValue(level, battery.get(), "BatteryCurrentCapacity", true, ignored).m_code == LOCKDOWN_E_SUCCESS) {
            // Throws gsl::narrowing_error for a level that does not fit an int, before the
            // starting level or the time is touched.
            values.m_currentLevel = gsl::narrow<std::int32_t>(level);
            const auto now = std::chrono::system_clock::now();
            // The first level ever read becomes the starting point and stays. It survives an
            // unplugging as long as the monitor puts the same record back.
            if (!values.m_haveStartingLevel) {
                values.m_startingTime = now;
                values.m_startingLevel = values.m_currentLevel;
                values.m_haveStartingLevel = true;
            }
            QDRM_LOG_DEBUG(kBatterySection, "Updated : %s : %d%%", PrintableText(m_serial).c_str(),
                           values.m_currentLevel);
            // On this path the time advances only together with a new level, so it tells how old
            // the level is.
            values.m_currentTime = now;
            levelRead = true;
        }
    }
    bool charging = false;
    bool full = false;
    std::string ignored;
    // Both keys must be readable, otherwise the status is Unknown. With both at hand, full is
    // tested before charging: a full battery still on its charger shows as Full.
    const bool both =
        GetPListValue(charging, battery.get(), "BatteryIsCharging", true, ignored).m_code == LOCKDOWN_E_SUCCESS &&
        GetPListValue(full, battery.get(), "FullyCharged", true, ignored).m_code == LOCKDOWN_E_SUCCESS;
    values.m_chargingStatus = !both      ? ChargingStatus::Unknown
                              : full     ? ChargingStatus::Full
                              : charging ? ChargingStatus::Charging
                                         : ChargingStatus::NotCharging;
}

void BatteryDataApple::ReadIdentity(BatteryValues& values, Lockdown& client) const {
    PlistPtr identity;
    // A refusal here adds no error and keeps the identity read by an earlier query.
    if (m_backend->GetValue(client, nullptr, nullptr, identity) != LOCKDOWN_E_SUCCESS) return;
    // An alias of the record's error text, so messages about single keys collect there while the
    // following keys are still read.
    std::string& errors = values.m_lastError;
    const plist_t node = identity.get();
    GetPListValue(values.m_phoneIdentity, node, "DeviceName", false, errors);
    GetPListValue(values.m_phoneSerialNumber, node, "SerialNumber", false, errors);
    GetPListValue(values.m_phoneColour, node, "DeviceColor", false, errors);
    GetPListValue(values.m_phoneSoftwareVersion, node, "ProductVersion", false, errors);
    GetPListValue(values.m_macAddress, node, "WiFiAddress", false, errors);
    GetPListValue(values.m_phoneProductType, node, "ProductType", false, errors);
    GetPListValue(values.m_phoneOSType, node, "ProductName", false, errors);
    GetPListValue(values.m_phoneECID, node, "UniqueChipID", false, errors);
    GetPListValue(values.m_imei, node, "InternationalMobileEquipmentIdentity", true, errors);
}

lockdownd_error_t BatteryDataApple::StartDiagnostics(Lockdown& client,
                                                     std::unique_ptr<AppleDeviceBackend::Service>& service) const {
    // Replaced by the first attempt. When no service starts, the caller gets the error of the last
    // name tried.
    lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;
    for (const char* name : kDiagnosticsServices) {
        error = m_backend->StartService(client, name, service);
        if (error == LOCKDOWN_E_SUCCESS) break;
    }
    return error;
}

// One relay serves up to three requests: the battery's registry entry, the MobileGestalt answers
// and, if the model is still unknown, the product entry. Failing to get the battery entry ends the
// method; the other two may fail without a message. Capacities that can't be read keep their
// former values.
void BatteryDataApple::FetchDeviceDiagnosticsData(BatteryValues& values, Device& device, Lockdown& client) {
    std::unique_ptr<AppleDeviceBackend::Service> service;
    if (const lockdownd_error_t error = StartDiagnostics(client, service); error != LOCKDOWN_E_SUCCESS) {
        values.AppendError(Joined("Could not fetch diagnostic info: ", GetLockdownErrorMessage(error)));
        return;
    }
    std::unique_ptr<AppleDeviceBackend::Relay> relay;
    if (const diagnostics_relay_error_t error = m_backend->NewRelay(relay, device, *service);
        error != DIAGNOSTICS_RELAY_E_SUCCESS) {
        values.AppendError(Joined("Could not fetch diagnostic info: ", GetDiagnosticsErrorMessage(error)));
        QDRM_LOG_DEBUG(kBatterySection, "diagnostics_relay_client_new on %s failed : %s",
                       PrintableText(m_serial).c_str(), std::string(GetDiagnosticsErrorMessage(error)).c_str());
        return;
    }

    PlistPtr battery;
    diagnostics_relay_error_t error = DIAGNOSTICS_RELAY_E_SUCCESS;
    // The charger entry is tried first. A successful reply without an entry means that this device
    // has none, so the smart battery entry is asked for; if that one exists, the flag is cleared
    // and later queries go straight to it. An error from the first request skips the second.
    if (m_useArmPmuCharger) error = m_backend->QueryIORegistryEntry(*relay, "AppleARMPMUCharger", nullptr, battery);
    if (error == DIAGNOSTICS_RELAY_E_SUCCESS && !battery) {
        error = m_backend->QueryIORegistryEntry(*relay, "AppleSmartBattery", nullptr, battery);
        if (battery) m_useArmPmuCharger = false;
    }
    if (error != DIAGNOSTICS_RELAY_E_SUCCESS || !battery) {
        values.AppendError(Joined("Could not fetch diagnostic info: ", GetDiagnosticsErrorMessage(error)));
        QDRM_LOG_DEBUG(kBatterySection, "diagnostics_relay_query_ioregistry_entry on %s failed : %s",
                       PrintableText(m_serial).c_str(), std::string(GetDiagnosticsErrorMessage(error)).c_str());
        // The relay is open by now, so this early return takes leave of it just as the normal end
        // does.
        m_backend->Goodbye(*relay);
        return;
    }
    const plist_t registry = Member(battery.get(), "IORegistry");
    // A missing registry gives null here too, and the reads below then leave their fields
    // unchanged.
    const plist_t batteryData = Member(registry, "BatteryData");
    ReadInt(values.m_capacityNew, batteryData, "DesignCapacity");
    // The two entries keep the full capacity in different places: the charger's in BatteryData,
    // the smart battery's directly in the registry. The design capacity comes from BatteryData in
    // both cases.
    if (m_useArmPmuCharger)
        ReadInt(values.m_capacity, batteryData, "FullAvailableCapacity");
    else
        ReadInt(values.m_capacity, registry, "NominalChargeCapacity");
    std::uint64_t temperature = 0;
    std::string ignored;
    // The registry counts in hundredths: 2995 becomes 29.95. ExactFloat throws rather than round a
    // raw value that a float can't hold.
    if (GetPListValue(temperature, registry, "Temperature", true, ignored).m_code == LOCKDOWN_E_SUCCESS)
        values.m_temperature = ExactFloat(temperature) / 100.0f;
    // Frees the whole tree, so registry and batteryData point to nothing valid after this line.
    battery.reset();

    if (!BatteryMonitor::IsStopping()) {
        // Decided once, before the request, so that the key list and the reading of the answer
        // agree. The relay is asked for the IMEI only when the identity values gave none.
        const bool wantImei = values.m_imei.empty();
        PlistPtr keys(plist_new_array());
        // The array takes over the strings appended to it; freeing keys frees them as well.
        plist_array_append_item(keys.get(), plist_new_string("marketing-name"));
        plist_array_append_item(keys.get(), plist_new_string("DiskUsage"));
        if (wantImei) plist_array_append_item(keys.get(), plist_new_string("InternationalMobileEquipmentIdentity"));
        PlistPtr gestalt;
        if (m_backend->QueryMobileGestalt(*relay, keys.get(), gestalt) == DIAGNOSTICS_RELAY_E_SUCCESS) {
            // Null when the reply has no such dictionary; the disk figures are then skipped.
            const plist_t answers = Member(gestalt.get(), "MobileGestalt");
            std::string& errors = values.m_lastError;
            GetPListValue(values.m_phoneModel, answers, "marketing-name", true, errors);
            if (const plist_t disk = Member(answers, "DiskUsage")) {
                GetPListValue(values.m_amountDataAvailable, disk, "AmountDataAvailable", false, errors);
                GetPListValue(values.m_amountDataReserved, disk, "AmountDataReserved", false, errors);
                GetPListValue(values.m_amountRestoreAvailable, disk, "AmountRestoreAvailable", false, errors);
                GetPListValue(values.m_totalDataAvailable, disk, "TotalDataAvailable", false, errors);
                GetPListValue(values.m_totalDataCapacity, disk, "TotalDataCapacity", false, errors);
                GetPListValue(values.m_totalDiskCapacity, disk, "TotalDiskCapacity", false, errors);
                GetPListValue(values.m_totalSystemAvailable, disk, "TotalSystemAvailable", false, errors);
                GetPListValue(values.m_totalSystemCapacity, disk, "TotalSystemCapacity", false, errors);
            }
            if (wantImei) GetPListValue(values.m_imei, answers, "InternationalMobileEquipmentIdentity", true, errors);
        }
    }
    // A fallback for devices that gave no marketing name, now or in an earlier query.
    if (!BatteryMonitor::IsStopping() && values.m_phoneModel.empty()) {
        PlistPtr product;
        if (m_backend->QueryIORegistryEntry(*relay, "product", nullptr, product) == DIAGNOSTICS_RELAY_E_SUCCESS) {
            const plist_t entry = Member(product.get(), "IORegistry");
            // Collects the messages of this fallback apart from m_lastError, since missing one of
            // the two names is expected. The product name is read only if the description can't
            // be.
            std::string ignoredErrors;
            if (GetPListValue(values.m_phoneModel, entry, "product-description", true, ignoredErrors).m_code !=
                LOCKDOWN_E_SUCCESS)
                GetPListValue(values.m_phoneModel, entry, "product-name", true, ignoredErrors);
        }
    }
    m_backend->Goodbye(*relay);
}

bool BatteryDataApple::InitiatePairing(bool pair) {
    bool expected = false;
    // The exchange lets one caller in at a time. A second caller records the failure and leaves
    // without clearing the flag, which belongs to the first.
    if (!m_pairingInProgress.compare_exchange_strong(expected, true)) {
        ChangeValues([](BatteryValues& values) {
            values.m_trustLevel = TrustLevel::Failed;
            values.m_lastError = "Pairing already in progress";
        });
        return false;
    }
    const char* verb = pair ? "pair" : "unpair";
    std::string failure;
    std::unique_ptr<Device> device;
    std::unique_ptr<Lockdown> client;
    lockdownd_error_t error = LOCKDOWN_E_SUCCESS;
    // The steps form one chain that stops at the first failure: open the device, open the client,
    // then pair or unpair. The error is assigned inside the condition, so the message names the
    // step that failed. An empty failure text means that all steps succeeded.
    if (const idevice_error_t deviceError = m_backend->NewDevice(device, m_serial); deviceError != IDEVICE_E_SUCCESS)
        failure = std::string(verb) + " failed with device error: " + std::string(GetDeviceErrorMessage(deviceError));
    else if ((error = m_backend->NewLockdown(client, *device, false, kLabel)) != LOCKDOWN_E_SUCCESS ||
             (error = pair ? m_backend->Pair(*client) : m_backend->Unpair(*client)) != LOCKDOWN_E_SUCCESS)
        failure = std::string(verb) + " failed with " + std::string(GetLockdownErrorMessage(error));
    ChangeValues([&](BatteryValues& values) {
        if (failure.empty()) {
            // After pairing the device asks its user to trust this computer.
            values.m_trustLevel = pair ? TrustLevel::Pending : TrustLevel::NotPaired;
        } else {
            values.m_trustLevel = TrustLevel::Failed;
            values.m_lastError = failure;
        }
    });
    // The client was opened on the device, so it is released first. The flag is cleared last,
    // which keeps another attempt out until both connections are gone.
    client.reset();
    device.reset();
    m_pairingInProgress.store(false);
    return failure.empty();
}

// Needs device, client, service and relay in this order, each built on the ones before. A failing
// step writes its own message and returns, and what was opened is released by the unique_ptrs in
// reverse order. On success error is left as the caller passed it.
bool BatteryDataApple::RebootDevice(std::string& error) {
    std::unique_ptr<Device> device;
    if (const idevice_error_t failure = m_backend->NewDevice(device, m_serial); failure != IDEVICE_E_SUCCESS) {
        error = Joined("Could not open device for rebooting (", GetDeviceErrorMessage(failure)) + ")";
        return false;
    }
    std::unique_ptr<Lockdown> client;
    if (const lockdownd_error_t failure = m_backend->NewLockdown(client, *device, true, kLabel);
        failure != LOCKDOWN_E_SUCCESS) {
        error = Joined("Could not open diagnostics relay (", GetLockdownErrorMessage(failure)) + ")";
        return false;
    }
    std::unique_ptr<AppleDeviceBackend::Service> service;
    if (const lockdownd_error_t failure = StartDiagnostics(*client, service); failure != LOCKDOWN_E_SUCCESS) {
        error = Joined("Could not open diagnostics relay (", GetLockdownErrorMessage(failure)) + ")";
        return false;
    }
    std::unique_ptr<AppleDeviceBackend::Relay> relay;
    if (const diagnostics_relay_error_t failure = m_backend->NewRelay(relay, *device, *service);
        failure != DIAGNOSTICS_RELAY_E_SUCCESS) {
        error = Joined("Could not open client (", GetDiagnosticsErrorMessage(failure)) + ")";
        return false;
    }
    // With this flag the device waits for the connection to close before it restarts, so the
    // goodbye below can still reach it.
    const diagnostics_relay_error_t restart =
        m_backend->Restart(*relay, DIAGNOSTICS_RELAY_ACTION_FLAG_WAIT_FOR_DISCONNECT);
    if (restart != DIAGNOSTICS_RELAY_E_SUCCESS)
        error = Joined("Could not reboot device (", GetDiagnosticsErrorMessage(restart)) + ")";
    // Sent whether or not the restart was accepted; the result was fixed before it.
    m_backend->Goodbye(*relay);
    return restart == DIAGNOSTICS_RELAY_E_SUCCESS;
}

}  // namespace qdrm::api
