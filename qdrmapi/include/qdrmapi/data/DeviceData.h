#pragma once
// The parsed state of one hub: eleven blocks, each a record with its own
// recursive lock, so readers and parsers of different blocks never share a lock.
#include "qdrmapi/data/IDataInterfaceAccessor.h"
#include "qdrmapi/data/bd.h"
#include "qdrmapi/data/health.h"
#include "qdrmapi/data/id.h"
#include "qdrmapi/data/limits.h"
#include "qdrmapi/data/proxy_health.h"
#include "qdrmapi/data/proxy_state.h"
#include "qdrmapi/data/settings.h"
#include "qdrmapi/data/state.h"
#include "qdrmapi/data/system.h"

namespace qdrm::api::data {

// Only the hub's own parsers, on its transport thread, hold one block while
// taking another. Every other thread takes one block at a time, or several
// together with std::lock, and never waits for the hub while holding a block.
class DeviceData {
public:
    explicit DeviceData(Device& device);
    DeviceData(const DeviceData&) = delete;
    DeviceData& operator=(const DeviceData&) = delete;

    Device& m_device;
    IDataInterfaceAccessor<id> m_id;
    IDataInterfaceAccessor<id> m_proxy_id;
    IDataInterfaceAccessor<id> m_display_id;
    IDataInterfaceAccessor<system> m_system;
    IDataInterfaceAccessor<bd> m_bd;
    IDataInterfaceAccessor<limits> m_limits;
    IDataInterfaceAccessor<settings> m_settings;
    IDataInterfaceAccessor<health> m_health;
    IDataInterfaceAccessor<state> m_state;
    IDataInterfaceAccessor<proxy_state> m_proxy_state;
    IDataInterfaceAccessor<proxy_health> m_proxy_health;
};

}  // namespace qdrm::api::data
