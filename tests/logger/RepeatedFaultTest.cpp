// A fault that repeats is logged when it starts, at most once a period with its count,
// and when it ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "ScopedJobPool.h"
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

// A reason that costs to make (a summary of what happened since the last line) is made
// only for the lines written, and the caller hears which occurrences wrote one.
TEST(RepeatedFault, MakesAReasonOnlyForTheLinesItWrites) {
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    qdrm::lib::RepeatedFault fault("Summary", 60s, [&now] { return now; });
    int made = 0;
    std::vector<bool> written;
    for (int i = 0; i < 700; ++i, now += 100ms)
        written.push_back(fault.Occurred([&made] { return "summary " + std::to_string(++made); }));
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(written[0]);
    EXPECT_TRUE(written[600]);
    EXPECT_EQ(std::count(written.begin(), written.end(), true), 2);
    std::vector<std::string> lines;
    for (const auto& entry : log.Matching("Summary: ")) lines.push_back(entry.message.substr(0, entry.message.find('\n')));
    EXPECT_EQ(lines, (std::vector<std::string>{"Summary: summary 1",
                                               "Summary: summary 2 (599 more times since the last report)"}));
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

// What an outsider causes is one episode however it comes and goes: its end is told only
// once a period passed without it, and a new episode may then start.
TEST(RepeatedFault, AFaultCausedFromOutsideEndsOnlyAfterAQuietPeriod) {
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    auto fault = qdrm::lib::RepeatedFault::CausedFromOutside("Flapping", qdrm::lib::logger::level::Warn, 60s,
                                                             [&now] { return now; });
    // A client that flaps for 59 s: what comes and goes is one episode, told once.
    for (int i = 0; i < 590; ++i, now += 100ms) {
        fault.Occurred("client %d", i);
        EXPECT_TRUE(fault.Active());
        fault.Cleared();
        EXPECT_FALSE(fault.Active());
    }
    EXPECT_EQ(log.Matching("Flapping: ").size(), 1u);
    // A line a period after the first, with the count.
    now += 2s;
    fault.Occurred("client %d", 590);
    now += 60s;
    fault.Cleared();
    // Quiet for a period: the episode ends before the next starts.
    now += 1s;
    fault.Occurred("client %d", 591);

    std::vector<std::string> lines;
    for (const auto& entry : log.Matching("Flapping: ")) lines.push_back(entry.message.substr(0, entry.message.find('\n')));
    EXPECT_EQ(lines, (std::vector<std::string>{"Flapping: client 0", "Flapping: client 590 (589 more times since the last report)",
                                               "Flapping: over, after 591 times", "Flapping: client 591"}));
    EXPECT_EQ(log.Matching("Flapping: client")[0].type, qdrm::lib::logger::level::Warn);
}

// A fault that an outcome disproves ends at that outcome, and also after a quiet period;
// while its episode lasts a caller may leave out what the fault comes with.
TEST(RepeatedFault, AFaultEndsWhenClearedOrOnceQuiet) {
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    auto now = std::chrono::steady_clock::time_point{};
    qdrm::lib::RepeatedFault fault("Board", 60s, [&now] { return now; }, qdrm::lib::logger::level::Warn,
                                   qdrm::lib::RepeatedFault::Ending::WhenClearedOrQuiet);
    EXPECT_FALSE(fault.InEpisode());
    for (int i = 0; i < 100; ++i, now += 500ms) {
        fault.Occurred("try %d", i);
        EXPECT_TRUE(fault.InEpisode());
    }
    fault.Cleared();
    EXPECT_FALSE(fault.InEpisode());
    fault.Occurred("try %d", 100);
    now += 59s;
    EXPECT_TRUE(fault.InEpisode());
    now += 1s;
    EXPECT_FALSE(fault.InEpisode()) << "quiet for a period";
    fault.Occurred("try %d", 101);

    std::vector<std::string> lines;
    for (const auto& entry : log.Matching("Board: ")) lines.push_back(entry.message.substr(0, entry.message.find('\n')));
    EXPECT_EQ(lines, (std::vector<std::string>{"Board: try 0", "Board: over, after 100 times", "Board: try 100",
                                               "Board: over, after 1 times", "Board: try 101"}));
}

// With a timer thread, the end of an episode is told once it has been quiet for a period,
// though the fault never comes again.
TEST(RepeatedFault, AQuietPeriodEndsTheEpisodeByItself) {
    // The sink joins the log before the pool's workers write to it.
    CapturingAppender& log = CapturingAppender::Instance();
    log.Clear();
    const qdrm::test::ScopedJobPool pool;
    auto fault = qdrm::lib::RepeatedFault::CausedFromOutside("Once quiet", qdrm::lib::logger::level::Warn, 300ms);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) fault.Occurred("try %d", i);
    const auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(qdrm::test::Eventually([&] { return !log.Matching("Once quiet: over, after 5 times").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - last, 300ms);
    EXPECT_EQ(log.Matching("Once quiet: ").size(), 2u) << std::chrono::duration<double>(last - start).count();
}

}  // namespace
