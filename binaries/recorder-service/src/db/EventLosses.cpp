/*
 * Counts lost events per kind and event name, and passes each loss on to its kind's log episode
 * where one was set up. The constructor fills the episodes and nothing replaces them later, so
 * Lost reads them without the mutex, which guards the counts. Total and LogTotals sum those same
 * counts under the mutex.
 */
#include "EventLosses.h"

#include "qdrmlib/Log.h"

namespace qdrm::recorderdb {

namespace {

// The enumerators' values index both arrays, so a new kind needs kKinds raised with it.
std::size_t IndexOf(Loss kind) { return static_cast<std::size_t>(kind); }

}  // namespace

EventLosses::EventLosses(std::size_t cap) : m_cap(cap) {
    const std::string events = std::to_string(cap);
    const auto episode = [this](Loss kind, std::string what) {
        // Each kind's episode ends once a minute passed without it: a lock that comes and
        // goes cannot log a line at each turn.
        m_episodes[IndexOf(kind)] = std::make_unique<lib::RepeatedFault>(
            std::move(what), lib::RepeatedFault::kPeriod, std::chrono::steady_clock::now, lib::logger::level::Error,
            lib::RepeatedFault::Ending::AfterQuietPeriod);
    };
    episode(Loss::QueueCap, "RecorderDB: events dropped, " + events + " events wait to be written already");
    episode(Loss::UnplacedCap,
            "RecorderDB: attaches dropped, " + events + " attaches wait for a collection to find their devices already");
    episode(Loss::FailedForGood, "RecorderDB: events failed for good");
    episode(Loss::DetachWithoutAttach, "RecorderDB: detaches left out, their attaches were lost");
}

void EventLosses::Lost(Loss kind, std::string_view eventName, const std::string& detail) {
    {
        std::lock_guard lock(m_mutex);
        auto& counts = m_counts[IndexOf(kind)];
        // The map's std::less<> lets the view be looked up as it is; a string is made only for a
        // name's first loss of this kind.
        const auto found = counts.find(eventName);
        if (found != counts.end())
            ++found->second;
        else
            counts.emplace(std::string(eventName), 1);
    }
    // LeftAtStop and NeverPlaced have a null episode and are only counted. The mutex is released
    // by now, so a line logged here does not hold up other threads' counting. The "%s" keeps a
    // percent sign in the detail from being read as a format.
    if (const auto& episode = m_episodes[IndexOf(kind)]) episode->Occurred("%s", detail.c_str());
}

std::uint64_t EventLosses::Total() const {
    std::lock_guard lock(m_mutex);
    std::uint64_t total = 0;
    for (const auto& counts : m_counts)
        for (const auto& [name, count] : counts) total += count;
    return total;
}

void EventLosses::LogTotals() const {
    std::lock_guard lock(m_mutex);
    const std::string cap = std::to_string(m_cap);
    // In the order of the line: what the stop left first.
    const std::pair<Loss, std::string> kinds[] = {
        {Loss::LeftAtStop, "left at the stop, the database could not be written"},
        {Loss::NeverPlaced, "never placed, no collection found their devices on a hub's port"},
        {Loss::QueueCap, "dropped at the cap of " + cap + " events waiting to be written"},
        {Loss::UnplacedCap, "dropped at the cap of " + cap + " attaches waiting for a hub's port"},
        {Loss::FailedForGood, "failed for good"},
        {Loss::DetachWithoutAttach, "detaches left out, their attaches were lost"},
    };
    std::uint64_t total = 0;
    std::string parts;
    for (const auto& [kind, text] : kinds) {
        const auto& counts = m_counts[IndexOf(kind)];
        if (counts.empty()) continue;
        // Two losses named A and one named B make names "2 A, 1 B" and ofKind 3, so the part reads
        // "3 <text> (2 A, 1 B)".
        std::uint64_t ofKind = 0;
        std::string names;
        for (const auto& [name, count] : counts) {
            ofKind += count;
            names += (names.empty() ? "" : ", ") + std::to_string(count) + " " + name;
        }
        total += ofKind;
        parts += (parts.empty() ? "" : "; ") + std::to_string(ofKind) + " " + text + " (" + names + ")";
    }
    if (total == 0) return;
    QDRM_LOG_ERROR("RecorderDB: %llu events lost since the start: %s", static_cast<unsigned long long>(total),
                   parts.c_str());
}

}  // namespace qdrm::recorderdb
