// The history handlers: a query of the recorder's database, then its reply in the
// classic or the paged form.
#include <algorithm>
#include <functional>
#include <limits>

#include "qdrmrecorder/http/HistoryWork.h"
#include "RecorderRequest.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/HistoryQuery.h"
#include "qdrmrecorder/http/ListQuery.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

namespace {

using recorderhttp::IsVersion1;
using recorderhttp::ReadPage;
using recorderhttp::ReadWindow;
using recorderhttp::SendJson;
using recorderhttp::SendQueryFailure;
using recorderhttp::WantsPaging;

// Asked for through MayAct by the one handler here that changes data, the acknowledging of a hub's
// alarms; the reading handlers do not check it.
const http::JWTScopeType kWrite{"API.Write"};

// The recorder, or nothing while the service starts or stops.
Recorder& TheRecorder() {
    // Read once into a local, so that the pointer tested is the one returned. Null becomes an
    // exception, so callers may use the reference without a check of their own.
    auto* recorder = Recorder::Instance();
    if (!recorder) throw std::runtime_error("The recorder is not running");
    return *recorder;
}

// The open database, or nothing while the service starts or stops.
std::shared_ptr<RecorderDB> TheDatabase() {
    // The caller gets a shared pointer, which keeps the database object alive while a history is
    // read, even if the recorder lets go of its own.
    auto db = TheRecorder().Database();
    if (!db) throw std::runtime_error("The recorder is not running");
    return db;
}

// What narrows an answer: the histories' window and step, the event lists' window;
// nothing narrows a hub's alarms but acknowledging them.
constexpr const char* kNarrowHistory = "start and end, or a longer step";
// For lists that have no step; the text goes into the refusals of AnswerHistory, for too many
// entries and for too long a query alike.
constexpr const char* kNarrowWindow = "start and end";

// A bucketed history or a list counted, refused when its answer would be too large, and
// then written a page at a time: `plain(out, entries)` or `paged(out, entries, page)`;
// `fail(result)` answers a query that failed.
template <typename Bucket, typename Fail, typename Plain, typename Paged>
void AnswerHistory(http::Response& response, const http::Query& query, history::BucketedHistory<Bucket>& history,
                   const char* narrowing, Fail&& fail, Plain&& plain, Paged&& paged) {
    // Both the counting and the visiting end here when they fail. A timeout is sorted out first,
    // because only this function knows the narrowing hint; `fail` gets what remains and decides
    // between 404 and 500.
    const auto failed = [&](const query::QueryResult& result) {
        if (result.IsTimedOut()) return recorderhttp::SendTooLong(response, query, narrowing);
        fail(result);
    };
    // Settled before anything is counted, since a classic request without "offset" and "limit"
    // must start at 0 and have no limit.
    const bool paging = WantsPaging(query);
    const history::PageRequest page = ReadPage(query);
    // Clamped before the cast: a negative offset would otherwise turn into a huge unsigned number.
    const std::uint64_t offset = paging ? static_cast<std::uint64_t>(std::max(page.m_offset, 0)) : 0;
    // From here on 0 means "no limit", whether the request is unpaged, leaves "limit" out or gives
    // limit=0.
    const std::uint64_t limit = paging && page.m_limit > 0 ? static_cast<std::uint64_t>(page.m_limit) : 0;
    // Without a limit, counting stops just past what may be answered.
    const std::uint64_t countLimit =
        limit == 0 ? offset + recorderhttp::kMaxAnswerEntries : std::numeric_limits<std::uint64_t>::max() - 1;
    // Without a limit, offset 100 counts to about 50100: a larger total is refused below, so its
    // exact value does not matter. With a limit the count goes on to the end, because the envelope
    // prints the total and a small page of a long history is allowed.
    const query::QueryResult counted = history.Count(offset, countLimit);
    if (!counted) return failed(counted);
    const std::uint64_t total = history.Total();
    // An offset at or past the end leaves 0 entries, which is an empty page; the plain unsigned
    // subtraction would wrap.
    const std::uint64_t left = total > offset ? total - offset : 0;
    // What counts is the size of this answer and not of the history. With a total of 120000,
    // offset 100000 and no limit leaves 20000 and passes, limit 1000 passes from offset 0, and
    // limit 60000 is refused.
    if ((limit == 0 ? left : std::min(left, limit)) > recorderhttp::kMaxAnswerEntries)
        return recorderhttp::SendTooLarge(response, query, narrowing);

    // Must start out as success: the guard in `m_visit` tests it before the first read, and an
    // answer that visits nothing has to pass the check after writing.
    query::QueryResult visited;
    history::HistoryEntries<Bucket> entries;
    // The writers take the total from here, so the envelope and the page bounds rest on the same
    // count as the size check above.
    entries.m_total = static_cast<std::size_t>(total);
    entries.m_visit = [&](std::size_t first, std::size_t last, const auto& write) {
        // The first failure is kept and later visits are skipped. The writer is not told, so it
        // finishes its JSON with entries absent, and that text must not be sent.
        if (visited) visited = history.Visit(first, last, write);
    };
    // The reply is written whole into memory before the response is touched; a query that fails
    // halfway can then still be answered with an error status.
    json::JsonWriter out;
    if (paging)
        paged(out, entries, page);
    else
        plain(out, entries);
    // Has to come before SendJson: this is where a text cut short by a failed visit is thrown
    // away.
    if (!visited) return failed(visited);
    SendJson(response, query, out);
}

// A handler's whole work, from opening its history to its reply, on a thread of its kind
// (HistoryWork.h), and within its time limit; 503, busy, when no turn came.
void OnTurn(http::Response& response, const http::Query& query, recorderhttp::HistoryWork::Kind kind,
            const std::function<void()>& answer) {
    // The work captures the handler's locals by reference, the response among them, so this relies
    // on Run not returning while the work is still going on.
    const bool ran = recorderhttp::HistoryWork::Run(kind, [&] {
        const std::string_view target(query.m_request->target().data(), query.m_request->target().size());
        QDRM_LOG_DEBUG(recorderhttp::kConnectionSection, "Answering on its turn: %s",
                       http::QuotedForLog(target).c_str());
        answer();
    });
    // False means that `answer` did not run, so nothing else has set the response.
    if (!ran) recorderhttp::SendBusy(response, query);
}
// The usual way in, with the kind worked out from the query. The search names its kind itself,
// because its cost does not depend on the arguments.
void OnTurn(http::Response& response, const http::Query& query, const std::function<void()>& answer) {
    OnTurn(response, query, recorderhttp::HistoryWork::KindOf(query), answer);
}

// 404 for an unknown device or hub, 500 with the database's reason for a failure.
auto NotFoundOrFailed(http::Response& response, const http::Query& query, const char* what, const std::string& serial) {
    // The lambda holds references to the response, the query and the serial, so it may be used
    // only while the handler that made it is running; `what` is copied as a pointer and has to be
    // a literal or live as long.
    return [&response, &query, what, &serial](const query::QueryResult& result) {
        SendQueryFailure(response, query, result, what, serial);
    };
}

}  // namespace

// Path of the windowed histories: read the window, wait for a turn, open the history, then let
// AnswerHistory count, check and write it. Each path sets the response, and the result is true for
// refusals too.
bool RecorderClientConnection::DoHttpGetDeviceStateHistory(const std::string& serial, http::Response& response,
                                                           const http::Query& query) {
    // Done before a turn is asked for, so a request with a bad step takes no place among the
    // database work. ReadWindow has already set the 400 when it gives nothing.
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    OnTurn(response, query, [&] {
        query::QueryResult found;
        // A null history means that opening it failed, with the reason in `found`; nothing has
        // been counted or written by then.
        const auto history = history::OpenDeviceStateHistory(found, TheDatabase(), serial, *window);
        if (!history) return SendQueryFailure(response, query, found, "Device", serial);
        // The array writer fits `plain(out, entries)` as it is. The paged one also needs the
        // serial, which AnswerHistory does not pass on, hence the lambda around it.
        AnswerHistory(response, query, *history, kNarrowHistory, NotFoundOrFailed(response, query, "Device", serial),
                      history::DoHttpGetDeviceStateHistoryArray,
                      [&](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                          history::DoHttpGetDeviceStateHistoryPaginated(out, entries, serial, page);
                      });
    });
    return true;
}

bool RecorderClientConnection::DoHttpGetDeviceEventHistory(const std::string& serial, http::Response& response,
                                                           const http::Query& query) {
    // An event list has no buckets, so "step" is not read: a negative one is not refused here, and
    // only the start and end of the window are used.
    const auto window = ReadWindow(response, query, false);
    if (!window) return true;
    OnTurn(response, query, [&] {
        query::QueryResult found;
        const auto events = history::OpenDeviceEvents(found, TheDatabase(), serial, window->m_start, window->m_end);
        // Made once and used twice, for a list that cannot be opened and for one that fails while
        // it is counted or written.
        const auto fail = NotFoundOrFailed(response, query, "Device", serial);
        if (!events) return fail(found);
        AnswerHistory(response, query, *events, kNarrowWindow, fail, history::DoHttpGetDeviceEventHistoryArray,
                      [&](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                          history::DoHttpGetDeviceEventHistoryPaginated(out, entries, serial, page);
                      });
    });
    return true;
}

// A single lookup without a window, answered directly on the calling thread and not through
// OnTurn.
bool RecorderClientConnection::DoHttpGetDeviceInfo(const std::string& serial, http::Response& response,
                                                   const http::Query& query) {
    query::SearchDevicesData info;
    const query::QueryResult found = TheRecorder().GetDeviceInfo(info, serial);
    if (!found) {
        SendQueryFailure(response, query, found, "Device", serial);
        return true;
    }
    json::JsonWriter out;
    // Only the API version picks the form here; "offset" and "limit" play no part, as there is one
    // record and no page.
    if (IsVersion1(query))
        history::DoHttpGetDeviceInfoV1(out, info);
    else
        history::DoHttpGetDeviceInfoClassic(out, info);
    SendJson(response, query, out);
    return true;
}

// Works as the device's state history does, with "Hub" as the word in a 404.
bool RecorderClientConnection::DoHttpGetHubHealthHistory(const std::string& serial, http::Response& response,
                                                         const http::Query& query) {
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    OnTurn(response, query, [&] {
        query::QueryResult found;
        const auto history = history::OpenHealthHistory(found, TheDatabase(), serial, *window);
        if (!history) return SendQueryFailure(response, query, found, "Hub", serial);
        AnswerHistory(response, query, *history, kNarrowHistory, NotFoundOrFailed(response, query, "Hub", serial),
                      history::DoHttpGetHubHealthHistoryArray,
                      [&](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                          history::DoHttpGetHubHealthHistoryPaginated(out, entries, serial, page);
                      });
    });
    return true;
}

bool RecorderClientConnection::DoHttpGetHubStateHistory(const std::string& serial, http::Response& response,
                                                        const http::Query& query) {
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    OnTurn(response, query, [&] {
        // Kept in a local, unlike in the other handlers, because the device lookup below goes back
        // to the same database while the reply is being written.
        const std::shared_ptr<RecorderDB> db = TheDatabase();
        query::QueryResult found;
        const auto history = history::OpenHubStateHistory(found, db, serial, *window);
        if (!history) return SendQueryFailure(response, query, found, "Hub", serial);
        // The devices of the entries written; one that cannot be read is left out.
        const history::DeviceLookup devices = [&db](const std::set<std::int32_t>& ids) {
            // Starts empty for each call, so a lookup returns only what was fetched for the ids
            // just asked for.
            query::DeviceDataById records;
            db->FetchDevices(records, ids);
            return records;
        };
        // Both writers are wrapped here, since the plain form needs the device lookup as well.
        AnswerHistory(
            response, query, *history, kNarrowHistory, NotFoundOrFailed(response, query, "Hub", serial),
            [&](json::JsonWriter& out, const auto& entries) {
                history::DoHttpGetHubStateHistoryArray(out, entries, devices);
            },
            [&](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                history::DoHttpGetHubStateHistoryPaginated(out, entries, devices, serial, page);
            });
    });
    return true;
}

// Reads no window, so "start" and "end" have no effect: the hub's whole list is opened, and a long
// one can only be asked for in pages.
bool RecorderClientConnection::DoHttpGetHubEventHistory(const std::string& serial, http::Response& response,
                                                        const http::Query& query) {
    OnTurn(response, query, [&] {
        query::QueryResult found;
        const auto events = history::OpenHubEvents(found, TheDatabase(), serial);
        const auto fail = NotFoundOrFailed(response, query, "Hub", serial);
        if (!events) return fail(found);
        // Null for the narrowing makes SendTooLarge leave out its "or narrow it" part and suggest
        // paging alone.
        AnswerHistory(response, query, *events, nullptr, fail, history::DoHttpGetHubEventHistoryArray,
                      [&](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                          history::DoHttpGetHubEventHistoryPaginated(out, entries, serial, page);
                      });
    });
    return true;
}

bool RecorderClientConnection::DoHttpAcknowledgeHubEventHistory(const std::string& serial, http::Response& response,
                                                                const http::Query& query) {
    // Checked before the recorder is touched. On a refusal the handler just returns, leaving the
    // response to MayAct, which is given it for that purpose.
    if (!MayAct(response, *query.m_request, kWrite)) return true;
    if (const query::QueryResult done = TheRecorder().AcknowledgeHubEvents(serial); !done) {
        response = http::ResponseServerError(*query.m_request, "Error acknowledging errors: " + done.Reason());
        return true;
    }
    // The body is the bare JSON value `true`, with no object around it, in both API versions.
    json::JsonWriter out;
    out.Value(true);
    SendJson(response, query, out);
    return true;
}

// The version decides the shape as well as the units: version 1 nests the times under "result" and
// "seen" and adds the hub's details, while the classic form is a flat object with the times as
// they were fetched.
bool RecorderClientConnection::DoHttpGetHubLastSeen(const std::string& serial, http::Response& response,
                                                    const http::Query& query) {
    std::int64_t firstSeen = 0, lastSeen = 0;
    const query::QueryResult found = TheRecorder().FetchHubLastSeen(firstSeen, lastSeen, serial);
    if (!found) {
        SendQueryFailure(response, query, found, "Hub", serial);
        return true;
    }
    json::JsonWriter out;
    out.StartObject();
    if (IsVersion1(query)) {
        out.Key("result").StartObject();
        out.Key("seen").StartObject();
        // Only version 1 converts, as its times are in milliseconds; the classic branch below must
        // stay unconverted.
        out.Member("firstSeen", history::Milliseconds(firstSeen)).Member("lastSeen", history::Milliseconds(lastSeen));
        out.EndObject();
        history::AddHubEntryDetails(out, serial);
        out.EndObject();
    } else {
        out.Member("FirstSeen", firstSeen).Member("LastSeen", lastSeen);
    }
    out.EndObject();
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpSearch(const std::string& expression, http::Response& response,
                                            const http::Query& query) {
    // Every device is read, whatever the page: a long window's turn.
    OnTurn(response, query, recorderhttp::HistoryWork::Kind::LongWindow, [&] {
        query::SearchDevicesMap found;
        // Tells the two kinds of failure apart: text in it means that the expression itself was
        // refused, which gives 400, and if it stays empty the query failed, which gives 500.
        std::string patternError;
        if (const query::QueryResult searched = TheRecorder().FindDevicesMatchingRegexp(found, expression, patternError);
            !searched) {
            // The client's pattern at fault is the client's error.
            if (!patternError.empty())
                response = http::ResponseBadRequest(*query.m_request, "Invalid request - search pattern: " + patternError);
            else
                response = http::ResponseServerError(*query.m_request, "Error performing query: " + searched.Reason());
            return;
        }
        json::JsonWriter out;
        // Paging also picks the member names: a classic request with "offset" or "limit" gets the
        // version 1 form of each device. The matches are already in memory, so the writers are
        // called directly and not through AnswerHistory.
        if (WantsPaging(query))
            history::DoHttpSearchPaginated(out, found, ReadPage(query));
        else
            history::DoHttpSearchArray(out, found);
        SendJson(response, query, out);
    });
    return true;
}

bool RecorderClientConnection::DoHttpGetRfidEvents(const std::string& card, http::Response& response,
                                                   const http::Query& query) {
    const auto window = ReadWindow(response, query, false);
    if (!window) return true;
    OnTurn(response, query, [&] {
        // No QueryResult is passed in and the pointer is used unchecked, so a failure has to show
        // up later, when the events are counted or visited.
        const auto events = history::OpenRfidEvents(TheDatabase(), card, window->m_start, window->m_end);
        // A card has no 404: what reaches this `fail` is answered with 500, timeouts having been
        // taken out by AnswerHistory before.
        AnswerHistory(
            response, query, *events, kNarrowWindow,
            [&](const query::QueryResult& result) {
                response = http::ResponseServerError(*query.m_request, "Error performing query: " + result.Reason());
            },
            history::DoHttpGetRfidEventsArray,
            [](json::JsonWriter& out, const auto& entries, const history::PageRequest& page) {
                history::DoHttpGetRfidEventsPaginated(out, entries, page);
            });
    });
    return true;
}

}  // namespace qdrm
