#pragma once
// What the recorder's handlers read from a request: the window and step of a history,
// the paging, and how they answer.
#include <cstdint>
#include <optional>
#include <string>

#include "qdrmhttp/server/Query.h"
#include "qdrmlib/json/JsonWriter.h"
#include "qdrmrecorder/db/QueryResult.h"
#include "qdrmrecorder/http/HistoryBuckets.h"
#include "qdrmrecorder/http/HistoryResponses.h"

namespace qdrm::recorderhttp {

// The debug section of the recorder's requests.
inline constexpr const char* kConnectionSection = "recorder.connection";

// The request came by the version 1 API (times in milliseconds, always paged).
inline bool IsVersion1(const http::Query& query) { return query.m_reserved != 0; }
inline void SetVersion1(http::Query& query) { query.m_reserved = 1; }

// Each number argument the handlers read ("start", "end", "step", "offset", "limit") is
// absent or a number in its range; otherwise false with the response set to 400.
bool CheckNumbers(http::Response& response, const http::Query& query);
// "start" and "end" (and with `withStep` "step") in seconds; nothing, with the response
// set to 400, for a negative step. The numbers passed CheckNumbers.
std::optional<query::BucketWindow> ReadWindow(http::Response& response, const http::Query& query, bool withStep);
// The paged form is asked for: version 1, or "offset" or "limit" given.
bool WantsPaging(const http::Query& query);
history::PageRequest ReadPage(const http::Query& query);

// The most entries one answer may hold: a day of a fully used 16-port hub at single
// seconds fits. A request for more is refused before any of it is read.
inline constexpr std::uint64_t kMaxAnswerEntries = 50000;

// 400: the answer would hold more than kMaxAnswerEntries entries; it may be asked for a
// page at a time, or narrowed by `narrowing` (what narrows it, or null when nothing does).
void SendTooLarge(http::Response& response, const http::Query& query, const char* narrowing);
// 404 for what is not found, 500 with the database's reason for a query that failed, 503
// for one that passed its time limit.
void SendQueryFailure(http::Response& response, const http::Query& query, const query::QueryResult& result,
                      const char* what, const std::string& serial);

// 200 with the text written.
void SendJson(http::Response& response, const http::Query& query, json::JsonWriter& out);
// 404 with {"error": {"code": 404, "message": "<what> '<serial>' not found"}}.
void SendNotFound(http::Response& response, const http::Query& query, const char* what, const std::string& serial);

}  // namespace qdrm::recorderhttp
