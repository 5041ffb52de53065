#pragma once
// A bucketed history made while its rows arrive. The rows of one or more series (the
// ports of a hub, a device, a hub's health) come each in time order, read a chunk at a
// time; they become entries in (bucket time, series) order, each handed on as soon as no
// row still to come can change it. With steps that divide 30 s, a single missed sample
// between two present ones is filled in. What the stream keeps is bounded by the number
// of series and the 30 s that a fill looks ahead, never by the window.
//
// Traits of a history: `Row` (with m_timeStamp), `Bucket`, `bool Add(Bucket&, const
// Row&, std::int64_t bucketTime)` (false for a row that does not count: its bucket is
// not made) and `Bucket Fill(const Bucket& before, const Bucket& after, std::int64_t time)`.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "qdrmrecorder/db/QueryResult.h"
#include "qdrmrecorder/http/HistoryBuckets.h"

namespace qdrm::query {

// Samples are stored every 30 s.
inline constexpr std::int64_t kSamplePeriod = 30;

// A filled entry lies 30 s from both its neighbours, all three on the window's grid: only
// a step that divides 30 s can hold one.
inline bool FillsGaps(const BucketWindow& window) {
    return window.m_step <= kSamplePeriod && kSamplePeriod % window.m_step == 0;
}

template <typename Traits>
class BucketStream {
public:
    using Row = typename Traits::Row;
    using Bucket = typename Traits::Bucket;
    // Gets each entry with its bucket time; false ends the stream.
    using Emit = std::function<bool(const Bucket& bucket, std::int64_t time)>;

    // Entries before `from` are made (a later one may be filled from them) but not handed on.
    BucketStream(const BucketWindow& window, std::size_t series, Traits& traits, Emit emit,
                 std::int64_t from = std::numeric_limits<std::int64_t>::min())
        : m_window(window),
          m_series(series),
          m_traits(traits),
          m_emit(std::move(emit)),
          m_from(from),
          m_fills(FillsGaps(window)) {}

    // A row of `series`. The rows of all series come together in the order of their
    // times. False once the stream has ended.
    bool Add(std::size_t series, const Row& row) {
        const std::int64_t time = BucketTime(row.m_timeStamp, m_window);
        if (!Release(time, false)) return false;
        const auto key = std::make_pair(time, series);
        auto at = m_buckets.find(key);
        const bool fresh = at == m_buckets.end();
        if (fresh) at = m_buckets.emplace(key, Bucket{}).first;
        if (!m_traits.Add(at->second, row, time)) {
            if (fresh) m_buckets.erase(at);
            return true;
        }
        if (fresh) {
            m_real.insert(time);
            m_pending.insert(time);
            // A missed sample 30 s on may be filled from this one.
            if (m_fills && time <= kHighest) m_pending.insert(time + kSamplePeriod);
        }
        return true;
    }

    // No row comes any more: the rest is handed on.
    bool Finish() { return Release(0, true); }

private:
    // Neighbours 30 s away stay within 64 bits.
    static constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min() + kSamplePeriod;
    static constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max() - 2 * kSamplePeriod;

    // Hands on the entries that no row still to come can change: those of buckets before
    // `frontier` (the bucket of the next row), and 30 s earlier than that where a fill
    // looks at the bucket after it.
    bool Release(std::int64_t frontier, bool finished) {
        const __int128 ahead = m_fills ? kSamplePeriod : 0;
        while (!m_stopped && !m_pending.empty()) {
            const std::int64_t time = *m_pending.begin();
            if (!finished && static_cast<__int128>(time) + ahead >= frontier) break;
            m_pending.erase(m_pending.begin());
            EmitAt(time);
        }
        return !m_stopped;
    }

    bool Fillable(std::int64_t time) const {
        return time >= m_window.m_start && time <= m_window.m_end && time >= kLowest && time <= kHighest;
    }

    void EmitAt(std::int64_t time) {
        // A bucket of any series at this time leaves the others unfilled.
        const bool real = m_real.erase(time) != 0;
        for (std::size_t series = 0; series < m_series && !m_stopped; ++series) {
            const auto own = m_buckets.find({time, series});
            if (own != m_buckets.end()) {
                Hand(own->second, time);
                continue;
            }
            if (real || !m_fills || !Fillable(time)) continue;
            const auto before = m_buckets.find({time - kSamplePeriod, series});
            const auto after = m_buckets.find({time + kSamplePeriod, series});
            if (before == m_buckets.end() || after == m_buckets.end()) continue;
            Hand(m_traits.Fill(before->second, after->second, time), time);
        }
        // A bucket more than 30 s back can no longer be a neighbour.
        if (time < kLowest) return;
        while (!m_buckets.empty() && m_buckets.begin()->first.first < time - kSamplePeriod)
            m_buckets.erase(m_buckets.begin());
    }

    void Hand(const Bucket& bucket, std::int64_t time) {
        if (time < m_from) return;
        if (!m_emit(bucket, time)) m_stopped = true;
    }

    const BucketWindow m_window;
    const std::size_t m_series;
    Traits& m_traits;
    Emit m_emit;
    const std::int64_t m_from;
    const bool m_fills;
    bool m_stopped = false;
    // The buckets from 30 s before the last one handed on up to the newest row's.
    std::map<std::pair<std::int64_t, std::size_t>, Bucket> m_buckets;
    // Times still to hand on: buckets made, and the times 30 s after them that a fill may take.
    std::set<std::int64_t> m_pending;
    // Times of buckets made and not yet handed on.
    std::set<std::int64_t> m_real;
};

// One series of rows in time order, read a chunk at a time; each chunk doubles the last,
// up to a bound, so that a small page reads few rows and a long one few chunks.
template <typename Row>
class SeriesReader {
public:
    // Appends the rows with times from `from` on, at most `count`; fewer only at the end.
    using Read = std::function<QueryResult(std::vector<Row>& rows, std::int64_t from, std::size_t count)>;

    static constexpr std::size_t kLargestChunk = 4096;

    SeriesReader(Read read, std::int64_t from, std::size_t firstChunk)
        : m_read(std::move(read)), m_from(from), m_chunk(std::clamp<std::size_t>(firstChunk, 1, kLargestChunk)) {}

    // The next row; null at the end or after a failure (see Result).
    const Row* Peek() {
        if (m_next == m_rows.size() && !m_done) Refill();
        return m_next < m_rows.size() ? &m_rows[m_next] : nullptr;
    }
    void Pop() { ++m_next; }
    const QueryResult& Result() const { return m_result; }

private:
    void Refill() {
        m_rows.clear();
        m_next = 0;
        m_result = m_read(m_rows, m_from, m_chunk);
        if (!m_result) {
            m_rows.clear();
            m_done = true;
            return;
        }
        if (m_rows.size() < m_chunk) m_done = true;
        if (!m_rows.empty()) {
            const std::int64_t last = m_rows.back().m_timeStamp;
            if (last == std::numeric_limits<std::int64_t>::max())
                m_done = true;
            else
                m_from = last + 1;
        }
        m_chunk = std::min(m_chunk * 2, kLargestChunk);
    }

    Read m_read;
    std::int64_t m_from;
    std::size_t m_chunk;
    std::vector<Row> m_rows;
    std::size_t m_next = 0;
    bool m_done = false;
    QueryResult m_result;
};

// Runs the rows of every series through the stream in the order of their times, until
// the stream ends or a read fails.
template <typename Traits>
QueryResult MergeSeries(std::vector<SeriesReader<typename Traits::Row>>& series, BucketStream<Traits>& stream) {
    using Row = typename Traits::Row;
    for (;;) {
        std::size_t next = series.size();
        const Row* earliest = nullptr;
        for (std::size_t s = 0; s < series.size(); ++s) {
            const Row* row = series[s].Peek();
            if (!row) {
                if (!series[s].Result()) return series[s].Result();
                continue;
            }
            if (!earliest || row->m_timeStamp < earliest->m_timeStamp) {
                earliest = row;
                next = s;
            }
        }
        if (!earliest) break;
        if (!stream.Add(next, *earliest)) return {};
        series[next].Pop();
    }
    stream.Finish();
    return {};
}

}  // namespace qdrm::query
