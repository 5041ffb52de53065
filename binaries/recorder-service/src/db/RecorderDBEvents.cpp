// Device and card events as the notification watcher and the reconciliation hand them in.
#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <optional>

#include <sqlite3.h>

#include "DataStorage_protobuf.pb.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmrecorder/db/DeviceJson.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Transaction.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
using recorderdb::WriteStatement;

// Stored records hold UTF-8 texts only (a record with any other text would not read
// back): a text that is not UTF-8 is taken as Windows-1252, as hub texts are.
std::string TextOf(json::ConstValueReference value) {
    if (!value->IsString()) return {};
    const std::string_view text(value->GetString(), value->GetStringLength());
    return IsValidUtf8(text) ? std::string(text) : Utf8FromUnknownText(text);
}

std::uint32_t IdOf(json::ConstValueReference value) {
    if (!value->IsUint64()) return 0;
    const std::uint64_t id = value->GetUint64();
    return id <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(id) : 0;
}

// The own transaction of an event recorded alone; none inside the caller's.
class OwnTransaction {
public:
    OwnTransaction(sqlite3pp::database& db, sqlite3pp::transaction* outer) {
        if (!outer) m_own.emplace(db);
    }
    void Commit() {
        if (m_own) m_own->Commit();
    }
    void Rollback() {
        if (m_own) m_own->Rollback();
    }

private:
    std::optional<sqlite3pp::transaction> m_own;
};

}  // namespace

bool MakeConnectedDevice(pbs::ConnectedDevice& device, json::ConstValueReference json) {
    // The API service leaves out the names a device does not give: they are empty texts.
    for (const char* member : {"VID", "PID", "SerialNumber"})
        if (json[member]->IsNull()) return false;
    device.set_m_manufacturer(TextOf(json["Manufacturer"]));
    device.set_m_description(TextOf(json["Description"]));
    device.set_m_serial(TextOf(json["SerialNumber"]));
    device.set_m_vid(IdOf(json["VID"]));
    device.set_m_pid(IdOf(json["PID"]));
    return true;
}

void ExtractHostSerialAndIDFromJson(int& port, std::string& hubSerial, json::ConstValueReference json) {
    const json::ConstValueReference hostSerial = json["HostSerial"];
    const json::ConstValueReference hostPort = json["HostPort"];
    if (!json->IsObject() || !json->HasMember("HostSerial") || !json->HasMember("HostPort")) {
        port = -1;
        hubSerial.clear();
        return;
    }
    if (hostPort->IsInt()) port = hostPort->GetInt();
    if (hostSerial->IsString()) hubSerial = TextOf(hostSerial);
}

namespace {

bool RecordFromJson(RecorderDB& db, const char* eventName, json::ConstValueReference json, int port,
                    std::string_view hubSerial, sqlite3pp::transaction* transaction) {
    pbs::ConnectedDevice device;
    if (!MakeConnectedDevice(device, json)) return false;
    std::string hub(hubSerial);
    if (hub.empty()) ExtractHostSerialAndIDFromJson(port, hub, json);
    return db.OnUsbDeviceAttachedOrDetached(device, eventName, port, hub, transaction);
}

}  // namespace

bool RecorderDB::OnUsbDeviceAttached(json::ConstValueReference device, int port, std::string_view hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return RecordFromJson(*this, "usb-device-attached", device, port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceDetached(json::ConstValueReference device, int port, std::string_view hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return RecordFromJson(*this, "usb-device-detached", device, port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceAttached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return OnUsbDeviceAttachedOrDetached(device, "usb-device-attached", port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceDetached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return OnUsbDeviceAttachedOrDetached(device, "usb-device-detached", port, hubSerial, transaction);
}

bool RecorderDB::RecordEvent(const char* eventName, sqlite3pp::transaction* transaction, EventRecord record,
                             std::int64_t time) {
    WriteLock lock(*this);
    if (transaction) return WriteEvent(eventName, transaction, record, time) == EventWrite::Written;
    WritePendingEvents();
    if (m_pendingEvents.empty()) {
        const EventWrite written = WriteEvent(eventName, nullptr, record, time);
        if (written != EventWrite::Later) return written == EventWrite::Written;
    }
    // Behind a lock, on a full disk, before the schema, or behind events kept before it:
    // kept, in order.
    if (m_pendingEvents.size() == kMaxPendingEvents) {
        m_writeFault.Occurred("The database could not be written for too long: the event %s of %lld is dropped",
                              m_pendingEvents.front().m_name, static_cast<long long>(m_pendingEvents.front().m_time));
        m_pendingEvents.pop_front();
    }
    m_pendingEvents.push_back({eventName, time, std::move(record)});
    return false;
}

void RecorderDB::WritePendingEvents() {
    WriteLock lock(*this);
    while (!m_pendingEvents.empty()) {
        const PendingEvent& event = m_pendingEvents.front();
        if (WriteEvent(event.m_name, nullptr, event.m_record, event.m_time) == EventWrite::Later) return;
        m_pendingEvents.pop_front();
    }
}

void RecorderDB::WritePendingEventsAtStop() {
    WriteLock lock(*this);
    WritePendingEvents();
    if (m_pendingEvents.empty()) return;
    // Kinds and counts alone: the events' devices and cards stay out of the log.
    std::map<std::string_view, std::size_t> kinds;
    for (const PendingEvent& event : m_pendingEvents) ++kinds[event.m_name];
    std::string counts;
    for (const auto& [name, count] : kinds)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(name);
    QDRM_LOG_ERROR("RecorderDB: %zu events lost at the stop, the database could not be written (%s)",
                   m_pendingEvents.size(), counts.c_str());
    m_pendingEvents.clear();
}

RecorderDB::EventWrite RecorderDB::WriteEvent(const char* eventName, sqlite3pp::transaction* transaction,
                                              const EventRecord& record, std::int64_t time) {
    // Waiting for the lock timed out, or the disk is full: the same write works once the
    // lock is free or space is made.
    const auto outcome = [](int code) {
        const int primary = code & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL ? EventWrite::Later
                                                                                             : EventWrite::Failed;
    };
    if (!transaction && !EnsureSchema()) return EventWrite::Later;
    try {
        const std::uint64_t failures = m_writeFault.Occurrences();
        OwnTransaction own(m_db, transaction);
        if (!record(time)) {
            const int code = m_db.ErrorCode();
            own.Rollback();
            WriteFailed();
            return outcome(code);
        }
        own.Commit();
        if (m_writeFault.Occurrences() == failures) m_writeFault.Cleared();
        return EventWrite::Written;
    } catch (const sqlite3pp::database_error& e) {
        m_writeFault.Occurred("Error Adding event %s : %s", eventName, e.what());
        WriteFailed();
        return outcome(e.Code());
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Error Adding event %s : %s", eventName, e.what());
        WriteFailed();
        return EventWrite::Failed;
    }
}

bool RecorderDB::InsertDeviceSeen(const pbs::ConnectedDevice& device, std::int64_t time) {
    return InsertDevice(device.m_serial(), device.SerializeAsString(), time) && UpdateDeviceLastSeen(device.m_serial(), time);
}

RecorderDB::EventRecord RecorderDB::DeviceEventRecord(const pbs::ConnectedDevice& device, const char* eventName,
                                                      int port, const std::string& hubSerial) {
    // Kept by value: it may be written later.
    return [this, device, eventName, port, hubSerial](std::int64_t now) {
        if (!InsertDeviceSeen(device, now)) return false;
        // A hub never stored leaves the event without one (NULL).
        return WriteStatement(m_db, m_writeFault,
                              "INSERT INTO events (TimeStamp, DeviceID, EventID, HubID, HubPortID) VALUES "
                              "(:timestamp, (SELECT ID FROM device WHERE SerialNumber = :deviceserial), "
                              "(SELECT ID FROM event_id WHERE Name = :eventname), "
                              "(SELECT ID FROM hub WHERE SerialNumber = :hubserial), :hubportid)")
            .Int64(":timestamp", now)
            .Text(":deviceserial", device.m_serial())
            .Text(":eventname", eventName)
            .Text(":hubserial", hubSerial)
            .Int64(":hubportid", port)
            .Run("Could not insert into events (%d) : %s");
    };
}

RecorderDB::EventRecord RecorderDB::DetachAtLastAttachRecord(const pbs::ConnectedDevice& device) {
    // Read when written: an attach kept before it is in the file by then.
    return [this, device](std::int64_t now) {
        if (!InsertDeviceSeen(device, now)) return false;
        // No row when the device's last event is no attach: there is nothing to end.
        return WriteStatement(m_db, m_writeFault,
                              "INSERT INTO events (TimeStamp, DeviceID, EventID, HubID, HubPortID) "
                              "SELECT :timestamp, latest.DeviceID, (SELECT ID FROM event_id WHERE Name = "
                              "'usb-device-detached'), latest.HubID, latest.HubPortID FROM events AS latest "
                              "WHERE latest.ID = (SELECT MAX(ID) FROM events WHERE DeviceID = "
                              "(SELECT ID FROM device WHERE SerialNumber = :deviceserial) AND EventID IN "
                              "(SELECT ID FROM event_id WHERE Name IN ('usb-device-attached', 'usb-device-detached'))) "
                              "AND latest.EventID = (SELECT ID FROM event_id WHERE Name = 'usb-device-attached')")
            .Int64(":timestamp", now)
            .Text(":deviceserial", device.m_serial())
            .Run("Could not insert into events (%d) : %s");
    };
}

bool RecorderDB::OnUsbDeviceAttachedOrDetached(const pbs::ConnectedDevice& device, const char* eventName, int port,
                                               const std::string& hubSerial, sqlite3pp::transaction* transaction) {
    // The time it arrived: a collection may hold the write lock through its busy waits.
    const std::int64_t now = m_clock();
    const std::string& serial = device.m_serial();
    if (serial.empty()) return false;
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: %s %s on %s(%d)", eventName, serial.c_str(), hubSerial.c_str(), port);
    if (port >= 1 && !hubSerial.empty())
        return RecordEvent(eventName, transaction, DeviceEventRecord(device, eventName, port, hubSerial), now);
    // Named by no hub (its hub left the USB tree, or is not back yet).
    const bool attach = std::string_view(eventName) == "usb-device-attached";
    WriteLock lock(*this);
    const auto unplaced = std::find_if(m_unplacedAttaches.begin(), m_unplacedAttaches.end(),
                                       [&](const UnplacedAttach& kept) { return kept.m_device->m_serial() == serial; });
    if (unplaced != m_unplacedAttaches.end()) {
        // Gone again before a collection saw it: neither is recorded. Attached again: the
        // later time counts.
        m_unplacedAttaches.erase(unplaced);
        if (!attach) return false;
    }
    if (!attach) return RecordEvent(eventName, transaction, DetachAtLastAttachRecord(device), now);
    if (m_unplacedAttaches.size() == kMaxPendingEvents) {
        m_writeFault.Occurred("Too many attaches without a hub: the attach of %lld is dropped",
                              static_cast<long long>(m_unplacedAttaches.front().m_time));
        m_unplacedAttaches.pop_front();
    }
    m_unplacedAttaches.push_back({std::make_shared<const pbs::ConnectedDevice>(device), now});
    return false;
}

void RecorderDB::PlaceAttaches(std::span<const pbs::Device> snapshots, sqlite3pp::transaction& transaction) {
    for (auto kept = m_unplacedAttaches.begin(); kept != m_unplacedAttaches.end();) {
        const std::string& serial = kept->m_device->m_serial();
        const pbs::Device* hub = nullptr;
        int port = 0;
        for (const pbs::Device& snapshot : snapshots)
            for (const pbs::SlotState& slot : snapshot.m_slots().m_slots())
                if (slot.m_connecteddevice().m_serial() == serial) {
                    hub = &snapshot;
                    port = static_cast<int>(slot.m_id());
                }
        if (!hub || port < 1) {
            ++kept;
            continue;
        }
        sqlite3pp::savepoint own(m_db);
        const EventRecord record = DeviceEventRecord(*kept->m_device, "usb-device-attached", port,
                                                     hub->m_hardwareinfo().m_serialnumber());
        // Not written (a full disk): tried again with the next collection.
        if (WriteEvent("usb-device-attached", &transaction, record, kept->m_time) != EventWrite::Written) {
            ++kept;
            continue;
        }
        own.Release();
        kept = m_unplacedAttaches.erase(kept);
    }
}

bool RecorderDB::OnRfidReceived(std::string_view card, sqlite3pp::transaction* transaction) {
    return OnRfidReceivedOrRemoved(card, "rfid-received", transaction);
}

bool RecorderDB::OnRfidRemoved(std::string_view card, sqlite3pp::transaction* transaction) {
    return OnRfidReceivedOrRemoved(card, "rfid-removed", transaction);
}

bool RecorderDB::OnRfidReceivedOrRemoved(std::string_view card, const char* eventName,
                                         sqlite3pp::transaction* transaction) {
    const std::int64_t now = m_clock();
    return RecordEvent(
        eventName, transaction,
        [this, eventName, card = std::string(card)](std::int64_t time) {
            return WriteStatement(m_db, m_writeFault,
                                  "INSERT INTO rfid_events (TimeStamp, EventID, RFID) VALUES "
                                  "(:timestamp, (SELECT ID FROM event_id WHERE Name = :eventname), :rfid)")
                .Int64(":timestamp", time)
                .Text(":eventname", eventName)
                .Text(":rfid", card)
                .Run("Could not insert into rfid_events (%d) : %s");
        },
        now);
}

}  // namespace qdrm
