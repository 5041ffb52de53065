// Storing one hub snapshot: hub row, last sight, health with its alarms, the devices on
// the ports and the ports' states, in one transaction with one time stamp.
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "DayCounts.h"
#include "SamplesTaken.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Transaction.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
using recorderdb::WriteStatement;

constexpr int kPortModeOff = pbs::PortMode_Off;  // 'O'

}  // namespace

// Where the key is already there, OR IGNORE leaves the row as it is, so FirstSeen keeps the time
// of the first insert.
bool RecorderDB::InsertBlankHub(const std::string& serial, std::int64_t time) {
    return WriteStatement(m_db, m_writeFault,
                          "INSERT OR IGNORE INTO hub (SerialNumber, FirstSeen) VALUES (:serialnumber, :firstseen)")
        .Text(":serialnumber", serial)
        .Int64(":firstseen", time)
        .Run("Could not insert into hub (%d) : %s");
}

// The blank insert makes sure that a row exists, and the update then rewrites Data on each call.
// An INSERT OR REPLACE would delete and recreate the row, losing FirstSeen and possibly the ID
// that health, event and port rows refer to.
bool RecorderDB::InsertHub(const std::string& serial, const std::string& hardwareData, std::int64_t time) {
    if (!InsertBlankHub(serial, time)) return false;
    return WriteStatement(m_db, m_writeFault, "UPDATE hub SET Data = :data WHERE SerialNumber = :serialnumber;")
        .Data(":data", hardwareData)
        .Text(":serialnumber", serial)
        .Run("Could not insert into hub (%d) : %s");
}

// An UPDATE that matches no row is no error in SQLite, so the hub row has to be inserted before
// this call for the time to be kept.
bool RecorderDB::UpdateHubLastSeen(const std::string& serial, std::int64_t time) {
    return WriteStatement(m_db, m_writeFault,
                          "UPDATE hub SET LastSeen = :lastseen WHERE (SerialNumber = :serialnumber)")
        .Int64(":lastseen", time)
        .Text(":serialnumber", serial)
        .Run("Could not update hub lastseen (%d) : %s");
}

// Hub and event are looked up by text inside the INSERT. A serial or name without a row makes its
// subquery NULL, so `eventName` has to be spelled exactly as in event_id.
bool RecorderDB::InsertHubEvent(const std::string& serial, const char* eventName, std::int64_t time) {
    return WriteStatement(m_db, m_writeFault,
                          "INSERT INTO hub_events (TimeStamp, HubID, EventID, AcknowledgeTimeStamp) VALUES (:timestamp, "
                          "(SELECT ID FROM hub WHERE SerialNumber = :hubserial), "
                          "(SELECT ID FROM event_id WHERE Name = :eventname), 0)")
        .Int64(":timestamp", time)
        .Text(":hubserial", serial)
        .Text(":eventname", eventName)
        .Run("Could not insert into events (%d) : %s");
}

void RecorderDB::InsertHubHealth(const pbs::Device& snapshot, const std::string& serial, std::int64_t time) {
    // A snapshot without health (the hub's readings were not current) has no sample to store.
    if (!snapshot.has_m_health()) return;
    const pbs::Health& health = snapshot.m_health();
    // The outcome has to tell a written row from one already held, because the alarms below depend
    // on it. The lambda gives RunUnlessTaken the means to ask.
    const WriteStatement::Outcome inserted =
        WriteStatement(m_db, m_writeFault,
                       "INSERT INTO health (HubID, TimeStamp, Data) VALUES ("
                       "(SELECT ID FROM hub WHERE SerialNumber = :hubserial), :timestamp, :data)")
            .Text(":hubserial", serial)
            .Int64(":timestamp", time)
            .Data(":data", health.SerializeAsString())
            .RunUnlessTaken("Could not insert into health (%d) : %s", [&] {
                // A health row has no port, hence the 0. The binder is empty because the query
                // uses only the two parameters that SampleTaken binds itself.
                return SampleTaken(recorderdb::SampleRow::Health, serial, time, 0,
                                   "SELECT EXISTS (SELECT 1 FROM health WHERE TimeStamp = :timestamp AND "
                                   "HubID = (SELECT ID FROM hub WHERE SerialNumber = :hubserial))",
                                   [](sqlite3pp::statement&) {});
            });
    // A second snapshot within the same second adds no alarms either.
    if (inserted != WriteStatement::Outcome::Written) return;
    if (health.m_temperature().m_flags() != 0) InsertHubEvent(serial, "over-temperature", time);
    // Each rail raises its own events, and the event row does not say which rail it was. Two rails
    // under voltage therefore give two under-voltage rows with the same time.
    for (const pbs::VoltageRail* rail : {&health.m_5vone(), &health.m_5vtwo(), &health.m_12v()}) {
        // The flags are separate bits, tested one by one, so a rail with both set raises both
        // events.
        const int flags = rail->m_flags();
        if (flags & pbs::VoltageFlags_OverVoltage) InsertHubEvent(serial, "over-voltage", time);
        if (flags & pbs::VoltageFlags_UnderVoltage) InsertHubEvent(serial, "under-voltage", time);
    }
}

// Unlike InsertHub, no update follows: a device that is already known keeps the Data and FirstSeen
// of its first insert.
bool RecorderDB::InsertDevice(const std::string& serial, const std::string& data, std::int64_t time) {
    return WriteStatement(m_db, m_writeFault,
                          "INSERT OR IGNORE INTO device (SerialNumber, Data, FirstSeen) "
                          "VALUES (:serialnumber, :data, :firstseen)")
        .Text(":serialnumber", serial)
        .Data(":data", data)
        .Int64(":firstseen", time)
        .Run("Could not insert into device (%d) : %s");
}

bool RecorderDB::UpdateDeviceLastSeen(const std::string& serial, std::int64_t time) {
    return WriteStatement(m_db, m_writeFault,
                          "UPDATE device SET LastSeen = :lastseen WHERE (SerialNumber = :serialnumber)")
        .Int64(":lastseen", time)
        .Text(":serialnumber", serial)
        .Run("Could not update device lastseen (%d) : %s");
}

// Empty phone texts leave their columns alone, so a device that reports no phone details this time
// keeps the last known ones. The steps run in order, and a failed one ends the call.
void RecorderDB::UpdateDeviceDetails(const std::string& serial, const std::string& phoneSerial,
                                     const std::string& phoneIdentity, std::int64_t time) {
    if (!UpdateDeviceLastSeen(serial, time)) return;
    if (!phoneSerial.empty() &&
        !WriteStatement(m_db, m_writeFault,
                        "UPDATE device SET PhoneSerialNumber = :phoneserial WHERE (SerialNumber = :serialnumber)")
             .Text(":phoneserial", phoneSerial)
             .Text(":serialnumber", serial)
             .Run("Could not update device phone serial number (%d) : %s"))
        return;
    if (!phoneIdentity.empty())
        WriteStatement(m_db, m_writeFault,
                       "UPDATE device SET PhoneIdentity = :identity WHERE (SerialNumber = :serialnumber)")
            .Text(":identity", phoneIdentity)
            .Text(":serialnumber", serial)
            .Run("Could not update device phone identity (%d) : %s");
}

// Returns true for a row already held as well as for one written; only a failed write gives false.
// An empty device serial finds no device, as WriteSnapshot stores none under it, and leaves
// DeviceID NULL.
bool RecorderDB::InsertPortState(const std::string& hubSerial, std::int32_t port, std::int64_t time,
                                 const std::string& deviceSerial, const std::string& data) {
    {
        // The day's counts no longer hold.
        std::lock_guard counts(m_dayCountsMutex);
        // The inner block releases the counts mutex before the statement runs. The day is
        // forgotten before the outcome of the insert is known.
        m_dayCounts->Forget(recorderdb::DayCounts::DayOf(time));
    }
    // The port's row, or the device's on another port, of the hub's sample of that second.
    return WriteStatement(m_db, m_writeFault,
                          "INSERT INTO portstate (HubID, PortID, TimeStamp, DeviceID, Data) VALUES ("
                          "(SELECT ID FROM hub WHERE SerialNumber = :hubserial), :portid, :timestamp, "
                          "(SELECT ID FROM device WHERE SerialNumber = :deviceserial), :data)")
               .Text(":hubserial", hubSerial)
               .Int64(":portid", port)
               .Int64(":timestamp", time)
               .Text(":deviceserial", deviceSerial)
               .Data(":data", data)
               .RunUnlessTaken("Could not insert into portstate (%d) : %s", [&] {
                   // The device test catches a device already recorded on port 3 that shows up on
                   // port 5 in the same second. Without a device its subquery is NULL, a
                   // comparison with NULL is not true, and the port alone decides.
                   return SampleTaken(recorderdb::SampleRow::Port, hubSerial, time, port,
                                      "SELECT EXISTS (SELECT 1 FROM portstate WHERE TimeStamp = :timestamp AND "
                                      "HubID = (SELECT ID FROM hub WHERE SerialNumber = :hubserial) AND "
                                      "(PortID = :portid OR "
                                      "DeviceID = (SELECT ID FROM device WHERE SerialNumber = :deviceserial)))",
                                      [&](sqlite3pp::statement& found) {
                                          found.BindInt64(":portid", port);
                                          found.BindText(":deviceserial", deviceSerial);
                                      });
               }) != WriteStatement::Outcome::Failed;
}

// Answers whether the hub's sample of that second already holds the row, and counts the row as
// left out if so. `holder` must use :hubserial and :timestamp; `bind` supplies whatever other
// parameters it names.
bool RecorderDB::SampleTaken(recorderdb::SampleRow row, const std::string& hubSerial, std::int64_t time, int port,
                             sqlite3pp::SqlText holder, const std::function<void(sqlite3pp::statement&)>& bind) {
    sqlite3pp::statement found(m_db, holder);
    found.BindText(":hubserial", hubSerial);
    found.BindInt64(":timestamp", time);
    bind(found);
    // SELECT EXISTS yields one row holding 0 or 1, so the column's value, not the presence of a
    // row, gives the answer.
    if (!found.NextRow() || found.ColumnInt64(0) == 0) return false;
    m_samplesTaken->Taken(row, hubSerial, time, port);
    return true;
}

// Each step has its own try block, so an exception in one does not keep the later ones from
// running. The result is false only when UpdateHubLastSeen reports failure; other faults show in
// `m_writeFault`, which StoreStates compares before and after.
bool RecorderDB::WriteSnapshot(const pbs::Device& snapshot, std::int64_t now) {
    const pbs::HardwareInfo& hardware = snapshot.m_hardwareinfo();
    const std::string& serial = hardware.m_serialnumber();
    QDRM_LOG_DEBUG(kDatabaseSection, "Storing data for %s : %s", PrintableText(hardware.m_model()).c_str(),
                   PrintableText(serial).c_str());
    try {
        // The hub comes first because the health, event and port inserts look up its ID by serial.
        InsertHub(serial, hardware.SerializeAsString(), now);
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Exception at 1 while storing data : %s", e.what());
    }
    try {
        if (!UpdateHubLastSeen(serial, now)) return false;
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Exception at 2 while storing data : %s", e.what());
    }
    try {
        InsertHubHealth(snapshot, serial, now);
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Exception at 3 while storing data : %s", e.what());
    }

    const auto& ports = snapshot.m_slots().m_slots();
    // Device rows go in ahead of the port states, whose insert looks up the device's ID by serial.
    // A device inserted later would leave that link NULL.
    for (const pbs::SlotState& port : ports) {
        const std::string& deviceSerial = port.m_connecteddevice().m_serial();
        if (deviceSerial.empty()) continue;
        try {
            InsertDevice(deviceSerial, port.m_connecteddevice().SerializeAsString(), now);
        } catch (const std::exception& e) {
            m_writeFault.Occurred("Exception at 4(%d) while storing data : %s", port.m_id(), e.what());
        }
    }
    // One message serves all ports. CopyFrom clears it before copying, so nothing of the previous
    // port remains.
    pbs::SlotState state;
    for (const pbs::SlotState& port : ports) {
        const std::string& deviceSerial = port.m_connecteddevice().m_serial();
        if (!deviceSerial.empty()) {
            try {
                UpdateDeviceDetails(deviceSerial, port.m_battery().m_internalserialnumber(),
                                    port.m_battery().m_identity(), now);
            } catch (const std::exception& e) {
                m_writeFault.Occurred("Exception at 5(%d) while storing data : %s", port.m_id(), e.what());
            }
        }
        // Ports that are off, or on without current and without a device, get no row.
        if (deviceSerial.empty() && (port.m_mode() == kPortModeOff || port.m_milliamps() == 0)) continue;
        try {
            state.CopyFrom(port);
            state.clear_m_connecteddevice();  // the row links the device instead
            InsertPortState(serial, port.m_id(), now, deviceSerial, state.SerializeAsString());
        } catch (const std::exception& e) {
            m_writeFault.Occurred("Exception at 6(%d) while storing data : %s", port.m_id(), e.what());
        }
    }
    return true;
}

// True means that the snapshot was counted as stored, which does not rule out a fault in one of
// its later rows.
bool RecorderDB::StoreState(const pbs::Device& snapshot) {
    return StoreStates(std::span<const pbs::Device>(&snapshot, 1)) == 1;
}

// Returns how many snapshots WriteSnapshot accepted. An exception that reaches this level, from
// the commit too, makes it 0 for the whole batch.
std::size_t RecorderDB::StoreStates(std::span<const pbs::Device> snapshots) {
    try {
        WriteLock lock(*this);
        // Events that wait in the queue go first, with their own times.
        WritePendingEvents();
        if (!EnsureSchema()) return 0;
        // Read after the queued events are written, so that faults from those do not count against
        // this batch.
        const std::uint64_t failures = m_writeFault.Occurrences();
        // One commit for them all: each commit writes every page it touched to the log
        // again, and the hub and device pages are shared by all snapshots.
        sqlite3pp::transaction transaction(m_db);
        std::size_t stored = 0;
        for (const pbs::Device& snapshot : snapshots) {
            // The savepoint sets one snapshot's writes apart from the others in the shared
            // transaction, and is released only if WriteSnapshot accepts them.
            sqlite3pp::savepoint own(m_db);
            // The clock is read once for each snapshot, so all rows of one share a time, while two
            // snapshots of a batch may fall into different seconds.
            if (WriteSnapshot(snapshot, m_clock())) {
                own.Release();
                ++stored;
            }
        }
        // The result holds positions in `m_unplacedAttaches`, so that list must not change before
        // the erase loop below.
        const std::vector<std::size_t> placed = PlaceAttaches(snapshots, transaction);
        QDRM_LOG_DEBUG(kDatabaseSection, "Committing...");
        transaction.Commit();
        QDRM_LOG_DEBUG(kDatabaseSection, "DONE!");
        // Only now are the placed attaches in the file: a commit that fails keeps them.
        for (auto at = placed.rbegin(); at != placed.rend(); ++at)
            m_unplacedAttaches.erase(m_unplacedAttaches.begin() + static_cast<std::ptrdiff_t>(*at));
        // Both tests are needed: a port row that throws raises the fault count although its
        // snapshot still counts as stored.
        if (stored == snapshots.size() && m_writeFault.Occurrences() == failures)
            m_writeFault.Cleared();
        else
            WriteFailed();
        return stored;
    } catch (const std::exception& e) {
        m_writeFault.Occurred("Exception while storing data : %s", e.what());
        WriteFailed();
        QDRM_LOG_DEBUG(kDatabaseSection, "Storing finished");
        return 0;
    }
}

}  // namespace qdrm
