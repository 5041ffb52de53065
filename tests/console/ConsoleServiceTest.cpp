// The status console of the real service against a rack of simulated hubs: the page
// under the real telnet client, the answer to a browser and the refusal of any other
// HTTP request.
#include "ConsoleClient.h"
#include "RackService.h"

namespace qdrm::test {
namespace {

class ConsoleService : public RackService {
protected:
    void SetUp() override {
        m_telnetPort = std::to_string(m_consolePort = FreePort());
        ASSERT_NE(m_consolePort, 0);
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually([&] { return ConsoleClient(m_consolePort).Connected(); })) << Log();
    }

    // Runs an expect script of the console tests with the console's port and `arguments`.
    std::string Expect(const std::string& script, std::vector<std::string> arguments) {
        std::vector<std::string> argv{"/usr/bin/expect", "-f", std::string(QDRM_CONSOLE_SCRIPTS) + "/" + script,
                                      std::to_string(m_consolePort)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ChildProcess::OutputOf(argv, 120s);
    }

    std::uint16_t m_consolePort = 0;
};

TEST_F(ConsoleService, TelnetSeesTheHeaderAndTheSectionsMovesExpandsAndCollapses) {
    const std::string output = Expect("page-keys.exp", {"3"});
    EXPECT_NE(output.find("\nPASSED"), std::string::npos) << output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
}

TEST_F(ConsoleService, AnswersABrowserAndIgnoresAPostShapedFirstPacket) {
    const std::string answer =
        ChildProcess::OutputOf({"/bin/sh", "-c",
                                "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | /usr/bin/socat -t1 - TCP:127.0.0.1:" +
                                    std::to_string(m_consolePort)},
                               20s);
    // The option negotiation went out on connect, before the request came.
    const std::size_t head = answer.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(head, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, head).find_first_not_of("\xFF\xFB\xFC\xFD\xFE\x01\x03\x1F"), std::string::npos) << answer;
    // The tool's output loses its last line feed.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n", head)),
              "\r\n\r\nQuendariumApiService Telnet Interface\r")
        << answer;

    // A form posted here by a web page: its body would be keys. The connection closes and
    // the page a telnet client sees afterwards is as it was (every section collapsed).
    ConsoleClient post(m_consolePort);
    ASSERT_TRUE(post.Connected());
    post.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n   ");
    EXPECT_TRUE(post.WaitForClose());
    EXPECT_EQ(post.Received().find("Quendarium Hub API"), std::string::npos);

    ConsoleClient telnet(m_consolePort);
    telnet.Send("\xFF\xFD\x01\xFF\xFD\x03");
    ASSERT_TRUE(telnet.WaitFor("Tasks:")) << telnet.Received();
    EXPECT_EQ(telnet.Received().find("\xE2\x96\xBC"), std::string::npos) << "a section was expanded";
}

}  // namespace
}  // namespace qdrm::test
