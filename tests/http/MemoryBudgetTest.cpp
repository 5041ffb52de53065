// The memory budget the connections share: clients of other computers never take the part
// kept for this computer's, whatever they hold.
#include <gtest/gtest.h>

#include "qdrmhttp/server/MemoryBudget.h"

namespace {

using qdrm::http::BudgetShare;
using qdrm::http::Claimant;
using qdrm::http::MemoryBudget;

TEST(MemoryBudget, OtherComputersLeaveThisComputersPartWhateverTheyHold) {
    MemoryBudget budget(4000);
    ASSERT_EQ(budget.LimitForOtherComputers(), 3000u);
    BudgetShare afar(budget, 0, Claimant::OtherComputer), afarToo(budget, 0, Claimant::OtherComputer);
    BudgetShare here(budget, 0, Claimant::ThisComputer);

    // Other computers together stop at their part.
    EXPECT_TRUE(afar.Cover(2000));
    EXPECT_FALSE(afarToo.Cover(1001));
    EXPECT_TRUE(afarToo.Cover(1000));
    EXPECT_EQ(budget.TakenByOtherComputers(), 3000u);
    // This computer's clients have the rest, and more while others hold less.
    EXPECT_TRUE(here.Cover(1000));
    EXPECT_FALSE(here.Cover(1001));
    afar.Cover(0);
    EXPECT_TRUE(here.Cover(3000));
    // The whole budget is taken: nobody gets more.
    EXPECT_FALSE(afar.Cover(1));
    EXPECT_EQ(budget.Taken(), 4000u);

    // Held past the budget, it counts as other computers' too.
    here.Cover(0);
    afar.CoverAnyway(5000);
    EXPECT_EQ(budget.TakenByOtherComputers(), 6000u);
    EXPECT_FALSE(afarToo.Cover(1001));
    EXPECT_FALSE(here.Cover(1));
    afar.Cover(0);
    afarToo.Cover(0);
    EXPECT_EQ(budget.Taken(), 0u);
    EXPECT_EQ(budget.TakenByOtherComputers(), 0u);
    EXPECT_TRUE(here.Cover(4000));
}

}  // namespace
