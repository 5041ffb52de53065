#pragma once
// Identity of one board of a hub (main, proxy or display), from the reply to "id".
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmapi/data/IDataInterface.h"

namespace qdrm::api {
class DeviceDefinition;
}

namespace qdrm::api::data {

class id : public IDataInterface {
public:
    // Manufacturer, model and operating mode are known.
    bool IsValid() const override;

    // The catalogue's model of this board's model text, or empty.
    std::unique_ptr<DeviceDefinition> GetStaticHardwareInfo() const;

    // Every field but m_pv, which the hub sends but nothing interprets.
    friend bool operator==(const id& a, const id& b);

    std::string m_manufacturer;
    char m_operatingMode = 0;  // 'm' main firmware, 'b' boot loader
    std::string m_model;
    std::uint32_t m_boardID = 0;
    std::string m_firmwareRevision;  // "Absent" when the board has no firmware
    std::string m_bootloaderRevision;
    std::string m_serialNumber;
    std::string m_group;
    std::string m_formFactor;
    std::string m_pv;
};

// The identity of the board a firmware type code names: "db" the display board's, "mc"
// the proxy board's, any other the main board's. Every answer that lists a hub's boards
// picks them here.
const id& BoardIdentity(std::string_view code, const id& main, const id& display, const id& proxy);

}  // namespace qdrm::api::data
