/*
 * Keeps a running count for each kind of left-out row and reports it in two ways: Taken feeds the
 * episode log as rows come in, and LogTotals sums up the counters. The enum value is the index
 * into the two counters, so a new kind needs a larger array.
 */
#include "SamplesTaken.h"

#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::recorderdb {

SamplesTaken::SamplesTaken()
    : m_episode(lib::RepeatedFault::CausedFromOutside(
          "RecorderDB: rows of a sample left out, the hub's sample of that second holds them already",
          lib::logger::level::Warn)) {}

void SamplesTaken::Taken(SampleRow row, const std::string& hubSerial, std::int64_t time, int port) {
    ++m_counts[static_cast<std::size_t>(row)];
    const std::string hub = PrintableText(lib::LogQuote(hubSerial));
    if (row == SampleRow::Health)
        m_episode.Occurred("hub %s at %lld: the health row", hub.c_str(), static_cast<long long>(time));
    else
        m_episode.Occurred("hub %s at %lld: port %d's row", hub.c_str(), static_cast<long long>(time), port);
}

std::uint64_t SamplesTaken::Count(SampleRow row) const { return m_counts[static_cast<std::size_t>(row)].load(); }

void SamplesTaken::LogTotals() const {
    // Each counter is read once into a local, so the logged sum matches its two parts even if
    // Taken runs meanwhile.
    const std::uint64_t health = Count(SampleRow::Health);
    const std::uint64_t ports = Count(SampleRow::Port);
    if (health + ports == 0) return;
    QDRM_LOG_WARN("RecorderDB: %llu rows of samples left out since the start, the hub's sample of that second held "
                  "them already (%llu health, %llu port)",
                  static_cast<unsigned long long>(health + ports), static_cast<unsigned long long>(health),
                  static_cast<unsigned long long>(ports));
}

}  // namespace qdrm::recorderdb
