/*
 * Fills a JSON object with what a service tells about itself: version, instance, network
 * addresses, build, folders and machine. Each Add function writes its own keys into the result it
 * is given, so a caller can combine them as needed. The values come from process-wide sources such
 * as the settings, the logger's start times and the GUID manager. Values that cannot be had are
 * either written as null or left out, depending on the field.
 */
#include "qdrmcommon/ServiceDetails.h"

#include <ctime>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmlib/CPUInfo.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/OSVersion.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/network/NetworkTools.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::common {

namespace {

// A null text becomes a JSON null, so the key is still present for the reader.
void SetText(json::ValueReference value, const char* text) {
    if (text)
        value = text;
    else
        value.GetValue().SetNull();
}

// "Mon  3 14:05:09.123": the local time of the process's start.
std::string StartedText() {
    // The wall-clock start time is used here because a date is shown; the up time is measured from
    // the steady clock instead.
    const auto started = lib::logger::Logger::SYSTEM_STARTUP_TIME_SYSTEM;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(started);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    // strftime returns the length without the terminator, which is where the milliseconds are
    // appended. %e pads a one-digit day with a space, and %a follows the C locale.
    std::size_t length = std::strftime(text, sizeof text, "%a %e %T", &local);
    // What remains after whole seconds: 12345 ms since the epoch leaves 345.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the count, so a time before the epoch would give a negative
    // one; -250 becomes 750.
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return text;
}

}  // namespace

// Writes the version twice: as a list of numbers in the order major, minor, patch, build, and as
// the semantic version text.
void AddVersionDetails(json::ValueReference result) {
    const api::APIVersion::Version version = api::APIVersion::GetSystemVersion();
    json::ValueReference numbers = result["version"];
    for (const std::uint16_t number : {version.m_major, version.m_minor, version.m_patch, version.m_build})
        numbers.push_back(number);
    SetText(result["semver"], api::APIVersion::GetSemanticVersion());
}

void AddInstanceDetails(json::ValueReference result) {
    json::ValueReference guid = result["guid"];
    // Without a GUID manager the id is written as null, while the computer id, which does not
    // depend on it, is still filled in.
    if (const auto* manager = lib::GUIDManager::Instance())
        guid["id"] = manager->GetGUIDString();
    else
        guid["id"].GetValue().SetNull();
    guid["computerId"] = lib::GetMachineGUID();

    json::ValueReference instance = result["instance"];
    instance["started"] = StartedText();
    // The steady clock does not jump when the system time is set, so the up time cannot shrink or
    // leap.
    const auto upTime = std::chrono::steady_clock::now() - lib::logger::Logger::SYSTEM_STARTUP_TIME_STEADY;
    json::ValueReference upTimeObject = instance["upTime"];
    upTimeObject["seconds"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(upTime).count());
    // Lends PrettyDuration its storage, so it has to live until the text has been assigned.
    FixedString<64> description;
    upTimeObject["description"] =
        chrono::PrettyDuration(description, std::chrono::duration_cast<std::chrono::milliseconds>(upTime));
}

// Adds one entry for each local address. With emptyList, a computer without addresses gets an
// empty list; otherwise the "host" key is not touched.
void AddHostDetails(json::ValueReference result, bool emptyList) {
    lib::IPConfigMap addresses;
    lib::GetLocalIPAddresses(addresses);
    if (addresses.empty() && !emptyList) return;
    json::ValueReference hosts = result["host"];
    // Made an array before the loop, so that it is a list even when no entry follows.
    hosts.GetValue().SetArray();
    for (const auto& [address, config] : addresses) {
        json::ValueReference host = hosts.push_back();
        boost::system::error_code ec;
        host["ip"] = address.to_string(ec);
        // The port is the same for each entry: the configured API port, not something found per
        // address.
        host["port"] = lib::Settings::m_apiPort;
        // From here on a field is written only when its value is known, so readers must expect any
        // of these keys to be absent.
        if (!config.m_dnsServer.is_unspecified()) host["nameServer"] = config.m_dnsServer.to_string(ec);
        if (!config.m_domainName.empty()) host["domainName"] = config.m_domainName;
        if (!config.m_hostName.empty()) host["hostName"] = config.m_hostName;
        if (!config.m_interfaceName.empty()) host["adapterName"] = config.m_interfaceName;
        if (config.m_adapterType != lib::NetworkAdapterType::Unknown)
            host["adapterType"] = lib::GetNetworkAdapterTypeString(config.m_adapterType);
    }
}

void AddBuildDetails(json::ValueReference result) {
    result["commitid"] = api::APIVersion::GetSystemVersion().m_buildValue;
    SetText(result["branch"], api::APIVersion::GetSystemBranchName());
}

void AddFolderDetails(json::ValueReference result) {
    std::filesystem::path install;
    boost::system::error_code ec;
    // The "install" key is left out when the path cannot be determined; ec is not reported.
    if (lib::GetInstallationPath(install, ec)) result["install"] = install.string();
    result["logging"] = lib::Settings::m_loggingPath.string();
    result["settings"] = lib::Settings::m_settingsPath.string();
    result["documentation"] = GetDocumentationFilename();
}

// Describes processor and system. Here emptyList decides whether an empty feature list is written
// as an empty array or left out.
void AddMachineDetails(json::ValueReference result, bool emptyList) {
    json::ValueReference cpu = result["cpu"];
    cpu["brand"] = lib::CPUInfo::Description();
    cpu["arch"] = lib::CPUInfo::Architecture();
    const std::vector<std::string> features = lib::CPUInfo::Features();
    if (emptyList || !features.empty()) {
        json::ValueReference list = cpu["features"];
        list.GetValue().SetArray();
        for (const std::string& feature : features) list.push_back(feature);
    }
    // The standard library returns 0 here when the number of hardware threads cannot be
    // determined.
    cpu["cores"] = std::thread::hardware_concurrency();
    result["os"] = lib::OSVersion::Version();
}

}  // namespace qdrm::common
