// Device and card events as the notification watcher and the reconciliation hand them in.
#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

#include <sqlite3.h>

#include "DataStorage_protobuf.pb.h"
#include "EventLosses.h"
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
    // A value that is no string, such as null or a number, gives an empty text. The length comes
    // from the value, so a text with a zero character inside is not cut short.
    if (!value->IsString()) return {};
    const std::string_view text(value->GetString(), value->GetStringLength());
    return IsValidUtf8(text) ? std::string(text) : Utf8FromUnknownText(text);
}

// Whatever does not fit becomes 0 and is not wrapped: 4294967296 gives 0, as do a negative number
// and a number written as a string.
std::uint32_t IdOf(json::ConstValueReference value) {
    if (!value->IsUint64()) return 0;
    const std::uint64_t id = value->GetUint64();
    return id <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(id) : 0;
}

// The own transaction of an event recorded alone; none inside the caller's.
class OwnTransaction {
public:
    // With an outer transaction m_own stays empty, and Commit and Rollback below do nothing: the
    // caller decides about everything written in it.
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

// Returns false, with device untouched, only when one of the three members is null. Their types
// are not tested here: a VID given as a string passes and is stored as 0, and an empty serial is
// refused later, by MakeDeviceEvent.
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

// A hub without a port, or a port without a hub, names no place, so if either member is absent
// both results are reset to -1 and empty. A member that is there with another type leaves its
// result as the caller set it, which is why callers give port and hubSerial a value first.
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

constexpr const char* kAttached = "usb-device-attached";

// Compares the characters, not the pointers, as the name may come from another literal with the
// same text.
bool IsAttach(const char* eventName) { return std::string_view(eventName) == kAttached; }

bool RecordFromJson(RecorderDB& db, const char* eventName, json::ConstValueReference json, int port,
                    std::string_view hubSerial, sqlite3pp::transaction* transaction) {
    pbs::ConnectedDevice device;
    if (!MakeConnectedDevice(device, json)) return false;
    std::string hub(hubSerial);
    // A hub named by the caller wins together with its port. Only without one are the members of
    // the JSON read, and they may then replace the port passed in as well.
    if (hub.empty()) ExtractHostSerialAndIDFromJson(port, hub, json);
    return db.OnUsbDeviceAttachedOrDetached(device, eventName, port, hub, transaction);
}

}  // namespace

bool RecorderDB::OnUsbDeviceAttached(json::ConstValueReference device, int port, std::string_view hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return RecordFromJson(*this, kAttached, device, port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceDetached(json::ConstValueReference device, int port, std::string_view hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return RecordFromJson(*this, "usb-device-detached", device, port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceAttached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return OnUsbDeviceAttachedOrDetached(device, kAttached, port, hubSerial, transaction);
}

bool RecorderDB::OnUsbDeviceDetached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                                     sqlite3pp::transaction* transaction) {
    return OnUsbDeviceAttachedOrDetached(device, "usb-device-detached", port, hubSerial, transaction);
}

// Fills everything an event needs except its sequence number, which Queue gives it. Both the
// immediate and the queued way go through here, so both refuse a device without a serial, the key
// under which devices are stored and found.
bool RecorderDB::MakeDeviceEvent(QueuedEvent& event, const pbs::ConnectedDevice& device, const char* eventName,
                                 int port, std::string hubSerial) {
    // The time it came: what follows may wait for the database.
    event.m_time = m_clock();
    if (device.m_serial().empty()) return false;
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: %s %s on %s(%d)", eventName, PrintableText(device.m_serial()).c_str(),
                   PrintableText(hubSerial).c_str(), port);
    // Only the pointer is kept, so the name must outlive the event's stay in the queue, as a
    // string literal does.
    event.m_name = eventName;
    // Held through a shared pointer: WriteQueue copies the event at the front before writing it,
    // and the copy then shares this message.
    event.m_device = std::make_shared<const pbs::ConnectedDevice>(device);
    event.m_port = port;
    event.m_hub = std::move(hubSerial);
    return true;
}

// True means that a row was written during this call. False covers more than failure: the event
// may still wait in the queue, may be an attach kept until its port is known, or may have needed
// no row.
bool RecorderDB::OnUsbDeviceAttachedOrDetached(const pbs::ConnectedDevice& device, const char* eventName, int port,
                                               const std::string& hubSerial, sqlite3pp::transaction* transaction) {
    QueuedEvent event;
    if (!MakeDeviceEvent(event, device, eventName, port, hubSerial)) return false;
    // Without a transaction the event goes to the end of the queue and the queue is written up to
    // it, so events that came earlier are stored earlier. Inside a caller's transaction it is
    // written at once, past the queue.
    if (!transaction) return RecordNow(std::move(event));
    WriteLock lock(*this);
    return WriteDeviceEvent(event, transaction) == EventWrite::Written;
}

// True means queued, not written: the caller does not wait for the database, and the outcome of
// the write is not reported back.
bool RecorderDB::QueueDeviceEvent(const char* eventName, json::ConstValueReference json) {
    pbs::ConnectedDevice device;
    if (!MakeConnectedDevice(device, json)) return false;
    int port = -1;
    std::string hub;
    ExtractHostSerialAndIDFromJson(port, hub, json);
    QueuedEvent event;
    if (!MakeDeviceEvent(event, device, eventName, port, std::move(hub))) return false;
    Queue(std::move(event));
    return true;
}

RecorderDB::EventWrite RecorderDB::WriteOutcome(int code) {
    // Waiting for the lock timed out, or the disk is full: the same write works once the
    // lock is free or space is made.
    const int primary = code & 0xff;
    // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT, 517,
    // gives 5, SQLITE_BUSY, and is tried later. SQLITE_CONSTRAINT_UNIQUE, 2067, gives 19 and fails
    // for good, as the same row would be refused again.
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL ? EventWrite::Later
                                                                                         : EventWrite::Failed;
}

// Runs the record in a transaction of its own or in the caller's and turns each way it can end
// into an outcome. WriteQueue depends on the difference: Later keeps the event at the front and
// stops the run, Failed drops and counts it.
RecorderDB::EventWrite RecorderDB::WriteEvent(const char* eventName, sqlite3pp::transaction* transaction,
                                              const EventRecord& record, std::int64_t time) {
    const auto outcome = &RecorderDB::WriteOutcome;
    if (!transaction && !EnsureSchema()) return EventWrite::Later;
    try {
        // The statements of the record report to the same m_writeFault. Comparing the count
        // afterwards keeps a fault that came up during this very write from being cleared by its
        // success.
        const std::uint64_t failures = m_writeFault.Occurrences();
        OwnTransaction own(m_db, transaction);
        if (!record(time)) {
            // Read before the rollback, whose own statement would replace the connection's last
            // error code.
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
        // An error that is not the database's carries no code to say that waiting would help, so
        // it counts as failed for good.
        m_writeFault.Occurred("Error Adding event %s : %s", eventName, e.what());
        WriteFailed();
        return EventWrite::Failed;
    }
}

// The row must exist before its last-seen time can be set, and before the event's insert looks up
// the device's ID by serial. If the first step fails the second is not tried.
bool RecorderDB::InsertDeviceSeen(const pbs::ConnectedDevice& device, std::int64_t time) {
    return InsertDevice(device.m_serial(), device.SerializeAsString(), time) && UpdateDeviceLastSeen(device.m_serial(), time);
}

// Returns the write as a function of the time, so that WriteEvent can run it inside its
// transaction and WriteDeviceEvent can chain two of them into one.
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

// For a detach that names no port: hub and port are copied from the device's latest attach. After
// an attach on port 3 of a hub at 100, a detach at 200 is stored with that hub, port 3 and time
// 200.
RecorderDB::EventRecord RecorderDB::DetachAtLastAttachRecord(const pbs::ConnectedDevice& device) {
    // Read when written: an attach kept before it is in the file by then.
    return [this, device](std::int64_t now) {
        // No row when the device's last event is no attach: there is nothing to end, and
        // nothing at all is written (a hub's own serial chip, a device on no hub).
        if (!WriteStatement(m_db, m_writeFault,
                            "INSERT INTO events (TimeStamp, DeviceID, EventID, HubID, HubPortID) "
                            "SELECT :timestamp, latest.DeviceID, (SELECT ID FROM event_id WHERE Name = "
                            "'usb-device-detached'), latest.HubID, latest.HubPortID FROM events AS latest "
                            "WHERE latest.ID = (SELECT MAX(ID) FROM events WHERE DeviceID = "
                            "(SELECT ID FROM device WHERE SerialNumber = :deviceserial) AND EventID IN "
                            "(SELECT ID FROM event_id WHERE Name IN ('usb-device-attached', 'usb-device-detached'))) "
                            "AND latest.EventID = (SELECT ID FROM event_id WHERE Name = 'usb-device-attached')")
                 .Int64(":timestamp", now)
                 .Text(":deviceserial", device.m_serial())
                 .Run("Could not insert into events (%d) : %s"))
            return false;
        // Must directly follow the insert, as sqlite3_changes tells of the latest one. No row
        // inserted is a success that leaves the last-seen time alone.
        return sqlite3_changes(m_db.Handle()) == 0 || UpdateDeviceLastSeen(device.m_serial(), now);
    };
}

// Decides what becomes of a device event: a row at the port it names, a detach at the last known
// port, an attach kept in memory until a collection shows its port, or nothing. Nothing is no
// failure: WriteQueue takes such an event off the queue without counting it as lost.
RecorderDB::EventWrite RecorderDB::WriteDeviceEvent(const QueuedEvent& event, sqlite3pp::transaction* transaction) {
    WriteLock lock(*this);
    const pbs::ConnectedDevice& device = *event.m_device;
    const bool attach = IsAttach(event.m_name);
    // The first match is enough, as a device's kept attach is erased below before another is added
    // for it.
    const auto kept = std::find_if(m_unplacedAttaches.begin(), m_unplacedAttaches.end(), [&](const UnplacedAttach& a) {
        return a.m_device->m_serial() == device.m_serial();
    });
    // A detach whose attach was lost would end a stay that the history never began: it
    // is left out, and counted. An attach begins a stay again.
    bool leftOut = false;
    {
        // Queue marks lost attaches from other threads under this mutex. The mark is used up by
        // the device's next event of either kind, and a detach is still written when a newer
        // attach is kept for it.
        std::lock_guard queue(m_queueMutex);
        const auto lost = m_attachLost.find(device.m_serial());
        if (lost != m_attachLost.end()) {
            m_attachLost.erase(lost);
            leftOut = !attach && kept == m_unplacedAttaches.end();
        }
    }
    if (leftOut) {
        m_losses->Lost(recorderdb::Loss::DetachWithoutAttach, event.m_name,
                       "the usb-device-detached of " + std::to_string(event.m_time) + " is left out");
        return EventWrite::Nothing;
    }
    // Ports count from 1; -1 stands for none given.
    if (event.m_port >= 1 && !event.m_hub.empty()) {
        // The device's kept attach is settled first, once this write commits: a detach
        // ends the device's stay on the port it names, which began at the kept attach's
        // time; an attach replaces it. The start-up reconciliation's transaction, which
        // commits later, leaves it alone.
        const bool settles = kept != m_unplacedAttaches.end() && !transaction;
        EventRecord record = DeviceEventRecord(device, event.m_name, event.m_port, event.m_hub);
        if (settles && !attach) {
            // Both rows go into one transaction at the port the detach names. An attach kept since
            // 100 and a detach from port 2 at 160 become an attach at 100 and a detach at 160,
            // both on port 2, or neither is stored.
            EventRecord stay = [since = kept->m_time, attached = DeviceEventRecord(*kept->m_device, kAttached,
                                                                                   event.m_port, event.m_hub),
                                detached = std::move(record)](std::int64_t time) {
                return attached(since) && detached(time);
            };
            record = std::move(stay);
        }
        const EventWrite written = WriteEvent(event.m_name, transaction, record, event.m_time);
        // Erased only after the commit: if the write is to be tried later, the next try must still
        // find the kept attach.
        if (settles && written == EventWrite::Written) m_unplacedAttaches.erase(kept);
        return written;
    }
    // Named by no hub (its hub left the USB tree, or is not back yet), or a hub itself.
    if (IsHubSerial(device.m_serial())) return EventWrite::Nothing;
    // Attach at 100 and detach at 130, both without a hub, leave no trace. Attach at 100 and again
    // at 130 leave one kept attach, with time 130.
    if (kept != m_unplacedAttaches.end()) {
        // Gone again before a collection saw it: neither is recorded. Attached again: the
        // later time counts.
        m_unplacedAttaches.erase(kept);
        if (!attach) return EventWrite::Nothing;
    }
    if (!attach) return WriteEvent(event.m_name, transaction, DetachAtLastAttachRecord(device), event.m_time);
    // Memory stays bounded while no collection places the attaches: the oldest makes room. Its
    // device is marked, so that its later detach is left out too.
    if (m_unplacedAttaches.size() >= kMaxPendingEvents) {
        m_losses->Lost(recorderdb::Loss::UnplacedCap, kAttached,
                       "the usb-device-attached of " + std::to_string(m_unplacedAttaches.front().m_time) + " is lost");
        std::lock_guard queue(m_queueMutex);
        MarkAttachLost(m_unplacedAttaches.front().m_device->m_serial());
        m_unplacedAttaches.pop_front();
    }
    // From here on the attach lives in memory only, no longer in the queue, until PlaceAttaches or
    // the device's next event settles it.
    m_unplacedAttaches.push_back({event.m_device, event.m_time});
    return EventWrite::Nothing;
}

bool RecorderDB::IsHubSerial(const std::string& serial) {
    try {
        sqlite3pp::statement hub(m_db, "SELECT 1 FROM hub WHERE SerialNumber = :serial");
        hub.BindText(":serial", serial);
        return hub.NextRow();
    } catch (const sqlite3pp::database_error&) {
        // Unknown: taken for a device.
        return false;
    }
}

// Writes the kept attaches whose port the snapshots show and returns their positions in ascending
// order. The entries themselves stay, because the caller's transaction can still fail; removing
// one shifts those behind it, so positions are best used from the last to the first.
std::vector<std::size_t> RecorderDB::PlaceAttaches(std::span<const pbs::Device> snapshots,
                                                   sqlite3pp::transaction& transaction) {
    std::vector<std::size_t> placed;
    for (std::size_t at = 0; at < m_unplacedAttaches.size(); ++at) {
        const UnplacedAttach& kept = m_unplacedAttaches[at];
        const std::string& serial = kept.m_device->m_serial();
        const pbs::Device* hub = nullptr;
        int port = 0;
        bool isHub = false;
        // All snapshots are gone through even after a slot matched, since a later one may show
        // that the serial is a hub's own, which outweighs the slot.
        for (const pbs::Device& snapshot : snapshots) {
            isHub = isHub || snapshot.m_hardwareinfo().m_serialnumber() == serial;
            for (const pbs::SlotState& slot : snapshot.m_slots().m_slots())
                if (slot.m_connecteddevice().m_serial() == serial) {
                    hub = &snapshot;
                    port = static_cast<int>(slot.m_id());
                }
        }
        // The attach of a hub's own serial chip that came before the hub was recorded.
        if (isHub) {
            placed.push_back(at);
            continue;
        }
        // Not seen on a port yet: it stays kept for a later collection.
        if (!hub || port < 1) continue;
        // WriteEvent rolls nothing back inside a caller's transaction, and a failed record may
        // already have stored the device's row. The savepoint sets this one attach apart from the
        // rest of the transaction; Release is reached only once it is written.
        sqlite3pp::savepoint own(m_db);
        // Stored with the time the attach came, not the time of this collection: one kept since
        // 100 and placed at 130 gets 100.
        const EventRecord record =
            DeviceEventRecord(*kept.m_device, kAttached, port, hub->m_hardwareinfo().m_serialnumber());
        // Not written (a full disk): tried again with the next collection.
        if (WriteEvent(kAttached, &transaction, record, kept.m_time) != EventWrite::Written) continue;
        own.Release();
        placed.push_back(at);
    }
    return placed;
}

bool RecorderDB::OnRfidReceived(std::string_view card, sqlite3pp::transaction* transaction) {
    return OnRfidReceivedOrRemoved(card, "rfid-received", transaction);
}

bool RecorderDB::OnRfidRemoved(std::string_view card, sqlite3pp::transaction* transaction) {
    return OnRfidReceivedOrRemoved(card, "rfid-removed", transaction);
}

// Takes the same two ways as a device event: through the queue, behind what already waits, or
// directly inside the caller's transaction. The time is read first, so that waiting for the lock
// does not shift it.
bool RecorderDB::OnRfidReceivedOrRemoved(std::string_view card, const char* eventName,
                                         sqlite3pp::transaction* transaction) {
    QueuedEvent event;
    event.m_name = eventName;
    event.m_time = m_clock();
    event.m_card = card;
    if (!transaction) return RecordNow(std::move(event));
    WriteLock lock(*this);
    return WriteCardEvent(event, transaction) == EventWrite::Written;
}

// Stamped here and not when written: the event writer may reach it much later.
void RecorderDB::QueueCardEvent(const char* eventName, std::string_view card) {
    QueuedEvent event;
    event.m_name = eventName;
    event.m_time = m_clock();
    event.m_card = card;
    Queue(std::move(event));
}

// The record may hold the event by reference, as WriteEvent runs it before it returns. A record
// that is kept or chained, like a device's, needs copies instead.
RecorderDB::EventWrite RecorderDB::WriteCardEvent(const QueuedEvent& event, sqlite3pp::transaction* transaction) {
    return WriteEvent(
        event.m_name, transaction,
        [this, &event](std::int64_t time) {
            return WriteStatement(m_db, m_writeFault,
                                  "INSERT INTO rfid_events (TimeStamp, EventID, RFID) VALUES "
                                  "(:timestamp, (SELECT ID FROM event_id WHERE Name = :eventname), :rfid)")
                .Int64(":timestamp", time)
                .Text(":eventname", event.m_name)
                .Text(":rfid", event.m_card)
                .Run("Could not insert into rfid_events (%d) : %s");
        },
        event.m_time);
}

}  // namespace qdrm
