#include "RecorderRequest.h"

#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::recorderhttp {

namespace beast_http = boost::beast::http;

std::optional<query::BucketWindow> ReadWindow(http::Response& response, const http::Query& query, bool withStep) {
    query::BucketWindow window;
    http::Query::GetArgumentHelper(window.m_start, query.m_arguments, "start");
    http::Query::GetArgumentHelper(window.m_end, query.m_arguments, "end");
    std::int64_t step = 0;
    if (withStep) http::Query::GetArgumentHelper(step, query.m_arguments, "step");
    // A negative step would never reach the end of the window.
    const bool negative = IsVersion1(query) ? step <= -1000 : step < 0;
    if (negative) {
        response = http::ResponseBadRequest(*query.m_request, "Invalid request - step must not be negative");
        return std::nullopt;
    }
    if (IsVersion1(query)) {
        window.m_start /= 1000;
        window.m_end /= 1000;
        step = step <= 999 ? 1 : step / 1000;
    }
    window.m_step = step == 0 ? 1 : step;
    return window;
}

bool WantsPaging(const http::Query& query) {
    int value = 0;
    return IsVersion1(query) || http::Query::GetArgumentHelper(value, query.m_arguments, "offset") ||
           http::Query::GetArgumentHelper(value, query.m_arguments, "limit");
}

history::PageRequest ReadPage(const http::Query& query) {
    history::PageRequest page;
    http::Query::GetArgumentHelper(page.m_offset, query.m_arguments, "offset");
    http::Query::GetArgumentHelper(page.m_limit, query.m_arguments, "limit");
    page.m_self = query.m_decoded;
    page.m_reform = [&query](std::int64_t offset, std::int64_t limit) {
        return query.ReformQueryWithNewArguments({{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}});
    };
    return page;
}

void SendJson(http::Response& response, const http::Query& query, json::JsonWriter& out) {
    response = http::CreateStandardHeaderJson(*query.m_request, out.Take(), beast_http::status::ok);
}

void SendTooLarge(http::Response& response, const http::Query& query) {
    response = http::ResponseBadRequest(
        *query.m_request, "Invalid request - the answer would hold more than " + std::to_string(kMaxAnswerEntries) +
                              " entries: ask for it a page at a time (offset and limit, a limit of at most " +
                              std::to_string(kMaxAnswerEntries) + "), or narrow it (start and end, or a longer step)");
}

void SendQueryFailure(http::Response& response, const http::Query& query, const query::QueryResult& result,
                      const char* what, const std::string& serial) {
    if (!result.IsFailure()) {
        SendNotFound(response, query, what, serial);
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
