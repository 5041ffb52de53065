/*
 * Collects the enabled profiles from a hub's listing, one line at a time, and hands them out as
 * numbers or text. Disabled profiles are normally just absent from the map.
 */
#include "qdrmapi/data/profiles.h"

#include <cstdio>
#include <cstring>

namespace qdrm::api::data {

namespace {
constexpr std::size_t FirstProfile = 1;
constexpr std::size_t LastProfile = 6;
}  // namespace

bool profiles::ParseLine(std::string_view line) {
    if (line.empty()) return true;
    const std::string text(line);  // sscanf needs the terminator
    int number = 0;
    char word[33] = {};
    // The comma must follow the number directly, and the width 32 leaves room for the terminator
    // in word. "3, enabled" stores profile 3; "3, disabled" is accepted but stores nothing.
    if (std::sscanf(text.c_str(), "%d, %32s", &number, word) < 2) return false;
    // The hub may list several times; only the listing that starts last at 1 counts.
    if (number == 1) m_profiles.clear();
    if (std::strcmp(word, "enabled") == 0 && number >= static_cast<int>(FirstProfile) &&
        number <= static_cast<int>(LastProfile)) {
        m_profiles[static_cast<std::size_t>(number)] = true;
    }
    return true;
}

bool profiles::IsProfileEnabled(std::size_t profile) const {
    const auto found = m_profiles.find(profile);
    return found != m_profiles.end() && found->second;
}

void profiles::EnableProfile(std::size_t profile, bool enable) {
    // A number outside 1 to 6 is ignored without a sign to the caller.
    if (profile < FirstProfile || profile > LastProfile) return;
    if (enable) {
        m_profiles[profile] = true;
    } else {
        m_profiles.erase(profile);
    }
}

// Nothing is sorted here: ascending order rests on m_profiles being ordered by key.
void profiles::GetSortedProfiles(std::vector<std::size_t>& numbers) const {
    numbers.clear();
    for (const auto& [profile, enabled] : m_profiles) {
        if (enabled) numbers.push_back(profile);
    }
}

void profiles::GetSortedProfilesString(std::string& text) const {
    text.clear();
    for (const auto& [profile, enabled] : m_profiles) {
        if (!enabled) continue;
        // The space goes before every number but the first, giving "1 4 6".
        if (!text.empty()) text.push_back(' ');
        text.append(std::to_string(profile));
    }
}

}  // namespace qdrm::api::data
