// The event lists a page at a time: each list one or more parts in a row (a device's
// events are its attach just before the window, the window's events and its attach just
// after), each part counted by the database and read from a position within it.
#include <algorithm>
#include <functional>
#include <vector>

#include "BucketStream.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/http/ListQuery.h"

namespace qdrm::history {

namespace {

using query::QueryResult;

// Both functions work on positions within the part, starting at 0; RowList turns positions of the
// whole list into these. The count comes first, as a part may serve its reads from what its count
// found.
template <typename Row>
struct ListPart {
    // How many rows the part holds, counted no further than `most`.
    std::function<QueryResult(std::uint64_t& count, std::uint64_t most)> m_count;
    // Up to `count` rows from position `offset` of the part, appended.
    std::function<QueryResult(std::vector<Row>& rows, std::uint64_t offset, std::size_t count)> m_read;
};

// Joins the parts into one list with running positions. Count has to come before Visit, which
// finds the parts' borders from the counts kept; without them it writes nothing.
template <typename Row>
class RowList final : public BucketedHistory<Row> {
public:
    explicit RowList(std::vector<ListPart<Row>> parts) : m_parts(std::move(parts)) {}

    // A total of `countLimit` + 1 stands for "more than the limit". With a limit of 100 and parts
    // of 1, 250 and 1 rows, the first gives 1, the second is asked for at most 100 and gives 100,
    // and the total of 101 ends the loop before the third.
    QueryResult Count(std::uint64_t, std::uint64_t countLimit) override {
        m_counts.clear();
        std::uint64_t total = 0;
        for (const ListPart<Row>& part : m_parts) {
            // Past the limit the room left, an unsigned difference, would reach zero or wrap
            // round, so no further part is asked.
            if (total > countLimit) break;
            std::uint64_t count = 0;
            if (const QueryResult result = part.m_count(count, countLimit - total + 1); !result) return result;
            m_counts.push_back(count);
            total += count;
        }
        this->m_total = std::min(total, countLimit + 1);
        return {};
    }

    // Writes positions `first` up to but not including `last`. With counts 1, 5000 and 1, a visit
    // from 4000 to 5002 skips the first part, reads 1001 rows of the second from its offset 3999,
    // then one row of the third from offset 0. When a later read fails, the rows before it have
    // already been written.
    QueryResult Visit(std::uint64_t first, std::uint64_t last, const std::function<void(const Row&)>& write) override {
        std::vector<Row> rows;
        std::uint64_t partStart = 0;
        for (std::size_t p = 0; p < m_counts.size() && partStart < last; ++p) {
            const std::uint64_t partEnd = std::min(partStart + m_counts[p], last);
            for (std::uint64_t at = std::max(first, partStart); at < partEnd;) {
                const std::size_t wanted =
                    static_cast<std::size_t>(std::min<std::uint64_t>(partEnd - at, kChunk));
                rows.clear();
                if (const QueryResult result = m_parts[p].m_read(rows, at - partStart, wanted); !result) return result;
                for (const Row& row : rows) write(row);
                // Rows that went since the count (alarms acknowledged) end the part early.
                if (rows.size() < wanted) break;
                at += wanted;
            }
            // Moves on by the counted size, not by the rows read, so that a part which ended early
            // does not shift the positions of those after it.
            partStart += m_counts[p];
        }
        return {};
    }

private:
    // Bounds the rows held in memory at once: a part of 5000 rows is read as 4096 and then 904.
    static constexpr std::size_t kChunk = query::SeriesReader<Row>::kLargestChunk;

    std::vector<ListPart<Row>> m_parts;
    // By the index of the part; shorter than m_parts when Count stopped at the limit.
    std::vector<std::uint64_t> m_counts;
};

// A device's attach just before or just after the window: read once, when counted.
ListPart<query::FetchDeviceEventData> EdgeEvent(const std::shared_ptr<RecorderDB>& db, std::int64_t device,
                                                RecorderDB::Edge edge, std::int64_t time) {
    // Shared by the two functions below, so that the read serves the very row that was counted,
    // even when they are copied with their part.
    auto found = std::make_shared<std::vector<query::FetchDeviceEventData>>();
    return {[=](std::uint64_t& count, std::uint64_t) {
                // A second count starts afresh instead of adding the event twice.
                found->clear();
                const QueryResult result = db->ReadDeviceEdgeEvent(*found, device, edge, time);
                count = found->size();
                return result;
            },
            [found](std::vector<query::FetchDeviceEventData>& rows, std::uint64_t offset, std::size_t count) {
                // Both ends are held within the rows found, so an offset past them appends
                // nothing.
                const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(offset), found->size());
                const std::size_t to = std::min(found->size(), from + count);
                rows.insert(rows.end(), found->begin() + static_cast<std::ptrdiff_t>(from),
                            found->begin() + static_cast<std::ptrdiff_t>(to));
                return QueryResult();
            }};
}

}  // namespace

// Only the device is looked up here; its events are read when the list is counted and visited.
// Null is returned with the failure in `result`. The parts hold their own copies of `db` and the
// bounds, so the list may outlive the arguments.
std::unique_ptr<BucketedHistory<query::FetchDeviceEventData>> OpenDeviceEvents(QueryResult& result,
                                                                              const std::shared_ptr<RecorderDB>& db,
                                                                              const std::string& serial,
                                                                              std::int64_t start, std::int64_t end) {
    std::int64_t device = 0;
    result = db->FindDeviceHistory(device, serial);
    if (!result) return nullptr;
    std::vector<ListPart<query::FetchDeviceEventData>> parts;
    // A window from 0 has no part before it: 0 to 100 gives two parts, the window's events and the
    // attach after.
    if (start > 0) parts.push_back(EdgeEvent(db, device, RecorderDB::Edge::Before, start));
    parts.push_back({[=](std::uint64_t& count, std::uint64_t most) {
                         return db->CountDeviceEvents(count, device, start, end, most);
                     },
                     [=](std::vector<query::FetchDeviceEventData>& rows, std::uint64_t offset, std::size_t count) {
                         return db->ReadDeviceEvents(rows, device, start, end, offset, count);
                     }});
    if (end >= 1) parts.push_back(EdgeEvent(db, device, RecorderDB::Edge::After, end));
    return std::make_unique<RowList<query::FetchDeviceEventData>>(std::move(parts));
}

// A single part without a time window: the positions run over all that the hub's count and read
// cover.
std::unique_ptr<BucketedHistory<query::FetchHubEventData>> OpenHubEvents(QueryResult& result,
                                                                        const std::shared_ptr<RecorderDB>& db,
                                                                        const std::string& serial) {
    std::int64_t hub = 0;
    result = db->FindHub(hub, serial);
    if (!result) return nullptr;
    return std::make_unique<RowList<query::FetchHubEventData>>(std::vector<ListPart<query::FetchHubEventData>>{
        {[=](std::uint64_t& count, std::uint64_t most) { return db->CountHubEvents(count, hub, most); },
         [=](std::vector<query::FetchHubEventData>& rows, std::uint64_t offset, std::size_t count) {
             return db->ReadHubEvents(rows, hub, offset, count);
         }}});
}

// Nothing is looked up first, so there is no `result`: a failure shows only when the list is
// counted or visited.
std::unique_ptr<BucketedHistory<query::FetchRfidEventData>> OpenRfidEvents(const std::shared_ptr<RecorderDB>& db,
                                                                          const std::string& card, std::int64_t start,
                                                                          std::int64_t end) {
    return std::make_unique<RowList<query::FetchRfidEventData>>(std::vector<ListPart<query::FetchRfidEventData>>{
        {[=](std::uint64_t& count, std::uint64_t most) { return db->CountRfidEvents(count, start, end, card, most); },
         [=](std::vector<query::FetchRfidEventData>& rows, std::uint64_t offset, std::size_t count) {
             return db->ReadRfidEvents(rows, start, end, card, offset, count);
         }}});
}

}  // namespace qdrm::history
