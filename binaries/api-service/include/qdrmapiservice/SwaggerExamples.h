#pragma once
// The example values of the OpenAPI documents, taken from the hubs and devices that are
// plugged in when a document is served: "${EXAMPLE_FIRMWARE}", "${EXAMPLE_FIRMWARE_TYPE}",
// "${EXAMPLE_HUB}", "${EXAMPLE_PORT}" and "${EXAMPLE_DEVICE}".
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qdrm {

struct ExampleHub {
    std::string m_serial;
    bool m_missing = false;
    std::string m_firmwareType;
    // Ports with a device attached.
    std::vector<std::uint32_t> m_attachedPorts;
};

enum class ExampleDeviceKind { Phone, MassStorage, Other };

struct ExampleDevice {
    std::string m_serial;
    ExampleDeviceKind m_kind = ExampleDeviceKind::Other;
};

class SwaggerExamples {
public:
    // Where the values come from; an empty source knows nothing.
    struct Sources {
        // The discovered hubs in discovery's order.
        std::function<std::vector<ExampleHub>()> m_hubs;
        // The name of a stored firmware file of that type; false when there is none.
        std::function<bool(std::string& file, const std::string& type)> m_firmwareFileForType;
        // The USB devices in the USB tree's order.
        std::function<std::vector<ExampleDevice>()> m_devices;
        std::function<std::chrono::system_clock::time_point()> m_now = [] { return std::chrono::system_clock::now(); };
    };

    explicit SwaggerExamples(Sources sources) : m_sources(std::move(sources)) {}

    // Fills the five placeholders of a document.
    void Replace(std::string& text);

    std::string Firmware();
    std::string FirmwareType();
    // The hub chosen less than a second ago, else a random one weighted by its attached
    // devices.
    std::string Hub();
    // An attached port of the chosen hub.
    std::string Port();
    // A phone, else a storage device, else the first device with a serial number.
    std::string Device();

private:
    // The stored firmware file and type of the first present hub (the chosen one, once
    // there is a choice) that has one.
    bool FindFirmware(std::string& file, std::string& type);
    std::vector<ExampleHub> Hubs() const { return m_sources.m_hubs ? m_sources.m_hubs() : std::vector<ExampleHub>(); }
    std::string ChosenHub();

    const Sources m_sources;
    // Documents may be served on several threads at once.
    std::mutex m_mutex;
    std::string m_exampleHubChosen;
    std::chrono::system_clock::time_point m_whenExampleHubWasChosen{};
};

}  // namespace qdrm
