// What the recorder's HTTP API says of a database in trouble: /validate answers 503 with
// the reason while nothing can be recorded, and a query that failed is a server error with
// the database's reason, never "not found".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "AskRecorder.h"
#include "RecorderTestSupport.h"
#include "SeedHistory.h"
#include "qdrmrecorder/Recorder.h"

namespace {

class RecorderHealth : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    RecorderHealth() {
        qdrm::test::SeedHistory(File());
        qdrm::Recorder::CreateOnce(File());
    }
    ~RecorderHealth() override { qdrm::Recorder::Destroy(); }

    static qdrm::http::Response Ask(const std::string& target) { return qdrm::test::AskRecorder(target); }
    qdrm::RecorderDB& Db() { return *qdrm::Recorder::Instance()->Database(); }
};

TEST_F(RecorderHealth, ValidateAnswers503WithTheReasonWhileNothingCanBeRecorded) {
    EXPECT_EQ(Ask("/validate").body(), "OK");
    qdrm::test::Reader(File()).Database().Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON health BEGIN SELECT RAISE(ABORT, 'no room for health'); END;");
    m_clock.Set(400);
    Db().StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get());
    const qdrm::http::Response failing = Ask("/validate");
    EXPECT_EQ(failing.result_int(), 503u);
    EXPECT_EQ(failing.body(), "Writing to the database fails: Could not insert into health (19) : no room for health");

    qdrm::test::Reader(File()).Database().Execute("DROP TRIGGER refuse;");
    Db().StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get());
    const qdrm::http::Response healed = Ask("/validate");
    EXPECT_EQ(healed.result_int(), 200u);
    EXPECT_EQ(healed.body(), "OK");
}

TEST_F(RecorderHealth, AQueryThatFailsIsAServerErrorWithTheDatabasesReason) {
    qdrm::test::Reader(File()).Database().Execute("ALTER TABLE hub RENAME TO hub_elsewhere;");
    for (const char* target : {"/api/v1/hubs/HUB1/last-seen", "/?hub=HUB1&type=history", "/api/v1/hubs/HUB1/health",
                               "/?hub=HUB1&type=events", "/api/v1/devices/DEV1/history"}) {
        SCOPED_TRACE(target);
        const qdrm::http::Response answer = Ask(target);
        EXPECT_EQ(answer.result_int(), 500u);
        EXPECT_NE(answer.body().find("no such table: hub"), std::string::npos) << answer.body();
    }
    // An unknown hub is still not found.
    qdrm::test::Reader(File()).Database().Execute("ALTER TABLE hub_elsewhere RENAME TO hub;");
    EXPECT_EQ(Ask("/api/v1/hubs/NOPE/last-seen").result_int(), 404u);
}

// Acknowledging is a write like any other: behind another process's lock it waits as a
// write does and answers success only once the alarms are stamped; a lock held past that
// wait is a server error, and the alarms stay open. Both routes alike.
TEST_F(RecorderHealth, AnAcknowledgeBehindAnotherProcesssLockNeverAnswersSuccessUnlessTheAlarmsAreStamped) {
    const auto open = [&] {
        return qdrm::test::Reader(File()).Number("SELECT count(*) FROM hub_events WHERE AcknowledgeTimeStamp = 0");
    };
    ASSERT_GT(open(), 0);
    for (const char* target : {"/api/v1/hubs/HUB1/events/acknowledge", "/?hub=HUB1&type=events&acknowledge"}) {
        SCOPED_TRACE(target);
        qdrm::test::LockingProcess holder(File());
        ASSERT_TRUE(holder.Held()) << holder.Output();
        const qdrm::http::Response answer = Ask(target);
        EXPECT_EQ(answer.result_int(), 500u) << answer.body();
        EXPECT_EQ(answer.body().rfind("An error occurred: 'Error acknowledging errors: ", 0), 0u) << answer.body();
        EXPECT_NE(answer.body().find("database is locked"), std::string::npos) << answer.body();
        EXPECT_GT(open(), 0);
    }
    {
        // A lock that ends within the wait is waited for.
        qdrm::test::LockingProcess holder(File());
        ASSERT_TRUE(holder.Held()) << holder.Output();
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            holder.Release();
        });
        const qdrm::http::Response answer = Ask("/api/v1/hubs/HUB1/events/acknowledge");
        release.join();
        EXPECT_EQ(answer.result_int(), 200u) << answer.body();
        EXPECT_EQ(answer.body(), "true");
        EXPECT_EQ(open(), 0);
    }
    // A hub the database does not know has nothing to stamp.
    const qdrm::http::Response unknown = Ask("/?hub=NOPE&type=events&acknowledge");
    EXPECT_EQ(unknown.result_int(), 200u);
    EXPECT_EQ(unknown.body(), "true");
}

// The database file removed under the running recorder: /validate says so, and the next
// write makes it again at its path with the history the recorder still held. Another
// program's file put in its place is named, left as it is, and nothing is written to it.
TEST_F(RecorderHealth, ValidateSaysSoWhenTheDatabaseFileWasRemovedOrReplaced) {
    EXPECT_EQ(Ask("/validate").body(), "OK");
    const auto remove = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(File().string() + suffix);
    };
    remove();
    const qdrm::http::Response removed = Ask("/validate");
    EXPECT_EQ(removed.result_int(), 503u);
    EXPECT_NE(removed.body().find("The database file " + File().string() + " was removed while the recorder had it open"),
              std::string::npos)
        << removed.body();

    EXPECT_TRUE(Db().StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get()));
    EXPECT_EQ(Ask("/validate").body(), "OK");
    // The four samples it held and the new one.
    EXPECT_EQ(qdrm::test::Reader(File()).Number("SELECT count(*) FROM health"), 5);

    remove();
    m_folder.Write(qdrm::RecorderDB::kFileName, "not a database");
    const qdrm::http::Response replaced = Ask("/validate");
    EXPECT_EQ(replaced.result_int(), 503u);
    EXPECT_NE(replaced.body().find("was replaced while the recorder had it open"), std::string::npos) << replaced.body();
    EXPECT_FALSE(Db().StoreState(qdrm::test::SnapshotBuilder("HUB1").Rails(5.0f, 0).Get()));
    EXPECT_NE(Ask("/validate").body().find("is not the recorder's database"), std::string::npos)
        << Ask("/validate").body();
    EXPECT_EQ(qdrm::test::TempFolder::Read(File()), "not a database");
}

}  // namespace
