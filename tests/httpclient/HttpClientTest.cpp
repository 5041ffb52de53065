// The outgoing client against real servers on loopback addresses (tests/httpclient/peer.py).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "CapturingAppender.h"
#include "ChildProcess.h"
#include "HeldPort.h"
#include "TempFolder.h"
#include "qdrmhttp/client/HttpRequest.h"
#include "qdrmhttp/uri/ReadURI.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using qdrm::http::HttpRequest;
using qdrm::http::HttpResult;
using qdrm::http::ReadURI;
namespace bhttp = boost::beast::http;

// The servers, started once per test program: the client's TLS context (and with it the
// trusted test authority) is made once per process.
class Peer {
public:
    // The servers start inside the first call and live until the program exits. That call has to
    // come before the client builds its TLS context, since the constructor sets SSL_CERT_FILE,
    // which is read when the default trust paths are loaded.
    static Peer& Get() {
        static Peer peer;
        return peer;
    }
    // The target is appended as it stands, so it must bring its own leading slash and any encoding
    // it needs. The host changes only the address in the URL: the port is looked up by server name
    // alone.
    std::string Url(const char* server, const std::string& target, const char* scheme = "http",
                    const char* host = "127.0.0.1") const {
        return std::string(scheme) + "://" + host + ":" + std::to_string(Port(server)) + target;
    }
    // Gives 0 for an unknown name, or when the servers never reported. The check comes first
    // because rapidjson asserts on operator[] with a missing member.
    unsigned Port(const char* server) const {
        return m_ports.IsObject() && m_ports.HasMember(server) ? m_ports[server].GetUint() : 0;
    }
    // A default-constructed rapidjson document is null, so this stays false after either early
    // return of the constructor and after a text that did not parse to an object.
    bool Ready() const { return m_ports.IsObject(); }
    const std::string& Output() const { return m_process.Output(); }

private:
    Peer() : m_process({"/usr/bin/python3", QDRM_CLIENT_PEER, m_folder.Path().string(), QDRM_PYTHON_SUPPORT}) {
        // Waits for the closing brace with its line end, not for the word READY, so that the JSON
        // is whole before it is cut out below.
        if (!m_process.WaitForOutput("}\n", std::chrono::seconds(60))) return;
        const std::string& out = m_process.Output();
        const auto start = out.find("READY ");
        if (start == std::string::npos) return;
        // The 6 is the length of "READY ". With READY at 0 and the line end at 30, the text taken
        // starts at 6 and is 30 - 0 - 6 = 24 characters long.
        qdrm::json::ParseJSONText(m_ports, out.substr(start + 6, out.find('\n', start) - start - 6));
        ::setenv("SSL_CERT_FILE", (m_folder / "ca.pem").c_str(), 1);
    }

    // Must stay declared before the process: members are built in this order, and the process
    // takes this folder's path as an argument. Destruction runs the other way round, so the folder
    // outlives the process object.
    qdrm::test::TempFolder m_folder;
    qdrm::test::ChildProcess m_process;
    rapidjson::Document m_ports;
};

// What /echo received.
struct Echo {
    std::string method, target, version, body;
    // A list of pairs instead of a map: it keeps the order in which the fields were reported, and
    // repeated ones, which the check of the standard fields relies on.
    std::vector<std::pair<std::string, std::string>> fields;

    // A body that is no JSON object gives an empty Echo, so the caller's expectations fail with a
    // readable difference. An object is taken to have all five members, with each header as a pair
    // of name and value.
    static Echo From(const HttpResult& result) {
        Echo echo;
        rapidjson::Document doc;
        if (!qdrm::json::ParseJSONText(doc, result.body) || !doc.IsObject()) return echo;
        echo.method = doc["method"].GetString();
        echo.target = doc["target"].GetString();
        echo.version = doc["version"].GetString();
        echo.body = doc["body"].GetString();
        for (const auto& field : doc["headers"].GetArray()) echo.fields.emplace_back(field[0].GetString(), field[1].GetString());
        return echo;
    }
    std::string Field(const std::string& name) const {
        for (const auto& [n, v] : fields)
            if (n == name) return v;
        return "<none>";
    }
};

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test builds URLs with
        // port 0. What the server process printed is shown as the reason.
        ASSERT_TRUE(Peer::Get().Ready()) << Peer::Get().Output();
        // The appender is one object shared by all tests here; without this, Attempts would also
        // count lines of earlier tests.
        m_log.Clear();
    }
    // An empty authorization leaves the field out altogether, instead of sending it with no value.
    static HttpResult Send(bhttp::verb verb, const std::string& url, const std::string& body = {},
                           const std::string& authorization = {}) {
        HttpRequest request(verb, url);
        if (!authorization.empty()) request.m_request.set(bhttp::field::authorization, authorization);
        request.m_request.body() = body;
        return request.Send();
    }
    // Takes one log line per attempt. The blank before the URL and the colon after it keep a
    // longer URL that merely begins with this one from being counted.
    std::size_t Attempts(const std::string& url) { return m_log.Matching(" " + url + ": ").size(); }

    const Peer& m_peer = Peer::Get();
    qdrm::test::CapturingAppender& m_log = qdrm::test::CapturingAppender::Instance();
};

TEST_F(HttpClient, SendsAnHttp10RequestWithTheStandardFieldsAndThePathAsWritten) {
    const HttpResult result = ReadURI(m_peer.Url("plain", "/echo%41b%2Fc?q=%41", "http", "localhost"));
    ASSERT_EQ(result.status, 200) << result.body;
    const Echo echo = Echo::From(result);
    EXPECT_EQ(echo.method, "GET");
    EXPECT_EQ(echo.version, "HTTP/1.0");
    // localhost with a port is asked on 127.0.0.1; an encoded "/" stays inside its segment.
    EXPECT_EQ(echo.target, "/echo%41b%2Fc?q=%41");
    std::vector<std::string> names;
    for (const auto& [name, value] : echo.fields) names.push_back(name);
    // Comparing the whole list checks the order as well, and that nothing else is sent: a GET
    // without a body carries no Content-Length.
    EXPECT_EQ(names, (std::vector<std::string>{"Access-Control-Allow-Origin", "Accept", "Host", "Referer", "Accept-Encoding",
                                               "Cache-Control", "User-Agent"}));
    EXPECT_EQ(echo.Field("Host"), "127.0.0.1:" + std::to_string(m_peer.Port("plain")));
    EXPECT_EQ(echo.Field("Referer"), "strict-origin-when-cross-origin");
    EXPECT_EQ(echo.Field("Accept-Encoding"), "gzip, deflate");

    // The variables replace the query already in the URL and go out sorted by name: given as b, a,
    // they arrive as a, b, with the blank as %20 and the slash as %2F.
    HttpRequest withVariables(bhttp::verb::post, m_peer.Url("plain", "/echo?dropped=1"), {{"b", "x/y"}, {"a", "1 2"}});
    withVariables.m_request.body() = "payload";
    const Echo posted = Echo::From(withVariables.Send());
    EXPECT_EQ(posted.target, "/echo?a=1%202&b=x%2Fy");
    EXPECT_EQ(posted.body, "payload");
    EXPECT_EQ(posted.Field("Content-Length"), "7");
}

TEST_F(HttpClient, RefusesWhatCannotBeARequest) {
    // The constructor itself must throw; Send is not reached in either case.
    EXPECT_ANY_THROW(HttpRequest(bhttp::verb::unknown, m_peer.Url("plain", "/echo")));
    EXPECT_ANY_THROW(HttpRequest(bhttp::verb::get, "http://bad host/"));
}

TEST_F(HttpClient, FollowsRedirectsAndKeepsCredentialsWithTheirHost) {
    const std::string elsewhere = m_peer.Url("second", "/echo/p q?x=1", "http", "127.0.0.2");
    // The address is encoded to travel as the value of "to"; otherwise its own "?" and "&" could
    // be taken for parts of the outer query.
    HttpResult result = Send(bhttp::verb::post, m_peer.Url("plain", "/redirect?to=" + qdrm::http::EncodeURI(elsewhere, false)), "client_secret=s",
                             "Bearer t0ken");
    ASSERT_EQ(result.status, 200) << result.body;
    Echo echo = Echo::From(result);
    // The location's path and query go as written, a blank in them encoded; the host field
    // loses its port.
    EXPECT_EQ(echo.target, "/echo/p%20q?x=1");
    EXPECT_EQ(echo.Field("Host"), "127.0.0.2");
    // The method survives the change of host, while the token and the body, which may hold a
    // secret as here, are both left behind.
    EXPECT_EQ(echo.method, "POST");
    EXPECT_EQ(echo.Field("Authorization"), "<none>");
    EXPECT_EQ(echo.body, "");

    const std::string here = m_peer.Url("plain", "/echo");
    // Same host and port as the first request, so the token and the body go along, here after a
    // 301.
    result = Send(bhttp::verb::post, m_peer.Url("plain", "/redirect?code=301&to=" + qdrm::http::EncodeURI(here, false)), "client_secret=s", "Bearer t0ken");
    echo = Echo::From(result);
    EXPECT_EQ(echo.Field("Authorization"), "Bearer t0ken");
    EXPECT_EQ(echo.body, "client_secret=s");

    // Escapes in the location stay as they are: nothing is encoded twice.
    const std::string escaped = m_peer.Url("plain", "/echo/a%2Fb?q=%41&r=1");
    echo = Echo::From(Send(bhttp::verb::get, m_peer.Url("plain", "/redirect?to=" + qdrm::http::EncodeURI(escaped, false))));
    EXPECT_EQ(echo.target, "/echo/a%2Fb?q=%41&r=1");

    // From TLS to plain text: not followed, whatever it carries; the redirect is the answer.
    result = Send(bhttp::verb::get, m_peer.Url("tls", "/redirect?to=" + qdrm::http::EncodeURI(here, false), "https"), "", "Bearer t0ken");
    EXPECT_EQ(result.status, 302) << result.body;
    EXPECT_EQ(result.headers.at("Location"), here);
}

TEST_F(HttpClient, AppliesItsAddressRuleToEveryRedirect) {
    auto onlyFirstHost = [](std::string_view url) { return url.find("//127.0.0.1:") != std::string_view::npos; };
    const std::string elsewhere = m_peer.Url("second", "/echo", "http", "127.0.0.2");
    HttpRequest request(bhttp::verb::get, m_peer.Url("plain", "/redirect?to=" + qdrm::http::EncodeURI(elsewhere, false)));
    request.m_addressRule = onlyFirstHost;
    HttpResult result = request.Send();
    // A redirect the rule rejects is no error: the caller gets the 302 itself, and one log line
    // tells why it went no further.
    EXPECT_EQ(result.status, 302) << result.body;
    EXPECT_EQ(m_log.Matching("Did not follow the redirect").size(), 1u);

    // Nor does the first address escape it.
    HttpRequest direct(bhttp::verb::get, elsewhere);
    direct.m_addressRule = onlyFirstHost;
    result = direct.Send();
    // Status 0 means that no server answered; the body then carries the reason.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.body, "The address is not allowed: " + elsewhere);
}

TEST_F(HttpClient, ReadsAnswersOnlyUpToItsLimitAndInTime) {
    // Too long as sent, or once inflated: refused without a second attempt.
    for (const std::string target : {"/big?size=5000", "/coded?encoding=gzip"}) {
        HttpRequest request(bhttp::verb::get, m_peer.Url("plain", target));
        request.m_maxResponseBytes = 100;
        const HttpResult result = request.Send();
        EXPECT_EQ(result.status, 503) << target;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // word before the bracket names the step that failed: connecting, handshake or reading.
        EXPECT_EQ(result.body.rfind("reading (", 0), 0u) << result.body;
        EXPECT_EQ(Attempts(m_peer.Url("plain", target)), 1u) << target;
    }
    HttpRequest fits(bhttp::verb::get, m_peer.Url("plain", "/big?size=5000"));
    // The limit is inclusive: exactly 5000 bytes still pass.
    fits.m_maxResponseBytes = 5000;
    EXPECT_EQ(fits.Send().body, std::string(5000, 'b'));

    // A server that answers slowly: one attempt, ended at its time limit.
    const std::string slow = m_peer.Url("plain", "/slow?seconds=5");
    HttpRequest request(bhttp::verb::get, slow);
    request.m_attempts = 1;
    // Far below the server's 5 seconds, so that the limit ends the attempt and not the answer,
    // even on a slow machine.
    request.m_attemptTimeLimit = std::chrono::milliseconds(300);
    const HttpResult result = request.Send();
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.body.rfind("reading (", 0), 0u) << result.body;
    EXPECT_EQ(Attempts(slow), 1u);
}

TEST_F(HttpClient, EndsRedirectsWithoutALocationOrInALoop) {
    for (const char* target : {"/redirect-empty", "/redirect", "/loop"}) {
        const HttpResult result = ReadURI(m_peer.Url("plain", target));
        EXPECT_EQ(result.status, 500) << target;
        EXPECT_EQ(result.body, "Too many redirects") << target;
        // The result is the client's own: no fields of the last redirect are handed on.
        EXPECT_TRUE(result.headers.empty()) << target;
    }
    // These two come back as they are, with their location for the caller to act on.
    for (int code : {303, 307}) {
        const HttpResult result = ReadURI(m_peer.Url("plain", "/redirect?code=" + std::to_string(code) + "&to=/echo"));
        EXPECT_EQ(result.status, code);
        EXPECT_EQ(result.headers.at("location"), "/echo");
    }
}

TEST_F(HttpClient, GivesUpAtOnceOnARefusalAndAfterFiveAttemptsOnAReset) {
    const qdrm::test::HeldPort closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.Port()) + "/";
    HttpResult result = ReadURI(refused);
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.body.rfind("connecting (", 0), 0u) << result.body;
    EXPECT_EQ(Attempts(refused), 1u);

    const std::string resetting = m_peer.Url("reset", "/");
    result = ReadURI(resetting);
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.body.rfind("reading (", 0), 0u) << result.body;
    const auto lines = m_log.Matching(" " + resetting + ": ");
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].message.find("(attempt " + std::to_string(i + 1) + ")"), std::string::npos) << lines[i].message;
    rapidjson::Document counts;
    // The server's own count confirms the log. It runs for as long as the shared servers do, so no
    // other test may use the "reset" server, or the 5 and 6 expected here no longer hold.
    ASSERT_TRUE(qdrm::json::ParseJSONText(counts, ReadURI(m_peer.Url("plain", "/count")).body));
    EXPECT_EQ(counts["reset"].GetInt(), 5);

    // A request that changes something may have been acted on before the reset: it is
    // not sent again.
    result = Send(bhttp::verb::post, resetting, "change");
    EXPECT_EQ(result.status, 503);
    EXPECT_TRUE(result.mayHaveArrived);
    ASSERT_TRUE(qdrm::json::ParseJSONText(counts, ReadURI(m_peer.Url("plain", "/count")).body));
    // 5 + 1: the POST was sent once, and reading the count did not set it back.
    EXPECT_EQ(counts["reset"].GetInt(), 6);
}

TEST_F(HttpClient, InflatesOnlyAnExactGzipOrDeflateCoding) {
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 40; ++i) t += "inflated text ";
        return t;
    }();
    EXPECT_EQ(ReadURI(m_peer.Url("plain", "/coded?encoding=gzip")).body, text);
    EXPECT_EQ(ReadURI(m_peer.Url("plain", "/coded?encoding=deflate&format=zlib")).body, text);
    // Neither another case nor a list of codings is inflated; %20 is the blank after the comma.
    for (const char* coding : {"GZIP", "gzip,%20deflate"}) {
        const HttpResult result = ReadURI(m_peer.Url("plain", std::string("/coded?encoding=") + coding));
        EXPECT_EQ(result.status, 200);
        EXPECT_NE(result.body, text) << coding;
        // 1f 8b are the first two bytes of gzip data: the body was handed over still compressed.
        EXPECT_EQ(result.body.substr(0, 2), "\x1f\x8b") << coding;
    }
}

TEST_F(HttpClient, ReportsUnknownCodesAsZeroAndKeepsTheLastOfRepeatedFields) {
    // Pairs of the code sent and the status reported. The body arrives in each case, even where
    // the status becomes 0.
    for (const auto& [code, expected] : std::vector<std::pair<int, int>>{{418, 0}, {520, 0}, {404, 404}, {226, 226}}) {
        const HttpResult result = ReadURI(m_peer.Url("plain", "/status/" + std::to_string(code)));
        EXPECT_EQ(result.status, expected) << code;
        EXPECT_EQ(result.body, "body " + std::to_string(code));
    }
    const HttpResult result = ReadURI(m_peer.Url("plain", "/twice"));
    // Looked up in another case than below: field names are compared without regard to case, and
    // the two fields share one entry.
    EXPECT_EQ(result.headers.at("X-TWICE"), "second");
    EXPECT_EQ(result.headers.count("x-twice"), 1u);
}

TEST_F(HttpClient, VerifiesTheServersNameAndKeepsACompleteAnswer) {
    HttpResult result = ReadURI(m_peer.Url("tls", "/echo", "https"));
    EXPECT_EQ(result.status, 200) << result.body;
    // The same server under its other name: its certificate has to cover both the address and
    // localhost.
    result = ReadURI(m_peer.Url("tls", "/echo", "https", "localhost"));
    EXPECT_EQ(result.status, 200) << result.body;

    // Signed by the trusted authority, but for another name.
    const std::string wrongName = m_peer.Url("wrongname", "/echo", "https");
    result = ReadURI(wrongName);
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.body.rfind("handshake (", 0), 0u) << result.body;
    // Trying again meets the same certificate.
    EXPECT_EQ(Attempts(wrongName), 1u);

    // The answer is whole before the closing of TLS fails.
    result = ReadURI(m_peer.Url("garbage", "/", "https"));
    EXPECT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.body, "complete");
}

}  // namespace
