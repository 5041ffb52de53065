/*
 * Reads bucketed histories from the recorder database one page at a time. HubStates, DeviceStates
 * and HealthSamples each supply readers over their rows, and the History template pushes those
 * through a BucketStream, either to count entries or to write them. Count must come before Visit
 * with the same `first`, because it notes the time at which the page begins and Visit starts
 * reading there. The Open functions turn a serial into a database id and return null, with the
 * reason in `result`, when the lookup fails.
 */
#include "qdrmrecorder/http/HistoryQuery.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "BucketStream.h"
#include "BucketTraits.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm::history {

namespace {

using query::BucketStream;
using query::BucketWindow;
using query::QueryResult;
using query::SeriesReader;
using query::StoredTime;

constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
// Times are cheap to read: the count reads them in large chunks.
constexpr std::size_t kCountChunk = SeriesReader<StoredTime>::kLargestChunk;

// The rows of a series whose times lie from m_first to m_last, both included.
struct TimeSpan {
    // The defaults are crossed over, first after last, so a fresh span is empty.
    std::int64_t m_first = kLatest;
    std::int64_t m_last = kEarliest;
};

// Where a bound is tested against "not given" (0): a window's start and the second
// before its end.
TimeSpan WindowSpan(const BucketWindow& window) {
    // Nothing lies before the least time, and subtracting 1 from it below would overflow.
    if (window.m_end == kEarliest) return {};
    // The end is exclusive in the window but inclusive in the span: 100 to 160 becomes 100 to 159.
    // A bound of 0 leaves that side open.
    return {window.m_start != 0 ? window.m_start : kEarliest, window.m_end != 0 ? window.m_end - 1 : kLatest};
}

// The stretches of a hub's window over which the same rows of a port count. Rows with a
// device keep only positive bounds and exclude the end second; rows without one keep
// every bound that is not 0 and include the end second.
struct HubSegment {
    std::int64_t m_first;
    std::int64_t m_last;
    RecorderDB::PortRows m_rows;
};

// Cuts the time line wherever either rule starts or stops, then keeps the stretches where at least
// one holds. A window from 100 to 160 gives edges at 100, 160 and 161: 100 to 159 takes any rows,
// and 160 alone takes rows without a device. A window from 200 to 100 gives no segments. The
// segments come out in time order and do not overlap.
std::vector<HubSegment> HubSegments(const BucketWindow& window) {
    using Wide = __int128;
    // 128 bits leave room for the edge one past the latest time.
    const Wide lowest = kEarliest, highest = kLatest;
    const Wide deviceFirst = window.m_start > 0 ? window.m_start : lowest;
    const Wide deviceLast = window.m_end > 0 ? Wide(window.m_end) - 1 : highest;
    const Wide emptyFirst = window.m_start != 0 ? window.m_start : lowest;
    const Wide emptyLast = window.m_end != 0 ? window.m_end : highest;
    // An edge is the first second of a stretch. The set sorts them and merges equal ones, so no
    // empty stretch arises; the last edge only closes the stretch before it.
    const std::set<Wide> edges{lowest, highest + 1, deviceFirst, deviceLast + 1, emptyFirst, emptyLast + 1};
    std::vector<HubSegment> segments;
    for (auto at = edges.begin(); std::next(at) != edges.end(); ++at) {
        const Wide first = *at, last = *std::next(at) - 1;
        // Comparing the whole stretch is enough, because no rule changes inside one.
        const bool withDevice = first >= deviceFirst && last <= deviceLast;
        const bool withoutDevice = first >= emptyFirst && last <= emptyLast;
        if (!withDevice && !withoutDevice) continue;
        const auto rows = withDevice && withoutDevice ? RecorderDB::PortRows::Any
                          : withDevice               ? RecorderDB::PortRows::WithDevice
                                                     : RecorderDB::PortRows::WithoutDevice;
        segments.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(last), rows});
    }
    return segments;
}

// The one series of a device's or a hub's own history, read by `read` within its span.
template <typename Row>
using SeriesRead = QueryResult (RecorderDB::*)(std::vector<Row>&, std::int64_t owner, std::int64_t from,
                                               std::int64_t last, std::size_t count);

template <typename Row>
std::vector<SeriesReader<Row>> OneSeries(const std::shared_ptr<RecorderDB>& db, SeriesRead<Row> read,
                                         std::int64_t owner, const TimeSpan& span, std::int64_t from,
                                         std::size_t chunk) {
    std::vector<SeriesReader<Row>> readers;
    // The reader holds its own shared pointer to the database, and the span's last time is fixed
    // in it, while `at` and `count` come anew with each read.
    readers.emplace_back(
        [db, read, owner, last = span.m_last](std::vector<Row>& rows, std::int64_t at, std::size_t count) {
            return ((*db).*read)(rows, owner, at, last, count);
        },
        std::max(from, span.m_first), chunk);
    return readers;
}

// The port states of a hub: a series per port.
class HubStates {
public:
    using DataTraits = query::HubStateTraits;
    using CountTraits = query::TimeTraits;

    HubStates(std::shared_ptr<RecorderDB> db, std::int64_t hub, std::vector<std::int32_t> ports,
              const BucketWindow& window)
        : m_db(std::move(db)), m_hub(hub), m_ports(std::move(ports)), m_segments(HubSegments(window)) {}

    std::size_t Series() const { return m_ports.size(); }
    // Without segments the start is the latest possible time, so nothing earlier is asked for.
    std::int64_t First() const { return m_segments.empty() ? kLatest : m_segments.front().m_first; }
    bool CountsRows() const { return true; }

    // Segments do not overlap, so adding up their counts takes no row twice. On a failure `rows`
    // holds only a partial sum.
    QueryResult CountRows(std::uint64_t& rows) const {
        rows = 0;
        for (const std::int32_t port : m_ports)
            for (const HubSegment& segment : m_segments) {
                std::uint64_t some = 0;
                const QueryResult result =
                    m_db->CountHubStates(some, m_hub, port, segment.m_rows, segment.m_first, segment.m_last);
                if (!result) return result;
                rows += some;
            }
        return {};
    }

    std::vector<SeriesReader<StoredTime>> CountReaders(std::int64_t from, std::size_t chunk) const {
        return Readers<StoredTime>(from, chunk, &RecorderDB::ReadHubStateTimes);
    }
    std::vector<SeriesReader<query::FetchHubInfoData>> DataReaders(std::int64_t from, std::size_t chunk) const {
        return Readers<query::FetchHubInfoData>(from, chunk, &RecorderDB::ReadHubStates);
    }

private:
    // Builds one reader per port, in the order of m_ports. `read` is the database method to call,
    // for bare times or for whole rows. The readers capture `this`, so they must not outlive this
    // object or be kept across a move of it; History makes them from its own member and uses them
    // within one call.
    template <typename Row, typename Read>
    std::vector<SeriesReader<Row>> Readers(std::int64_t from, std::size_t chunk, Read read) const {
        std::vector<SeriesReader<Row>> readers;
        for (const std::int32_t port : m_ports)
            readers.emplace_back(
                [this, port, read](std::vector<Row>& rows, std::int64_t at, std::size_t count) {
                    // On through the segments until the chunk is full.
                    const std::size_t before = rows.size();
                    for (const HubSegment& segment : m_segments) {
                        const std::size_t taken = rows.size() - before;
                        if (taken == count) break;
                        // This segment ended before the position asked for and was read by an
                        // earlier chunk or lies before the start.
                        if (segment.m_last < at) continue;
                        // Asks only for what the chunk still lacks: with a count of 100 and 60
                        // rows from the first segment, the next is asked for 40. Going through the
                        // segments in order keeps the rows in time order.
                        const QueryResult result = ((*m_db).*read)(rows, m_hub, port, segment.m_rows,
                                                                   std::max(at, segment.m_first), segment.m_last,
                                                                   count - taken);
                        if (!result) return result;
                    }
                    return QueryResult();
                },
                from, chunk);
        return readers;
    }

    std::shared_ptr<RecorderDB> m_db;
    std::int64_t m_hub;
    std::vector<std::int32_t> m_ports;
    std::vector<HubSegment> m_segments;
};

// The one series of a device's or a hub's own history, within the window's span.
class OwnSeries {
public:
    OwnSeries(std::shared_ptr<RecorderDB> db, std::int64_t owner, const BucketWindow& window)
        : m_db(std::move(db)), m_owner(owner), m_span(WindowSpan(window)) {}

    std::size_t Series() const { return 1; }
    std::int64_t First() const { return m_span.m_first; }

protected:
    template <typename Row>
    std::vector<SeriesReader<Row>> Readers(SeriesRead<Row> read, std::int64_t from, std::size_t chunk) const {
        // The reader's start is raised to the span's first time there, so `from` may lie before
        // the window.
        return OneSeries<Row>(m_db, read, m_owner, m_span, from, chunk);
    }

    std::shared_ptr<RecorderDB> m_db;
    std::int64_t m_owner;
    TimeSpan m_span;
};

// The port states of a device.
class DeviceStates : public OwnSeries {
public:
    using DataTraits = query::DeviceStateTraits;
    using CountTraits = query::TimeTraits;
    using OwnSeries::OwnSeries;

    bool CountsRows() const { return true; }
    QueryResult CountRows(std::uint64_t& rows) const {
        rows = 0;
        // An empty span, such as a window from 100 to 100 giving 100 to 99, has no rows and needs
        // no query.
        if (m_span.m_first > m_span.m_last) return {};
        return m_db->CountDeviceStates(rows, m_owner, m_span.m_first, m_span.m_last);
    }
    std::vector<SeriesReader<StoredTime>> CountReaders(std::int64_t from, std::size_t chunk) const {
        return Readers<StoredTime>(&RecorderDB::ReadDeviceStateTimes, from, chunk);
    }
    std::vector<SeriesReader<query::FetchDeviceInfoData>> DataReaders(std::int64_t from, std::size_t chunk) const {
        return Readers<query::FetchDeviceInfoData>(&RecorderDB::ReadDeviceStates, from, chunk);
    }
};

// A hub's health samples, which count only with a reading: the count reads them too
// (from the index that holds them).
class HealthSamples : public OwnSeries {
public:
    using DataTraits = query::HealthTraits;
    using CountTraits = query::HealthTraits;
    using OwnSeries::OwnSeries;

    // A stored sample may hold no reading, and HealthTraits::Add refuses such a row. The number of
    // rows could thus exceed the number of entries, so History has to walk them.
    bool CountsRows() const { return false; }
    // Count asks CountsRows first and so does not get here; a failure shows a mistaken call where
    // a zero would pass for an empty history.
    QueryResult CountRows(std::uint64_t&) const { return QueryResult::Failed("health samples are counted by reading"); }
    std::vector<SeriesReader<query::FetchHubHealthHistoryData>> CountReaders(std::int64_t from, std::size_t chunk) const {
        return DataReaders(from, chunk);
    }
    std::vector<SeriesReader<query::FetchHubHealthHistoryData>> DataReaders(std::int64_t from, std::size_t chunk) const {
        return Readers<query::FetchHubHealthHistoryData>(&RecorderDB::ReadHealth, from, chunk);
    }
};

// Series decides what is read: CountTraits can work on bare times where that is enough to tell
// buckets apart, while DataTraits parses whole rows into the buckets that Visit hands out.
template <typename Series>
class History final : public BucketedHistory<typename Series::DataTraits::Bucket> {
public:
    using Bucket = typename Series::DataTraits::Bucket;

    History(Series series, const BucketWindow& window) : m_series(std::move(series)), m_window(window) {}

    // Sets m_total and, for a page that does not begin at 0, the position Visit needs. The total
    // comes either from the database's row count or from walking the buckets.
    QueryResult Count(std::uint64_t first, std::uint64_t countLimit) override {
        m_first = first;
        // Cleared before anything can fail, so that Visit cannot start from the position of an
        // earlier page.
        m_pageTime.reset();
        m_before = 0;
        this->m_total = 0;
        bool rowsAreEntries = false;
        if (m_window.m_step == 1 && m_series.CountsRows()) {
            // Every row is an entry of its own unless a missed sample can be filled in.
            std::int64_t earliest = kLatest;
            const QueryResult result = EarliestTime(earliest);
            if (!result) return result;
            // If `earliest` is still kLatest, no row was found. Otherwise a window ending less
            // than one sample period after the first row has no room for a missed sample. The
            // subtraction is done in 128 bits because the two times may lie far apart.
            rowsAreEntries = earliest == kLatest || static_cast<__int128>(m_window.m_end) - earliest < query::kSamplePeriod;
        }
        // Walking stops one past the limit, so a total of countLimit + 1 means "more than the
        // limit": with a limit of 1000, the total never exceeds 1001. A page beginning beyond that
        // gets no position.
        if (!rowsAreEntries) return Walk(first, countLimit + 1, this->m_total);
        const QueryResult counted = m_series.CountRows(this->m_total);
        // The first page starts at the window's start and a page past the end is empty, so neither
        // needs a position.
        if (!counted || first == 0 || first >= this->m_total) return counted;
        std::uint64_t walked = 0;
        // Walks just far enough to reach the entry at `first`. The total is already known, so this
        // count is thrown away.
        return Walk(first, first + 1, walked);
    }

    // Writes the entries from `first` up to but not including `last`. Fewer come when the history
    // ends sooner.
    QueryResult Visit(std::uint64_t first, std::uint64_t last, const std::function<void(const Bucket&)>& write) override {
        if (first >= last) return {};
        std::int64_t from = kEarliest;
        std::uint64_t index = 0;
        std::int64_t rowsFrom = m_series.First();
        if (first > 0) {
            // Without a position from Count for this same `first`, nothing is written and the
            // result is still good.
            if (first != m_first || !m_pageTime) return {};
            from = *m_pageTime;
            // The stream restarts at a bucket time, not at an entry, so counting resumes with the
            // first entry of that time. If three ports share a time as entries 9 to 11 and the
            // page begins at 10, index starts at 9 and that entry is passed over.
            index = m_before;
            // The bucket 30 s before the page may fill one on it.
            const std::int64_t behind = query::FillsGaps(m_window) ? query::kSamplePeriod : 0;
            // The test comes before the subtraction, which could otherwise fall below the least
            // time. Reading never starts before the series does.
            rowsFrom = std::max(rowsFrom, from >= kEarliest + behind ? from - behind : kEarliest);
        }
        // About the rows the page needs, so that a small page reads few.
        const std::uint64_t perEntry = static_cast<std::uint64_t>(std::max<std::int64_t>(1, m_window.m_step / 30));
        // The chunk is per series: 100 entries over 4 ports with a step of 300 give 25 * 10 + 2 =
        // 252 rows. The 2 keeps it above zero when there are more ports than entries, and the
        // inner maximum avoids dividing by zero for a hub without ports.
        const std::uint64_t chunk = std::min<std::uint64_t>(
            (last - first) / std::max<std::size_t>(m_series.Series(), 1) * perEntry + 2, kCountChunk);
        typename Series::DataTraits traits;
        BucketStream<typename Series::DataTraits> stream(
            m_window, m_series.Series(), traits,
            [&](const Bucket& bucket, std::int64_t) {
                if (index >= first) write(bucket);
                // Returning false after entry last - 1 ends the merge, so no rows beyond the
                // page's need are worked through.
                return ++index < last;
            },
            from);
        auto readers = m_series.DataReaders(rowsFrom, static_cast<std::size_t>(chunk));
        return query::MergeSeries(readers, stream);
    }

private:
    QueryResult EarliestTime(std::int64_t& earliest) {
        // A chunk of 1 suffices, since each series is in time order and only its first row
        // matters.
        auto readers = m_series.CountReaders(m_series.First(), 1);
        for (auto& reader : readers) {
            if (const auto* row = reader.Peek()) earliest = std::min(earliest, row->m_timeStamp);
            // Peek gives null both for a series without rows and for a failed read; the result
            // tells them apart.
            if (!reader.Result()) return reader.Result();
        }
        return {};
    }

    // Counts entries until `stopAt` of them, noting where the one at `first` lies and
    // how many come before its time.
    QueryResult Walk(std::uint64_t first, std::uint64_t stopAt, std::uint64_t& counted) {
        std::uint64_t index = 0, atTime = 0;
        std::int64_t time = 0;
        typename Series::CountTraits traits;
        BucketStream<typename Series::CountTraits> stream(
            m_window, m_series.Series(), traits,
            [&](const typename Series::CountTraits::Bucket&, std::int64_t bucketTime) {
                // Relies on buckets of equal time arriving together, whichever series they come
                // from; atTime is then the index of the first of them.
                if (index == 0 || bucketTime != time) {
                    time = bucketTime;
                    atTime = index;
                }
                // If the walk ends before reaching `first`, m_pageTime stays empty and Visit
                // writes nothing.
                if (index == first) {
                    m_pageTime = bucketTime;
                    m_before = atTime;
                }
                return ++index < stopAt;
            });
        auto readers = m_series.CountReaders(m_series.First(), kCountChunk);
        const QueryResult result = query::MergeSeries(readers, stream);
        // Set even when the merge failed, to the entries seen until then, so the result must be
        // checked before the count is used.
        counted = index;
        return result;
    }

    Series m_series;
    const BucketWindow m_window;
    // The `first` of the latest Count; m_pageTime and m_before hold for this page only.
    std::uint64_t m_first = 0;
    // The bucket time of the entry at m_first, and the entries before that time.
    std::optional<std::int64_t> m_pageTime;
    std::uint64_t m_before = 0;
};

}  // namespace

std::unique_ptr<BucketedHistory<query::CollectHubInfoData>> OpenHubStateHistory(QueryResult& result,
                                                                               const std::shared_ptr<RecorderDB>& db,
                                                                               const std::string& serial,
                                                                               const BucketWindow& window) {
    std::int64_t hub = 0;
    std::vector<std::int32_t> ports;
    result = db->FindHubHistory(hub, ports, serial);
    if (!result) return nullptr;
    // The ports become the series of the history, so a port missing from this list would not be
    // counted or written.
    return std::make_unique<History<HubStates>>(HubStates(db, hub, std::move(ports), window), window);
}

std::unique_ptr<BucketedHistory<query::CollectDeviceInfoData>> OpenDeviceStateHistory(
    QueryResult& result, const std::shared_ptr<RecorderDB>& db, const std::string& serial, const BucketWindow& window) {
    std::int64_t device = 0;
    result = db->FindDeviceHistory(device, serial);
    if (!result) return nullptr;
    return std::make_unique<History<DeviceStates>>(DeviceStates(db, device, window), window);
}

std::unique_ptr<BucketedHistory<query::CollectHealthHistoryData>> OpenHealthHistory(QueryResult& result,
                                                                                   const std::shared_ptr<RecorderDB>& db,
                                                                                   const std::string& serial,
                                                                                   const BucketWindow& window) {
    std::int64_t hub = 0;
    // The lookup fills in the ports as well, but health belongs to the hub as a whole, so they are
    // not passed on.
    std::vector<std::int32_t> ports;
    result = db->FindHubHistory(hub, ports, serial);
    if (!result) return nullptr;
    return std::make_unique<History<HealthSamples>>(HealthSamples(db, hub, window), window);
}

}  // namespace qdrm::history
