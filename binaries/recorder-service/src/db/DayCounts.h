#pragma once
// The port states of a hub's ports counted per whole day, kept once counted: a month's
// total then costs the counts of its first and last days. A day's count changes only when
// a snapshot of that day is stored, which forgets the day.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace qdrm::recorderdb {

class DayCounts {
public:
    static constexpr std::int64_t kDay = 86400;
    // More than a year of a rack of 64 hubs: then they are all forgotten and counted again.
    static constexpr std::size_t kMostKept = 500000;

    // The day of a time, counted from the epoch (earlier times on negative days).
    static std::int64_t DayOf(std::int64_t time) { return time / kDay - (time % kDay < 0 ? 1 : 0); }

    // A port's rows of one kind (the PortRows value) on a day.
    using Key = std::tuple<std::int64_t, std::int32_t, int>;

    std::optional<std::uint64_t> Find(std::int64_t day, const Key& key) const {
        const auto kept = m_days.find(day);
        if (kept == m_days.end()) return std::nullopt;
        const auto count = kept->second.find(key);
        if (count == kept->second.end()) return std::nullopt;
        return count->second;
    }
    void Keep(std::int64_t day, const Key& key, std::uint64_t count) {
        if (m_kept >= kMostKept) {
            m_days.clear();
            m_kept = 0;
        }
        if (m_days[day].insert_or_assign(key, count).second) ++m_kept;
    }
    void Forget(std::int64_t day) {
        ++m_generation;
        const auto kept = m_days.find(day);
        if (kept == m_days.end()) return;
        m_kept -= kept->second.size();
        m_days.erase(kept);
    }

    // Every day: the file is another one.
    void ForgetAll() {
        ++m_generation;
        m_days.clear();
        m_kept = 0;
    }

    // Counts every Forget: a count made across one is not kept.
    std::uint64_t Generation() const { return m_generation; }

private:
    std::map<std::int64_t, std::map<Key, std::uint64_t>> m_days;
    std::uint64_t m_generation = 0;
    std::size_t m_kept = 0;
};

}  // namespace qdrm::recorderdb
