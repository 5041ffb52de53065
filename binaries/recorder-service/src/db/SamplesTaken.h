#pragma once
// Rows of a hub's sample whose keys the same hub's sample of that second holds already:
// two collections within one second (a short period), or the clock stepped back across a
// sample (a time sync after boot). The first sample of the second is kept and the later
// one's rows are left out. That is no write fault, nothing is wrong with the database: the
// rows are counted by kind, logged as an episode of their own (a line when it starts, at
// most one a minute with a count, one after a quiet minute), and the totals are given at
// the stop. Thread-safe.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "qdrmlib/RepeatedFault.h"

namespace qdrm::recorderdb {

enum class SampleRow { Health, Port };

class SamplesTaken {
public:
    SamplesTaken();

    // One row left out: the hub's health row, or the row of its port `port`, at `time`.
    void Taken(SampleRow row, const std::string& hubSerial, std::int64_t time, int port = 0);
    std::uint64_t Count(SampleRow row) const;
    // One line with the totals, when any row was left out.
    void LogTotals() const;

private:
    std::array<std::atomic<std::uint64_t>, 2> m_counts{};
    lib::RepeatedFault m_episode;
};

}  // namespace qdrm::recorderdb
