// What the hub API service sends the recorder as JSON: a discover result for the
// start-up reconciliation, and the device objects of its notifications. The text goes
// to both, over an in-memory database that already holds attaches to move or detach;
// the database must stay usable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "DataStorage_protobuf.pb.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmrecorder/db/RecorderDB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rapidjson::Document document;
    if (!qdrm::json::ParseJSONText(document, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
    const qdrm::json::ConstValueReference json(document);

    std::int64_t now = 100;
    qdrm::RecorderDB db(":memory:", [&now] { return now++; });
    qdrm::pbs::Device hub;
    hub.mutable_m_hardwareinfo()->set_m_serialnumber("HUB1");
    db.StoreState(hub);
    qdrm::pbs::ConnectedDevice device;
    for (const char* serial : {"DEV1", "DEV2", "0"}) {
        device.set_m_serial(serial);
        db.OnUsbDeviceAttached(device, 1, "HUB1", nullptr);
    }

    db.UpdateEventTable(json);
    db.OnUsbDeviceAttached(json, -1, "", nullptr);
    db.OnUsbDeviceDetached(json, 2, "HUB1", nullptr);
    for (const auto& member : json) db.OnUsbDeviceAttached(member.value, -1, "", nullptr);

    std::int64_t id = 0;
    std::vector<qdrm::query::FetchDeviceEventData> events;
    if (!db.FindDeviceHistory(id, "DEV1") || !db.ReadDeviceEvents(events, id, 0, 0, 0, 100)) __builtin_trap();
    return 0;
}
