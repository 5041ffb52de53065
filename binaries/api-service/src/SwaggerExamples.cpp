/*
 * Fills the example placeholders of a Swagger text with values from the hubs and devices that the
 * sources report, or with fixed fallbacks. The hub picked for one placeholder is remembered under
 * a mutex, and the port and firmware examples then follow it, so that the examples of a page fit
 * together. That makes the order of the replacements matter.
 */
#include "qdrmapiservice/SwaggerExamples.h"

#include <cstdlib>

#include "qdrmhttp/swagger/SwaggerFile.h"

namespace qdrm {

namespace {

// The list must not be empty, since its size is the divisor. The result refers into the list, so
// callers copy it while the list still lives.
template <typename T>
const T& PickAtRandom(const std::vector<T>& list) {
    return list[static_cast<std::size_t>(std::rand()) % list.size()];
}

}  // namespace

void SwaggerExamples::Replace(std::string& text) {
    using swagger::SwaggerFile;
    SwaggerFile::ReplaceAll(text, "${EXAMPLE_FIRMWARE}", [this] { return Firmware(); });
    SwaggerFile::ReplaceAll(text, "${EXAMPLE_FIRMWARE_TYPE}", [this] { return FirmwareType(); });
    // The hub goes before the port because Port() looks up the hub that Hub() has just remembered.
    // The firmware examples above run earlier and so use a hub chosen by a previous call, if there
    // is one.
    SwaggerFile::ReplaceAll(text, "${EXAMPLE_HUB}", [this] { return Hub(); });
    SwaggerFile::ReplaceAll(text, "${EXAMPLE_PORT}", [this] { return Port(); });
    SwaggerFile::ReplaceAll(text, "${EXAMPLE_DEVICE}", [this] { return Device(); });
}

std::string SwaggerExamples::ChosenHub() {
    std::lock_guard lock(m_mutex);
    return m_exampleHubChosen;
}

// Takes the first hub present whose type has a firmware file, looking at the chosen hub alone once
// there is one. Firmware() and FirmwareType() both come through here, so with unchanged hubs the
// file and the type belong together.
bool SwaggerExamples::FindFirmware(std::string& file, std::string& type) {
    if (!m_sources.m_firmwareFileForType) return false;
    const std::string chosen = ChosenHub();
    for (const ExampleHub& hub : Hubs()) {
        if (hub.m_missing || (!chosen.empty() && hub.m_serial != chosen)) continue;
        if (m_sources.m_firmwareFileForType(file, hub.m_firmwareType)) {
            type = hub.m_firmwareType;
            return true;
        }
    }
    return false;
}

std::string SwaggerExamples::Firmware() {
    std::string file, type;
    return FindFirmware(file, type) ? file : "QuendariumFirmware.enfir";
}

std::string SwaggerExamples::FirmwareType() {
    std::string file, type;
    return FindFirmware(file, type) ? type : "st";
}

std::string SwaggerExamples::Hub() {
    const auto now = m_sources.m_now();
    {
        std::lock_guard lock(m_mutex);
        // Each use within a second renews the time, so a run of closely spaced requests keeps one
        // hub for as long as it lasts.
        if (!m_exampleHubChosen.empty() && now - m_whenExampleHubWasChosen < std::chrono::seconds(1)) {
            m_whenExampleHubWasChosen = now;
            return m_exampleHubChosen;
        }
    }
    // One entry per attached device, so that busy hubs are chosen more often.
    std::vector<std::string> candidates;
    // A hub with three attached ports gets three entries and one with a single port gets one, so
    // the first is picked three times in four. A hub with nothing attached gets none. The mutex is
    // not held while the hubs are read.
    for (const ExampleHub& hub : Hubs())
        if (!hub.m_missing) candidates.insert(candidates.end(), hub.m_attachedPorts.size(), hub.m_serial);
    if (candidates.empty()) return "DJ00V8A";

    std::lock_guard lock(m_mutex);
    m_exampleHubChosen = PickAtRandom(candidates);
    m_whenExampleHubWasChosen = now;
    return m_exampleHubChosen;
}

std::string SwaggerExamples::Port() {
    const std::string chosen = ChosenHub();
    for (const ExampleHub& hub : Hubs()) {
        // Without a chosen hub no entry matches, and the port falls back to "1".
        if (chosen.empty() || hub.m_serial != chosen) continue;
        if (hub.m_missing || hub.m_attachedPorts.empty()) break;
        return std::to_string(PickAtRandom(hub.m_attachedPorts));
    }
    return "1";
}

std::string SwaggerExamples::Device() {
    const std::vector<ExampleDevice> devices = m_sources.m_devices ? m_sources.m_devices() : std::vector<ExampleDevice>();
    // Phones are preferred to mass storage; a device of another kind is used when neither is
    // present, provided it has a serial.
    for (const ExampleDeviceKind kind : {ExampleDeviceKind::Phone, ExampleDeviceKind::MassStorage}) {
        std::vector<std::string> serials;
        for (const ExampleDevice& device : devices)
            if (device.m_kind == kind) serials.push_back(device.m_serial);
        if (!serials.empty()) return PickAtRandom(serials);
    }
    for (const ExampleDevice& device : devices)
        if (!device.m_serial.empty()) return device.m_serial;
    return {};
}

}  // namespace qdrm
