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

// A buffer handed on counts all along and once: what its share took passes to the share
// that takes it over, and counts as room for it, beside what the others hold.
TEST(MemoryBudget, AShareTakesOverWhatAnotherTookForTheBufferHandedOn) {
    MemoryBudget budget(4000);
    BudgetShare built(budget, 0), queued(budget, 0), other(budget, 0);
    EXPECT_TRUE(queued.Cover(500));
    EXPECT_TRUE(built.Cover(2000));
    // Past the budget the built buffer is held anyway, and the others are refused.
    built.CoverAnyway(3800);
    EXPECT_FALSE(other.Cover(1));
    // Handed on, it needs room beside what the others hold, or nothing changes.
    EXPECT_FALSE(queued.CoverTakingOver(&built, 4100));
    EXPECT_EQ(budget.Taken(), 4300u);
    EXPECT_EQ(built.Taken(), 3800u);
    // Within it, once: the built share gives nothing back later.
    EXPECT_TRUE(queued.CoverTakingOver(&built, 3900));
    EXPECT_EQ(budget.Taken(), 3900u);
    EXPECT_EQ(built.Taken(), 0u);
    built.Cover(0);
    EXPECT_EQ(budget.Taken(), 3900u);
    queued.Cover(0);
    EXPECT_EQ(budget.Taken(), 0u);
}

}  // namespace
