// A fault that repeats is logged when it starts, at most once a period with its count,
// and when it ends.
#include <gtest/gtest.h>

#include "CapturingAppender.h"
#include "qdrmlib/RepeatedFault.h"

namespace {

using namespace std::chrono_literals;
using qdrm::test::CapturingAppender;

TEST(RepeatedFault, StartsOnceThenOncePerPeriodWithItsCountAndEndsOnce) {
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    qdrm::lib::RepeatedFault fault("Peer", 60s, [&now] { return now; });

    for (int i = 0; i < 600; ++i, now += 100ms) fault.Occurred("Connection refused (%d)", 111);
    // A minute has passed since the first line: the 601st comes with the 599 before it.
    fault.Occurred("Connection refused (%d)", 111);
    EXPECT_EQ(fault.Reason(), "Connection refused (111)");
    fault.Cleared();
    EXPECT_EQ(fault.Reason(), "");
    fault.Cleared();
    fault.Occurred("Connection reset");

    std::vector<std::string> lines;
    for (const auto& entry : log.Matching("Peer: ")) lines.push_back(entry.message.substr(0, entry.message.find('\n')));
    EXPECT_EQ(lines, (std::vector<std::string>{"Peer: Connection refused (111)",
                                               "Peer: Connection refused (111) (599 more times since the last report)",
                                               "Peer: over, after 601 times", "Peer: Connection reset"}));
    EXPECT_TRUE(fault.Active());
    // A fault is an error by default; its end is not.
    for (const auto& entry : log.Matching("Peer: ")) {
        const bool end = entry.message.find("over, after") != std::string::npos;
        EXPECT_EQ(entry.type, end ? qdrm::lib::logger::level::Info : qdrm::lib::logger::level::Error) << entry.message;
    }
}

// A fault that is expected for a while (a wait) reports at the level it is given.
TEST(RepeatedFault, ReportsAtItsOwnLevel) {
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    qdrm::lib::RepeatedFault wait("Waiting", 60s, [&now] { return now; }, qdrm::lib::logger::level::Info);
    wait.Occurred("for the hub");
    now += 61s;
    wait.Occurred("for the hub");
    wait.Cleared();
    const auto lines = log.Matching("Waiting: ");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& entry : lines) EXPECT_EQ(entry.type, qdrm::lib::logger::level::Info) << entry.message;
}

}  // namespace
