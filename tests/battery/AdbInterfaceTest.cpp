// The adb client against a fake adb server: framing, status, replies, and every way a
// call can fail, each within its time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "Eventually.h"
#include "FakeAdbServer.h"
#include "HeldPort.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/device/ICoreStatus.h"

namespace qdrm::test {
namespace {

using api::AdbInterface;
using namespace std::chrono_literals;

// Drives the static calls of AdbInterface against a fake adb server and checks both the returned
// bool and the reply, which holds data on success and the error text on failure. The server's
// address, timeout and reply limit are shared by the whole process, so SetUp points them at this
// test's fake and TearDown restores the defaults. A test scripts the fake's answers, makes the
// call, then often compares the recorded requests with what should have been sent. Parsing an
// address needs no server and is tested without the fixture.
class AdbClient : public ::testing::Test {
protected:
    void SetUp() override { Use(m_server.Port()); }
    void TearDown() override { AdbInterface::SetServer({}); }
    // Replaces all the settings at once: a test that calls this again for one limit gets the other
    // at the value given here, 2 s or 1 << 20 = 1048576 bytes.
    static void Use(std::uint16_t port, std::chrono::milliseconds timeout = 2s, std::size_t maxReply = 1 << 20) {
        api::AdbServer server;
        server.m_port = port;
        server.m_timeout = timeout;
        server.m_maxReply = maxReply;
        AdbInterface::SetServer(server);
    }
    // A call's result and reply, and how long it took.
    struct Outcome {
        bool m_ok;
        std::string m_reply;
        std::chrono::steady_clock::duration m_took;
    };
    // Measures on the steady clock, so a change of the system time cannot bend the limits checked.
    template <typename Call>
    static Outcome Timed(Call&& call) {
        const auto start = std::chrono::steady_clock::now();
        std::string reply;
        const bool ok = call(reply);
        return {ok, reply, std::chrono::steady_clock::now() - start};
    }
    FakeAdbServer m_server;
};

TEST_F(AdbClient, HostRequestsAreFramedAndTheirRepliesLengthPrefixed) {
    m_server.On("host:devices", {FakeAdbServer::Okay("")});
    m_server.AddDevice("R58M12345");
    // Starts non-empty, so the check below proves that an empty answer overwrites old text.
    std::string reply = "old";
    EXPECT_TRUE(AdbInterface::Request(reply, "host:devices"));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(AdbInterface::GetState(reply, "R58M12345"));
    EXPECT_EQ(reply, "device");
    EXPECT_EQ(m_server.Requests(), (std::vector<std::string>{"host:devices", "host-serial:R58M12345:get-state"}));

    // A refusal carries the server's text.
    m_server.On("host-serial:R58M12345:reboot", {FakeAdbServer::Fail("device unauthorized")});
    EXPECT_FALSE(AdbInterface::Reboot(reply, "R58M12345"));
    EXPECT_EQ(reply, "ADB command failed: device unauthorized");
    EXPECT_FALSE(AdbInterface::GetState(reply, "NOPHONE"));
    EXPECT_EQ(reply, "ADB command failed: unknown host service");
}

TEST_F(AdbClient, ShellSelectsTheDeviceAndReadsTheWholeStreamInPieces) {
    m_server.AddDevice("R58M12345");
    std::string output;
    for (int i = 0; i < 300; ++i) output += "line " + std::to_string(i) + "\n";
    ASSERT_GT(output.size(), 1024u);
    m_server.Shell("R58M12345", "dumpsys battery", output);
    // The 300 lines make 10 * 7 + 90 * 8 + 200 * 9 = 2590 bytes. They compare equal only if the
    // client goes on reading and appending until the stream ends.
    m_server.SetPieces(7);
    std::string reply;
    EXPECT_TRUE(AdbInterface::ShellCommand(reply, "R58M12345", "dumpsys battery"));
    EXPECT_EQ(reply, output);
    // One command takes two requests: the first ties the connection to the device, the second runs
    // on it. The fake records the second with the selected serial and a bar in front.
    EXPECT_EQ(m_server.Requests(),
              (std::vector<std::string>{"host:transport:R58M12345", "R58M12345|shell:dumpsys battery"}));

    // An unknown device is refused at the selection; an empty serial selects none, and
    // the server refuses the shell itself.
    EXPECT_FALSE(AdbInterface::ShellCommand(reply, "OTHER", "ls"));
    EXPECT_EQ(reply, "ADB command failed: device 'OTHER' not found");
    EXPECT_FALSE(AdbInterface::ShellCommand(reply, "", "ls"));
    EXPECT_EQ(reply, "ADB command failed: device offline (no transport)");
}

TEST_F(AdbClient, SerialsThatCouldChangeTheRequestNeverReachTheServer) {
    // A colon separates the fields of a request, so the first serial would slip a reboot field
    // into a get-state request. The 65 letters are refused for their number alone.
    for (const std::string& serial :
         {std::string("R58M:reboot"), std::string("a b"), std::string("x\ny"), std::string(65, 'A'), std::string("")}) {
        std::string reply;
        EXPECT_FALSE(AdbInterface::GetState(reply, serial)) << serial;
        EXPECT_EQ(reply, AdbInterface::kInvalidSerial);
        EXPECT_FALSE(AdbInterface::Reboot(reply, serial));
        // ShellCommand takes an empty serial as no selection and would contact the server, which
        // would break the check for no requests after the loop.
        if (!serial.empty()) {
            EXPECT_FALSE(AdbInterface::ShellCommand(reply, serial, "ls"));
        }
    }
    EXPECT_TRUE(m_server.Requests().empty());
    EXPECT_TRUE(AdbInterface::IsValidSerial("emulator-5554.x_Y"));
}

TEST_F(AdbClient, ARequestTooLongForItsLengthFieldIsRefused) {
    m_server.AddDevice("R58M12345");
    std::string reply;
    // The length field is four hexadecimal digits, at most FFFF = 65535. The prefix "shell:" adds
    // 6 bytes to the 70000, hence the 70006 in the message.
    EXPECT_FALSE(AdbInterface::ShellCommand(reply, "R58M12345", std::string(70000, 'x')));
    EXPECT_EQ(reply, "ADB command failed: request of 70006 bytes is too long");
    // The device is selected before the shell request is found too long, so the selection has
    // already gone out.
    EXPECT_EQ(m_server.Requests(), std::vector<std::string>{"host:transport:R58M12345"});
    // The longest that fits goes out with four digits.
    m_server.Shell("R58M12345", std::string(0xFFFF - 6, 'y'), "ok");
    EXPECT_TRUE(AdbInterface::ShellCommand(reply, "R58M12345", std::string(0xFFFF - 6, 'y')));
    EXPECT_EQ(reply, "ok");
}

TEST_F(AdbClient, BrokenRepliesFail) {
    // "OK" is two of the four status bytes. The length 0010 is hexadecimal for 16, but only the 5
    // bytes of "short" follow. "FAIL" must be followed by a length and a text.
    const struct {
        const char* m_name;
        std::string m_bytes;
        std::string m_reply;
    } cases[] = {
        {"closed before the status", "OK", "The adb server closed the connection early"},
        {"closed inside the text", "OKAY0010short", "The adb server closed the connection early"},
        {"a length that is no number", "OKAYzz10abc", "The adb server sent a malformed length"},
        {"a failure without its text", "FAIL", "The adb server closed the connection early"},
    };
    for (const auto& c : cases) {
        m_server.On("host:devices", {c.m_bytes});
        std::string reply;
        EXPECT_FALSE(AdbInterface::Request(reply, "host:devices")) << c.m_name;
        EXPECT_EQ(reply, c.m_reply) << c.m_name;
    }
}

TEST_F(AdbClient, AShellOutputBeyondTheLimitFails) {
    // The limit is inclusive: 4096 bytes are accepted, 4097 are not.
    Use(m_server.Port(), 2s, 4096);
    m_server.AddDevice("R58M12345");
    m_server.Shell("R58M12345", "logcat", std::string(4097, 'x'));
    m_server.Shell("R58M12345", "getprop", std::string(4096, 'x'));
    std::string reply;
    EXPECT_FALSE(AdbInterface::ShellCommand(reply, "R58M12345", "logcat"));
    EXPECT_EQ(reply, "The adb server's reply is longer than 4096 bytes");
    EXPECT_TRUE(AdbInterface::ShellCommand(reply, "R58M12345", "getprop"));
    EXPECT_EQ(reply.size(), 4096u);
}

TEST_F(AdbClient, WithoutAServerEveryCallFailsPromptly) {
    // Holding the port keeps other programs from listening on it, so the connection is refused and
    // not answered by a stranger.
    const HeldPort closed;
    Use(closed.Port());
    for (const auto& outcome : {Timed([](std::string& r) { return AdbInterface::Request(r, "host:devices"); }),
                                Timed([](std::string& r) { return AdbInterface::ShellCommand(r, "R58M", "ls"); }),
                                Timed([](std::string& r) { return AdbInterface::GetState(r, "R58M"); })}) {
        EXPECT_FALSE(outcome.m_ok);
        EXPECT_EQ(outcome.m_reply, "Connection refused");
        // Half the 2 s timeout, so a call that merely waited it out would fail here.
        EXPECT_LT(outcome.m_took, 1s);
    }
}

TEST_F(AdbClient, AServerThatNeverAnswersTimesOut) {
    Use(m_server.Port(), 300ms);
    m_server.SetHung(true);
    const Outcome outcome = Timed([](std::string& r) { return AdbInterface::Request(r, "host:devices"); });
    EXPECT_FALSE(outcome.m_ok);
    EXPECT_EQ(outcome.m_reply, "Connection timed out");
    // The lower bound shows that the client waited its full time before giving up.
    EXPECT_GE(outcome.m_took, 300ms);
    EXPECT_LT(outcome.m_took, 5s);
    // A server that answers too slowly counts the same.
    m_server.SetHung(false);
    m_server.On("host:devices", {FakeAdbServer::Okay(""), 1s});
    EXPECT_EQ(Timed([](std::string& r) { return AdbInterface::Request(r, "host:devices"); }).m_reply,
              "Connection timed out");
}

// Lets a test switch the shutdown answer during a call. The flag is atomic because the test's
// thread writes it while the calling thread may read it.
class Stopping : public api::ICoreStatus {
public:
    bool IsShuttingDown() const override { return m_stopping.load(); }
    std::atomic<bool> m_stopping{false};
};

TEST_F(AdbClient, AWaitingCallGivesUpAsSoonAsTheServiceStops) {
    // With 60 s allowed, a return within the 5 s below comes from the stop and not from the
    // timeout.
    Use(m_server.Port(), 60s);
    m_server.SetHung(true);
    auto core = std::make_shared<Stopping>();
    api::ICoreStatus::SetCurrent(core);
    auto call = std::async(std::launch::async, [] {
        return Timed([](std::string& r) { return AdbInterface::Request(r, "host:devices"); });
    });
    // Once the request has arrived, the call is past connecting and the stop meets it waiting for
    // a reply.
    ASSERT_TRUE(Eventually([&] { return !m_server.Requests().empty(); }));
    core->m_stopping.store(true);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    const Outcome outcome = call.get();
    // The status is global and is cleared only after the call has ended; left in place, it would
    // still report a shutdown to later tests.
    api::ICoreStatus::SetCurrent(nullptr);
    EXPECT_FALSE(outcome.m_ok);
    EXPECT_EQ(outcome.m_reply, "Operation canceled");
    EXPECT_FALSE(api::BatteryMonitor::IsStopping());
}

TEST(AdbServerAddress, HostAndPort) {
    // A port is a whole number from 1 to 65535, so 0, 65536 and 50x are refused. An IPv6 host
    // needs brackets, since in ::1:5037 nothing tells the port from the address.
    const struct {
        const char* m_text;
        bool m_ok;
        const char* m_host;
        std::uint16_t m_port;
    } cases[] = {
        {"127.0.0.1:5037", true, "127.0.0.1", 5037},
        {"localhost:15037", true, "localhost", 15037},
        {"[::1]:5037", true, "::1", 5037},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":5037", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:50x", false, "", 0},
        {"::1:5037", false, "", 0},
    };
    for (const auto& c : cases) {
        api::AdbServer server;
        // Differs from the other tests' timeouts and is set before parsing, to show that only host
        // and port are written.
        server.m_timeout = 3s;
        EXPECT_EQ(AdbInterface::ParseServerAddress(c.m_text, server), c.m_ok) << c.m_text;
        if (!c.m_ok) continue;
        EXPECT_EQ(server.m_host, c.m_host);
        EXPECT_EQ(server.m_port, c.m_port);
        EXPECT_EQ(server.m_timeout, 3s) << "the limits stay";
    }
}

}  // namespace
}  // namespace qdrm::test
