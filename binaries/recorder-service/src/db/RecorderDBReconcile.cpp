// The start-up reconciliation: what the first discover reply shows plugged in, compared
// with the last attach or detach recorded for each device, so that what happened while
// the recorder was not running still appears in the history.
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "DataStorage_protobuf.pb.h"
#include "EventLosses.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/RegexMatch.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"
#include "qdrmrecorder/db/DeviceJson.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"
#include "qdrmrecorder/sqlite/Transaction.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;

// The reconciliation's name in the event queue and among the losses.
constexpr const char* kReconciliationName = "start-up reconciliation";

struct ConnectedDeviceInfoFromJson {
    json::ConstValueReference m_json;
    std::string m_hubSerial;
    int m_port = 0;
};

struct OldConnectedDeviceInfo {
    std::string m_data;
    std::string m_hubSerial;
    int m_port = 0;
};

// Sorted by device serial, room for a rack's worth of devices in place.
template <typename Info>
using DeviceMap = boost::container::flat_map<std::string, Info, std::less<>,
                                             boost::container::small_vector<std::pair<std::string, Info>, 32>>;

// The port a "Devices" member's name begins with; false when it begins with no number
// that fits.
bool PortOfMemberName(std::string_view name, int& port) { return lib::ParseMatchedNumber(port, name); }

void GetConnectedDevicesFromJson(DeviceMap<ConnectedDeviceInfoFromJson>& current, json::ConstValueReference result) {
    for (const auto& hubEntry : result) {
        const json::ConstValueReference hub = hubEntry.value;
        if (!hub->IsObject() || !hub["Devices"]->IsObject()) continue;
        const json::ConstValueReference serial = hub["SerialNumber"];
        const std::string hubSerial = serial->IsString() ? std::string(serial->GetString(), serial->GetStringLength())
                                                         : std::string();
        for (const auto& deviceEntry : hub["Devices"]) {
            int port = 0;
            const json::ConstValueReference deviceSerial = deviceEntry.value["SerialNumber"];
            if (!deviceSerial->IsString()) continue;
            const json::ConstValueReference name = deviceEntry.key;
            if (!PortOfMemberName(std::string_view(name->GetString(), name->GetStringLength()), port)) continue;
            // A later hub listing the same serial wins.
            current.insert_or_assign(std::string(deviceSerial->GetString(), deviceSerial->GetStringLength()),
                                     ConnectedDeviceInfoFromJson{deviceEntry.value, hubSerial, port});
        }
    }
}

}  // namespace

bool RecorderDB::UpdateEventTable(json::ConstValueReference discoverResult) {
    QueuedEvent event;
    event.m_name = kReconciliationName;
    // The time the recorder saw that state, whenever it can be written.
    event.m_time = m_clock();
    event.m_discovered = std::make_shared<const std::string>(json::ToString(*discoverResult, false));
    return RecordNow(std::move(event));
}

RecorderDB::EventWrite RecorderDB::WriteReconciliation(const QueuedEvent& event) {
    rapidjson::Document discovered;
    // It is the text of a parsed reply.
    if (!json::ParseJSONText(discovered, *event.m_discovered)) return EventWrite::Failed;
    DeviceMap<ConnectedDeviceInfoFromJson> current;
    GetConnectedDevicesFromJson(current, json::ConstValueReference(discovered));

    WriteLock lock(*this);
    if (!EnsureSchema()) return EventWrite::Later;
    const std::uint64_t failures = m_writeFault.Occurrences();
    const std::int64_t now = event.m_time;
    try {
        DeviceMap<OldConnectedDeviceInfo> recorded;
        sqlite3pp::statement latest(
            m_db,
            "SELECT TimeStamp, event_id.Name as EventName, device.SerialNumber, device.Data, "
            "hub.SerialNumber AS HubSerialNumber, HubPortID, MAX(events.ID) FROM events "
            "INNER JOIN device ON device.ID = events.DeviceID INNER JOIN event_id ON event_id.ID = events.EventID "
            "INNER JOIN hub ON hub.ID = events.HubID "
            "WHERE event_id.Name IN ('usb-device-attached', 'usb-device-detached') "
            "GROUP BY DeviceID ORDER BY TimeStamp DESC");
        while (latest.NextRow()) {
            if (latest.ColumnText(1) != "usb-device-attached") continue;
            recorded.insert_or_assign(std::string(latest.ColumnText(2)),
                                      OldConnectedDeviceInfo{std::string(latest.ColumnText(3)),
                                                             std::string(latest.ColumnText(4)), latest.ColumnInt32(5)});
        }

        // One device's part: the hubs it names and its events, each with the
        // reconciliation's time.
        struct DevicePart {
            std::vector<std::string> hubs;
            std::vector<QueuedEvent> events;
        };
        const auto event = [&](DevicePart& part, const pbs::ConnectedDevice& device, const char* name, int port,
                               const std::string& hubSerial) {
            QueuedEvent one;
            if (!MakeDeviceEvent(one, device, name, port, hubSerial)) return;
            one.m_time = now;
            part.events.push_back(std::move(one));
        };
        // What became of a device's part, or of a try of the whole.
        enum class Outcome { Done, Later, Undone };
        // A refusal that undid the whole transaction (a trigger's RAISE(ROLLBACK)) took
        // the devices before it along: the whole is written again without the devices refused.
        std::set<std::string, std::less<>> refused;
        std::vector<QueuedEvent> lost;
        const auto attempt = [&]() -> Outcome {
            sqlite3pp::transaction transaction(m_db);
            bool wrote = false;
            lost.clear();
            // Each device in a savepoint of its own: one the database refuses for a reason
            // waiting does not mend (a constraint, a trigger) is left out, its events lost;
            // one that meets a lock or a full disk ends the whole, undone, to be tried again.
            const auto write = [&](const std::string& serial, const DevicePart& part) {
                if (refused.count(serial) != 0) {
                    lost.insert(lost.end(), part.events.begin(), part.events.end());
                    return Outcome::Done;
                }
                sqlite3pp::savepoint own(m_db);
                EventWrite result = EventWrite::Written;
                for (const std::string& hub : part.hubs) {
                    if (result != EventWrite::Written || InsertBlankHub(hub, now)) continue;
                    result = WriteOutcome(m_db.ErrorCode());
                    WriteFailed();
                }
                bool any = false;
                for (const QueuedEvent& one : part.events) {
                    if (result != EventWrite::Written) break;
                    const EventWrite written = WriteDeviceEvent(one, &transaction);
                    if (written == EventWrite::Later || written == EventWrite::Failed) result = written;
                    any |= written == EventWrite::Written;
                }
                if (result == EventWrite::Later) return Outcome::Later;
                if (result == EventWrite::Failed) {
                    if (!m_db.InTransaction()) {
                        refused.insert(serial);
                        return Outcome::Undone;
                    }
                    lost.insert(lost.end(), part.events.begin(), part.events.end());
                    return Outcome::Done;
                }
                own.Release();
                wrote |= any;
                return Outcome::Done;
            };
            for (const auto& [serial, info] : current) {
                const auto old = recorded.find(serial);
                DevicePart part;
                if (old == recorded.end()) {
                    QDRM_LOG_DEBUG(kDatabaseSection, "Startup: Attach missing from event table for %s",
                                   PrintableText(serial).c_str());
                    pbs::ConnectedDevice device;
                    if (!MakeConnectedDevice(device, info.m_json)) continue;
                    int port = info.m_port;
                    std::string hubSerial = info.m_hubSerial;
                    if (hubSerial.empty()) ExtractHostSerialAndIDFromJson(port, hubSerial, info.m_json);
                    part.hubs = {info.m_hubSerial};
                    event(part, device, "usb-device-attached", port, hubSerial);
                    if (const Outcome outcome = write(serial, part); outcome != Outcome::Done) return outcome;
                    continue;
                }
                const OldConnectedDeviceInfo& was = old->second;
                if (was.m_hubSerial == info.m_hubSerial && was.m_port == info.m_port) continue;
                pbs::ConnectedDevice device;
                if (!device.ParseFromString(was.m_data)) {
                    QDRM_LOG_ERROR("Could not parse Protobuf");
                    continue;
                }
                QDRM_LOG_DEBUG(kDatabaseSection,
                               "Startup: Attach missing xfer event for %s moving from %s(%d) to %s(%d)",
                               PrintableText(serial).c_str(), PrintableText(was.m_hubSerial).c_str(), was.m_port,
                               PrintableText(info.m_hubSerial).c_str(), info.m_port);
                part.hubs = {info.m_hubSerial, was.m_hubSerial};
                event(part, device, "usb-device-detached", was.m_port, was.m_hubSerial);
                event(part, device, "usb-device-attached", info.m_port, info.m_hubSerial);
                if (const Outcome outcome = write(serial, part); outcome != Outcome::Done) return outcome;
            }
            for (const auto& [serial, was] : recorded) {
                if (current.count(serial) != 0) continue;
                QDRM_LOG_DEBUG(kDatabaseSection, "Startup: Detach missing from event table for %s",
                               PrintableText(serial).c_str());
                pbs::ConnectedDevice device;
                if (!device.ParseFromString(was.m_data)) continue;
                DevicePart part;
                part.hubs = {was.m_hubSerial};
                event(part, device, "usb-device-detached", was.m_port, was.m_hubSerial);
                if (const Outcome outcome = write(serial, part); outcome != Outcome::Done) return outcome;
            }
            // Nothing to add leaves the file as it was.
            if (wrote)
                transaction.Commit();
            else
                transaction.Rollback();
            return Outcome::Done;
        };
        Outcome outcome = Outcome::Undone;
        while (outcome == Outcome::Undone) outcome = attempt();
        if (outcome == Outcome::Later) return EventWrite::Later;
        // Lost only now that the others are in the file.
        for (const QueuedEvent& one : lost) {
            {
                std::lock_guard queue(m_queueMutex);
                MarkLost(one);
            }
            CountLost(one, recorderdb::Loss::FailedForGood);
        }
        if (m_writeFault.Occurrences() == failures) m_writeFault.Cleared();
        return EventWrite::Written;
    } catch (const sqlite3pp::database_error& e) {
        m_writeFault.Occurred("Error reconciling the recorded events : %s", e.what());
        WriteFailed();
        return WriteOutcome(e.Code());
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Error reconciling the recorded events : %s", e.what());
        WriteFailed();
        return EventWrite::Failed;
    }
}

}  // namespace qdrm
