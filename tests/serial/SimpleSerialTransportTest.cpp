// The simple serial link against a pseudo-terminal whose device side the test plays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "PseudoTerminal.h"
#include "RecordingOwner.h"
#include "TempFolder.h"
#include "qdrmapi/serial/SimpleSerialTransport.h"

using qdrm::api::SimpleSerialTransport;
using qdrm::test::PseudoTerminal;
using qdrm::test::RecordingOwner;
using namespace std::chrono_literals;

namespace {

SimpleSerialTransport::Timing QuickTiming() {
    SimpleSerialTransport::Timing timing;
    timing.m_connectRetry = 20ms;
    timing.m_afterOpenFailed = 5ms;
    timing.m_maxLineLength = 64;
    return timing;
}

// A recording listener that can hold a disconnect up for a while.
class HoldingOwner : public RecordingOwner {
public:
    using RecordingOwner::RecordingOwner;
    void OnSerialDisconnected(const boost::system::error_code& error) override {
        m_entered.fetch_add(1);
        std::this_thread::sleep_for(m_hold.load());
        RecordingOwner::OnSerialDisconnected(error);
    }
    std::atomic<int> m_entered{0};
    std::atomic<std::chrono::milliseconds> m_hold{0ms};
};

// A link on the terminal.
struct SimpleLink {
    explicit SimpleLink(const std::string& path)
        : m_owner(qdrm::common::ConnectionDescriptor(qdrm::common::ConnectionDescriptor::Type::Serial, path)),
          m_link(std::make_unique<SimpleSerialTransport>(m_owner, path.c_str(), 115200, QuickTiming())) {}
    ~SimpleLink() {
        m_link->Shutdown();
        m_link.reset();
    }
    std::vector<std::string> Lines() { return m_owner.Read(&RecordingOwner::m_lines); }

    HoldingOwner m_owner;
    std::unique_ptr<SimpleSerialTransport> m_link;
};

class SimpleSerialTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The capturing sink joins the logger before any link's thread may log.
        qdrm::test::CapturingAppender::Instance();
        ASSERT_FALSE(m_device.SlavePath().empty());
        m_link = std::make_unique<SimpleLink>(m_device.SlavePath());
        ASSERT_TRUE(m_link->m_owner.WaitForConnected());
        ASSERT_EQ(m_device.Read(2), "\r\r");
        // The state follows the listener's callback.
        EXPECT_TRUE(qdrm::test::Eventually([&] { return m_link->m_link->IsReady(); }));
        EXPECT_TRUE(m_link->m_link->IsOpen());
    }

    PseudoTerminal m_device;
    std::unique_ptr<SimpleLink> m_link;
};

TEST_F(SimpleSerialTransportTest, WritesEndWithTwoCarriageReturnsOutsideRawMode) {
    boost::system::error_code ec;
    EXPECT_EQ(m_link->m_link->Write("rfid:qid\r", ec), 11);
    EXPECT_EQ(m_device.Read(11), "rfid:qid\r\r\r");
    EXPECT_EQ(m_link->m_link->Write("", ec), 2);
    EXPECT_EQ(m_device.Read(2), "\r\r");
}

TEST_F(SimpleSerialTransportTest, RawModePassesChunksAndBytesUnchanged) {
    m_link->m_link->m_rawMode = true;
    ASSERT_TRUE(m_device.Write("a\nb"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("a\nb"));
    boost::system::error_code ec;
    EXPECT_EQ(m_link->m_link->Write("xyz", ec), 3);
    EXPECT_EQ(m_device.ReadAll(200ms), "xyz");
}

TEST_F(SimpleSerialTransportTest, LinesAreCutAtEitherLineEndAndEmptyLinesDropped) {
    ASSERT_TRUE(m_device.Write("A\r\nB\rC\nD"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("C"));
    ASSERT_TRUE(m_device.Write("\r\r"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("D"));
    // A line split across two reads arrives once, whole.
    ASSERT_TRUE(m_device.Write("EF"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(m_device.Write("G\r"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("EFG"));
    EXPECT_EQ(m_link->Lines(), (std::vector<std::string>{"A", "B", "C", "D", "EFG"}));
}

TEST_F(SimpleSerialTransportTest, LineLongerThanTheLimitIsDroppedWhole) {
    ASSERT_TRUE(m_device.Write(std::string(40, 'x')));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(m_device.Write(std::string(60, 'y')));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(m_device.Write("zz\r" + std::string(65, 'w') + "\rend\r"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("end"));
    EXPECT_EQ(m_link->Lines(), std::vector<std::string>{"end"});
}

// A reader that streams kilobytes without a line end is one fault: one warning, with
// its size, once the line ends; the next good line arrives as ever.
TEST_F(SimpleSerialTransportTest, AStreamWithoutALineEndIsReportedOnceWithItsSize) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(m_device.Write(std::string(1024, 'x')));
    ASSERT_TRUE(m_device.Write("\rend\r"));
    ASSERT_TRUE(m_link->m_owner.WaitForLine("end"));
    const auto warnings = log.Matching("without a line end");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("Dropped 16384 bytes"), std::string::npos) << warnings[0].message;
    EXPECT_EQ(warnings[0].type, qdrm::lib::logger::level::Warn);
}

TEST_F(SimpleSerialTransportTest, ConcurrentShutdownsTellTheListenerOnceAndWaitForEachOther) {
    // The first shutdown is held up in the listener while the second begins.
    m_link->m_owner.m_hold = 300ms;
    bool closedWhenSecondReturned = false;
    std::thread second([&] {
        ASSERT_TRUE(qdrm::test::Eventually([&] { return m_link->m_owner.m_entered.load() > 0; }));
        m_link->m_link->Shutdown();
        closedWhenSecondReturned = m_link->m_link->IsClosed();
    });
    m_link->m_link->Shutdown();
    second.join();
    m_link->m_owner.m_hold = 0ms;
    EXPECT_TRUE(closedWhenSecondReturned);
    EXPECT_EQ(m_link->m_owner.Read(&RecordingOwner::m_disconnects).size(), 1u);
    EXPECT_EQ(m_link->m_link->GetState(), SimpleSerialTransport::State::SHUTDOWN);
    EXPECT_TRUE(m_link->m_link->IsClosed());
    EXPECT_TRUE(m_device.HungUp());
    // Writing to a link that was shut down sends nothing and fails nothing.
    boost::system::error_code ec;
    EXPECT_EQ(m_link->m_link->Write("late", ec), 6);
    EXPECT_FALSE(ec);
    // A later shutdown runs again.
    m_link->m_link->Shutdown();
    EXPECT_EQ(m_link->m_owner.Read(&RecordingOwner::m_disconnects).size(), 2u);
}

TEST(SimpleSerialTransport, PortThatHangsUpIsReopenedWhenItReturns) {
    qdrm::test::TempFolder folder;
    const std::filesystem::path port = folder.Path() / "reader";
    auto first = std::make_unique<PseudoTerminal>();
    std::filesystem::create_symlink(first->SlavePath(), port);
    SimpleLink link(port.string());
    ASSERT_TRUE(link.m_owner.WaitForConnected());
    ASSERT_EQ(first->Read(2), "\r\r");

    // The device goes, its path first, as an unplugged device's does: a path left to the
    // terminal's number once it is let go of would lead the link's next try to whichever
    // terminal another program opens next, a test running beside this one included.
    std::filesystem::remove(port);
    first->Close();
    // The link reports it with an error and keeps trying.
    ASSERT_TRUE(link.m_owner.WaitFor([&] { return !link.m_owner.m_disconnects.empty(); }));
    EXPECT_TRUE(link.m_owner.Read(&RecordingOwner::m_disconnects).front());
    ASSERT_TRUE(link.m_owner.WaitFor([&] { return !link.m_owner.m_failures.empty(); }));

    // It comes back at the same path.
    PseudoTerminal second;
    std::filesystem::create_symlink(second.SlavePath(), port);
    ASSERT_TRUE(link.m_owner.WaitForConnected(2));
    EXPECT_EQ(second.Read(2), "\r\r");
    ASSERT_TRUE(second.Write("back\r"));
    EXPECT_TRUE(link.m_owner.WaitForLine("back"));
}

}  // namespace
