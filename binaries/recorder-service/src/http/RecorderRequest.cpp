/*
 * Turns the number arguments of a request into time windows and page requests, and builds the
 * handlers' JSON and error replies. CheckNumbers must have accepted the request before ReadWindow
 * or ReadPage reads it, since those two do not look at whether a number was valid. The API version
 * runs through all the reading: version 1 gives times in milliseconds, which are cut to seconds
 * here, and is always paged. Nothing is kept between calls.
 */
#include "RecorderRequest.h"

#include <cstdint>

#include "qdrmrecorder/http/HistoryWork.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::recorderhttp {

namespace beast_http = boost::beast::http;

namespace {

// One row per argument, so that the check and the later reading use the same name and range.
// `refusal` is sent to the client as it stands, so its text must agree with `min` and `max`.
struct NumberArgument {
    const char* name;
    std::int64_t min;
    std::int64_t max;
    const char* refusal;
};

// Every number the handlers read, with its range and the text of its refusal.
constexpr NumberArgument kStart{"start", INT64_MIN, INT64_MAX, "Invalid request - start must be a number"};
constexpr NumberArgument kEnd{"end", INT64_MIN, INT64_MAX, "Invalid request - end must be a number"};
constexpr NumberArgument kStep{"step", INT64_MIN, INT64_MAX, "Invalid request - step must be a number"};
constexpr NumberArgument kOffset{"offset", 0, INT32_MAX,
                                 "Invalid request - offset must be a number from 0 to 2147483647"};
constexpr NumberArgument kLimit{"limit", 0, INT32_MAX, "Invalid request - limit must be a number from 0 to 2147483647"};
// The list that CheckNumbers walks: an argument read through Number but left out here would go
// unchecked.
constexpr const NumberArgument* kNumbers[] = {&kStart, &kEnd, &kStep, &kOffset, &kLimit};

http::Query::Number Read(std::int64_t& value, const http::Query& query, const NumberArgument& argument) {
    return http::Query::ReadNumber(value, query.m_arguments, argument.name, argument.min, argument.max);
}

// The number, or 0 when absent; CheckNumbers refused any other.
std::int64_t Number(const http::Query& query, const NumberArgument& argument) {
    // The value to fall back on when the argument is absent, which is why callers cannot tell
    // "step=0" from no step at all.
    std::int64_t value = 0;
    Read(value, query, argument);
    return value;
}

}  // namespace

bool CheckNumbers(http::Response& response, const http::Query& query) {
    for (const NumberArgument* argument : kNumbers) {
        std::int64_t value = 0;
        // An absent argument passes. With several bad ones, the first in the order of the table
        // decides the message.
        if (Read(value, query, *argument) == http::Query::Number::NotANumber) {
            response = http::ResponseBadRequest(*query.m_request, argument->refusal);
            return false;
        }
    }
    return true;
}

std::optional<query::BucketWindow> ReadWindow(http::Response& response, const http::Query& query, bool withStep) {
    query::BucketWindow window;
    window.m_start = Number(query, kStart);
    window.m_end = Number(query, kEnd);
    // Without `withStep` this stays 0, passes the check for negatives and ends as a step of 1.
    std::int64_t step = withStep ? Number(query, kStep) : 0;
    // A negative step would never reach the end of the window.
    const bool negative = IsVersion1(query) ? step <= -1000 : step < 0;
    // In version 1, -999 to -1 is less than a whole second, so it passes and becomes 1 below,
    // while -1000 is refused; the classic form refuses -1 already.
    if (negative) {
        response = http::ResponseBadRequest(*query.m_request, "Invalid request - step must not be negative");
        return std::nullopt;
    }
    if (IsVersion1(query)) {
        // Whole division drops the rest: a start of 1999 ms becomes second 1.
        window.m_start /= 1000;
        window.m_end /= 1000;
        // A step is cut down too but never to 0: 500 ms gives 1 second, 2500 gives 2, 60000 gives
        // 60.
        step = step <= 999 ? 1 : step / 1000;
    }
    // An absent or zero classic step becomes 1, so whoever takes the window can rely on a step of
    // at least 1.
    window.m_step = step == 0 ? 1 : step;
    return window;
}

// Presence counts, not the value: "offset=0" alone switches a classic request to the paged form.
bool WantsPaging(const http::Query& query) {
    return IsVersion1(query) || query.m_arguments.count("offset") != 0 || query.m_arguments.count("limit") != 0;
}

history::PageRequest ReadPage(const http::Query& query) {
    history::PageRequest page;
    // The casts lose nothing, as both arguments were checked against 0 to INT32_MAX.
    page.m_offset = static_cast<std::int32_t>(Number(query, kOffset));
    page.m_limit = static_cast<std::int32_t>(Number(query, kLimit));
    page.m_self = query.m_decoded;
    // Holds the query by reference, so the page request must not outlive it.
    page.m_reform = [&query](std::int64_t offset, std::int64_t limit) {
        return query.ReformQueryWithNewArguments({{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}});
    };
    return page;
}

void SendJson(http::Response& response, const http::Query& query, json::JsonWriter& out) {
    response = http::CreateStandardHeaderJson(*query.m_request, out.Take(), beast_http::status::ok);
}

void SendTooLarge(http::Response& response, const http::Query& query, const char* narrowing) {
    std::string text = "Invalid request - the answer would hold more than " + std::to_string(kMaxAnswerEntries) +
                       " entries: ask for it a page at a time (offset and limit, a limit of at most " +
                       std::to_string(kMaxAnswerEntries) + ")";
    // `narrowing` may be null, and appending a null pointer to a string is undefined.
    if (narrowing) text.append(", or narrow it (").append(narrowing).append(")");
    response = http::ResponseBadRequest(*query.m_request, text);
}

void SendQueryFailure(http::Response& response, const http::Query& query, const query::QueryResult& result,
                      const char* what, const std::string& serial) {
    // Callers come here only with a result that tested false, so one that is no failure means that
    // the device or hub was not found.
    if (!result.IsFailure()) {
        SendNotFound(response, query, what, serial);
        return;
    }
    // Reached when opening a history times out; no hint is given, since what would narrow the
    // query is not known here.
    if (result.IsTimedOut()) {
        SendTooLong(response, query, nullptr);
        return;
    }
    json::DocumentCreator document;
    json::ValueReference root(document);
    root["error"]["code"] = 500;
    root["error"]["message"] = "The query failed: " + result.Reason();
    response = http::ResponseServerError(*query.m_request, document.GetDocument());
}

void SendNotFound(http::Response& response, const http::Query& query, const char* what, const std::string& serial) {
    json::DocumentCreator document;
    json::ValueReference root(document);
    root["error"]["code"] = 404;
    root["error"]["message"] = std::string(what) + " '" + serial + "' not found";
    response = http::ResponseNotFound(*query.m_request, document.GetDocument());
}

}  // namespace qdrm::recorderhttp
