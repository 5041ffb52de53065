/*
 * Tests the set of enabled profiles, both read from listing lines such as "1, enabled" and changed
 * by hand, and its output as numbers or as text in ascending order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdrmapi/data/profiles.h"

namespace {

using qdrm::api::data::profiles;

TEST(Profiles, ParseListings) {
    const struct {
        std::vector<std::string> lines;
        bool ok;
        std::string enabled;
    } cases[] = {
        {{"1, enabled", "2, disabled", "3, enabled"}, true, "1 3"},
        {{"3, enabled", "1, enabled"}, true, "1"},
        {{"1, enabled", "x"}, false, "1"},
        {{"1, enabled", "", "2, enabled"}, true, "1 2"},
        {{"1, enabled", "7, enabled", "0, enabled", "-2, enabled"}, true, "1"},
        {{"1, Enabled", "2, enabledd", "3,enabled"}, true, "3"},
        {{"1, enabled", "2 enabled"}, false, "1"},
        {{"4, enabled", "5, enabled", "6, enabled", "1, disabled", "2, enabled"}, true, "2"},
        {{}, true, ""},
    };
    // Numbers outside 1 to 6 and unknown words are skipped; a non-empty line without a comma makes
    // Parse fail yet keeps what was read before it. A line for profile 1 starts the list afresh:
    // 4, 5 and 6 enabled, then 1 disabled and 2 enabled, leaves "2".
    for (const auto& c : cases) {
        profiles p;
        p.EnableProfile(5, true);  // whatever was there before is replaced
        EXPECT_EQ(p.Parse(c.lines), c.ok) << c.lines.size();
        std::string text = "stale";
        p.GetSortedProfilesString(text);
        EXPECT_EQ(text, c.enabled);
    }
}

TEST(Profiles, EnableAndList) {
    profiles p;
    p.EnableProfile(7, true);
    p.EnableProfile(0, true);
    EXPECT_TRUE(p.m_profiles.empty());
    p.EnableProfile(6, true);
    p.EnableProfile(2, true);
    p.EnableProfile(4, true);
    p.EnableProfile(4, false);
    EXPECT_TRUE(p.IsProfileEnabled(2));
    EXPECT_FALSE(p.IsProfileEnabled(4));
    EXPECT_FALSE(p.IsProfileEnabled(3));
    EXPECT_EQ(p.m_profiles.count(4), 0u);

    // A profile entered with its flag cleared counts as not enabled.
    p.m_profiles[3] = false;
    EXPECT_FALSE(p.IsProfileEnabled(3));
    // The 9 must be gone afterwards: the output list is replaced, not added to.
    std::vector<std::size_t> numbers{9};
    p.GetSortedProfiles(numbers);
    EXPECT_EQ(numbers, (std::vector<std::size_t>{2, 6}));
    std::string text;
    p.GetSortedProfilesString(text);
    EXPECT_EQ(text, "2 6");
}

}  // namespace
