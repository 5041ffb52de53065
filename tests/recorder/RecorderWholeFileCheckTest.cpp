// The check of the whole database file reads every page, which on a file of gigabytes
// takes minutes, and SQLite looks at no progress handler while it walks a B-tree: the stop
// ends a check under way at once, wherever it runs, and says that it was cut short.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FullDisk.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace {

using namespace std::chrono_literals;
using qdrm::RecorderDB;
using Clock = std::chrono::steady_clock;

class RecorderWholeFileCheck : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    // Every line logged since the last Clear, for a failure's message.
    static std::string Lines() {
        std::string lines;
        for (const auto& entry : qdrm::test::CapturingAppender::Instance().Matching("")) lines += entry.message + "\n";
        return lines;
    }
    static bool Logged(const std::string& text) {
        return qdrm::test::Eventually([&] { return !qdrm::test::CapturingAppender::Instance().Matching(text).empty(); },
                                      60s);
    }
};

// The check in the background after a clean start, and the check of a file moved onto the
// path before it is taken: a stop while either walks the file ends in a small part of the
// time the check takes (a fourth at most: a loaded machine holds a stop up for tens of
// milliseconds), and the log says that the check was cut short. The quickest of three stops
// counts, as a loaded machine may hold up any one of them: one that waits for the walk
// waits each time.
TEST_F(RecorderWholeFileCheck, AStopEndsTheCheckOfALargeFileAtOnceAndSaysItWasCutShort) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    const qdrm::test::TempFolder memory{qdrm::test::TempFolder::InMemory{}};
    const std::filesystem::path large = memory / "large.db";
    const std::filesystem::path file = memory / RecorderDB::kFileName;
    { RecorderDB made(large, m_clock.Function()); }
    qdrm::test::FillWithLargeRecords(large);
    ASSERT_FALSE(HasFatalFailure());
    const auto checked = qdrm::test::UninterruptedCheckTime(large);
    const auto ms = [](Clock::duration time) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()) + " ms";
    };
    constexpr int kTries = 3;
    // A stop is at once within a fourth of the whole check (a loaded machine held one 60 ms
    // of 588); one that waited for the check's end would take it all. The best of the tries counts.
    constexpr int kAtOnce = 4;
    const auto stopped = [](std::unique_ptr<RecorderDB>& db) {
        const auto began = Clock::now();
        db.reset();
        return Clock::now() - began;
    };

    Clock::duration inTheBackground = Clock::duration::max();
    for (int tries = 0; tries < kTries; ++tries) {
        log.Clear();
        auto db = std::make_unique<RecorderDB>(large, m_clock.Function());
        ASSERT_TRUE(Logged("RecorderDB: the database file " + large.string() + " is checked whole in the background"))
            << Lines();
        inTheBackground = std::min(inTheBackground, stopped(db));
        EXPECT_EQ(log.Matching("RecorderDB: the check of the whole database file " + large.string() +
                               " was cut short by the stop: it is checked at the next start")
                      .size(),
                  1u);
        EXPECT_TRUE(log.Matching(" is whole (checked in ").empty());
        if (inTheBackground * kAtOnce < checked) break;
    }
    EXPECT_LT(inTheBackground * kAtOnce, checked) << "stopped in " << ms(inTheBackground) << ", checked in " << ms(checked);

    Clock::duration beforeTaking = Clock::duration::max();
    for (int tries = 0; tries < kTries; ++tries) {
        log.Clear();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        auto db = std::make_unique<RecorderDB>(file, m_clock.Function());
        std::filesystem::rename(large, file);
        std::string reason;
        EXPECT_FALSE(db->CanRecord(reason));
        ASSERT_TRUE(Logged("RecorderDB: the database file " + file.string() + " is checked whole before it is taken"))
            << Lines();
        beforeTaking = std::min(beforeTaking, stopped(db));
        EXPECT_FALSE(log.Matching(file.string() + " is not taken: the check was cut short by the stop, and it is "
                                                    "checked at the next start")
                         .empty())
            << Lines();
        // Left as it was, for the next try.
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
        std::filesystem::rename(file, large);
        if (beforeTaking * kAtOnce < checked) break;
    }
    EXPECT_LT(beforeTaking * kAtOnce, checked) << "stopped in " << ms(beforeTaking) << ", checked in " << ms(checked);
}

// A file damaged on four pages: the check finds each of them (SQLite gives them as one row,
// a fault a line), and the health route and the log name the first three on one line.
TEST_F(RecorderWholeFileCheck, TheFirstThreeFaultsAreNamedOnOneLine) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    { RecorderDB made(File(), m_clock.Function()); }
    qdrm::test::DamageCardEvents(File(), qdrm::test::PageDamage::FragmentCount);
    {
        std::int64_t pageSize = 0;
        std::vector<std::int64_t> pages;
        {
            qdrm::test::Reader reader(File());
            pageSize = reader.Number("PRAGMA page_size");
            for (const std::string& page : reader.Column("SELECT rootpage FROM sqlite_master WHERE name IN "
                                                         "('idx_rfid_events', 'idx_rfid_time', 'hub')"))
                pages.push_back(std::stoll(page));
        }
        ASSERT_EQ(pages.size(), 3u);
        std::fstream bytes(File(), std::ios::in | std::ios::out | std::ios::binary);
        for (const std::int64_t page : pages) {
            bytes.seekp((page - 1) * pageSize + 7);
            bytes.put('\x25');
        }
    }
    log.Clear();
    RecorderDB db(File(), m_clock.Function());
    std::string reason;
    ASSERT_TRUE(qdrm::test::Eventually([&] { return !db.CanRecord(reason); }, 60s));
    const std::string damaged = "The database file " + File().string() + " is damaged: ";
    ASSERT_EQ(reason.rfind(damaged, 0), 0u) << reason;
    const std::string faults = reason.substr(damaged.size());
    EXPECT_EQ(std::count(faults.begin(), faults.end(), ';'), 2) << faults;
    EXPECT_EQ(faults.find('\n'), std::string::npos) << faults;
    EXPECT_EQ(faults.find("*** in database"), std::string::npos) << faults;
    EXPECT_EQ(log.Matching("RecorderDB: the database file " + File().string() + " is damaged: " + faults).size(), 1u)
        << Lines();
}

// Another program's lock on the file as the check begins (one that holds the file's
// exclusive lock) says nothing of the file, which is reported neither damaged nor whole.
// The check is tried again a few times: a lock let go meanwhile lets it run to its end;
// one held past its tries is said in the log, and the check is owed: it runs when the file
// is opened again.
TEST_F(RecorderWholeFileCheck, ALockMetByTheCheckIsTriedAgainAndOtherwiseLeavesTheCheckOwed) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    qdrm::test::FullDisk disk;
    { RecorderDB made(File(), m_clock.Function()); }
    const std::string whole = "RecorderDB: the database file " + File().string() + " is whole";
    const std::string couldNotRun = "RecorderDB: the check of the whole database file " + File().string() +
                                    " could not run: another connection's lock kept the check from the file at each "
                                    "of its 5 tries (database is locked); it is neither whole nor damaged";

    // Let go once the check has met it.
    log.Clear();
    disk.LockedForReaders(true);
    {
        RecorderDB db(File(), m_clock.Function());
        const int met = disk.LocksMet();
        EXPECT_TRUE(qdrm::test::Eventually([&] { return disk.LocksMet() > met; }, 10s));
        disk.LockedForReaders(false);
        EXPECT_TRUE(Logged(whole)) << Lines();
        EXPECT_TRUE(log.Matching(couldNotRun).empty()) << Lines();
    }

    // Held past every try.
    log.Clear();
    disk.LockedForReaders(true);
    RecorderDB db(File(), m_clock.Function());
    EXPECT_TRUE(Logged(couldNotRun)) << Lines();
    EXPECT_TRUE(log.Matching(whole).empty()) << Lines();
    EXPECT_TRUE(log.Matching(" is damaged").empty()) << Lines();
    std::string reason;
    EXPECT_TRUE(db.CanRecord(reason)) << reason;
    disk.LockedForReaders(false);
    log.Clear();
    ASSERT_TRUE(std::filesystem::remove(File().string() + "-wal"));
    m_clock.Set(100);
    EXPECT_TRUE(db.StoreState(qdrm::test::SnapshotBuilder("HUB1").Get()));
    EXPECT_TRUE(Logged(whole)) << Lines();
}


// A start after a crash whose reads meet another program's lock (one that holds the file's
// exclusive lock for every reader) waits for it as long as it is held, says so, and asks
// the service manager for no time meanwhile: the wait reads nothing. Once the lock is let go
// it takes the file whole; a stop while it waits ends the start at once.
TEST_F(RecorderWholeFileCheck, AStartAfterACrashWaitsForALockUntilItIsLetGoOrTheStopComes) {
    qdrm::test::FullDisk disk;
    {
        RecorderDB made(File(), m_clock.Function());
        m_clock.Set(100);
        ASSERT_TRUE(made.StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get()));
    }
    const std::filesystem::path crashed = m_folder / "crashed.db";
    struct Asked {
        std::chrono::microseconds grant;
        std::string status;
    };
    std::mutex mutex;
    std::vector<Asked> asked;
    const auto ask = [&](std::chrono::microseconds grant, const std::string& status) {
        std::lock_guard lock(mutex);
        asked.push_back({grant, status});
    };
    // A status that begins with `text` was said.
    const auto said = [&](const std::string& text) {
        return qdrm::test::Eventually([&] {
            std::lock_guard lock(mutex);
            return std::any_of(asked.begin(), asked.end(),
                               [&](const Asked& one) { return one.status.rfind(text, 0) == 0; });
        }, 60s);
    };
    const std::string waiting = "Waiting for another program to let go of its lock on " + crashed.string();
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        {
            std::lock_guard lock(mutex);
            asked.clear();
        }
        // The files as a program killed while it wrote leaves them: a log beside the file.
        {
            RecorderDB writer(File(), m_clock.Function());
            m_clock.Set(130);
            ASSERT_TRUE(writer.StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get()));
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(crashed.string() + suffix);
            for (const char* suffix : {"", "-wal"})
                std::filesystem::copy_file(File().string() + suffix, crashed.string() + suffix);
        }
        disk.LockedForReaders(true);
        std::stop_source stop;
        std::string failed;
        std::unique_ptr<RecorderDB> started;
        std::thread start([&] {
            try {
                started = std::make_unique<RecorderDB>(crashed, m_clock.Function(), RecorderDB::kBusyTimeout,
                                                       RecorderDB::StartControl{stop.get_token(), ask});
            } catch (const qdrm::sqlite3pp::database_error& e) {
                failed = e.what();
            }
        });
        EXPECT_TRUE(said(waiting));
        std::this_thread::sleep_for(1s);
        {
            // Nothing is read while the lock is held: no time is asked for from the status that
            // says it waits on (before it, for the reads of the log's check on a loaded machine).
            std::lock_guard lock(mutex);
            const auto from = std::find_if(asked.begin(), asked.end(), [&](const Asked& one) { return one.status == waiting; });
            ASSERT_EQ(asked.end() - from, 1);
            EXPECT_EQ(from->grant.count(), 0);
        }
        const auto ended = Clock::now();
        if (stopped) {
            stop.request_stop();
        } else {
            disk.LockedForReaders(false);
        }
        start.join();
        if (stopped) {
            EXPECT_FALSE(started);
            EXPECT_EQ(failed, crashed.string() +
                                  " is not taken: the stop came while the start waited for another program's lock");
            EXPECT_LT(Clock::now() - ended, 10s);
            EXPECT_TRUE(std::filesystem::exists(crashed.string() + "-wal"));
            disk.LockedForReaders(false);
        } else {
            ASSERT_TRUE(started) << failed;
            EXPECT_TRUE(said("The database file " + crashed.string() + " is whole (checked in "));
            EXPECT_EQ(qdrm::test::Reader(crashed).Number("SELECT count(*) FROM health"), 2);
        }
    }
}

// A start after a crash whose log is large, many times the file: the log is read for its own
// check and by SQLite as it sets up the log's index for the check, which the writer then
// takes as it is; set up again, the whole log would be read once more, the service manager
// told nothing meanwhile. And a stop that came before the log's check ends the start with
// the check owed to the next start, even of a log that the check would find damaged.
TEST_F(RecorderWholeFileCheck, AStartAfterACrashReadsItsLogForItsChecksAloneAndHearsTheStopWhileItChecksIt) {
    { RecorderDB made(File(), m_clock.Function()); }
    const std::filesystem::path crashed = m_folder / "crashed.db";
    const std::filesystem::path damaged = m_folder / "damaged.db";
    const std::string log = crashed.string() + "-wal";
    {
        // A page written again and again, each time one commit of one frame.
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(File().c_str(), &writer), SQLITE_OK);
        const auto run = [&](const char* sql) { return sqlite3_exec(writer, sql, nullptr, nullptr, nullptr); };
        ASSERT_EQ(run("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=OFF;"
                      "INSERT INTO hub (ID, SerialNumber, Data) VALUES (1, 'HUB1', x'00');"),
                  SQLITE_OK);
        for (int commit = 0; commit < 8000; ++commit)
            ASSERT_EQ(run("UPDATE hub SET Data = randomblob(3000) WHERE ID = 1;"), SQLITE_OK);
        for (const std::filesystem::path& copy : {crashed, damaged})
            for (const char* suffix : {"", "-wal"})
                std::filesystem::copy_file(File().string() + suffix, copy.string() + suffix);
        sqlite3_close(writer);
    }
    const std::uint64_t logSize = std::filesystem::file_size(log);
    ASSERT_GT(logSize, 8u * std::filesystem::file_size(crashed));
    // The bytes this process has read through the system.
    const auto readSoFar = [] {
        std::ifstream io("/proc/self/io");
        for (std::string name; io >> name;) {
            std::uint64_t value = 0;
            io >> value;
            if (name == "rchar:") return value;
        }
        return std::uint64_t{0};
    };
    std::mutex mutex;
    std::vector<std::string> said;
    const auto ask = [&](std::chrono::microseconds, const std::string& status) {
        std::lock_guard lock(mutex);
        said.push_back(status);
    };
    {
        const std::uint64_t before = readSoFar();
        std::stop_source stop;
        RecorderDB started(crashed, m_clock.Function(), RecorderDB::kBusyTimeout,
                           RecorderDB::StartControl{stop.get_token(), ask});
        const std::uint64_t read = readSoFar() - before;
        // Twice, and a little of it a third time as the check reads its latest pages.
        EXPECT_GE(read, 2 * logSize);
        EXPECT_LT(read, 2 * logSize + logSize / 2) << read / logSize << " times the log";
        std::lock_guard lock(mutex);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.back().rfind("The database file " + crashed.string() + " is whole (checked in ", 0), 0u)
            << said.back();
    }

    // The same crash, its log damaged: the page of its second frame overwritten (after the
    // log's header of 32 bytes, whose page size is big-endian at 8, and the first frame).
    const std::string damagedLog = damaged.string() + "-wal";
    {
        std::fstream opened(damagedLog, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char size[4] = {};
        opened.seekg(8);
        opened.read(reinterpret_cast<char*>(size), 4);
        const std::uint32_t pageSize = std::uint32_t{size[0]} << 24 | size[1] << 16 | size[2] << 8 | size[3];
        opened.seekp(32 + (24 + pageSize) + 24 + 200);
        opened.write("overwritten bytes", 17);
        ASSERT_TRUE(opened.good());
    }
    const std::string logBefore = qdrm::test::TempFolder::Read(damagedLog);
    std::stop_source stop;
    stop.request_stop();
    try {
        RecorderDB started(damaged, m_clock.Function(), RecorderDB::kBusyTimeout,
                           RecorderDB::StartControl{stop.get_token(), ask});
        ADD_FAILURE() << "taken";
    } catch (const qdrm::sqlite3pp::database_error& e) {
        EXPECT_EQ(std::string(e.what()), damaged.string() + " is not taken: the check of its write-ahead log was cut "
                                                            "short by the stop, and it is checked at the next start");
    }
    EXPECT_TRUE(qdrm::test::TempFolder::Read(damagedLog) == logBefore);
}

}  // namespace
