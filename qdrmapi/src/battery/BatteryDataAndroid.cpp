/*
 * Reads an Android phone's battery, storage and identity data over adb into a BatteryValues.
 * QueryImpl asks adb for the phone's state, then for its battery levels; if either fails the query
 * ends, while the later steps add what they can. Shell carries the commands, and the replies go to
 * the readers in the android namespace. Flags and fields already filled keep some commands from
 * being sent again on later queries.
 */
#include "qdrmapi/battery/BatteryDataAndroid.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/AndroidOutput.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

BatteryDataAndroid::BatteryDataAndroid(std::string serial) : BatteryData(std::move(serial), BatteryDataSource::Adb) {}

bool BatteryDataAndroid::Shell(std::string& output, const char* command) const {
    if (!AdbInterface::ShellCommand(output, m_serial, command)) return false;
    // Replies pass through CapLines here, so the readers get the capped text and not the raw
    // reply.
    output = android::CapLines(output);
    return true;
}

bool BatteryDataAndroid::QueryImpl(BatteryValues& values) {
    values.m_currentTime = std::chrono::system_clock::now();
    std::string state;
    if (!AdbInterface::GetState(state, m_serial)) {
        // GetState uses the same string for its answer and its failure text, so on failure it can
        // serve as the error.
        values.m_lastError = state;
        return false;
    }
    // A phone that answers the state request but refuses its shell keeps its last error.
    if (!QueryBatteryLevels(values)) return false;
    // These steps return nothing: one that fails leaves its fields as they were, and the query
    // still counts as successful.
    QueryInternalSerialNumber(values);
    QueryPhoneIdentity(values);
    QueryBatteryCapacity(values);
    QueryPhoneMacAddress(values);
    QueryIMEI(values);
    QueryDeviceName(values);
    // Both capacities must be at least 1, which also rules out a division by zero. The product is
    // taken in 64 bits: 4000 of 5000 gives 400000 / 5000 = 80.
    if (values.m_capacity >= 1 && values.m_capacityNew >= 1)
        values.m_healthPercent = static_cast<std::int32_t>(std::min<std::int64_t>(
            std::numeric_limits<std::int32_t>::max(), std::int64_t{values.m_capacity} * 100 / values.m_capacityNew));
    return true;
}

bool BatteryDataAndroid::QueryBatteryLevels(BatteryValues& values) const {
    std::string output;
    if (!Shell(output, "dumpsys battery")) return false;
    values.m_lastError.clear();
    values.m_trustLevel = TrustLevel::Paired;
    const int level = android::ReadBatteryLevels(output, values);
    QDRM_LOG_DEBUG(kBatterySection, "Battery : %s = %d", PrintableText(m_serial).c_str(), level);
    return true;
}

void BatteryDataAndroid::QueryInternalSerialNumber(BatteryValues& values) const {
    std::string output;
    // getprop is sent again until both the serial number and the software version are known.
    if (!values.m_haveSerialNumber || !values.m_haveSoftwareVersion) {
        if (Shell(output, "getprop") && !BatteryMonitor::IsStopping()) android::ReadProperties(output, values);
    }
    if (BatteryMonitor::IsStopping()) return;
    if (Shell(output, "df")) android::ReadStorage(output, values);
    if (BatteryMonitor::IsStopping()) return;
    // The pattern keeps the MemTotal and MemAvailable lines and drops MemFree.
    if (Shell(output, "cat /proc/meminfo | grep \"^Mem[TA]\"")) android::ReadMemory(output, values);
}

void BatteryDataAndroid::QueryPhoneIdentity(BatteryValues& values) const {
    std::string output;
    if (BatteryMonitor::IsStopping()) return;
    if (Shell(output, "dumpsys bluetooth_manager | grep \"name:\"")) android::ReadBluetoothName(output, values);
}

void BatteryDataAndroid::QueryBatteryCapacity(BatteryValues& values) const {
    std::string output;
    // -1 marks a capacity not yet read; with another value there, the command is not repeated.
    if (values.m_capacityNew != -1 || BatteryMonitor::IsStopping()) return;
    if (Shell(output, "dumpsys batterystats --charged | grep \"battery capacity:\""))
        android::ReadCapacities(output, values);
}

void BatteryDataAndroid::QueryPhoneMacAddress(BatteryValues& values) const {
    std::string output;
    if (values.m_macAddressQueried || BatteryMonitor::IsStopping()) return;
    // Tried once: a phone that refuses keeps refusing.
    values.m_macAddressQueried = true;
    // The wifi dump below is the fallback for a file that can't be read or holds no usable
    // address.
    if (Shell(output, "cat /sys/class/net/wlan0/address") && android::ReadMacAddressFile(output, values.m_macAddress))
        return;
    if (Shell(output, "dumpsys wifi | grep \"address=\"")) android::ReadWifiMacAddress(output, values.m_macAddress);
}

void BatteryDataAndroid::QueryIMEI(BatteryValues& values) const {
    std::string output;
    if (values.m_imeiQueried || BatteryMonitor::IsStopping()) return;
    // Set before the command runs, so a failed attempt counts as the one try.
    values.m_imeiQueried = true;
    if (Shell(output, "service call iphonesubinfo 1")) android::ReadParcelText(output, values.m_imei);
}

void BatteryDataAndroid::QueryDeviceName(BatteryValues& values) const {
    std::string output;
    if (!values.m_phoneModel.empty() || BatteryMonitor::IsStopping()) return;
    if (Shell(output, "settings list global | grep default_device_name")) android::ReadDeviceName(output, values);
}

bool BatteryDataAndroid::RebootDevice(std::string& error) {
    error.clear();
    std::string reply;
    if (AdbInterface::Reboot(reply, m_serial)) return true;
    // The reply goes both into the record and, through error, to the caller.
    ChangeValues([&reply](BatteryValues& values) { values.m_lastError = reply; });
    error = reply;
    return false;
}

}  // namespace qdrm::api
