// The rf IDEAS reader protocol, played line by line on a pseudo-terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CardEvents.h"
#include "PseudoTerminal.h"
#include "ScopedJobPool.h"
#include "qdrmapi/rfid/RFIDReaderSerial_RFIDeas.h"

using qdrm::api::RFIDCardStatus;
using qdrm::api::RFIDManager;
using qdrm::api::RFIDReaderSerial_RFIDeas;
using namespace std::chrono_literals;

namespace {

constexpr auto kQueryDelay = 30ms;
const std::string kQuery = "rfid:qid\r\r\r";

class RFIDReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_device.SlavePath().empty());
        qdrm::api::SimpleSerialTransport::Timing timing;
        timing.m_connectRetry = 20ms;
        m_reader = RFIDReaderSerial_RFIDeas::Create(m_device.SlavePath().c_str(), timing, kQueryDelay);
        ASSERT_EQ(m_device.Read(2), "\r\r");
    }
    void TearDown() override {
        m_reader.reset();
        RFIDManager::Destroy();
    }
    // The reader's lines, each ended as the reader ends them.
    void Say(const std::string& line) { ASSERT_TRUE(m_device.Write(line + "\r\n")); }

    qdrm::test::ScopedJobPool m_pool;
    RFIDManager& m_manager = RFIDManager::Create();
    qdrm::test::CardEvents m_events{m_manager};
    qdrm::test::PseudoTerminal m_device;
    std::shared_ptr<RFIDReaderSerial_RFIDeas> m_reader;
};

TEST_F(RFIDReaderTest, CardIsQueriedWhileItStaysAndReportedRemovedByItsNumber) {
    EXPECT_EQ(m_reader->GetDescription(), "RFIDeas Serial on " + m_device.SlavePath());
    Say("RF IDeas>12345");
    EXPECT_EQ(m_events.WaitFor(1), std::vector<std::string>{"present 12345"});
    EXPECT_EQ(m_reader->GetCardStatus(), RFIDCardStatus::Present);
    EXPECT_EQ(m_device.Read(kQuery.size()), kQuery);
    // Still there (status bits 0x18): asked again.
    Say("RF IDeas>rfid:qid");
    Say("{1,0,18,0;3039}");
    EXPECT_EQ(m_device.Read(kQuery.size()), kQuery);
    // Gone: 12345 is 3039 in the reply's hexadecimal.
    Say("{1,0,0,0;3039}");
    EXPECT_EQ(m_events.WaitFor(2), (std::vector<std::string>{"present 12345", "removed 12345"}));
    EXPECT_EQ(m_reader->GetCardStatus(), RFIDCardStatus::Removed);
    EXPECT_EQ(m_device.ReadAll(5 * kQueryDelay), "");
    EXPECT_LT(m_reader->GetStatusAge(), 5s);
}

TEST_F(RFIDReaderTest, LinesAndTheEventsTheyBring) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"digits before the first prompt are ignored", {"12345", "RF IDeas>"}, {}},
        {"a hexadecimal card goes by its decimal number",
         {"RF IDeas>0x1F", "{1,0,0,0;1f}"},
         {"present 0x1F", "removed 31"}},
        {"a binary card", {"RF IDeas>0b101", "{1,0,8,0;5}", "{1,0,10,0;5}", "{1,0,0,0;5}"},
         {"present 0b101", "removed 5"}},
        {"a reply about another card changes nothing", {"RF IDeas>77", "{1,0,0,0;99}"}, {"present 77"}},
        {"an unreadable reply takes the card away", {"RF IDeas>77", "{garbage"}, {"present 77", "removed 77"}},
        {"any other text is a card numbered 0", {"RF IDeas>hello", "{1,0,0,0;0}"}, {"present hello", "removed 0"}},
        {"the query's echo is no card", {"RF IDeas>", "rfid:qid"}, {}},
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader on the same port, with nothing left of the last one's queries.
        m_reader.reset();
        m_device.ReadAll(20ms);
        m_reader = RFIDReaderSerial_RFIDeas::Create(m_device.SlavePath().c_str());
        ASSERT_EQ(m_device.Read(2), "\r\r");
        for (const std::string& line : c.lines) Say(line);
        // The last line is followed by one that brings an event of its own: all before it came.
        Say("RF IDeas>end");
        auto events = m_events.WaitFor(seen + c.events.size() + 1);
        ASSERT_EQ(events.size(), seen + c.events.size() + 1);
        EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(seen), events.end() - 1), c.events);
        seen = events.size();
    }
}


// The link's thread calls the reader's handlers: it starts only when the reader asks,
// once it is whole, never from the base's constructor (a line that came meanwhile
// reached a handler of a half-built reader).
class ReaderBuiltSlowly : public qdrm::api::RFIDReaderSerial {
public:
    ReaderBuiltSlowly(qdrm::test::PseudoTerminal& device, const qdrm::api::SimpleSerialTransport::Timing& timing)
        : RFIDReaderSerial(device.SlavePath().c_str(), timing) {
        m_writtenWhileBuilding = device.ReadAll(200ms);
        StartLink();
    }
    ~ReaderBuiltSlowly() override { Shutdown(); }
    std::string GetDescription() const override { return "slow"; }
    RFIDCardStatus GetCardStatus() override { return RFIDCardStatus::None; }
    std::chrono::steady_clock::duration GetStatusAge() override { return {}; }
    void OnSerialReceived(std::string_view) override {}

    std::string m_writtenWhileBuilding;
};

TEST(RFIDReaderSerialTest, TheLinkStartsOnlyOnceTheReaderIsWhole) {
    qdrm::test::PseudoTerminal device;
    ASSERT_FALSE(device.SlavePath().empty());
    qdrm::api::SimpleSerialTransport::Timing timing;
    timing.m_connectRetry = 20ms;
    ReaderBuiltSlowly reader(device, timing);
    EXPECT_EQ(reader.m_writtenWhileBuilding, "") << "the port was opened by a reader not yet built";
    EXPECT_EQ(device.Read(2), "\r\r");
}

}  // namespace
