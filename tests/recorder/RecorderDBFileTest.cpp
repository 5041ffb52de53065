// The files at the database's path while the database is open: a write-ahead log or its
// index removed or replaced by another program. The history the log held is written back
// before the next write, so that a program that dies after it loses nothing; a log that
// is not the recorder's is left where it is and nothing is written until it goes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "FullDisk.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace {

using qdrm::RecorderDB;
using qdrm::test::Reader;
using qdrm::test::SnapshotBuilder;
using qdrm::test::TempFolder;

class RecorderFiles : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    std::string Log() const { return File().string() + "-wal"; }
    std::string Index() const { return File().string() + "-shm"; }

    // A collection of HUB1 at `time`.
    bool Store(RecorderDB& db, std::int64_t time) {
        m_clock.Set(time);
        return db.StoreState(SnapshotBuilder("HUB1").Rails(5.0f, 0).Get());
    }
    // The health samples a program that died now would find at its next start: the files
    // as it leaves them (at `file`, the database's own path unless given), opened as such a
    // start opens them.
    std::int64_t SamplesAfterACrash(std::filesystem::path file = {}) {
        if (file.empty()) file = File();
        const std::filesystem::path crashed = m_folder / "crashed";
        std::filesystem::remove_all(crashed);
        std::filesystem::create_directories(crashed);
        for (const char* suffix : {"", "-wal"}) {
            const std::string from = file.string() + suffix;
            if (std::filesystem::exists(from))
                std::filesystem::copy_file(from, (crashed / RecorderDB::kFileName).string() + suffix);
        }
        return Reader(crashed / RecorderDB::kFileName).Number("SELECT count(*) FROM health");
    }
    // The database's file and log copied to `file` as a program that dies now leaves them.
    void CopyAsACrashLeavesIt(const std::filesystem::path& file) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        for (const char* suffix : {"", "-wal"})
            std::filesystem::copy_file(File().string() + suffix, file.string() + suffix);
    }
};

// The log, its index, or both removed: the health route names what went, the next write
// writes the history back into the file and opens it again, and a program that dies then
// finds every collection stored.
TEST_F(RecorderFiles, ALogOrItsIndexRemovedIsWrittenBackBeforeTheNextWrite) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-wal", "-shm"}, "The write-ahead log " + Log() + " was removed while the recorder had it open"},
        {{"-wal"}, "The write-ahead log " + Log() + " was removed while the recorder had it open"},
        {{"-shm"}, "The write-ahead log's index " + Index() + " was removed while the recorder had it open"},
    };
    for (const auto& [removed, said] : cases) {
        SCOPED_TRACE(said);
        std::filesystem::remove(File());
        auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
        for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(*db, time));
        for (const std::string& suffix : removed) ASSERT_TRUE(std::filesystem::remove(File().string() + suffix));
        std::string reason;
        EXPECT_FALSE(db->CanRecord(reason));
        EXPECT_EQ(reason.rfind(said, 0), 0u) << reason;

        EXPECT_TRUE(Store(*db, 220));
        EXPECT_TRUE(db->CanRecord(reason)) << reason;
        EXPECT_EQ(SamplesAfterACrash(), 5);
        // Later commits go to the log at the path.
        EXPECT_TRUE(Store(*db, 250));
        EXPECT_EQ(SamplesAfterACrash(), 6);
        db.reset();
        EXPECT_EQ(Reader(File()).Number("SELECT count(*) FROM health"), 6);
    }
}

// Another database's log put in place of the recorder's: it is left as it is, nothing is
// written while it stands there, and once it goes the history is written back and the
// collections go on. Put there again, the close leaves it too.
TEST_F(RecorderFiles, AnotherDatabasesLogInPlaceOfItsOwnIsLeftAndNothingIsWrittenUntilItGoes) {
    auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
    for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(*db, time));
    const std::filesystem::path other = m_folder / "other.db";
    const std::filesystem::path kept = m_folder / "orders-wal";
    {
        qdrm::sqlite3pp::database writer(other, 0x00000006 /* SQLITE_OPEN_READWRITE | CREATE */);
        ASSERT_EQ(writer.Execute("PRAGMA journal_mode=WAL; CREATE TABLE orders (ID INTEGER PRIMARY KEY); "
                                 "INSERT INTO orders VALUES (1);"),
                  0);
        std::filesystem::copy_file(other.string() + "-wal", kept);
    }
    const std::string foreign = TempFolder::Read(kept);
    // In place of the recorder's own.
    const auto putForeign = [&] {
        std::filesystem::remove(Log());
        std::filesystem::copy_file(kept, Log());
    };
    putForeign();

    EXPECT_FALSE(Store(*db, 220));
    std::string reason;
    EXPECT_FALSE(db->CanRecord(reason));
    EXPECT_NE(reason.find("The write-ahead log " + Log() + " was replaced while the recorder had it open"),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find(Log() + " is no write-ahead log the recorder opened: it is left where it is"),
              std::string::npos)
        << reason;
    EXPECT_TRUE(TempFolder::Read(Log()) == foreign);

    std::filesystem::remove(Log());
    EXPECT_TRUE(Store(*db, 250));
    EXPECT_TRUE(db->CanRecord(reason)) << reason;
    EXPECT_EQ(SamplesAfterACrash(), 5);

    putForeign();
    EXPECT_FALSE(Store(*db, 280));
    db.reset();
    EXPECT_TRUE(TempFolder::Read(Log()) == foreign);
    std::filesystem::remove(Log());
    EXPECT_EQ(Reader(File()).Number("SELECT count(*) FROM health"), 5);
}

// Another recorder database moved onto the path, the old log and index left beside it: it
// is taken, and the log and index at the path are its own from then on.
TEST_F(RecorderFiles, ARecorderDatabaseMovedOntoThePathIsTakenWithALogOfItsOwn) {
    RecorderDB db(File(), m_clock.Function());
    for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(db, time));
    const std::filesystem::path other = m_folder / "other.db";
    {
        RecorderDB made(other, m_clock.Function());
        m_clock.Set(500);
        ASSERT_TRUE(made.StoreState(SnapshotBuilder("HUB2").Rails(5.0f, 0).Get()));
    }
    std::filesystem::rename(other, File());
    EXPECT_TRUE(Store(db, 520));
    std::string reason;
    EXPECT_TRUE(db.CanRecord(reason)) << reason;
    EXPECT_TRUE(std::filesystem::exists(Log()));
    EXPECT_EQ(SamplesAfterACrash(), 2);
}

// A recorder database moved onto the path that is damaged where its header and schema do
// not tell, in each form the check meets: the check of the whole file refuses it, naming
// the fault, it is left as it was, and it is not read again until it changes.
TEST_F(RecorderFiles, ADamagedRecorderDatabaseMovedOntoThePathIsLeftAsItWas) {
    for (const auto& [damage, name, said] : qdrm::test::PageDamageCases()) {
        SCOPED_TRACE(name);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File().string() + suffix);
        RecorderDB db(File(), m_clock.Function());
        ASSERT_TRUE(Store(db, 100));
        const std::filesystem::path other = m_folder / "other.db";
        { RecorderDB made(other, m_clock.Function()); }
        qdrm::test::DamageCardEvents(other, damage);
        const std::string before = TempFolder::Read(other);
        std::filesystem::rename(other, File());
        for (const std::int64_t time : {130, 160}) {
            SCOPED_TRACE(time);
            EXPECT_FALSE(Store(db, time));
            std::string reason;
            EXPECT_FALSE(db.CanRecord(reason));
            const std::size_t at = reason.find("; opening it again failed: " + File().string() + " is damaged: ");
            EXPECT_NE(at, std::string::npos) << reason;
            EXPECT_NE(reason.find(said, at), std::string::npos) << reason;
            EXPECT_TRUE(TempFolder::Read(File()) == before);
            EXPECT_FALSE(std::filesystem::exists(Log()));
        }
    }
}

// A log beside a database file that is missing or empty belongs to no file the recorder
// could take (SQLite would delete it): the start is refused and the log left as it is.
TEST_F(RecorderFiles, ALogBesideAMissingOrEmptyFileStopsTheStartAndIsLeft) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty);
        std::filesystem::remove(File());
        if (empty) m_folder.Write(RecorderDB::kFileName, "");
        m_folder.Write(RecorderDB::kFileName + std::string("-wal"), "the log of a file that went");
        try {
            RecorderDB db(File(), m_clock.Function());
            ADD_FAILURE() << "opened";
        } catch (const qdrm::sqlite3pp::database_error& e) {
            EXPECT_NE(std::string(e.what()).find(Log() + " is no write-ahead log the recorder opened"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(TempFolder::Read(Log()), "the log of a file that went");
        EXPECT_EQ(std::filesystem::exists(File()), empty);
    }
}

// The files a program that died left, its write-ahead log damaged: bytes of a frame
// overwritten, so that SQLite would drop that frame and every commit after it without a
// word; or an intact log (its salts and checksums right) whose frames hold a damaged page.
// The start is refused, naming the damage, and the file and its log are left byte for byte.
TEST_F(RecorderFiles, ADamagedLogThatACrashLeftStopsTheStartAndIsLeftAsItWas) {
    // A recorder database damaged in its card events, whose pages are copied into the log.
    const std::filesystem::path damagedPages = m_folder / "damaged.db";
    { RecorderDB made(damagedPages, m_clock.Function()); }
    qdrm::test::DamageCardEvents(damagedPages, qdrm::test::PageDamage::FragmentCount);
    // The schema in the file, the collections in the log.
    { RecorderDB made(File(), m_clock.Function()); }
    auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
    for (std::int64_t time = 100; time <= 400; time += 30) ASSERT_TRUE(Store(*db, time));
    const std::filesystem::path crashed = m_folder / "crashed.db";
    const std::string log = crashed.string() + "-wal";
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a frame overwritten",
         [&] {
             // In the page of the log's second frame, after the header of the log (32 bytes)
             // and the first frame (a header of 24 bytes and a page).
             const std::int64_t pageSize = Reader(File()).Number("PRAGMA page_size");
             std::fstream opened(log, std::ios::in | std::ios::out | std::ios::binary);
             opened.seekp(32 + (24 + pageSize) + 24 + 200);
             opened.write("overwritten bytes", 17);
             ASSERT_TRUE(opened.good());
         },
         "its write-ahead log " + log + " is damaged at frame 2 (SQLite would drop every commit after it"},
        {"a damaged page in an intact log",
         [&] {
             // Written by SQLite, which sets the log's checksums, and not written back.
             Reader writer(crashed);
             sqlite3_db_config(writer.Database().Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
             Reader source(damagedPages);
             sqlite3_backup* copy =
                 sqlite3_backup_init(writer.Database().Handle(), "main", source.Database().Handle(), "main");
             ASSERT_NE(copy, nullptr);
             EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
             sqlite3_backup_finish(copy);
         },
         "Fragmentation of 0 bytes reported as 37 on page "},
    };
    for (const Case& damage : cases) {
        SCOPED_TRACE(damage.name);
        CopyAsACrashLeavesIt(crashed);
        damage.damage();
        ASSERT_FALSE(HasFatalFailure());
        std::filesystem::remove(crashed.string() + "-shm");
        const std::string file = TempFolder::Read(crashed);
        const std::string logged = TempFolder::Read(log);
        try {
            RecorderDB started(crashed, m_clock.Function());
            ADD_FAILURE() << "started";
        } catch (const qdrm::sqlite3pp::database_error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(crashed.string() + " is damaged: ", 0), 0u) << what;
            EXPECT_NE(what.find(damage.said), std::string::npos) << what;
            EXPECT_NE(what.find("; it is left as it is"), std::string::npos) << what;
        }
        EXPECT_TRUE(TempFolder::Read(crashed) == file);
        EXPECT_TRUE(TempFolder::Read(log) == logged);
    }
    // The same log intact is taken with every collection; so is one that SQLite wrote over
    // from its start once it was written back, the frames of the log before it behind its own.
    CopyAsACrashLeavesIt(crashed);
    { RecorderDB started(crashed, m_clock.Function()); }
    EXPECT_EQ(Reader(crashed).Number("SELECT count(*) FROM health"), 11);
    CopyAsACrashLeavesIt(crashed);
    {
        Reader writer(crashed);
        sqlite3_db_config(writer.Database().Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_EQ(writer.Database().Execute("PRAGMA wal_checkpoint;"
                                            "INSERT INTO rfid_events (TimeStamp, EventID, RFID) VALUES (500, 6, '04A1');"),
                  0);
    }
    std::filesystem::remove(crashed.string() + "-shm");
    ASSERT_GT(std::filesystem::file_size(log), 32 + 3 * (24 + 4096u));
    { RecorderDB started(crashed, m_clock.Function()); }
    EXPECT_EQ(Reader(crashed).Number("SELECT count(*) FROM health"), 11);
    EXPECT_EQ(qdrm::test::CardEvents(crashed), std::vector<std::string>{"500 04A1"});
}

// The database's path a link to a file elsewhere, beside which SQLite keeps the log and its
// index: the files there are watched, a removed log is written back, a removed file is made
// again there (the link kept while a full disk holds that up), and a link to a file yet to
// be made starts with a new file there.
TEST_F(RecorderFiles, ThroughALinkTheFilesBesideTheLinkedFileAreWatched) {
    qdrm::test::FullDisk disk;
    const std::filesystem::path elsewhere = m_folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path target = elsewhere / "history.db";
    { RecorderDB made(target, m_clock.Function()); }
    std::filesystem::create_symlink(target, File());
    auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
    for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(*db, time));

    ASSERT_TRUE(std::filesystem::remove(target.string() + "-wal"));
    ASSERT_TRUE(std::filesystem::remove(target.string() + "-shm"));
    std::string reason;
    EXPECT_FALSE(db->CanRecord(reason));
    EXPECT_NE(reason.find("The write-ahead log " + target.string() + "-wal was removed"), std::string::npos)
        << reason;
    EXPECT_TRUE(Store(*db, 220));
    EXPECT_TRUE(db->CanRecord(reason)) << reason;
    EXPECT_EQ(SamplesAfterACrash(target), 5);

    // Nothing left to write back: the copy of the history is what meets the full disk.
    Reader(target).Database().Execute("PRAGMA wal_checkpoint;");
    ASSERT_TRUE(std::filesystem::remove(target));
    disk.Set(true);
    EXPECT_FALSE(Store(*db, 250));
    EXPECT_TRUE(std::filesystem::is_symlink(File()));
    EXPECT_FALSE(std::filesystem::exists(target));
    disk.Set(false);
    EXPECT_TRUE(Store(*db, 250));
    EXPECT_TRUE(db->CanRecord(reason)) << reason;
    EXPECT_TRUE(std::filesystem::is_symlink(File()));
    EXPECT_EQ(SamplesAfterACrash(target), 6);
    db.reset();
    EXPECT_FALSE(std::filesystem::exists(File().string() + "-wal"));
    EXPECT_EQ(Reader(target).Number("SELECT count(*) FROM health"), 6);

    std::filesystem::remove(target);
    db = std::make_unique<RecorderDB>(File(), m_clock.Function());
    EXPECT_TRUE(Store(*db, 280));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
}

// A file copied over the running database in place (the same file, as cp writes it)
// while the log holds history: a text file, another program's marked database, or an
// unmarked SQLite file over a file whose mark was written back. Its header says it is no
// longer the recorder's: nothing is written, the health route says why, also once the
// header reads as the recorder's again, and the stop writes nothing back into it; it is left
// byte for byte as it was copied, and the log beside it, with the loss in the log.
TEST_F(RecorderFiles, AFileCopiedOverTheDatabaseInPlaceIsNeverWrittenInto) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    const auto made = [&](const char* name, qdrm::sqlite3pp::SqlText sql) {
        const std::filesystem::path file = m_folder / name;
        qdrm::sqlite3pp::database db(file, 0x00000006 /* SQLITE_OPEN_READWRITE | CREATE */);
        EXPECT_EQ(db.Execute(sql), 0) << db.ErrorMessage();
        db = {};
        return TempFolder::Read(file);
    };
    std::string notes;
    while (notes.size() < 256 * 1024) notes += "Somebody's notes, not a database.\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {notes, "file is not a database"},
        {made("marked.db", "PRAGMA application_id=42; CREATE TABLE orders (ID INTEGER PRIMARY KEY);"),
         "it is marked as another program's (application id 0x0000002a)"},
        {made("unmarked.db", "CREATE TABLE orders (ID INTEGER PRIMARY KEY);"),
         "it is no longer marked as the recorder's (another SQLite file was put in its place)"},
    };
    for (const auto& [copied, why] : cases) {
        SCOPED_TRACE(why);
        log.Clear();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File().string() + suffix);
        // Its mark on the disk, written back at the close.
        { RecorderDB made(File(), m_clock.Function()); }
        auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
        for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(*db, time));
        ASSERT_GT(std::filesystem::file_size(Log()), 0u);
        const std::string own = TempFolder::Read(File());
        const auto copy = [&](const std::string& content) {
            std::ofstream over(File(), std::ios::binary | std::ios::trunc);
            over << content;
        };
        copy(copied);
        const std::string said = "The database file " + File().string() + " was overwritten while the recorder had it open (" +
                                 File().string() + " is not the recorder's database: " + why + ")";
        std::string reason;
        EXPECT_FALSE(db->CanRecord(reason));
        EXPECT_EQ(reason.rfind(said, 0), 0u) << reason;
        EXPECT_FALSE(Store(*db, 220));
        // A header that reads as the recorder's again undoes nothing: what was written
        // meanwhile is not known.
        copy(own);
        EXPECT_FALSE(db->CanRecord(reason));
        EXPECT_EQ(reason.rfind(said, 0), 0u) << reason;
        copy(copied);
        db.reset();
        EXPECT_TRUE(TempFolder::Read(File()) == copied);
        EXPECT_TRUE(std::filesystem::exists(Log()));
        EXPECT_EQ(log.Matching("RecorderDB: the latest history of " + File().string() +
                               ", in its write-ahead log, could not be written back (" + File().string() +
                               " is not the recorder's database: " + why + ")")
                      .size(),
                  1u);
    }
}

// A file put over the running database and moved away before the next write: copied in
// place (the same file, as cp writes it), a text file or another recorder's database; or
// another recorder's database moved onto the path. A new file is made at the path and the
// next write goes into it. A file moved onto the path left the recorder's own file whole,
// and its history goes into the new file as for a removed file. A text file copied in place
// is told by its header and never written into: the history goes into the new file while
// the log held every page (nothing was written back into the file yet), and the new file
// starts empty otherwise. Another recorder's database copied in place cannot be told from
// the recorder's own file: the log is written back into it as into that file before its
// history is copied.
TEST_F(RecorderFiles, AFilePutOverTheDatabaseAndMovedAwayIsNotWrittenIntoAndANewFileIsMade) {
    const std::filesystem::path other = m_folder / "other.db";
    {
        RecorderDB made(other, m_clock.Function());
        m_clock.Set(50);
        ASSERT_TRUE(made.StoreState(SnapshotBuilder("HUB2").Rails(5.0f, 0).Get()));
    }
    std::string notes;
    while (notes.size() < 64 * 1024) notes += "Somebody's notes, not a database.\n";
    struct Case {
        const char* name;
        std::string content;
        bool inPlace;
        // The file was written back (closed once) before the collections.
        bool writtenBack;
        // The file moved away is left as it was put there.
        bool leftAsPut;
        // The health samples of HUB1 in the new file, the write after the move among them.
        std::int64_t samples;
    };
    const std::vector<Case> cases = {
        {"a text file copied in place", notes, true, false, true, 5},
        {"another recorder's database copied in place", TempFolder::Read(other), true, false, false, 5},
        {"a text file copied in place once written back", notes, true, true, true, 1},
        {"another recorder's database copied in place once written back", TempFolder::Read(other), true, true, false, 5},
        {"another recorder's database moved onto the path", TempFolder::Read(other), false, true, true, 5},
    };
    const std::filesystem::path away = m_folder / "away.db";
    for (const Case& put : cases) {
        SCOPED_TRACE(put.name);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File().string() + suffix);
        std::filesystem::remove(away);
        if (put.writtenBack) RecorderDB made(File(), m_clock.Function());
        auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
        for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(*db, time));
        if (put.inPlace) {
            std::ofstream over(File(), std::ios::binary | std::ios::trunc);
            over << put.content;
        } else {
            m_folder.Write("copy.db", put.content);
            std::filesystem::rename(m_folder / "copy.db", File());
        }
        std::filesystem::rename(File(), away);
        EXPECT_TRUE(Store(*db, 220));
        std::string reason;
        EXPECT_TRUE(db->CanRecord(reason)) << reason;
        EXPECT_EQ(Reader(File()).Number("SELECT count(*) FROM health h JOIN hub ON hub.ID = h.HubID "
                                        "WHERE hub.SerialNumber = 'HUB1'"),
                  put.samples);
        db.reset();
        EXPECT_EQ(TempFolder::Read(away) == put.content, put.leftAsPut);
        EXPECT_EQ(Reader(File()).Number("SELECT count(*) FROM health"), put.samples);
        // Written into as the recorder's own file would have been: its collections before the move.
        if (!put.leftAsPut) {
            EXPECT_EQ(Reader(away).Number("SELECT count(*) FROM health h JOIN hub ON hub.ID = h.HubID "
                                          "WHERE hub.SerialNumber = 'HUB1'"),
                      4);
        }
    }
    // Another program that writes the log back (the sqlite3 program), in each of its ways,
    // changes the file too, which stays the recorder's.
    const std::int64_t before = Reader(File()).Number("SELECT count(*) FROM health");
    RecorderDB db(File(), m_clock.Function());
    std::int64_t time = 300;
    using qdrm::sqlite3pp::SqlText;
    for (const SqlText checkpoint : {SqlText("PRAGMA wal_checkpoint(PASSIVE);"), SqlText("PRAGMA wal_checkpoint(FULL);"),
                                     SqlText("PRAGMA wal_checkpoint(RESTART);"),
                                     SqlText("PRAGMA wal_checkpoint(TRUNCATE);")}) {
        SCOPED_TRACE(checkpoint.c_str());
        ASSERT_TRUE(Store(db, time += 30));
        ASSERT_EQ(Reader(File()).Database().Execute(checkpoint), 0);
        EXPECT_TRUE(Store(db, time += 30));
        std::string reason;
        EXPECT_TRUE(db.CanRecord(reason)) << reason;
    }
    EXPECT_EQ(SamplesAfterACrash(), before + 8);
}

// What another program does to the running database in ordinary use leaves it the
// recorder's: its write-back of the log cut short (pages written into the file, which may
// grow, while the log's index does not count them), or its times changed (`touch`, forward
// or back). Each time the recorder records on, and a program that dies then finds every
// collection; its own write-back at the close puts every one into the file.
TEST_F(RecorderFiles, AWriteBackCutShortOrATouchByAnotherProgramLeavesTheFileTheRecorders) {
    // All pages but the first in the log: a write-back grows the file.
    auto db = std::make_unique<RecorderDB>(File(), m_clock.Function());
    std::int64_t time = 100;
    std::int64_t stored = 0;
    const auto touch = [&](std::chrono::seconds by) {
        std::filesystem::last_write_time(File(), std::filesystem::last_write_time(File()) + by);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> acts = {
        {"a write-back cut short after a page", [&] { EXPECT_EQ(qdrm::test::WriteBackCutShort(File(), 1), 1u); }},
        {"a write-back cut short that grows the file",
         [&] {
             const auto size = std::filesystem::file_size(File());
             EXPECT_GT(qdrm::test::WriteBackCutShort(File(), 1000), 1u);
             EXPECT_GT(std::filesystem::file_size(File()), size);
         }},
        {"touch", [&] { touch(std::chrono::seconds(5)); }},
        {"touch back", [&] { touch(std::chrono::seconds(-60)); }},
    };
    for (const auto& [name, act] : acts) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 3; ++i, ++stored) ASSERT_TRUE(Store(*db, time += 30));
        act();
        std::string reason;
        EXPECT_TRUE(db->CanRecord(reason)) << reason;
        EXPECT_TRUE(Store(*db, time += 30));
        ++stored;
        EXPECT_TRUE(db->CanRecord(reason)) << reason;
        EXPECT_EQ(SamplesAfterACrash(), stored);
    }
    db.reset();
    EXPECT_FALSE(std::filesystem::exists(Log()));
    EXPECT_EQ(Reader(File()).Number("SELECT count(*) FROM health"), stored);
    EXPECT_EQ(Reader(File()).Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// SQLite's own checkpoints are off: the recorder writes its log back into the file itself
// once the log holds 16,384 pages (64 MiB), and not before.
TEST_F(RecorderFiles, TheLogIsWrittenBackOnceItHoldsSixtyFourMegabytes) {
    const TempFolder memory{TempFolder::InMemory{}};
    const std::filesystem::path file = memory / RecorderDB::kFileName;
    RecorderDB db(file, m_clock.Function());
    // Hubs whose records take a megabyte each, stored a collection at a time.
    int hubs = 0;
    const auto collect = [&](int count) {
        std::vector<qdrm::pbs::Device> snapshots(count);
        for (qdrm::pbs::Device& snapshot : snapshots) {
            snapshot = SnapshotBuilder("HUB" + std::to_string(++hubs)).Get();
            snapshot.mutable_m_hardwareinfo()->set_m_bootloaderrevision(std::string(1 << 20, 'Q'));
        }
        return db.StoreStates(snapshots) == snapshots.size();
    };
    // Meanwhile another thread asks, as the health route does, whether the file can be
    // recorded into: the write-back changes the file before the log's index counts it, which
    // is no copy onto it.
    std::atomic<bool> collected{false};
    std::string refused;
    std::thread asker([&] {
        for (std::string reason; !collected && refused.empty(); std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            if (!db.CanRecord(reason)) refused = reason;
    });
    constexpr std::uintmax_t kMegabyte = 1 << 20;
    EXPECT_TRUE(collect(40));
    EXPECT_LT(std::filesystem::file_size(file), 8 * kMegabyte);
    EXPECT_GT(std::filesystem::file_size(file.string() + "-wal"), 40 * kMegabyte);
    EXPECT_TRUE(collect(30));
    collected = true;
    asker.join();
    EXPECT_EQ(refused, "");
    EXPECT_GT(std::filesystem::file_size(file), 64 * kMegabyte);
    EXPECT_TRUE(collect(1));
    EXPECT_EQ(Reader(file).Number("SELECT count(*) FROM hub"), 71);
}

// A database reached through a link, or a link to a link, made readable by every user (as
// older builds made their files): the file the links lead to, and the log and index beside
// it, are the user's and the group's alone.
TEST_F(RecorderFiles, ThroughALinkTheLinkedFileAndItsLogAndIndexAreMadePrivate) {
    namespace fs = std::filesystem;
    // A link at the path, and a link to a link.
    for (const int links : {1, 2}) {
        SCOPED_TRACE(links);
        const fs::path target = m_folder / ("elsewhere" + std::to_string(links) + ".db");
        { RecorderDB made(target, m_clock.Function()); }
        fs::permissions(target, fs::perms::others_read | fs::perms::group_read | fs::perms::owner_read |
                                    fs::perms::owner_write);
        fs::remove(File());
        if (links == 1) {
            fs::create_symlink(target, File());
        } else {
            const fs::path middle = m_folder / "middle.db";
            fs::remove(middle);
            fs::create_symlink(target, middle);
            fs::create_symlink(middle, File());
        }
        RecorderDB db(File(), m_clock.Function());
        ASSERT_TRUE(Store(db, 100));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path file = target.string() + suffix;
            SCOPED_TRACE(file);
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_read, fs::perms::owner_read);
        }
        EXPECT_TRUE(fs::is_symlink(File()));
    }
}

// A full disk while the log's history is written back: nothing is written meanwhile, and
// once space is made the history is written back and nothing is lost.
TEST_F(RecorderFiles, AWriteBackThatMeetsAFullDiskIsDoneOnceSpaceIsMade) {
    qdrm::test::FullDisk disk;
    RecorderDB db(File(), m_clock.Function());
    for (std::int64_t time = 100; time <= 190; time += 30) ASSERT_TRUE(Store(db, time));
    std::filesystem::remove(Log());
    std::filesystem::remove(Index());
    disk.Set(true);
    EXPECT_FALSE(Store(db, 220));
    std::string reason;
    EXPECT_FALSE(db.CanRecord(reason));
    EXPECT_NE(reason.find("writing back the history its log holds failed: database or disk is full"),
              std::string::npos)
        << reason;
    disk.Set(false);
    EXPECT_TRUE(Store(db, 250));
    EXPECT_EQ(SamplesAfterACrash(), 5);
}

}  // namespace
