#pragma once
// Snapshots as the API service sends them, a clock the test sets, and reading the
// recorder's database back with plain statements.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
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
        m_process.Signal(SIGKILL);
        m_process.Wait(std::chrono::seconds(30));
    }
    const std::string& Output() const { return m_process.Output(); }

private:
    ChildProcess m_process;
    bool m_held = false;
    bool m_released = false;
};

// Damage where reading a file's header and schema does not look, as a failing disk leaves
// it, in the card events that a start neither reads nor writes: the first bytes of the
// table's root page overwritten, on which SQLite's check itself fails; a wrong count of
// fragmented bytes in the table's page, and a cell of the index's page pointing past its
// end, which the check reports as rows of its own.
enum class PageDamage { HeaderOverwritten, FragmentCount, IndexCellOutOfRange };

struct PageDamageCase {
    PageDamage damage;
    const char* name;
    // What the check says of it.
    std::string said;
};

inline std::vector<PageDamageCase> PageDamageCases() {
    return {
        {PageDamage::HeaderOverwritten, "a page header overwritten", "database disk image is malformed"},
        {PageDamage::FragmentCount, "a wrong fragment count", "Fragmentation of 0 bytes reported as 37 on page "},
        {PageDamage::IndexCellOutOfRange, "an index cell out of range", ": Offset 65000 out of range "},
    };
}

// Damages the recorder's database `file`, which no program has open.
inline void DamageCardEvents(const std::filesystem::path& file, PageDamage damage) {
    std::int64_t page = 0;
    std::int64_t pageSize = 0;
    {
        Reader reader(file);
        // Cards on the pages, so that their cells are counted; and all of it in the file itself.
        EXPECT_EQ(reader.Database().Execute("INSERT INTO rfid_events (TimeStamp, EventID, RFID) VALUES "
                                            "(10, 6, '04A1'), (20, 7, '04A1'), (30, 6, '04B2');"
                                            "PRAGMA wal_checkpoint(TRUNCATE);"),
                  0)
            << reader.Database().ErrorMessage();
        if (damage == PageDamage::IndexCellOutOfRange)
            page = reader.Number("SELECT rootpage FROM sqlite_master WHERE name = 'idx_rfid_events'");
        else
            page = reader.Number("SELECT rootpage FROM sqlite_master WHERE name = 'rfid_events'");
        pageSize = reader.Number("PRAGMA page_size");
    }
    // A leaf page's header: its kind, the first free block, the count of cells, where they
    // begin and the fragmented bytes, then a pointer to each cell.
    struct Bytes {
        std::int64_t at;
        std::string written;
    };
    const Bytes bytes = damage == PageDamage::HeaderOverwritten ? Bytes{0, std::string(16, '\xff')}
                        : damage == PageDamage::FragmentCount   ? Bytes{7, std::string(1, '\x25')}
                                                                : Bytes{8, std::string("\xfd\xe8", 2)};
    std::fstream opened(file, std::ios::in | std::ios::out | std::ios::binary);
    opened.seekp((page - 1) * pageSize + bytes.at);
    opened.write(bytes.written.data(), static_cast<std::streamsize>(bytes.written.size()));
    EXPECT_TRUE(opened.good());
}

// Fills a recorder database that no program has open to about 400 MB in a few seconds
// (its check takes about a second), or to 4 KB a row of `rows`: hubs whose records fill a
// page each, written without a journal.
inline void FillWithLargeRecords(const std::filesystem::path& file, std::int64_t rows = 100000) {
    qdrm::sqlite3pp::database db(file, 0x00000002 /* SQLITE_OPEN_READWRITE */);
    ASSERT_EQ(db.Execute("PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF;"), 0)
        << db.ErrorMessage();
    {
        qdrm::sqlite3pp::statement fill(
            db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :rows) "
                "INSERT INTO hub (SerialNumber, Data) SELECT printf('LARGE%d', i), zeroblob(3000) FROM n;");
        fill.BindInt64(":rows", rows);
        ASSERT_EQ(fill.Step(), 101 /* SQLITE_DONE */) << db.ErrorMessage();
    }
    ASSERT_EQ(db.Execute("PRAGMA journal_mode=WAL;"), 0) << db.ErrorMessage();
}

// How long SQLite's check of the whole file takes when nothing ends it.
inline std::chrono::steady_clock::duration UninterruptedCheckTime(const std::filesystem::path& file) {
    // Read and write: its close, the last one, removes the log and index its reads made.
    qdrm::sqlite3pp::database db(file, 0x00000002 /* SQLITE_OPEN_READWRITE */);
    const auto began = std::chrono::steady_clock::now();
    qdrm::sqlite3pp::statement check(db, "PRAGMA quick_check;");
    EXPECT_TRUE(check.NextRow());
    EXPECT_EQ(check.ColumnText(0), "ok");
    return std::chrono::steady_clock::now() - began;
}

// Another program's write-back of the log cut short (the sqlite3 program interrupted or
// killed, a full disk), as SQLite leaves it: it writes the latest committed frame of each
// page into the file, page after page in their order, and counts the frames written back in
// the log's index only once all are written. Here the first `pages` of them are written and
// the index is left as it is; no connection may be reading meanwhile. How many were written.
inline std::size_t WriteBackCutShort(const std::filesystem::path& file, std::size_t pages) {
    std::ifstream log(file.string() + "-wal", std::ios::binary);
    const auto bigEndian = [](const unsigned char* at) {
        return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
    };
    unsigned char header[32];
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    const std::uint32_t pageSize = bigEndian(header + 8);
    // Page number to its latest frame's page, up to the last commit: a frame whose salts are
    // not the log's is one of a log before, which SQLite does not read.
    std::map<std::uint32_t, std::string> committed, pending;
    unsigned char frame[24];
    std::string page(pageSize, '\0');
    while (log.read(reinterpret_cast<char*>(frame), sizeof frame) && log.read(page.data(), pageSize)) {
        if (std::memcmp(frame + 8, header + 16, 8) != 0) break;
        pending[bigEndian(frame)] = page;
        if (bigEndian(frame + 4) == 0) continue;
        for (auto& [number, latest] : pending) committed[number] = std::move(latest);
        pending.clear();
    }
    std::fstream database(file, std::ios::in | std::ios::out | std::ios::binary);
    std::size_t written = 0;
    for (auto at = committed.begin(); at != committed.end() && written < pages; ++at, ++written) {
        database.seekp(static_cast<std::streamoff>(at->first - 1) * pageSize);
        database.write(at->second.data(), pageSize);
    }
    database.flush();
    return database.good() ? written : 0;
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
