#pragma once
// The lists of the database (a device's events, a hub's unacknowledged alarms, card
// events) answered in bounded memory, each row an entry of the bucketed histories'
// interface. A list is counted first by the database, no further than asked; then only
// the rows of the page asked for are read, a chunk at a time: a limit bounds the rows read.
#include <cstdint>
#include <memory>
#include <string>

#include "qdrmrecorder/http/HistoryQuery.h"

namespace qdrm::history {

// Null for an unknown device or hub, or a failure, with the result saying which.
std::unique_ptr<BucketedHistory<query::FetchDeviceEventData>> OpenDeviceEvents(query::QueryResult& result,
                                                                              const std::shared_ptr<RecorderDB>& db,
                                                                              const std::string& serial,
                                                                              std::int64_t start, std::int64_t end);
std::unique_ptr<BucketedHistory<query::FetchHubEventData>> OpenHubEvents(query::QueryResult& result,
                                                                        const std::shared_ptr<RecorderDB>& db,
                                                                        const std::string& serial);
std::unique_ptr<BucketedHistory<query::FetchRfidEventData>> OpenRfidEvents(const std::shared_ptr<RecorderDB>& db,
                                                                          const std::string& card, std::int64_t start,
                                                                          std::int64_t end);
}  // namespace qdrm::history
