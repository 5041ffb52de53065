/*
 * Ties the data records of one device together: every record is constructed from the same Device
 * reference, so they all belong to that device.
 */
#include "qdrmapi/data/DeviceData.h"

namespace qdrm::api::data {

DeviceData::DeviceData(Device& device)
    : m_device(device),
      m_id(device),
      m_proxy_id(device),
      m_display_id(device),
      m_system(device),
      m_bd(device),
      m_limits(device),
      m_settings(device),
      m_health(device),
      m_state(device),
      m_proxy_state(device),
      m_proxy_health(device) {}

}  // namespace qdrm::api::data
