// The real service against a rack of simulated hubs: it finds them by itself, saves
// their snapshots, marks an unplugged one missing, takes the same hub back when it
// returns, and shows a hub whose port closed under its node as unresponsive.
#include "RackService.h"

namespace qdrm::test {
namespace {

using SimulatedRackService = RackService;

TEST_F(SimulatedRackService, FindsTheRackKeepsItsHubsThroughUnplugAndReturnAndShowsADeadOne) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string serial = "SIM0000" + std::to_string(i + 1);
        ASSERT_TRUE(LogShows(Listed(serial.c_str(), m_ports[i], "\n"))) << Log();
        // The snapshot is written by a job of its own once the hub is read.
        const std::filesystem::path snapshot = Bin() / "cache" / ("hub-" + serial + ".dat");
        EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(snapshot); })) << serial;
    }

    std::size_t from = Log().size();
    EXPECT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00002", m_ports[1], " (MISSING)"), from)) << Log().substr(from);

    from = Log().size();
    const std::string answer = Tell("plug 2");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    const std::string newPort = answer.substr(3);
    ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
    ASSERT_TRUE(LogShows(Listed("SIM00002", newPort, "\n"), from)) << Log().substr(from);
    // Three hubs were opened, and none again.
    EXPECT_EQ(Count(Log(), "CoreDiscovery::DeviceDiscovery() opening"), 3u);

    // The third hub's port closes while its node stays in the tree.
    from = Log().size();
    EXPECT_EQ(Tell("close 3"), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00003", m_ports[2], " (UNRESPONSIVE : "), from)) << Log().substr(from);
    ASSERT_TRUE(LogShows("Auto discovered unresponsive devices:", from));
}

}  // namespace
}  // namespace qdrm::test
