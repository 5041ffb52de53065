// The process-wide current lookup: a reader keeps the lookup it got while another
// replaces it, and readers racing replacements always hold a live one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ReaderStream.h"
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
    RegisteredCounted::Set(std::make_shared<CountedLookup>(1));
    ReaderStream readers([](int) { RegisteredCounted::Get(); });
    const auto waited = ReaderStream::TimeOf([] { RegisteredCounted::Set(nullptr); });
    readers.Stop();
    EXPECT_LT(waited, std::chrono::seconds(15))
        << "the replacement waited " << waited.count() << " ms behind " << readers.Size() << " readers";
    EXPECT_EQ(g_liveLookups.load(), 0);
}

}  // namespace
}  // namespace qdrm::test
