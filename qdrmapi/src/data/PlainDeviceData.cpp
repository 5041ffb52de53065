/*
 * Turns the records of a DeviceData into plain values. Each record is opened through its own
 * short-lived view and copied before the next one is opened, so the result is consistent per
 * record but is not a picture of one single instant.
 */
#include "qdrmapi/data/PlainDeviceData.h"

#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/data/IDataAccessorInstance.h"

namespace qdrm::api::data {

namespace {
template <typename T>
void CopyBlock(T& destination, const IDataInterfaceAccessor<T>& block) {
    IDataAccessorInstance<const T> view(block);
    destination = *view;
}
}  // namespace

PlainDeviceData& PlainDeviceData::operator=(const DeviceData& source) {
    // A record without a line here keeps the value it had before the assignment.
    CopyBlock(id, source.m_id);
    CopyBlock(proxy_id, source.m_proxy_id);
    CopyBlock(display_id, source.m_display_id);
    CopyBlock(system, source.m_system);
    CopyBlock(bd, source.m_bd);
    CopyBlock(limits, source.m_limits);
    CopyBlock(settings, source.m_settings);
    CopyBlock(health, source.m_health);
    CopyBlock(state, source.m_state);
    CopyBlock(proxy_state, source.m_proxy_state);
    CopyBlock(proxy_health, source.m_proxy_health);
    return *this;
}

}  // namespace qdrm::api::data
