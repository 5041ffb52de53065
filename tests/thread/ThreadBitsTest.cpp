#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "CapturingAppender.h"
#include "StderrAppender.h"
#include "qdrmlib/CrashHandler.h"
#include "NoRoomForThreads.h"
#include "qdrmlib/ThreadBits.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmplatform/OsThread.h"

namespace {

using namespace qdrm::lib;
using qdrm::test::CapturingAppender;
using namespace std::chrono_literals;

class ThreadBitsTest : public ::testing::Test {
protected:
    void SetUp() override { Sink().Clear(); }
    static CapturingAppender& Sink() { return CapturingAppender::Instance(); }
    static void WaitUntilStopped(ThreadBits& bits) {
        for (int i = 0; i < 500 && bits.IsRunning(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(bits.IsRunning());
    }
};

TEST_F(ThreadBitsTest, RunsNamedUntilStopped) {
    ThreadBits bits("Worker %d", 5);
    std::atomic<int> loops{0};
    std::string registered, kernel;
    bits.Start([&] {
        registered = GetThreadName(pthread_self(), false).str();
        kernel = qdrm::platform::GetCurrentOsThreadName();
        std::unique_lock lock(bits.m_conditionMutex);
        while (!bits.m_stop) {
            ++loops;
            bits.m_condition.wait_for(lock, 1s);
        }
    });
    while (loops == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(bits.IsRunning());
    const auto started = std::chrono::steady_clock::now();
    bits.Stop();
    // The stop nudges the condition, so the body does not sleep out its second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    EXPECT_FALSE(bits.IsRunning());
    EXPECT_FALSE(bits.m_thread.joinable());
    EXPECT_EQ(registered, "Worker 5");
    EXPECT_EQ(kernel, "qdrm:Worker 5");
    // And it can run again.
    std::atomic<bool> ranAgain{false};
    bits.Start([&] { ranAgain = true; });
    WaitUntilStopped(bits);
    bits.Stop();
    EXPECT_TRUE(ranAgain);
}

TEST_F(ThreadBitsTest, StopOfANeverStartedHolderOnlyLogs) {
    ThreadBits bits("Idle");
    bits.Stop();
    EXPECT_EQ(Sink().Matching("ThreadBits::Stop(Idle) - NOT RUNNING").size(), 1u);
}

TEST_F(ThreadBitsTest, ThrowingBodyIsLoggedAndDetaches) {
    ThreadBits bits("Thrower");
    bits.Start([] { throw std::runtime_error("boom"); });
    WaitUntilStopped(bits);
    EXPECT_EQ(Sink().Matching("Exception caught in thread Thrower : boom").size(), 1u);
    EXPECT_FALSE(bits.m_thread.joinable());
    bits.Stop();  // nothing to join
    std::atomic<bool> ran{false};
    bits.Start([&] { ran = true; });  // allowed again without a join
    WaitUntilStopped(bits);
    bits.Stop();
    EXPECT_TRUE(ran);
}

TEST_F(ThreadBitsTest, CrashedBodyIsAbandonedAtItsRecoveryPoint) {
    ThreadBits bits("Crasher");
    std::atomic<bool> after{false};
    bits.Start([&] {
        siglongjmp(*tl_jmpBufData, 1);  // what the crash handler does on a segmentation fault
        after = true;
    });
    WaitUntilStopped(bits);
    EXPECT_FALSE(after);
    EXPECT_EQ(Sink().Matching("Critical exception caught in thread Crasher").size(), 1u);
    EXPECT_FALSE(bits.m_thread.joinable());
}

TEST_F(ThreadBitsTest, StopFromTheThreadItselfDoesNotWait) {
    auto bits = std::make_unique<ThreadBits>("Self");
    std::atomic<bool> returned{false};
    bits->Start([&] {
        bits->Stop();
        returned = true;
    });
    WaitUntilStopped(*bits);
    EXPECT_TRUE(returned);
    EXPECT_EQ(Sink().Matching("ThreadBits::Stop called from owning thread").size(), 1u);
    EXPECT_TRUE(bits->m_stop);
}

TEST_F(ThreadBitsTest, LongNamesAreCut) {
    ThreadBits bits("%s", std::string(400, 'n').c_str());
    EXPECT_EQ(bits.Name().size(), ThreadBits::MAX_NAME);
}

using ThreadBitsDeathTest = ThreadBitsTest;

TEST_F(ThreadBitsDeathTest, StartingAgainBeforeTheJoinIsAnAssertion) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            ThreadBits bits("Twice");
            bits.Start([] {});
            while (bits.IsRunning()) std::this_thread::sleep_for(1ms);
            qdrm::test::StderrAppender::Install(qdrm::lib::logger::level::Assert);
            bits.Start([] {});
        },
        "Assertion failed: !m_thread.joinable\\(\\)");
}

}  // namespace

namespace {

// In a process of its own: starts a holder while no thread can be made (the address space
// capped a little past what is mapped), then again once threads can. 0 when the first start
// answered false and left the holder stopped and the second one ran its body; 2 when no
// thread creation could be made to fail.
int StartWhileNoThreadCanBeMade() {
    ThreadBits bits("NoRoom");
    bool refused = false;
    const bool noThread = qdrm::test::WhileNoThreadCanBeMade([&] { refused = !bits.Start([] {}); });
    if (!noThread) {
        std::fprintf(stderr, "no thread creation failed\n");
        return 2;
    }
    const bool stopped = !bits.IsRunning();
    std::atomic<bool> ran{false};
    const bool started = bits.Start([&] { ran = true; });
    for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
    bits.Stop();
    std::fprintf(stderr, "refused %d stopped %d started %d ran %d\n", refused, stopped, started, ran.load());
    std::fflush(stderr);
    return refused && stopped && started && ran ? 0 : 1;
}

}  // namespace

// A start whose thread cannot be made answers false and leaves the holder stopped: taken for
// running, it would refuse every later start and its Stop would wait for a body that never was.
TEST(ThreadBitsStart, AThreadThatCannotBeMadeLeavesTheHolderToTheNextStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(StartWhileNoThreadCanBeMade()), ::testing::ExitedWithCode(0),
                "refused 1 stopped 1 started 1 ran 1");
}
