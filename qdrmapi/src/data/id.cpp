/*
 * Holds the checks and lookups for a board's identity. A record is valid only with a manufacturer,
 * a model and a non-zero operating mode.
 */
#include "qdrmapi/data/id.h"

#include <tuple>

#include "qdrmapi/device/DeviceDefinition.h"

namespace qdrm::api::data {

bool id::IsValid() const {
    return m_valid && !m_manufacturer.empty() && !m_model.empty() && m_operatingMode != 0;
}

std::unique_ptr<DeviceDefinition> id::GetStaticHardwareInfo() const {
    return DeviceDefinition::GetDeviceFromModel(m_model);
}

bool operator==(const id& a, const id& b) {
    auto fields = [](const id& r) {
        return std::tie(r.m_manufacturer, r.m_operatingMode, r.m_model, r.m_boardID, r.m_firmwareRevision,
                        r.m_bootloaderRevision, r.m_serialNumber, r.m_group, r.m_formFactor);
    };
    return fields(a) == fields(b);
}

// Any code other than "db" or "mc" gives the main board. The result refers to one of the
// arguments, so that argument must outlive it.
const id& BoardIdentity(std::string_view code, const id& main, const id& display, const id& proxy) {
    return code == "db" ? display : code == "mc" ? proxy : main;
}

}  // namespace qdrm::api::data
