/*
 * Checks that RunGuarded sets the thread's tl_jmpBufData for the length of the call, and returns
 * false when a jump to it cuts the work short.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <thread>

#include "qdrmlib/CrashHandler.h"

namespace {

using namespace qdrm::lib;

TEST(RecoveryPoint, OnlyLivesForTheGuardedCall) {
    EXPECT_EQ(tl_jmpBufData, nullptr);
    bool sawPoint = false;
    EXPECT_TRUE(RunGuarded([&] { sawPoint = tl_jmpBufData != nullptr; }));
    EXPECT_TRUE(sawPoint);
    EXPECT_EQ(tl_jmpBufData, nullptr);
}

TEST(RecoveryPoint, AJumpToThePointAbandonsTheWork) {
    // Volatile, so that the value stored before the jump is the one read after it.
    volatile int reached = 0;
    // What the crash handler does on a crash: jump back to the thread's point.
    const bool finished = RunGuarded([&] {
        reached = 1;
        siglongjmp(*tl_jmpBufData, 1);
        reached = 2;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(tl_jmpBufData, nullptr);
}

TEST(RecoveryPoint, IsPerThread) {
    RunGuarded([] {
        sigjmp_buf* mine = tl_jmpBufData;
        // Starts out non-null, so the check for null passes only if the new thread stored its own
        // pointer.
        sigjmp_buf* other = mine;
        std::thread([&] { other = tl_jmpBufData; }).join();
        EXPECT_NE(mine, nullptr);
        EXPECT_EQ(other, nullptr);
    });
}

}  // namespace
