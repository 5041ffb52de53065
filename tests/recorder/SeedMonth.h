#pragma once
// A long history made quickly: one hub's snapshot stored through the recorder's own call
// (its hub and device rows), then a sample every 30 s on each port for as many days as
// asked, written by SQLite itself from a generated series. Port 1 holds a device, the
// others draw current without one; every health sample has its rails.
#include <cstdint>
#include <filesystem>
#include <string>

#include "RecorderTestSupport.h"

namespace qdrm::test {

struct SeededMonth {
    std::int64_t m_first = 1'700'000'000;
    int m_ports = 4;
    int m_days = 30;
    std::int64_t Samples() const { return static_cast<std::int64_t>(m_days) * 2880; }
    std::int64_t Rows() const { return Samples() * m_ports; }
};

inline void SeedMonth(const std::filesystem::path& file, const std::string& hubSerial, const SeededMonth& month) {
    TestClock clock(month.m_first - 30);
    {
        RecorderDB db(file, clock.Function());
        SnapshotBuilder hub(hubSerial);
        hub.Device(1, hubSerial + "-PHONE", 500);
        hub.Rails(5.0f, 0, 12.0f, 0).Temperature(30.0f, 0);
        db.StoreState(hub.Get());
    }
    pbs::SlotState state;
    state.set_m_milliamps(480);
    state.set_m_voltage10mv(505);
    state.set_m_voltagepresent(true);
    pbs::Health health;
    health.mutable_m_5vone()->set_m_current(5.05f);
    health.mutable_m_12v()->set_m_current(12.1f);
    health.mutable_m_temperature()->set_m_current(31.0f);

    Reader reader(file);
    auto& db = reader.Database();
    db.Execute("BEGIN");
    // The snapshot's own samples go: the series alone remains.
    db.Execute("DELETE FROM portstate; DELETE FROM health;");
    {
        sqlite3pp::statement ports(
            db,
            "WITH RECURSIVE sample(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM sample WHERE n + 1 < :samples), "
            "port(p) AS (SELECT 1 UNION ALL SELECT p + 1 FROM port WHERE p + 1 <= :ports) "
            "INSERT INTO portstate (HubID, PortID, TimeStamp, DeviceID, Data) "
            "SELECT (SELECT ID FROM hub WHERE SerialNumber = :hub), p, :first + n * 30, "
            "CASE WHEN p = 1 THEN (SELECT ID FROM device WHERE SerialNumber = :device) END, :data "
            "FROM sample, port ORDER BY n, p;");
        ports.BindInt64(":samples", month.Samples());
        ports.BindInt64(":ports", month.m_ports);
        ports.BindText(":hub", hubSerial);
        ports.BindText(":device", hubSerial + "-PHONE");
        ports.BindInt64(":first", month.m_first);
        ports.BindText(":data", state.SerializeAsString());
        ports.Step();
        sqlite3pp::statement samples(
            db,
            "WITH RECURSIVE sample(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM sample WHERE n + 1 < :samples) "
            "INSERT INTO health (HubID, TimeStamp, Data) "
            "SELECT (SELECT ID FROM hub WHERE SerialNumber = :hub), :first + n * 30, :data FROM sample;");
        samples.BindInt64(":samples", month.Samples());
        samples.BindText(":hub", hubSerial);
        samples.BindInt64(":first", month.m_first);
        samples.BindText(":data", health.SerializeAsString());
        samples.Step();
    }
    db.Execute("COMMIT");
}

}  // namespace qdrm::test
