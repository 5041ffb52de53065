#pragma once
// The bucketed histories of the database (a hub's port states, a device's port states, a
// hub's health) answered in bounded memory. The entries of the window are counted first:
// by the database where every row is an entry, otherwise from the indexes' times (the
// health samples from their index, which holds them). Then only the rows of the page
// asked for are read, a chunk at a time, and bucketed as they come: a limit bounds the
// rows read, whatever the window.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qdrmrecorder/db/QueryResult.h"
#include "qdrmrecorder/http/HistoryBuckets.h"

namespace qdrm {
class RecorderDB;
}

namespace qdrm::history {

template <typename Bucket>
class BucketedHistory {
public:
    virtual ~BucketedHistory() = default;

    // Counts the entries of the window, though no further than `countLimit` (Total is
    // then countLimit + 1), and finds where the entry at position `first` lies.
    virtual query::QueryResult Count(std::uint64_t first, std::uint64_t countLimit) = 0;
    std::uint64_t Total() const { return m_total; }
    // Hands the entries at positions first to last to `write` in order. Count ran with
    // the same `first`.
    virtual query::QueryResult Visit(std::uint64_t first, std::uint64_t last,
                                     const std::function<void(const Bucket&)>& write) = 0;

protected:
    std::uint64_t m_total = 0;
};

// Each is null, with the result saying why (an unknown hub or device, or a failure).
std::unique_ptr<BucketedHistory<query::CollectHubInfoData>> OpenHubStateHistory(
    query::QueryResult& result, const std::shared_ptr<RecorderDB>& db, const std::string& serial,
    const query::BucketWindow& window);
std::unique_ptr<BucketedHistory<query::CollectDeviceInfoData>> OpenDeviceStateHistory(
    query::QueryResult& result, const std::shared_ptr<RecorderDB>& db, const std::string& serial,
    const query::BucketWindow& window);
std::unique_ptr<BucketedHistory<query::CollectHealthHistoryData>> OpenHealthHistory(
    query::QueryResult& result, const std::shared_ptr<RecorderDB>& db, const std::string& serial,
    const query::BucketWindow& window);

}  // namespace qdrm::history
