// The memory of many connections goes back to the system once they have gone: one trim
// for a wave that halved the connections, none for a few coming and going.
#include <gtest/gtest.h>

#include "Eventually.h"
#include "ScopedJobPool.h"
#include "qdrmhttp/server/MemoryTrim.h"

namespace {

using qdrm::http::MemoryTrim;

TEST(MemoryTrim, AWaveThatHalvesTheConnectionsIsTrimmedOnceAfterIt) {
    const qdrm::test::ScopedJobPool pool;
    MemoryTrim trim;
    // A few connections coming and going never trim.
    for (int round = 0; round < 10; ++round) {
        for (std::size_t open = 1; open < MemoryTrim::kSmallestHeight; ++open) trim.Open(open);
        for (std::size_t open = MemoryTrim::kSmallestHeight; open-- > 0;) trim.Open(open);
    }
    // A wave of a thousand, and its end: one trim.
    for (std::size_t open = 1; open <= 1000; ++open) trim.Open(open);
    for (std::size_t open = 1000; open-- > 0;) trim.Open(open);
    EXPECT_TRUE(qdrm::test::Eventually([&] { return trim.Trims() == 1; }, MemoryTrim::kDelay * 5));
    EXPECT_EQ(trim.Trims(), 1u);
}

}  // namespace
