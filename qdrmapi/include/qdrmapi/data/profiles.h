#pragma once
// The enabled charging profiles (1 to 6) of a hub or of one port, read from the
// replies to "list_profiles" and "get_profiles %u". Belongs to the caller that
// parses it; not shared.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>

namespace qdrm::api::data {

class profiles {
public:
    using Map = boost::container::flat_map<std::size_t, bool, std::less<std::size_t>,
                                           boost::container::small_vector<std::pair<std::size_t, bool>, 6>>;

    // Reads "<number>, <word>" lines, empty lines skipped; false at the first line
    // that is not of that form, keeping what was entered before it. A listing that
    // starts again at profile 1 replaces what came before.
    template <typename Lines>
    bool Parse(const Lines& lines) {
        m_profiles.clear();
        for (const auto& line : lines) {
            if (!ParseLine(std::string_view(line))) return false;
        }
        return true;
    }

    bool IsProfileEnabled(std::size_t profile) const;
    // Numbers outside 1 to 6 are ignored; disabling removes the profile.
    void EnableProfile(std::size_t profile, bool enable);

    // Numbers of the enabled profiles in ascending order.
    void GetSortedProfiles(std::vector<std::size_t>& numbers) const;
    // The same numbers joined by single blanks.
    void GetSortedProfilesString(std::string& text) const;

    Map m_profiles;

private:
    bool ParseLine(std::string_view line);
};

}  // namespace qdrm::api::data
