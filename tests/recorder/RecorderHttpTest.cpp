// The recorder's HTTP API through the real program over a seeded database: every route,
// each reply compared with its golden text, the errors, and who may act.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "OpenApiValidator.h"
#include "RunningRecorder.h"
#include "SeedHistory.h"
#include "SeedLists.h"
#include "SeedMonth.h"
#include "TempFolder.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::ChildProcess;
using qdrm::test::TempFolder;
namespace fs = std::filesystem;

// Parses the text and writes it out again without whitespace, so two JSON texts compare by content
// and their layout does not matter. The order of members still counts, as they are written in the
// order they were read. Text that does not parse comes back marked with the raw reply inside, so a
// failed comparison shows what the recorder really sent.
std::string Compact(const std::string& text) {
    rapidjson::Document document;
    if (!qdrm::json::ParseJSONText(document, text)) return "<not JSON: " + text + ">";
    return qdrm::json::ToString(document, false);
}

// Runs the real recorder as a child process over a seeded database and asks it with curl. SetUp
// and TearDown run around every test, so each test has a recorder process of its own.
class RecorderHttp : public qdrm::test::RecorderFolder {
protected:
    // The order matters: the base prepares the folder first, and the history is in the database
    // before the process starts, so the recorder opens a file that already holds it. Two ports are
    // held, but only the first is kept, as that is the one Get asks.
    void SetUp() override {
        RecorderFolder::SetUp();
        qdrm::test::SeedHistory(Database());
        m_port = Hold();
        m_recorder = Start(m_port, Hold());
    }
    // GoogleTest calls this even when SetUp stopped early, hence the null check. Since the exit
    // code must be 0, every test here also checks that the recorder shuts down in order; its
    // output explains a failure.
    void TearDown() override {
        if (m_recorder) {
            EXPECT_EQ(Stop(*m_recorder), 0) << m_recorder->Output();
        }
    }

    // Status line and body.
    struct Answer {
        std::string status;
        // The Content-Type value as sent, with any parameters; empty when the head has no such
        // header.
        std::string type;
        std::string body;
    };
    // Splits curl's raw output into its parts. The options go to curl as they are, for another
    // method or an extra header.
    Answer Get(const std::string& target, std::vector<std::string> options = {}) {
        const std::string answer = Curl(m_port, target, std::move(options));
        // The first blank line ends the head, and the 4 skips its two line ends. Without a blank
        // line the body stays empty, and without any line end the whole output becomes the status,
        // so a failed check shows it.
        const std::size_t end = answer.find("\r\n\r\n");
        Answer result{answer.substr(0, answer.find("\r\n")), "", end == std::string::npos ? "" : answer.substr(end + 4)};
        const std::size_t type = answer.find("Content-Type: ");
        // A match after the blank line lies in the body and is no header. The 14 is the length of
        // "Content-Type: ": right after "HTTP/1.1 200 OK" the header starts at 17, its value at 31
        // and the line ends at 47, so 47 - 17 - 14 gives the 16 characters of "application/json".
        if (type != std::string::npos && type < end)
            result.type = answer.substr(type + 14, answer.find("\r\n", type) - type - 14);
        return result;
    }

    // Set before the recorder starts and the same for the whole test, since each Get goes to it.
    std::uint16_t m_port = 0;
    // Owns the process; null until Start has returned, which TearDown relies on.
    std::unique_ptr<ChildProcess> m_recorder;
};

// Each reply as its golden file holds it; QDRM_UPDATE_GOLDEN=1 writes them instead.
TEST_F(RecorderHttp, RepliesMatchTheirGoldenTexts) {
    // Each pair is the golden file's name without ".json" and the target to ask. The classic
    // targets give their times in seconds and the version 1 targets in milliseconds, so start=100
    // and start=100000 mean the same moment.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"classic-device-history", "/?device=DEV1&type=history&start=100&end=191&step=30"},
        {"classic-device-history-60s", "/?device=DEV1&type=history&start=100&end=191&step=60"},
        {"classic-device-events", "/?device=DEV1&type=events"},
        {"classic-device-events-window", "/?device=DEV1&type=events&start=150&end=205"},
        {"classic-device-info", "/?device=DEV1&type=info"},
        {"classic-hub-health", "/?hub=HUB1&type=health&start=100&end=221&step=30"},
        {"classic-hub-health-paged", "/?hub=HUB1&type=health&start=100&end=221&step=30&offset=2&limit=2"},
        {"classic-hub-history", "/?hub=HUB1&type=history&start=100&end=220&step=30"},
        {"classic-hub-events", "/?hub=HUB1&type=events"},
        {"classic-hub-events-limit", "/?hub=HUB1&type=events&limit=2"},
        {"classic-hub-last-seen", "/?hub=HUB1&type=last-seen"},
        {"classic-search", "/?search=pixel%7Cthumb"},
        {"classic-rfid", "/?rfid=04A1B2&start=0&end=1000"},
        {"v1-device", "/api/v1/devices/DEV1"},
        {"v1-device-history", "/api/v1/devices/DEV1/history?start=100000&end=191000&step=30000"},
        {"v1-device-events", "/api/v1/devices/DEV1/events"},
        // Five buckets (160 filled in): entries 2 and 3, then entry 4 alone.
        {"v1-hub-health-page", "/api/v1/hubs/HUB1/health?start=100000&end=221000&step=30000&offset=2&limit=2"},
        {"v1-hub-health-last-page", "/api/v1/hubs/HUB1/health?start=100000&end=221000&step=30000&offset=4&limit=2"},
        {"v1-hub-health", "/api/v1/hubs/HUB1/health?start=100000&end=221000&step=30000"},
        {"v1-hub-history", "/api/v1/hubs/HUB1/history?start=100000&end=220000&step=30000&limit=3"},
        {"v1-hub-events", "/api/v1/hubs/HUB1/events"},
        {"v1-hub-last-seen", "/api/v1/hubs/HUB1/last-seen"},
        {"v1-search", "/api/v1/search/PIX"},
        {"v1-rfid", "/api/v1/rfid/04A1B2?end=1000000"},
    };
    // Only the variable's presence counts: QDRM_UPDATE_GOLDEN=0 writes the files too.
    const bool update = std::getenv("QDRM_UPDATE_GOLDEN") != nullptr;
    for (const auto& [name, target] : requests) {
        SCOPED_TRACE(name + ": " + target);
        const Answer answer = Get(target);
        // Status and type are checked in an update run as well, so a reply that is an error still
        // fails the test.
        EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.type, "application/json");
        const fs::path golden = fs::path(QDRM_GOLDEN_DIR) / (name + ".json");
        if (update) {
            // Written just as received. The comparison compacts both sides, so a golden file may
            // be laid out differently without failing.
            std::ofstream(golden) << answer.body;
            continue;
        }
        EXPECT_EQ(Compact(answer.body), Compact(TempFolder::Read(golden)));
    }
}

TEST_F(RecorderHttp, FixedPathsTheIndexAndRoutesThatAreNotTheRecorders) {
    struct Case {
        std::string target;
        std::string status;
        std::string type;
        std::string body;  // a part of it
    };
    // The kind of error reply depends on where the path fails: an unknown path outside /api gives
    // an HTML page, an unknown route under /api gives plain text, and a known route with an
    // unknown device or hub gives JSON with a message. "/%zz" fails earlier, as zz is no valid
    // percent escape. In "\x89PNG" the escape ends at the P, which is no hex digit. The version
    // case must change along with the version the recorder reports.
    const std::vector<Case> cases = {
        {"/", "HTTP/1.1 200 OK", "text/html", "<h3>Available Queries</h3>"},
        {"/anything", "HTTP/1.1 404 Not Found", "text/html", "Resource not found</h2>"},
        {"/validate", "HTTP/1.1 200 OK", "text/plain", "OK"},
        {"/version", "HTTP/1.1 200 OK", "text/plain", "3.24.0-beta+110"},
        {"/favicon.ico", "HTTP/1.1 200 OK", "image/apng", "\x89PNG"},
        {"/details", "HTTP/1.1 200 OK", "application/json", "\"computerId\""},
        {"/swagger", "HTTP/1.1 200 OK", "text/html", "openapi.json"},
        {"/%zz", "HTTP/1.1 400 Bad Request", "text/plain", "Invalid query"},
        {"/api/v2/devices/DEV1", "HTTP/1.1 404 Not Found", "text/plain", "The resource '/api/v2/devices/DEV1' was not found."},
        {"/api/v1/devices/DEV1/history/more", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/devices/DEV1/other", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/hubs/HUB1", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/hubs/HUB1/events/other", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/hubs/HUB1/health/more", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/search/a/b", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/other", "HTTP/1.1 404 Not Found", "text/plain", "was not found."},
        {"/api/v1/devices/NOPE", "HTTP/1.1 404 Not Found", "application/json", R"("message": "Device 'NOPE' not found")"},
        {"/api/v1/hubs/NOPE/last-seen", "HTTP/1.1 404 Not Found", "application/json", R"("message": "Hub 'NOPE' not found")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = Get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.type, c.type);
        EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    }
    // The method is not looked at.
    EXPECT_EQ(Get("/validate", {"-X", "POST"}).body, "OK");
}

TEST_F(RecorderHttp, TheClassicApiChecksItsTypesAndArguments) {
    struct Case {
        std::string target;
        std::string status;
        std::string body;
    };
    // Expected when type is missing, when it is written "History", and when a hub is named beside
    // the device: the device decides, so "health", which a hub accepts, is refused.
    const std::string deviceTypes = "type must be specified and be one of 'history', 'events' or 'info'";
    // Argument names match in any case, their values do not. "%2B" and "%23" stand for + and #, so
    // that pattern reads (.+)+#; a bare # would begin a fragment, which curl does not send. The
    // step of twenty nines is too large for 64 bits and counts as no number, while the limit
    // 99999999999 is a number but out of range. Version 1 steps are cut toward zero: -1000 becomes
    // -1 second and is refused, -999 becomes 0 and is accepted.
    const std::vector<Case> cases = {
        {"/?device=DEV1", "HTTP/1.1 400 Bad Request", deviceTypes},
        {"/?device=DEV1&type=History", "HTTP/1.1 400 Bad Request", deviceTypes},
        {"/?Device=DEV1&Type=info", "HTTP/1.1 200 OK", "\"SerialNumber\": \"DEV1\""},
        {"/?device=DEV1&hub=HUB1&type=health", "HTTP/1.1 400 Bad Request", deviceTypes},
        {"/?hub=HUB1", "HTTP/1.1 400 Bad Request", "'health', 'history', 'events' or 'last-seen'"},
        {"/?device=NOPE&type=events", "HTTP/1.1 404 Not Found", "Device 'NOPE' not found"},
        {"/?hub=NOPE&type=history", "HTTP/1.1 404 Not Found", "Hub 'NOPE' not found"},
        // The client's own faults: a pattern that does not compile, a number that is none.
        {"/?search=(", "HTTP/1.1 400 Bad Request", "Invalid request - search pattern: "},
        // One that would backtrack without end over every name.
        {"/?search=(.%2B)%2B%23", "HTTP/1.1 400 Bad Request", "Invalid request - search pattern: "},
        {"/?device=DEV1&type=history&start=abc", "HTTP/1.1 400 Bad Request", "Invalid request - start must be a number"},
        {"/?device=DEV1&type=history&end=", "HTTP/1.1 400 Bad Request", "Invalid request - end must be a number"},
        {"/api/v1/hubs/HUB1/health?step=99999999999999999999", "HTTP/1.1 400 Bad Request",
         "Invalid request - step must be a number"},
        {"/?hub=HUB1&type=events&limit=99999999999", "HTTP/1.1 400 Bad Request",
         "Invalid request - limit must be a number from 0 to 2147483647"},
        {"/api/v1/search/PIX?offset=-1", "HTTP/1.1 400 Bad Request",
         "Invalid request - offset must be a number from 0 to 2147483647"},
        {"/?device=DEV1&type=events&offset=abc", "HTTP/1.1 400 Bad Request", "Invalid request - offset must be a number"},
        // Only the leading digits count.
        {"/?hub=HUB1&type=events&limit=2x", "HTTP/1.1 200 OK", "\"limit\": 2"},
        {"/?device=DEV1&type=history&step=-1", "HTTP/1.1 400 Bad Request", "step must not be negative"},
        {"/api/v1/devices/DEV1/history?step=-1000", "HTTP/1.1 400 Bad Request", "step must not be negative"},
        {"/api/v1/devices/DEV1/history?step=-999", "HTTP/1.1 200 OK", "\"_metadata\""},
        // Without a value, "=" or not, the argument is empty: no card, and a search for every device.
        {"/?rfid", "HTTP/1.1 400 Bad Request", "Invalid request - rfid must be specified"},
        {"/?rfid=", "HTTP/1.1 400 Bad Request", "Invalid request - rfid must be specified"},
        {"/?search=", "HTTP/1.1 200 OK", "\"DEV2\": {"},
        {"/?search", "HTTP/1.1 200 OK", "\"DEV1\": {"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Answer answer = Get(c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    }

    // A window with an end and no start, in single seconds, is answered at once.
    const auto started = std::chrono::steady_clock::now();
    // Counted from 0 this window has 1.9 billion steps, so a recorder that walked each of them
    // would overrun the ten seconds below. The time measured includes running curl.
    EXPECT_EQ(Get("/?hub=HUB1&type=history&end=1900000000&step=1").status, "HTTP/1.1 200 OK");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(RecorderHttp, SearchPatternsMayHoldBracketsAndCounts) {
    struct Case {
        std::string target;
        std::string found;  // the serials, in order
    };
    // The escapes decode to [ ], { } and a space, which curl would otherwise read as its own URL
    // patterns. Pix[el] finds DEV1, while Pi[yz]el finds nothing since x is not in the set;
    // o{2}gle needs "oogle" and finds both devices.
    for (const Case& c : {Case{"/api/v1/search/Pix%5Bel%5D", "DEV1"}, Case{"/api/v1/search/Pi%5Byz%5Del", ""},
                          Case{"/?search=a%7B3%7D", ""}, Case{"/?search=o%7B2%7Dgle", "DEV1 DEV2"},
                          Case{"/?search=%5Bb%5D%20d", "DEV2"}}) {
        SCOPED_TRACE(c.target);
        const Answer answer = Get(c.target);
        EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << answer.body;
        rapidjson::Document document;
        // Fatal on purpose: the member lookups below need a parsed object, and RapidJSON asserts
        // on anything else.
        ASSERT_TRUE(qdrm::json::ParseJSONText(document, answer.body)) << answer.body;
        // The classic form is keyed by serial, the version 1 form lists entries with theirs.
        std::string found;
        // Both branches join the serials with single spaces in the reply's order, so a changed
        // order fails too. A search without a match leaves the text empty, as two of the cases
        // expect.
        if (document.HasMember("result"))
            for (const auto& entry : document["result"].GetArray())
                found += (found.empty() ? "" : " ") + std::string(entry["id"].GetString());
        else
            for (const auto& member : document.GetObject())
                found += (found.empty() ? "" : " ") + std::string(member.name.GetString());
        EXPECT_EQ(found, c.found);
    }
    // A JSON-RPC text is still one, and the recorder has no method to run it.
    const Answer call = Get("/?jsonrpc=%7B%22id%22%3A1%7D");
    EXPECT_EQ(call.status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(Compact(call.body), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Unhandled request"}})");
}

// Version 1 times are milliseconds, cut down to whole seconds.
TEST_F(RecorderHttp, Version1TimesDropTheirLastThreeDigits) {
    rapidjson::Document golden, answer;
    // Borrows the golden file of the request with start=100000, end=221000 and step=30000. The odd
    // values asked here cut down to the same 100, 221 and 30 seconds, so the results must be
    // equal. Only "result" is compared, not "_metadata".
    ASSERT_TRUE(qdrm::json::ParseJSONText(golden, TempFolder::Read(fs::path(QDRM_GOLDEN_DIR) / "v1-hub-health.json")));
    ASSERT_TRUE(qdrm::json::ParseJSONText(
        answer, Get("/api/v1/hubs/HUB1/health?start=100999&end=221999&step=30999").body));
    EXPECT_EQ(qdrm::json::ToString(answer["result"], false), qdrm::json::ToString(golden["result"], false));
}

TEST_F(RecorderHttp, AcknowledgingIsRefusedToOtherSitesAndEmptiesTheAlarmList) {
    // The Origin header marks a request made from another site's page. The list is read again
    // afterwards because the status alone would not show that the alarms were left unacknowledged.
    const Answer refused = Get("/?hub=HUB1&type=events&acknowledge", {"-H", "Origin: http://pages.example"});
    EXPECT_EQ(refused.status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Compact(Get("/?hub=HUB1&type=events").body).find("over-voltage") != std::string::npos, true);

    // Sent without an Origin header, this one is accepted. It must come after the refused request,
    // since it empties the list that the check above reads.
    const Answer done = Get("/api/v1/hubs/HUB1/events/acknowledge");
    EXPECT_EQ(done.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(Compact(done.body), "true");
    EXPECT_EQ(Compact(Get("/?hub=HUB1&type=events").body), "[]");
    // An unknown hub, or again: nothing to do, and still true.
    EXPECT_EQ(Compact(Get("/?hub=NOPE&type=events&acknowledge=no").body), "true");
}

TEST_F(RecorderHttp, TheOpenApiDescriptionIsValidForAnOutsideValidator) {
    const fs::path validator = QDRM_OPENAPI_VALIDATOR;
    // A machine without the validator reports the test as skipped, not as failed.
    if (!qdrm::test::HaveOpenApiValidator(validator))
        GTEST_SKIP() << "The OpenAPI validator is not installed in " << validator << " (no npm registry at test set-up)";
    // The validator is given the running recorder's address, so it judges the description as
    // served.
    const auto report = qdrm::test::ValidateOpenApi(validator, "http://127.0.0.1:" + std::to_string(m_port));
    ASSERT_TRUE(report.valid) << report.output;
    EXPECT_EQ(report.status, 0);
    // The validator's report must name the root description and these four further documents, each
    // once.
    for (const char* document : {"/openapi.json", "/openapi/details.json", "/openapi/exit.json", "/openapi/validate.json",
                                 "/openapi/version.json"})
        EXPECT_EQ(report.files.count(document), 1u) << document;

    rapidjson::Document root;
    ASSERT_TRUE(qdrm::json::ParseJSONText(root, Get("/openapi.json").body));
    EXPECT_STREQ(root["info"]["title"].GetString(), "Quendarium Recorder Service Web API");
    // The names are compared letter by letter, braces included, so {hubID} and {deviceId} must
    // keep their differing capitals.
    for (const char* path : {"/api/v1/hubs/{hubID}/events", "/api/v1/hubs/{hubID}/events/acknowledge",
                             "/api/v1/hubs/{hubID}/health", "/api/v1/hubs/{hubID}/history", "/api/v1/hubs/{hubID}/last-seen",
                             "/api/v1/devices/{deviceId}", "/api/v1/devices/{deviceId}/events",
                             "/api/v1/devices/{deviceId}/history", "/api/v1/search/{search}"})
        EXPECT_TRUE(root["paths"].HasMember(path)) << path;
}

// An answer of more entries than one reply may hold is refused with how to ask for it;
// its pages are answered, the last one too.
class RecorderLongHistory : public qdrm::test::RecorderFolder {};

TEST_F(RecorderLongHistory, AnAnswerPastTheCapIsRefusedAndItsPagesAreAnswered) {
    qdrm::test::SeededMonth days;
    // Must be enough days to bring the number of rows past the cap, or the requests without a page
    // would be answered.
    days.m_days = 5;
    qdrm::test::SeedMonth(Database(), "LONG1", days);
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());

    for (const std::string target : {"/?hub=LONG1&type=history", "/api/v1/hubs/LONG1/history"}) {
        const std::string refused = Curl(port, target);
        EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 400 Bad Request") << target;
        EXPECT_NE(refused.find("ask for it a page at a time (offset and limit"), std::string::npos) << refused;
    }
    rapidjson::Document page;
    // Starting six rows before the end with a limit of 10 leaves a short last page: six entries,
    // the full total, and no link to a next page.
    ASSERT_TRUE(qdrm::json::ParseJSONText(
        page, CurlBody(port, "/api/v1/hubs/LONG1/history?offset=" + std::to_string(days.Rows() - 6) + "&limit=10")));
    EXPECT_EQ(page["_metadata"]["total"].GetInt64(), days.Rows());
    EXPECT_EQ(page["result"]["entries"].Size(), 6u);
    EXPECT_FALSE(page["_metadata"]["links"].HasMember("next"));
    // Stopped here because this fixture has no TearDown of its own to do it.
    EXPECT_EQ(Stop(*recorder), 0);
}

// A hub in alarm through a long stretch: its unacknowledged alarms and the lists of events
// past the cap are refused; a page of each is answered, with the exact total.
TEST_F(RecorderLongHistory, AListPastTheCapIsRefusedAndItsPagesAreAnswered) {
    qdrm::test::SeededLists lists;
    // Tied to the offset 49995 below: entries 49995 to 50000, counted from 0, are the six expected
    // on the last page. Change one and the other must follow.
    lists.m_count = 50001;
    qdrm::test::SeedLists(Database(), lists);
    const std::uint16_t port = Hold();
    auto recorder = Start(port, Hold());

    // The card's list gets a far end so that its window takes in all the seeded events; the total
    // checked below depends on it.
    for (const std::string list : {"/api/v1/hubs/LISTS1/events", "/api/v1/devices/LISTS1-PHONE/events",
                                   "/api/v1/rfid/CARD1?end=9999999999000"}) {
        const std::string refused = Curl(port, list);
        EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 400 Bad Request") << list;
        EXPECT_NE(refused.find("ask for it a page at a time (offset and limit"), std::string::npos) << refused;
        rapidjson::Document page;
        // The card's target already has a query, so its page arguments join with "&"; the other
        // two begin theirs with "?".
        const std::string paged = list + (list.find('?') == std::string::npos ? "?" : "&") + "offset=49995&limit=10";
        ASSERT_TRUE(qdrm::json::ParseJSONText(page, CurlBody(port, paged))) << paged;
        EXPECT_EQ(page["_metadata"]["total"].GetInt64(), lists.m_count) << paged;
        const auto& result = page["result"];
        // Some lists are the result array itself and others hold it under "entries"; both must
        // have six.
        EXPECT_EQ((result.IsArray() ? result : result["entries"]).Size(), 6u) << paged;
        EXPECT_FALSE(page["_metadata"]["links"].HasMember("next")) << paged;
    }
    // The classic route is held to the same cap when no limit is given.
    const std::string classic = Curl(port, "/?hub=LISTS1&type=events");
    EXPECT_EQ(classic.substr(0, classic.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(Stop(*recorder), 0);
}

}  // namespace
