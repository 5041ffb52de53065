/*
 * Checks that waiting on a count of live scopes succeeds once the count is zero and fails when the
 * limit passes first. Each test judges both the returned value and the lines written to a shared
 * log, which the fixture empties beforehand so that counts start from zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CapturingAppender.h"
#include "qdrmlib/CallbackActive.h"

namespace {

using qdrm::lib::CallbackActive;
using qdrm::lib::CallbackActiveScope;

class CallbackActiveTest : public ::testing::Test {
protected:
    void SetUp() override { Log().Clear(); }
    static qdrm::test::CapturingAppender& Log() { return qdrm::test::CapturingAppender::Instance(); }
    static std::size_t Waiting() { return Log().Matching("BatteryMonitor - Waiting").size(); }
    static std::size_t TimedOut() {
        return Log().Matching("BatteryMonitor - Timeout waiting for active callbacks to complete").size();
    }
};

TEST_F(CallbackActiveTest, NothingRunningReturnsAtOnceWithoutLogging) {
    CallbackActive active("BatteryMonitor");
    EXPECT_TRUE(active.Wait(5000));
    EXPECT_EQ(Waiting() + TimedOut(), 0u);
}

TEST_F(CallbackActiveTest, ScopesCountAndWaitSeesTheEnd) {
    CallbackActive active("BatteryMonitor");
    std::thread callback([&] {
        CallbackActiveScope scope(active);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    });
    while (active.Active() == 0) std::this_thread::yield();
    // The loop above holds until the other thread has entered its scope; without it, Wait could
    // find nothing running and return with no waiting line to count.
    EXPECT_TRUE(active.Wait(5000));
    callback.join();
    EXPECT_EQ(active.Active(), 0);
    EXPECT_EQ(Log().Matching("BatteryMonitor - Waiting 5s for active callbacks to complete...").size(), 1u);
    EXPECT_EQ(TimedOut(), 0u);
}

TEST_F(CallbackActiveTest, TimesOutWhileACallbackRuns) {
    CallbackActive active("BatteryMonitor");
    {
        CallbackActiveScope scope(active);
        EXPECT_FALSE(active.Wait(0));  // no sleeping at all
        EXPECT_EQ(Waiting(), 1u);
        EXPECT_EQ(TimedOut(), 1u);
        EXPECT_FALSE(active.Wait(250));
        // The log is not cleared between the two waits, so the timeouts add up.
        EXPECT_EQ(TimedOut(), 2u);
    }
    EXPECT_TRUE(active.Wait(0));
}

}  // namespace
