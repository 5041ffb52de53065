#pragma once
// The catalogue of the maker's hub models: the constants a hub cannot report about
// itself (names, icon, product page, port output, environment, size, connectors, link
// speeds, power budget and Power Delivery options), found by the model text a hub
// names itself with.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "qdrmapi/usb/USBSpeed.h"

namespace qdrm::api {

// The connector of a port, as the hardware information shows it.
enum class ConnectorType : std::int32_t {
    None = 0,
    USBTypeA = 1,
    USB3TypeA = 2,
    USBTypeC = 3,
    Thunderbolt2 = 4,
    Thunderbolt3 = 5,
    Thunderbolt4 = 6,
};

class DeviceDefinition {
public:
    using FloatRange = std::pair<float, float>;  // minimum, maximum

    virtual ~DeviceDefinition() = default;

    virtual std::string_view GetName() const = 0;
    virtual std::string_view GetShortName() const = 0;
    // The lines of a 24 x 24 XPM picture, or null.
    virtual const char* const* GetDeviceIconXPM() const { return nullptr; }
    // The product's page; by default the maker's overview of its hubs.
    virtual std::string_view GetWebPage() const;
    // Volts.
    virtual FloatRange GetPortOutputVoltage() const = 0;
    virtual std::int32_t GetPortOutputMilliAmps() const = 0;
    // Degrees Celsius.
    virtual FloatRange GetOperatingTemperatureRange() const = 0;
    // Percent.
    virtual std::pair<std::uint8_t, std::uint8_t> GetHumidityRange() const = 0;
    // Width, length and height in millimetres.
    virtual std::array<std::int32_t, 3> GetDimensions() const = 0;
    // The same for every port of a model.
    virtual ConnectorType GetPortType(std::int32_t port) const = 0;
    virtual ConnectorType GetHostPortType(std::int32_t number) const = 0;
    virtual USBSpeed GetPortSpeed(std::int32_t port) const = 0;
    virtual USBSpeed GetHubBandwidth() const = 0;
    virtual std::int32_t GetHubMaxPowerOutputWatts() const = 0;
    // 0: the hub has no USB Power Delivery.
    virtual std::int32_t GetPowerDeliveryVersion() const { return 0; }
    virtual std::int32_t GetPowerDeliverySinglePortOutputWatts() const { return 0; }
    virtual std::vector<std::int32_t> GetPowerDeliveryVoltageOptions() const { return {}; }
    virtual std::vector<std::int32_t> GetPowerDeliveryWattageOptions() const { return {}; }

    // The model that accepts exactly this text (case and spaces count), or empty.
    static std::unique_ptr<DeviceDefinition> GetDeviceFromModel(std::string_view model);
};

}  // namespace qdrm::api
