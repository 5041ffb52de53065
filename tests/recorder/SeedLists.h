#pragma once
// Long lists made quickly: one hub's snapshot stored through the recorder's own call (its
// hub and its phone), then written by SQLite itself from a generated series, `count` of
// each: health samples every 30 s, each with an unacknowledged over-voltage alarm; the
// phone's attaches and detaches in turn, every 30 s; and card reads and removals of one
// card, one a second.
#include <cstdint>
#include <filesystem>
#include <string>

#include "RecorderTestSupport.h"

namespace qdrm::test {

struct SeededLists {
    std::string m_hub = "LISTS1";
    std::string Phone() const { return m_hub + "-PHONE"; }
    std::string m_card = "CARD1";
    std::int64_t m_first = 1'700'000'000;
    std::int64_t m_count = 60'000;
};

inline void SeedLists(const std::filesystem::path& file, const SeededLists& lists) {
    TestClock clock(lists.m_first - 30);
    {
        RecorderDB db(file, clock.Function());
        SnapshotBuilder hub(lists.m_hub);
        hub.Device(1, lists.Phone(), 500);
        db.StoreState(hub.Get());
    }
    pbs::Health health;
    health.mutable_m_5vone()->set_m_current(5.6f);
    health.mutable_m_5vone()->set_m_flags(pbs::VoltageFlags_OverVoltage);

    Reader reader(file);
    auto& db = reader.Database();
    // One statement over the series 0 to count - 1 (n.i); `bind` binds the rest.
    const auto generate = [&](sqlite3pp::SqlText sql, auto&& bind) {
        sqlite3pp::statement statement(db, sql);
        statement.BindInt64(":count", lists.m_count);
        statement.BindInt64(":first", lists.m_first);
        bind(statement);
        statement.Step();
    };
    const auto hub = [&](sqlite3pp::statement& statement) { statement.BindText(":hub", lists.m_hub); };
    db.Execute("BEGIN");
    db.Execute("DELETE FROM health; DELETE FROM hub_events;");
    generate("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
             "INSERT INTO health (HubID, TimeStamp, Data) SELECT (SELECT ID FROM hub WHERE SerialNumber = :hub), "
             ":first + i * 30, :data FROM n;",
             [&](sqlite3pp::statement& statement) {
                 hub(statement);
                 statement.BindText(":data", health.SerializeAsString());
             });
    db.Execute("INSERT INTO hub_events (TimeStamp, HubID, EventID, AcknowledgeTimeStamp) SELECT TimeStamp, HubID, "
               "(SELECT ID FROM event_id WHERE Name = 'over-voltage'), 0 FROM health ORDER BY TimeStamp;");
    generate("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
             "INSERT INTO events (TimeStamp, DeviceID, EventID, HubID, HubPortID) SELECT :first + i * 30, "
             "(SELECT ID FROM device WHERE SerialNumber = :device), (SELECT ID FROM event_id WHERE Name = "
             "CASE WHEN i % 2 = 0 THEN 'usb-device-attached' ELSE 'usb-device-detached' END), "
             "(SELECT ID FROM hub WHERE SerialNumber = :hub), 1 FROM n;",
             [&](sqlite3pp::statement& statement) {
                 hub(statement);
                 statement.BindText(":device", lists.Phone());
             });
    generate("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
             "INSERT INTO rfid_events (TimeStamp, EventID, RFID) SELECT :first + i, (SELECT ID FROM event_id WHERE "
             "Name = CASE WHEN i % 2 = 0 THEN 'rfid-received' ELSE 'rfid-removed' END), :card FROM n;",
             [&](sqlite3pp::statement& statement) { statement.BindText(":card", lists.m_card); });
    db.Execute("COMMIT");
}

}  // namespace qdrm::test
