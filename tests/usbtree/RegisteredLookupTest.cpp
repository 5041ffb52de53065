// The process-wide current lookup: a reader keeps the lookup it got while another
// replaces it, and readers racing replacements always hold a live one.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::test {
namespace {

std::atomic<int> g_liveLookups{0};

struct CountedLookup {
    explicit CountedLookup(int value) : m_value(value) { ++g_liveLookups; }
    ~CountedLookup() {
        m_value = -1;
        --g_liveLookups;
    }
    int m_value;
};

using RegisteredCounted = api::RegisteredLookup<CountedLookup>;

TEST(RegisteredLookup, AReaderKeepsTheReplacedLookupUntilItLetsGo) {
    RegisteredCounted::Set(std::make_shared<CountedLookup>(1));
    std::shared_ptr<CountedLookup> held = RegisteredCounted::Get();
    RegisteredCounted::Set(std::make_shared<CountedLookup>(2));
    EXPECT_EQ(held->m_value, 1);
    EXPECT_EQ(g_liveLookups.load(), 2);
    EXPECT_EQ(RegisteredCounted::Get()->m_value, 2);
    held.reset();
    EXPECT_EQ(g_liveLookups.load(), 1);
    RegisteredCounted::Set(nullptr);
    EXPECT_FALSE(RegisteredCounted::Get());
    EXPECT_EQ(g_liveLookups.load(), 0);
}

TEST(RegisteredLookup, ReadersRacingReplacementsAlwaysHoldALiveLookup) {
    constexpr int kReaders = 8;
    constexpr int kReads = 20000;
    RegisteredCounted::Set(std::make_shared<CountedLookup>(1));
    std::atomic<int> done{0};
    std::atomic<long> dead{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            for (int read = 0; read < kReads; ++read) {
                const std::shared_ptr<CountedLookup> lookup = RegisteredCounted::Get();
                if (!lookup || lookup->m_value <= 0) ++dead;
            }
            ++done;
        });
    // Replaced until every reader has read its share, at least once.
    int replacements = 0;
    do RegisteredCounted::Set(std::make_shared<CountedLookup>(++replacements + 1));
    while (done.load() < kReaders);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(dead.load(), 0);
    RegisteredCounted::Set(nullptr);
    EXPECT_EQ(g_liveLookups.load(), 0);
}

// Lookups asked from many threads at once (every port of every hub, on each discovery) do
// not hold off a replacement, such as the one that ends the lookup at a stop: it is made
// within seconds however many readers keep coming (it waited until they stopped).
TEST(RegisteredLookup, AStreamOfReadersDoesNotHoldOffAReplacement) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    RegisteredCounted::Set(std::make_shared<CountedLookup>(1));
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6 * cores; ++r)
        readers.emplace_back([&] {
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                 !stop.load() && std::chrono::steady_clock::now() < end;)
                RegisteredCounted::Get();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    RegisteredCounted::Set(nullptr);
    const auto waited = std::chrono::steady_clock::now() - before;
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_LT(waited, std::chrono::seconds(15))
        << "the replacement waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms behind " << 6 * cores << " readers";
    EXPECT_EQ(g_liveLookups.load(), 0);
}

}  // namespace
}  // namespace qdrm::test
