#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "PseudoTerminal.h"
#include "TempFolder.h"
#include "qdrmapi/device/PortHolderCheck.h"
#include "qdrmapi/device/SerialPortClaim.h"

using qdrm::api::PortHolderCheck;
using qdrm::lib::ProcessUsingFileInfo;
using namespace std::chrono_literals;

// Attempts to open a port come every 250 ms: the table of every process is read at
// most once per rescan period, and a holder once found is watched alone until it lets go.
TEST(PortHolderCheck, TheWholeTableIsReadRarelyAndAHolderWatchedAlone) {
    int scans = 0, looks = 0;
    std::int32_t holder = 0;  // the process that holds the port now; 0 for none
    PortHolderCheck check(
        [&](const std::string& port, ProcessUsingFileInfo& info) {
            EXPECT_EQ(port, "/dev/ttyUSB3");
            ++scans;
            if (holder == 0) return false;
            info.m_pid = holder;
            info.m_name = "minicom";
            return true;
        },
        [&](std::int32_t pid, const std::string&) {
            ++looks;
            return pid == holder;
        },
        2s);
    const auto start = PortHolderCheck::Clock::time_point{} + 100s;
    ProcessUsingFileInfo info;
    EXPECT_FALSE(check.IsHeld("/dev/ttyUSB3", start, info));
    EXPECT_FALSE(check.IsHeld("/dev/ttyUSB3", start + 250ms, info));
    EXPECT_EQ(scans, 1);

    holder = 42;
    EXPECT_FALSE(check.IsHeld("/dev/ttyUSB3", start + 500ms, info)) << "seen at the next reading of the table";
    EXPECT_TRUE(check.IsHeld("/dev/ttyUSB3", start + 2100ms, info));
    EXPECT_EQ(info.m_pid, 42);
    EXPECT_EQ(info.m_name, "minicom");
    for (int attempt = 1; attempt <= 20; ++attempt)
        EXPECT_TRUE(check.IsHeld("/dev/ttyUSB3", start + 2100ms + attempt * 250ms, info));
    EXPECT_EQ(scans, 2);
    EXPECT_EQ(looks, 20);

    // It lets go: the table is read at once, to see that no other program holds the port.
    holder = 0;
    EXPECT_FALSE(check.IsHeld("/dev/ttyUSB3", start + 8s, info));
    EXPECT_EQ(scans, 3);
}

// Within the service a port is exclusive: a second user is refused before it opens the
// port (however it is named) while the first holds it, and opens it once the first has
// closed it. Other programs are PortHolderCheck's to find.
TEST(SerialPortClaim, APortThisProcessHoldsIsBusyUntilItIsClosed) {
    qdrm::test::PseudoTerminal terminal;
    ASSERT_FALSE(terminal.SlavePath().empty());
    const qdrm::test::TempFolder folder;
    const std::filesystem::path link = folder / "tty.quendarium-hub";
    std::filesystem::create_symlink(terminal.SlavePath(), link);

    boost::system::error_code ec;
    bool openFailed = true;
    const int first = qdrm::api::OpenSerialPortExclusive(terminal.SlavePath(), ec, openFailed);
    ASSERT_GE(first, 0) << ec.message();
    EXPECT_FALSE(openFailed);
    for (const std::string& path : {terminal.SlavePath(), link.string()}) {
        EXPECT_LT(qdrm::api::OpenSerialPortExclusive(path, ec, openFailed), 0) << path;
        EXPECT_EQ(ec, boost::system::errc::device_or_resource_busy) << path;
        EXPECT_FALSE(openFailed) << "the port was not opened at all";
    }
    EXPECT_TRUE(qdrm::api::CloseSerialPortExclusive(first, ec)) << ec.message();
    const int second = qdrm::api::OpenSerialPortExclusive(link.string(), ec, openFailed);
    EXPECT_GE(second, 0) << ec.message();
    if (second >= 0) {
        EXPECT_TRUE(qdrm::api::CloseSerialPortExclusive(second, ec));
    }

    EXPECT_LT(qdrm::api::OpenSerialPortExclusive((folder / "missing").string(), ec, openFailed), 0);
    EXPECT_TRUE(openFailed);
}
