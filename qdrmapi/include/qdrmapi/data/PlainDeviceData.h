#pragma once
// An unlocked copy of a hub's state, taken block by block: each block is
// consistent in itself, while different blocks may come from different polls.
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

class DeviceData;

class PlainDeviceData {
public:
    // Takes one block lock at a time, in block order. Port records and the
    // settings map are shared (neither ever changes); the board tree and the
    // gates are duplicated.
    PlainDeviceData& operator=(const DeviceData& source);

    data::id id;
    data::id proxy_id;
    data::id display_id;
    data::system system;
    data::bd bd;
    data::limits limits;
    data::settings settings;
    data::health health;
    data::state state;
    data::proxy_state proxy_state;
    data::proxy_health proxy_health;
};

}  // namespace qdrm::api::data
