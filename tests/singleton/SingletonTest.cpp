/*
 * Exercises the lifecycle of `Singleton` through small derived classes: creation, lookup, release,
 * destruction and process exit. Counter's instance is process-wide state, so the tests that use it
 * in the main process start and finish with none installed. The death tests run their statements
 * in a child process and match its stderr and exit status.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "StderrAppender.h"
#include "qdrmlib/Singleton.h"

namespace {

using qdrm::lib::Singleton;

// Atomic because the constructor may run on any of the racing threads.
std::atomic<int> g_constructed{0};

class Counter : public Singleton<Counter> {
public:
    explicit Counter(int value) : m_value(value) { ++g_constructed; }
    int m_value;
};

class Fragile : public Singleton<Fragile> {
public:
    explicit Fragile(bool fail) {
        if (fail) throw std::runtime_error("refused");
    }
};

TEST(Singleton, CreateOnceKeepsTheFirstInstanceAndItsArguments) {
    Counter::Destroy();
    Counter& first = Counter::CreateOnce(1);
    Counter& second = Counter::CreateOnce(2);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.m_value, 1);
    EXPECT_EQ(Counter::Instance(), &first);
    Counter::Destroy();
    EXPECT_EQ(Counter::Instance(), nullptr);
    Counter::Destroy();  // absent: nothing happens
    EXPECT_EQ(Counter::CreateOnce(3).m_value, 3);  // a new instance after Destroy
    Counter::Destroy();
}

TEST(Singleton, ReleaseGivesTheInstanceUpWithoutDestroyingIt) {
    Counter::Destroy();
    Counter& first = Counter::CreateOnce(1);
    Counter* released = Counter::Release();
    EXPECT_EQ(released, &first);
    EXPECT_EQ(Counter::Instance(), nullptr);
    EXPECT_EQ(released->m_value, 1);  // still there for whoever uses it
    Counter* second = &Counter::CreateOnce(2);  // a new one may be made
    // Both objects are still alive here, so their addresses must differ; deleting the first one
    // earlier could let the allocator reuse its address.
    EXPECT_NE(second, released);
    EXPECT_EQ(Counter::Release(), second);
    EXPECT_EQ(Counter::Release(), nullptr);
    delete second;
    delete released;
}

TEST(Singleton, ConcurrentCreatorsShareOneInstance) {
    Counter::Destroy();
    // Tests run earlier in the same process also raise this count.
    g_constructed = 0;
    std::vector<std::thread> threads;
    std::vector<Counter*> seen(8);
    // Capturing i by value gives each thread its own index, and the presized vector lets each
    // write a separate slot without a lock.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &Counter::CreateOnce(i); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_constructed.load(), 1);
    for (Counter* c : seen) EXPECT_EQ(c, Counter::Instance());
    Counter::Destroy();
}

TEST(Singleton, AThrowingConstructorInstallsNothing) {
    EXPECT_THROW(Fragile::CreateOnce(true), std::runtime_error);
    EXPECT_EQ(Fragile::Instance(), nullptr);
    // Create, unlike CreateOnce, rejects an existing instance, so this also shows the failed
    // attempt left nothing behind.
    Fragile::Create(false);
    EXPECT_NE(Fragile::Instance(), nullptr);
    Fragile::Destroy();
}

TEST(SingletonDeathTest, ASecondInstanceEndsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The appender is installed inside the statement so that the child has it when the assertion
    // fires.
    EXPECT_DEATH(
        {
            qdrm::test::StderrAppender::Install(qdrm::lib::logger::level::Assert);
            Counter::Create(1);
            Counter::Create(2);
        },
        "\\[ASSERT\\].*Trying to create more than once instance of Singleton");
}

// An instance left at exit is destroyed with the process's static objects.
TEST(SingletonDeathTest, AnInstanceLeftAtExitIsDestroyed) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Noisy : Singleton<Noisy> {
        ~Noisy() override { fprintf(stderr, "destroyed at exit\n"); }
    };
    // std::exit runs static destructors, which print the expected text.
    EXPECT_EXIT(
        {
            Noisy::CreateOnce();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "destroyed at exit");
}

}  // namespace
