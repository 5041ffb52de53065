// Lists of any length in bounded memory: over 60 000 entries of each list (a hub's alarms,
// a device's events, card events), an answer too large is refused before its rows are
// read, a page reads only its own rows, and pages put together are the whole answer.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "SeedLists.h"
#include "SeededRecorder.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmrecorder/Recorder.h"

namespace {

namespace query = qdrm::query;
using qdrm::test::SeededLists;

// Checks the recorder's lists from two sides. BoundedList sends requests to a recorder over one
// large seeded database and looks at status, body and the number of rows read. PagedList skips the
// requests: it stores a few events with hand-picked times in its own database, opens the lists
// directly and compares pages with a full read. The expected positions and times follow from the
// seeding, so a change to the spacing or order of seeded events changes the numbers here.
class BoundedList : public qdrm::test::SeededRecorder {
protected:
    // Runs once, before the first fixture is constructed, so the tests share one seeding. The
    // constructor below dereferences s_lists and relies on this having run.
    static void SetUpTestSuite() {
        s_lists = std::make_unique<qdrm::test::TempFolder>();
        qdrm::test::SeedLists(*s_lists / "lists.db", SeededLists{});
    }
    static void TearDownTestSuite() { s_lists.reset(); }

    BoundedList() : SeededRecorder(*s_lists / "lists.db") {}

    static inline std::unique_ptr<qdrm::test::TempFolder> s_lists;
};

TEST_F(BoundedList, AnUnpagedListPastTheCapIsRefusedBeforeItsRowsAreRead) {
    const SeededLists lists;
    // The card events lie one second apart from m_first, so this end falls one second past the
    // last of them and the window holds them all.
    const std::string end = "end=" + std::to_string(lists.m_first + lists.m_count);
    struct Case {
        // A null pointer means the refusal must not offer narrowing at all, which is checked as
        // strictly as the offer itself.
        std::string target;
        // What the refusal says narrows the list; nothing does for a hub's alarms.
        const char* narrowing;
    };
    // The third case does give a limit, but 60000 is above the 50000 allowed, so it is refused
    // like a request without one. The /api/v1 card address takes its end in milliseconds, hence
    // the "000" appended to the seconds.
    for (const Case& c : {Case{"/?hub=LISTS1&type=events", nullptr}, Case{"/api/v1/hubs/LISTS1/events", nullptr},
                          Case{"/api/v1/hubs/LISTS1/events?offset=5000&limit=60000", nullptr},
                          Case{"/?device=LISTS1-PHONE&type=events", "start and end"},
                          Case{"/api/v1/devices/LISTS1-PHONE/events", "start and end"},
                          Case{"/?rfid=CARD1&start=1&" + end, "start and end"},
                          Case{"/api/v1/rfid/CARD1?" + end + "000", "start and end"}}) {
        SCOPED_TRACE(c.target);
        const Answer answer = Ask(c.target);
        EXPECT_EQ(answer.status, 400u);
        EXPECT_NE(answer.body.find("ask for it a page at a time (offset and limit, a limit of at most 50000)"),
                  std::string::npos)
            << answer.body;
        if (c.narrowing)
            EXPECT_NE(answer.body.find(", or narrow it (" + std::string(c.narrowing) + ")"), std::string::npos);
        else
            EXPECT_EQ(answer.body.find("narrow it"), std::string::npos);
        // Counted, not read.
        EXPECT_EQ(answer.rows, 0u);
    }

    // Narrowed, it is answered whole: the window's events, and the attaches just before
    // and just after it (the event at the end second belongs to neither).
    const std::int64_t first = lists.m_first;
    // Events lie 30 s apart, attaches at even positions and detaches at odd ones. Starting at 15 s
    // leaves position 0 outside, and the end is exactly the time of position 1001. Inside are
    // positions 1 to 1000; the attaches around them are positions 0 and 1002, which makes 1002
    // entries.
    const Answer window = Ask("/?device=LISTS1-PHONE&type=events&start=" + std::to_string(first + 15) +
                              "&end=" + std::to_string(first + 30 * 1001));
    ASSERT_EQ(window.status, 200u) << window.body;
    rapidjson::Document document;
    ASSERT_TRUE(qdrm::json::ParseJSONText(document, window.body));
    ASSERT_EQ(document.Size(), 1002u);
    EXPECT_EQ(document[0]["TimeStamp"].GetInt64(), first);
    EXPECT_STREQ(document[0]["Event"].GetString(), "usb-device-attached");
    EXPECT_EQ(document[1]["TimeStamp"].GetInt64(), first + 30);
    EXPECT_STREQ(document[1]["Event"].GetString(), "usb-device-detached");
    EXPECT_EQ(document[1000]["TimeStamp"].GetInt64(), first + 30 * 1000);
    // Position 1001, a detach at the end second, is skipped, so the last index holds position
    // 1002.
    EXPECT_EQ(document[1001]["TimeStamp"].GetInt64(), first + 30 * 1002);
    EXPECT_STREQ(document[1001]["Event"].GetString(), "usb-device-attached");
    EXPECT_EQ(window.rows, 1002u);
}

TEST_F(BoundedList, ALimitBoundsTheRowsReadWhereverThePageLies) {
    const SeededLists lists;
    const std::int64_t first = lists.m_first;
    const std::string end = "end=" + std::to_string((first + lists.m_count) * 1000);
    struct Case {
        std::string target;
        std::int64_t offset;
        // The key of the entry at a position: its time in milliseconds.
        std::function<std::string(std::int64_t position)> key;
    };
    // Positions count from 0 and the reply gives milliseconds: position 2 is (first + 60) * 1000.
    const auto every30s = [first](std::int64_t position) { return std::to_string((first + position * 30) * 1000); };
    const auto everySecond = [first](std::int64_t position) { return std::to_string((first + position) * 1000); };
    // The classic addresses are among the cases because, given a limit, they answer in the same
    // paged form, with "_metadata" and "result".
    for (const Case& c : {Case{"/api/v1/hubs/LISTS1/events?limit=10", 0, every30s},
                          Case{"/?hub=LISTS1&type=events&offset=55000&limit=10", 55000, every30s},
                          Case{"/api/v1/devices/LISTS1-PHONE/events?offset=59995&limit=10", 59995, every30s},
                          Case{"/?device=LISTS1-PHONE&type=events&limit=10", 0, every30s},
                          Case{"/api/v1/rfid/CARD1?" + end + "&offset=30000&limit=10", 30000, everySecond}}) {
        SCOPED_TRACE(c.target);
        const Answer answer = Ask(c.target);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        rapidjson::Document document;
        ASSERT_TRUE(qdrm::json::ParseJSONText(document, answer.body));
        // The total is that of the whole list, whatever the offset and limit.
        EXPECT_EQ(document["_metadata"]["total"].GetInt64(), lists.m_count);
        const auto& result = document["result"];
        // Some of these replies hold the entries directly as an array, others under "entries".
        const auto& entries = result.IsArray() ? result : result["entries"];
        // A page that reaches past the end of the list holds just what is left after its offset.
        const std::int64_t expected = std::min<std::int64_t>(10, lists.m_count - c.offset);
        ASSERT_EQ(entries.Size(), static_cast<unsigned>(expected));
        for (std::int64_t i = 0; i < expected; ++i) {
            const auto& entry = entries[static_cast<unsigned>(i)];
            EXPECT_EQ(std::to_string(entry["timestamp"].GetInt64()), c.key(c.offset + i));
        }
        // The page's rows and nothing else.
        EXPECT_EQ(answer.rows, static_cast<std::uint64_t>(expected));
    }
}

// Pages of each list, put together, are the whole list, in its order.
class PagedList : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    PagedList() : m_db(File(), m_clock.Function()) {
        // Alarms: one snapshot of five raises two at once, over- and under-voltage.
        for (const std::int64_t time : {100, 130, 160, 190, 220}) {
            qdrm::test::SnapshotBuilder hub("HUB1");
            for (int port = 0; port < 8; ++port)
                hub.Device(port + 1, "DEV" + std::to_string(port), 500, port % 3 == 0 ? "iPhone" : "Pixel");
            // The snapshot at 160 is the one that raises two alarms, so the five snapshots give
            // six.
            hub.Rails(5.6f, time == 160 ? 3 : 1);
            m_clock.Set(time);
            EXPECT_TRUE(m_db.StoreState(hub.Get()));
        }
        qdrm::pbs::ConnectedDevice phone;
        phone.set_m_serial("DEV1");
        // Attaches at 300, 320, 340, 360 and 380, detaches at 310, 330, 350, 370 and 390.
        for (int i = 0; i < 10; ++i) {
            m_clock.Set(300 + i * 10);
            EXPECT_TRUE(i % 2 == 0 ? m_db.OnUsbDeviceAttached(phone, 1, "HUB1", nullptr)
                                   : m_db.OnUsbDeviceDetached(phone, 1, "HUB1", nullptr));
        }
        // i / 2 puts two events into each second from 500 to 503 and one into 504, so page borders
        // fall between events of equal time. Card B has i = 0, 3 and 6, card A the other six.
        for (int i = 0; i < 9; ++i) {
            m_clock.Set(500 + i / 2);
            EXPECT_TRUE(i % 2 == 0 ? m_db.OnRfidReceived(i % 3 ? "A" : "B", nullptr)
                                   : m_db.OnRfidRemoved(i % 3 ? "A" : "B", nullptr));
        }
    }

    // `open()` opens the list afresh; `key` names an entry.
    template <typename Row, typename Open, typename Key>
    void ExpectPagesMakeTheWhole(Open open, Key key, std::size_t expected) {
        const auto whole = qdrm::test::ReadEntries(open().get());
        // A failed ASSERT leaves this helper, not the calling test, which goes on to the next
        // list.
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->size(), expected);
        // Goes on to one past the end: offsets at and beyond the size must give an empty page, not
        // a failure.
        for (std::size_t first = 0; first <= whole->size() + 1; ++first)
            for (const std::size_t limit : {1u, 2u, 5u, 1000u}) {
                SCOPED_TRACE("offset " + std::to_string(first) + ", limit " + std::to_string(limit));
                // A fresh list for each page, so nothing counted or visited for one page can help
                // the next.
                const auto list = open();
                ASSERT_TRUE(list);
                ASSERT_TRUE(list->Count(first, std::numeric_limits<std::uint64_t>::max() - 1));
                EXPECT_EQ(list->Total(), whole->size());
                std::vector<std::string> page, wanted;
                // Past the end, last is smaller than first: with 6 entries, offset 7 and limit 1
                // it is 6. The max below then makes the range 7 to 7, which is empty, and the loop
                // filling `wanted` does not run.
                const std::size_t last = std::min(first + limit, whole->size());
                ASSERT_TRUE(list->Visit(first, std::max(first, last), [&](const Row& row) { page.push_back(key(row)); }));
                for (std::size_t i = first; i < last; ++i) wanted.push_back(key((*whole)[i]));
                EXPECT_EQ(page, wanted);
            }
    }

    static std::string Kind(std::uint32_t type) {
        return std::string(qdrm::common::GetNotificationTypeString(static_cast<qdrm::common::NotificationType>(type)));
    }

    qdrm::RecorderDB m_db;
};

TEST_F(PagedList, PagesOfEveryListPutTogetherAreTheWholeList) {
    const auto db = qdrm::test::Unowned(m_db);
    // The lambdas capture this by reference and use it at each opening, so it must outlive the
    // calls below.
    query::QueryResult found;
    // The attach at 300 before the window, 310 to 340 in it, the attach at 360 after it.
    ExpectPagesMakeTheWhole<query::FetchDeviceEventData>(
        [&] { return qdrm::history::OpenDeviceEvents(found, db, "DEV1", 305, 350); },
        [](const query::FetchDeviceEventData& e) { return std::to_string(e.m_timeStamp) + Kind(e.m_eventType); }, 6);
    // The time alone would not tell the two alarms at 160 apart, and swapped entries would go
    // unnoticed; the kind makes the keys differ.
    const auto alarm = [](const query::FetchHubEventData& e) { return std::to_string(e.m_timeStamp) + Kind(e.m_eventType); };
    ExpectPagesMakeTheWhole<query::FetchHubEventData>([&] { return qdrm::history::OpenHubEvents(found, db, "HUB1"); },
                                                      alarm, 6);
    // The pages above are compared with a full read of the same list, which would not show a wrong
    // order common to both. This fixes the order within one second: the alarms at 100 and 130 come
    // first, so the pair at 160 has indexes 2 and 3.
    const auto alarms = qdrm::test::ReadEntries(qdrm::history::OpenHubEvents(found, db, "HUB1").get());
    ASSERT_TRUE(alarms);
    EXPECT_EQ(alarm((*alarms)[2]) + " " + alarm((*alarms)[3]), "160over-voltage 160under-voltage");
    // The card is part of the key because events of both cards can share a second, as at 500 and
    // 501.
    const auto card = [](const query::FetchRfidEventData& e) {
        return std::to_string(e.m_timeStamp) + e.m_rfid + Kind(e.m_eventType);
    };
    ExpectPagesMakeTheWhole<query::FetchRfidEventData>([&] { return qdrm::history::OpenRfidEvents(db, "", 0, 600); },
                                                       card, 9);
    // Of card A's six events the one at 500 lies before the window; those at 501, 502 (two), 503
    // and 504 remain.
    ExpectPagesMakeTheWhole<query::FetchRfidEventData>([&] { return qdrm::history::OpenRfidEvents(db, "A", 501, 600); },
                                                       card, 5);
}

}  // namespace
