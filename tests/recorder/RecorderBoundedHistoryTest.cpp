// Histories of any length in bounded memory: over a month of samples, an answer too large
// is refused before its rows are read, a page reads about as many rows as it holds, and
// pages put together are the whole answer, missed samples filled in at the right places.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "AskRecorder.h"
#include "Eventually.h"
#include "SeedMonth.h"
#include "SeededRecorder.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/HistoryWork.h"

namespace {

namespace query = qdrm::query;
using qdrm::test::SeededMonth;

class BoundedHistory : public qdrm::test::SeededRecorder {
protected:
    static void SetUpTestSuite() {
        s_month = std::make_unique<qdrm::test::TempFolder>();
        qdrm::test::SeedMonth(*s_month / "month.db", "MONTH1", SeededMonth{});
    }
    static void TearDownTestSuite() { s_month.reset(); }

    BoundedHistory() : SeededRecorder(*s_month / "month.db") {}

    // A time limit of the test's own, for the life of the scope.
    class TimeLimit {
    public:
        explicit TimeLimit(std::chrono::milliseconds limit) { qdrm::recorderhttp::HistoryWork::SetTimeLimit(limit); }
        ~TimeLimit() { qdrm::recorderhttp::HistoryWork::SetTimeLimit(kTimeLimit); }
    };

    // Both turns of the long windows held by work of the test's own until `Release` (or the
    // end of the scope) lets them go.
    class LongWindowsHeld {
    public:
        LongWindowsHeld() {
            using qdrm::recorderhttp::HistoryWork;
            for (int i = 0; i < 2; ++i)
                m_holders.push_back(std::async(std::launch::async, [this] {
                    return HistoryWork::Run(HistoryWork::Kind::LongWindow, [this] {
                        ++m_holding;
                        m_released.wait();
                    });
                }));
        }
        ~LongWindowsHeld() {
            if (!m_done) Release();
        }
        bool BothHeld() const {
            return qdrm::test::Eventually([this] { return m_holding == 2; });
        }
        // Lets both go; true when both holders had their turn.
        bool Release() {
            m_done = true;
            m_release.set_value();
            bool ran = true;
            for (auto& holder : m_holders) ran = holder.get() && ran;
            return ran;
        }

    private:
        std::promise<void> m_release;
        std::shared_future<void> m_released = m_release.get_future().share();
        std::atomic<int> m_holding{0};
        std::vector<std::future<bool>> m_holders;
        bool m_done = false;
    };

    static inline std::unique_ptr<qdrm::test::TempFolder> s_month;
};

TEST_F(BoundedHistory, AnAnswerPastTheCapIsRefusedBeforeItsRowsAreRead) {
    const SeededMonth month;
    for (const std::string target : {"/?hub=MONTH1&type=history", "/api/v1/hubs/MONTH1/history",
                                     "/?device=MONTH1-PHONE&type=history", "/api/v1/hubs/MONTH1/history?limit=60000",
                                     "/?hub=MONTH1&type=history&step=30&start=1&end=9999999999",
                                     "/?hub=MONTH1&type=health&start=1&end=9999999999"}) {
        SCOPED_TRACE(target);
        const Answer answer = Ask(target);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_NE(answer.body.find("ask for it a page at a time (offset and limit"), std::string::npos) << answer.body;
        // Counted, not read; health samples count only with a reading, so those are read,
        // no further than just past the cap.
        if (target.find("health") == std::string::npos)
            EXPECT_EQ(answer.rows, 0u);
        else
            EXPECT_LE(answer.rows, 50001u + 4096u);  // and the chunk read ahead
    }
    // The month a day at a time fits, and so does a page of it.
    const Answer days = Ask("/?hub=MONTH1&type=history&step=86400");
    EXPECT_EQ(days.status, 200u);
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, days.body));
    EXPECT_EQ(document["StateHistory"].Size(), static_cast<unsigned>(month.m_ports * (month.m_days + 1)));
    EXPECT_EQ(document["Devices"].Size(), 1u);
}

// An answer that would take longer than the time limit is refused with 503 and a text
// that says how to narrow it, rather than holding a thread for as long as it takes.
TEST_F(BoundedHistory, AnAnswerPastTheTimeLimitIsRefusedWithHowToNarrowIt) {
    {
        const TimeLimit limit(std::chrono::milliseconds(1));
        for (const std::string target :
             {"/?hub=MONTH1&type=history&step=86400", "/?hub=MONTH1&type=history&step=9223372036854775&start=1",
              "/api/v1/hubs/MONTH1/history?limit=10&start=1&end=9999999999000"}) {
            SCOPED_TRACE(target);
            const Answer answer = Ask(target);
            EXPECT_EQ(answer.status, 503u) << answer.body.substr(0, 200);
            EXPECT_NE(answer.body.find("The answer would take longer than 1 ms to make: ask for it a page at a time"),
                      std::string::npos)
                << answer.body.substr(0, 200);
            EXPECT_NE(answer.body.find("narrow it (start and end, or a longer step)"), std::string::npos)
                << answer.body.substr(0, 200);
        }
    }
    EXPECT_EQ(Ask("/?hub=MONTH1&type=history&step=86400").status, 200u);
}

// The time limit counts an answer's own work, not its wait for a turn: a day's history that
// waited for its turn longer than the limit is still answered whole.
TEST_F(BoundedHistory, TheTimeLimitCountsAnAnswersWorkNotItsWaitForATurn) {
    using qdrm::recorderhttp::HistoryWork;
    const std::int64_t first = SeededMonth{}.m_first;
    const std::string dayTarget =
        "/?hub=MONTH1&type=history&start=" + std::to_string(first) + "&end=" + std::to_string(first + 86399);
    // The day's own work, measured here on this machine as loaded as it is now: a fixed
    // limit that a day's work passes on a busy machine would end the answer for its work,
    // which is not what is tested. The limit leaves the work ample room, at least 2 s; the
    // wait for a turn below is twice the limit.
    const auto measuring = std::chrono::steady_clock::now();
    ASSERT_EQ(Ask(dayTarget).status, 200u);
    const auto work = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - measuring);
    const std::chrono::milliseconds kLimit = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(2000), 5 * work);
    const TimeLimit limit(kLimit);
    // The wait for a turn is bounded on its own; here it may not end the day's wait, twice
    // the limit, however long a loaded machine made the limit.
    HistoryWork::SetTurnWait(std::max<std::chrono::milliseconds>(std::chrono::minutes(1), 4 * kLimit));
    struct RestoreTurnWait {
        ~RestoreTurnWait() { HistoryWork::SetTurnWait(HistoryWork::kTurnWait); }
    } restoreTurnWait;
    LongWindowsHeld held;
    ASSERT_TRUE(held.BothHeld());
    auto day = std::async(std::launch::async, [this, &dayTarget] { return Ask(dayTarget); });
    // The day waits for its turn for twice the limit, part of what is tested.
    std::this_thread::sleep_for(2 * kLimit);
    EXPECT_EQ(day.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(held.Release());
    const Answer answer = day.get();
    EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
}

// A page deep into a month is long work however few entries it holds (what lies before its
// offset is counted and stepped over): it takes turns with the long windows, and a shallow
// page keeps its own thread beside them.
TEST_F(BoundedHistory, ADeepPageTakesTurnsWithTheLongWindowsAndAShallowPageIsAnsweredBesideThem) {
    using qdrm::recorderhttp::HistoryWork;
    HistoryWork::SetTurnWait(std::chrono::milliseconds(500));
    struct RestoreTurnWait {
        ~RestoreTurnWait() { HistoryWork::SetTurnWait(HistoryWork::kTurnWait); }
    } restoreTurnWait;
    LongWindowsHeld held;
    ASSERT_TRUE(held.BothHeld());
    const std::string window = "&start=1&end=9999999999000";
    for (const std::string& deep : {"/api/v1/hubs/MONTH1/history?limit=100&offset=200000" + window,
                                   "/api/v1/hubs/MONTH1/health?limit=10&offset=50000" + window,
                                   std::string("/?hub=MONTH1&type=history&step=30&limit=100&offset=995&start=1&end=9999999999")}) {
        SCOPED_TRACE(deep);
        const Answer busy = Ask(deep);
        EXPECT_EQ(busy.status, 503u) << busy.body.substr(0, 200);
        EXPECT_NE(busy.body.find("busy"), std::string::npos) << busy.body.substr(0, 200);
    }
    for (const std::string& shallow : {"/api/v1/hubs/MONTH1/health?limit=10" + window,
                                      "/api/v1/hubs/MONTH1/history?limit=100&offset=900" + window}) {
        SCOPED_TRACE(shallow);
        const Answer answer = Ask(shallow);
        EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 200);
    }
    EXPECT_TRUE(held.Release());
    EXPECT_EQ(Ask("/api/v1/hubs/MONTH1/history?limit=100&offset=200000" + window).status, 200u);
}

TEST_F(BoundedHistory, ALimitBoundsTheRowsReadWhateverTheWindow) {
    const SeededMonth month;
    for (const std::string target : {"/api/v1/hubs/MONTH1/history?limit=10", "/?hub=MONTH1&type=history&limit=10",
                                     "/api/v1/hubs/MONTH1/history?limit=10&start=1000&end=9999999999000",
                                     "/api/v1/devices/MONTH1-PHONE/history?limit=10",
                                     "/api/v1/hubs/MONTH1/health?limit=10"}) {
        SCOPED_TRACE(target);
        const Answer answer = Ask(target);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        rapidjson::Document document;
        ASSERT_TRUE(qdrm::json::ParseJSONText(document, answer.body));
        EXPECT_EQ(document["result"]["entries"].Size(), 10u);
        const bool hub = target.find("hubs/MONTH1/history") != std::string::npos || target.find("hub=") != std::string::npos;
        EXPECT_EQ(document["_metadata"]["total"].GetInt64(), hub ? month.Rows() : month.Samples());
        if (target.find("health") == std::string::npos) {
            // The page's rows, the look-ahead of a chunk, nothing of the rest of the month.
            EXPECT_LE(answer.rows, 100u);
        }
    }
    // A page deep in the month: entries of (time, port) in order.
    const Answer deep = Ask("/api/v1/hubs/MONTH1/history?offset=200001&limit=3");
    ASSERT_EQ(deep.status, 200u);
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, deep.body));
    const auto& entries = document["result"]["entries"];
    ASSERT_EQ(entries.Size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const std::int64_t position = 200001 + i;
        EXPECT_EQ(entries[i]["timestamp"].GetInt64(), (month.m_first + position / month.m_ports * 30) * 1000);
        EXPECT_EQ(entries[i]["port"]["index"].GetInt(), static_cast<int>(position % month.m_ports) + 1);
    }
    EXPECT_LE(deep.rows, 100u);
}

// Whole days are counted once and kept; a snapshot stored later into one of them (the
// clock set back) is counted all the same.
TEST_F(BoundedHistory, TheTotalCountsASampleStoredLaterIntoADayCountedBefore) {
    const SeededMonth month;
    qdrm::RecorderDB db(File(), m_clock.Function());
    const std::shared_ptr<qdrm::RecorderDB> shared(&db, [](qdrm::RecorderDB*) {});
    const auto total = [&] {
        query::QueryResult found;
        const auto history = qdrm::history::OpenHubStateHistory(found, shared, "MONTH1", {0, 0, 1});
        EXPECT_TRUE(history && history->Count(0, std::numeric_limits<std::uint64_t>::max() - 1));
        return history ? history->Total() : 0;
    };
    EXPECT_EQ(total(), static_cast<std::uint64_t>(month.Rows()));
    EXPECT_EQ(total(), static_cast<std::uint64_t>(month.Rows()));
    qdrm::test::SnapshotBuilder late("MONTH1");
    late.Device(1, "MONTH1-PHONE", 500);
    m_clock.Set(month.m_first + 10 * 86400 + 15);
    ASSERT_TRUE(db.StoreState(late.Get()));
    EXPECT_EQ(total(), static_cast<std::uint64_t>(month.Rows()) + 1);
}

// Pages of a history with missed samples, put together, are the whole answer.
class PagedHistory : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    PagedHistory() : m_db(File(), m_clock.Function()) {
        // Three ports sampled every 30 s from 1000; port 2 misses the sample at 1150 (not
        // filled: the other ports have theirs) and every port the one at 1300 (filled).
        for (std::int64_t time = 1000; time <= 1600; time += 30) {
            if (time == 1300) continue;
            qdrm::test::SnapshotBuilder hub("HUB1");
            hub.Device(1, "DEV1", static_cast<int>(time - 900));
            if (time != 1150) hub.Port(2, qdrm::pbs::PortMode_Sync, static_cast<int>(time - 800));
            hub.Port(3, qdrm::pbs::PortMode_Sync, 100).mutable_m_battery()->set_m_level(static_cast<int>(time % 97));
            hub.Rails(5.0f, 0);
            m_clock.Set(time);
            EXPECT_TRUE(m_db.StoreState(hub.Get()));
        }
    }

    template <typename Bucket, typename Open>
    void ExpectPagesMakeTheWhole(Open open, const std::string& serial, const query::BucketWindow& window,
                                 std::size_t expected) {
        const std::shared_ptr<qdrm::RecorderDB> db(&m_db, [](qdrm::RecorderDB*) {});
        const auto whole = qdrm::test::ReadHistory<Bucket>(open, m_db, serial, window.m_start, window.m_end, window.m_step);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->size(), expected);
        for (std::size_t first = 0; first <= whole->size() + 1; ++first)
            for (const std::size_t limit : {1u, 2u, 5u, 1000u}) {
                SCOPED_TRACE("offset " + std::to_string(first) + ", limit " + std::to_string(limit));
                query::QueryResult found;
                const auto history = open(found, db, serial, window);
                ASSERT_TRUE(history);
                ASSERT_TRUE(history->Count(first, std::numeric_limits<std::uint64_t>::max() - 1));
                EXPECT_EQ(history->Total(), whole->size());
                std::vector<std::int64_t> page;
                const std::size_t last = std::min(first + limit, whole->size());
                ASSERT_TRUE(history->Visit(first, std::max(first, last),
                                           [&](const Bucket& bucket) { page.push_back(bucket.m_bucketTime); }));
                std::vector<std::int64_t> wanted;
                for (std::size_t i = first; i < last; ++i) wanted.push_back((*whole)[i].m_bucketTime);
                EXPECT_EQ(page, wanted);
            }
    }

    qdrm::RecorderDB m_db;
};

TEST_F(PagedHistory, PagesOfEveryStepAndKindPutTogetherAreTheWholeAnswer) {
    // 59 samples of 3 ports, and the 3 missed at 1300 filled in.
    ExpectPagesMakeTheWhole<query::CollectHubInfoData>(qdrm::history::OpenHubStateHistory, "HUB1", {1000, 1601, 30},
                                                       62);
    ExpectPagesMakeTheWhole<query::CollectHubInfoData>(qdrm::history::OpenHubStateHistory, "HUB1", {1000, 1601, 1}, 62);
    // Without an end nothing is filled.
    ExpectPagesMakeTheWhole<query::CollectHubInfoData>(qdrm::history::OpenHubStateHistory, "HUB1", {0, 0, 1}, 59);
    ExpectPagesMakeTheWhole<query::CollectHubInfoData>(qdrm::history::OpenHubStateHistory, "HUB1", {1000, 1601, 90},
                                                       21);
    ExpectPagesMakeTheWhole<query::CollectDeviceInfoData>(qdrm::history::OpenDeviceStateHistory, "DEV1",
                                                          {1000, 1601, 30}, 21);
    ExpectPagesMakeTheWhole<query::CollectHealthHistoryData>(qdrm::history::OpenHealthHistory, "HUB1",
                                                             {1015, 1601, 15}, 20);
}


// A bucket wider than a sample may span a change of device on its port: the classic
// reply's "Devices" lists every device sampled, the paged one's "devices" the device of
// each entry.
class HubHistoryDevices : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    HubHistoryDevices() {
        {
            qdrm::RecorderDB db(File(), m_clock.Function());
            for (const std::int64_t time : {100, 130, 160, 190}) {
                qdrm::test::SnapshotBuilder hub("HUB1");
                hub.Device(1, time < 160 ? "DEV1" : "DEV2", 500);
                m_clock.Set(time);
                EXPECT_TRUE(db.StoreState(hub.Get()));
            }
        }
        qdrm::Recorder::CreateOnce(File());
    }
    ~HubHistoryDevices() override { qdrm::Recorder::Destroy(); }

    static std::vector<std::string> Serials(const rapidjson::Value& devices, const char* key) {
        std::vector<std::string> serials;
        for (const auto& device : devices.GetArray()) serials.emplace_back(device[key].GetString());
        return serials;
    }
};

TEST_F(HubHistoryDevices, TheClassicReplyListsEveryDeviceSampledInAWideBucket) {
    const qdrm::http::Response classic = qdrm::test::AskRecorder("/?hub=HUB1&type=history&start=100&end=220&step=120");
    ASSERT_EQ(classic.result_int(), 200u) << classic.body();
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, classic.body()));
    ASSERT_EQ(document["StateHistory"].Size(), 1u);
    EXPECT_EQ(Serials(document["Devices"], "SerialNumber"), (std::vector<std::string>{"DEV1", "DEV2"}));

    const qdrm::http::Response paged =
        qdrm::test::AskRecorder("/api/v1/hubs/HUB1/history?start=100000&end=220000&step=120000");
    ASSERT_EQ(paged.result_int(), 200u) << paged.body();
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, paged.body()));
    ASSERT_EQ(document["result"]["entries"].Size(), 1u);
    EXPECT_EQ(Serials(document["result"]["devices"], "id"), (std::vector<std::string>{"DEV2"}));
}

}  // namespace
