#pragma once
// Snapshots as the API service sends them, a clock the test sets, and reading the
// recorder's database back with plain statements.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "ChildProcess.h"
#include "DataStorage_protobuf.pb.h"
#include "TempFolder.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/http/HistoryQuery.h"
#include "qdrmrecorder/http/ListQuery.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::test {

// A hub snapshot built port by port.
class SnapshotBuilder {
public:
    explicit SnapshotBuilder(const std::string& hubSerial, int ports = 0) {
        auto* hardware = m_snapshot.mutable_m_hardwareinfo();
        hardware->set_m_serialnumber(hubSerial);
        hardware->set_m_manufacturer("Quendarium");
        hardware->set_m_model("Q16");
        hardware->set_m_firmwarerevision("2.1.0");
        hardware->set_m_bootloaderrevision("1.0.2");
        hardware->set_m_formfactor("rack");
        m_snapshot.set_m_keyframe(true);
        for (int id = 1; id <= ports; ++id) Port(id, pbs::PortMode_Off, 0);
    }

    // A port in a mode with a current (mA); replaces a port of the same id.
    pbs::SlotState& Port(int id, pbs::PortMode mode, int milliAmps, int voltage10mV = 0) {
        pbs::SlotState* port = nullptr;
        for (auto& existing : *m_snapshot.mutable_m_slots()->mutable_m_slots())
            if (existing.m_id() == id) port = &existing;
        if (!port) port = m_snapshot.mutable_m_slots()->add_m_slots();
        port->Clear();
        port->set_m_id(id);
        port->set_m_mode(mode);
        port->set_m_milliamps(milliAmps);
        if (voltage10mV != 0) {
            port->set_m_voltage10mv(voltage10mV);
            port->set_m_voltagepresent(true);
        }
        return *port;
    }
    // A device on a port that syncs and draws current.
    pbs::SlotState& Device(int id, const std::string& serial, int milliAmps = 500, const std::string& description = "Pixel") {
        pbs::SlotState& port = Port(id, pbs::PortMode_Sync, milliAmps, 500);
        auto* device = port.mutable_m_connecteddevice();
        device->set_m_serial(serial);
        device->set_m_vid(0x18d1);
        device->set_m_pid(0x4ee7);
        device->set_m_manufacturer("Google");
        device->set_m_description(description);
        return port;
    }
    SnapshotBuilder& Rails(float fiveVolt, int fiveVoltFlags, float twelveVolt = 0, int twelveVoltFlags = 0) {
        auto* health = m_snapshot.mutable_m_health();
        health->mutable_m_5vone()->set_m_current(fiveVolt);
        health->mutable_m_5vone()->set_m_flags(static_cast<pbs::VoltageFlags>(fiveVoltFlags));
        if (twelveVolt != 0 || twelveVoltFlags != 0) {
            health->mutable_m_12v()->set_m_current(twelveVolt);
            health->mutable_m_12v()->set_m_flags(static_cast<pbs::VoltageFlags>(twelveVoltFlags));
        }
        return *this;
    }
    SnapshotBuilder& Temperature(float celsius, int flags) {
        auto* temperature = m_snapshot.mutable_m_health()->mutable_m_temperature();
        temperature->set_m_current(celsius);
        temperature->set_m_flags(static_cast<pbs::TemperatureFlags>(flags));
        return *this;
    }

    const pbs::Device& Get() const { return m_snapshot; }
    pbs::Device& Mutable() { return m_snapshot; }

private:
    pbs::Device m_snapshot;
};

// The database's clock, set by the test.
class TestClock {
public:
    explicit TestClock(std::int64_t now = 1000) : m_now(now) {}
    RecorderDB::Clock Function() {
        return [this] { return m_now.load(); };
    }
    void Set(std::int64_t now) { m_now = now; }
    std::int64_t Now() const { return m_now.load(); }

private:
    std::atomic<std::int64_t> m_now;
};

// A second connection to the file, for reading it back (and holding it, where a test must).
class Reader {
public:
    explicit Reader(const std::filesystem::path& file)
        : m_db(file, 0x00000002 /* SQLITE_OPEN_READWRITE */) {}

    // The first column of every row, as text ("NULL" for NULL).
    std::vector<std::string> Column(sqlite3pp::SqlText sql) {
        sqlite3pp::statement statement(m_db, sql);
        std::vector<std::string> values;
        while (statement.NextRow()) {
            const std::string_view text = statement.ColumnText(0);
            values.emplace_back(text.data() ? std::string(text) : std::string("NULL"));
        }
        return values;
    }
    std::int64_t Number(sqlite3pp::SqlText sql) {
        sqlite3pp::statement statement(m_db, sql);
        return statement.NextRow() ? statement.ColumnInt64(0) : -1;
    }
    sqlite3pp::database& Database() { return m_db; }

private:
    sqlite3pp::database m_db;
};

// Another process holding the database's write lock until it is released. It waits for
// the locks of others as a second program would (the recorder's check of the whole file
// reads the file while a commit must wait for it): its lock and its commit fail only when
// something holds the file for a minute.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file) : m_reader(file) {
        m_held = m_reader.Database().Execute("PRAGMA busy_timeout=60000; BEGIN IMMEDIATE") == 0;
    }
    bool Held() const { return m_held; }
    // True once the lock is let go.
    bool Release() {
        const bool committed = m_reader.Database().Execute("COMMIT") == 0;
        EXPECT_TRUE(committed) << "the holder's commit: " << m_reader.Database().ErrorMessage();
        return committed;
    }

private:
    Reader m_reader;
    bool m_held = false;
};

// Another process holding the database's write lock until it is released or ends.
class LockingProcess {
public:
    explicit LockingProcess(const std::filesystem::path& file)
        : m_process({"/usr/bin/python3", "-c",
                     "import sqlite3, sys, time\n"
                     "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                     "c.execute('BEGIN IMMEDIATE')\n"
                     "print('held', flush=True)\n"
                     "time.sleep(3600)\n",
                     file.string()}) {
        m_held = m_process.WaitForOutput("held\n", std::chrono::seconds(60));
    }
    ~LockingProcess() { Release(); }
    bool Held() const { return m_held; }
    // The process ends, and the system lets its lock go.
    void Release() {
        if (m_released) return;
        m_released = true;
        ::kill(m_process.Pid(), SIGKILL);
        m_process.Wait(std::chrono::seconds(30));
    }
    const std::string& Output() const { return m_process.Output(); }

private:
    ChildProcess m_process;
    bool m_held = false;
    bool m_released = false;
};

// A file damaged where reading its header and schema does not look, as a failing disk
// leaves it: the first bytes of the card events' table's root page overwritten.
inline void DamageCardEventsTable(const std::filesystem::path& file) {
    std::int64_t page = 0;
    std::int64_t pageSize = 0;
    {
        Reader reader(file);
        page = reader.Number("SELECT rootpage FROM sqlite_master WHERE name = 'rfid_events'");
        pageSize = reader.Number("PRAGMA page_size");
    }
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp((page - 1) * pageSize);
    bytes.write(std::string(16, '\xff').data(), 16);
}

// The card events: time and card.
inline std::vector<std::string> CardEvents(const std::filesystem::path& file) {
    return Reader(file).Column("SELECT TimeStamp || ' ' || RFID FROM rfid_events ORDER BY ID");
}

// The database the test holds, as the HTTP API's queries take it.
inline std::shared_ptr<RecorderDB> Unowned(RecorderDB& db) { return {&db, [](RecorderDB*) {}}; }

// Every entry of a history or a list opened as the HTTP API opens it; nothing when it
// is null (an unknown device or hub), or for a failure.
template <typename Entry>
std::optional<std::vector<Entry>> ReadEntries(history::BucketedHistory<Entry>* opened) {
    if (!opened || !opened->Count(0, std::numeric_limits<std::uint64_t>::max() - 1)) return std::nullopt;
    std::vector<Entry> entries;
    if (!opened->Visit(0, opened->Total(), [&](const Entry& entry) { entries.push_back(entry); })) return std::nullopt;
    return entries;
}

// Every entry of a bucketed history; `open` is one of the history::Open...History functions.
template <typename Bucket, typename Open>
std::optional<std::vector<Bucket>> ReadHistory(Open open, RecorderDB& db, const std::string& serial,
                                               std::int64_t start, std::int64_t end, std::int64_t step = 1) {
    query::QueryResult result;
    return ReadEntries(open(result, Unowned(db), serial, query::BucketWindow{start, end, step}).get());
}

// A database in a private folder with a test clock.
class DatabaseFixture {
protected:
    // A database on a file logs from a thread of its own once it is open: the capturing
    // sink is added before, as the logger's sinks may not change while another thread logs.
    DatabaseFixture() { CapturingAppender::Instance(); }

    std::filesystem::path File() const { return m_folder / RecorderDB::kFileName; }

    TempFolder m_folder;
    TestClock m_clock;
};

}  // namespace qdrm::test
