// What the recorder's HTTP API says of a database in trouble: /validate answers 503 with
// the reason while nothing can be recorded, and a query that failed is a server error with
// the database's reason, never "not found".
#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
