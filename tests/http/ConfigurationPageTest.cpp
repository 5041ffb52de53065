// The configuration page of the network server in this program: the form over the
// registered options, a submitted form applied through their setters, and the server's
// own options (logging, certificate and key) on a store in a folder of the test.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "TempFolder.h"
#include "TestKeys.h"
#include "TestServer.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/config/ConfigurationPageOption.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/Logger.h"

namespace {

using qdrm::http::ConfigurationPageOption;
using qdrm::http::ConfigurationPageOptionType;
using qdrm::test::HttpTestClient;
using qdrm::test::Keys;
namespace http = boost::beast::http;

// The options this program adds ahead of the server's: their values and the values
// their setters were given.
struct TestOptions {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::vector<std::pair<std::string, std::string>> set;

    void Reset() {
        std::lock_guard lock(mutex);
        values = {{"name", "<script>alert('x')</script>"}, {"count", "7"}, {"limit", "3"}, {"enabled", "true"},
                  {"flag", "1"}, {"notes", "a & b"}};
        set.clear();
    }
    ConfigurationPageOption& Add(const char* key, const char* title, ConfigurationPageOptionType type) {
        auto& options = qdrm::http::ConfigurationPage::m_options;
        options.emplace_back(
            key, title,
            [this, key] {
                std::lock_guard lock(mutex);
                return values[key];
            },
            [this, key](const std::string& value) {
                std::lock_guard lock(mutex);
                set.emplace_back(key, value);
                return value.starts_with("bad") ? "refused <" + value + ">" : std::string();
            },
            type);
        return options.back();
    }
    static TestOptions& Get() {
        static TestOptions options;
        static std::once_flag registered;
        std::call_once(registered, [] {
            using enum ConfigurationPageOptionType;
            options.Add("name", "Name <b>", Text).m_help = "Help & \"quoted\"";
            options.Add("count", "Count", Number).m_min = 5;
            options.Add("limit", "Limit", Number);
            options.Add("enabled", "Enabled", Checkbox).m_help = "A box";
            options.Add("flag", "Flag", Checkbox);
            options.Add("notes", "Notes", MultiLineText);
        });
        return options;
    }
};

class ConfigurationPage : public qdrm::test::ServerFixture {
protected:
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        TestOptions::Get().Reset();
        ServerFixture::SetUp();
    }
    void TearDown() override {
        ServerFixture::TearDown();
        qdrm::lib::Settings::m_settingsPath.clear();
    }

    // A certificate change replaces the listener, so a request without an answer is made again.
    HttpTestClient::Response Send(http::verb verb, const std::string& target, const std::string& body = {},
                                  const std::map<std::string, std::string>& fields = {}) {
        auto request = HttpTestClient::Get(target);
        request.method(verb);
        request.body() = body;
        if (verb == http::verb::post) request.set(http::field::content_type, "application/x-www-form-urlencoded");
        for (const auto& [name, value] : fields) request.set(name, value);
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (auto answer = HttpTestClient(m_port).RoundTrip(request)) return *answer;
        }
        ADD_FAILURE() << "no answer to " << target;
        return {};
    }
    HttpTestClient::Response Submit(const std::string& form, const std::map<std::string, std::string>& fields = {}) {
        return Send(http::verb::post, "/config", form, fields);
    }
    std::vector<std::pair<std::string, std::string>> Set() {
        std::lock_guard lock(TestOptions::Get().mutex);
        return TestOptions::Get().set;
    }
    static std::string Field(const HttpTestClient::Response& response, http::field name) {
        const auto found = response.find(name);
        return found == response.end() ? std::string("<none>") : std::string(found->value());
    }

    qdrm::test::TempFolder m_folder;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(ConfigurationPage, ShowsOneFieldPerOptionWithEveryTextEscaped) {
    const auto page = Send(http::verb::get, "/config");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(Field(page, http::field::content_type), "text/html");
    EXPECT_EQ(Field(page, http::field::cache_control), "no-cache, no-store");
    const std::string& body = page.body();
    EXPECT_EQ(body.rfind(qdrm::http::SocketConnectionInterface::GetHtmlHeader() + "<div class=\"container\">\n", 0), 0u);
    for (const std::string& expected : {
             "<form action=\"http://localhost:" + std::to_string(m_port) + "/config\" method=\"post\">",
             std::string("<div class=\"input-field\"><label for=\"name\">Name &lt;b&gt;</label><div class=\"input-field-help\">"
                         "Help &amp; &quot;quoted&quot;</div><input type=\"text\" id=\"name\" name=\"name\" value=\""
                         "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;\"><div class=\"underline\"></div></div>\n"),
             std::string("<input type=\"number\"  min=\"5\" id=\"count\" name=\"count\" value=\"7\">"),
             std::string("<input type=\"number\"  id=\"limit\" name=\"limit\" value=\"3\">"),
             // Only "1" checks a box.
             std::string("<div class=\"checkbox-field\"><label for=\"enabled\"><input type=\"checkbox\" id=\"enabled\" "
                         "name=\"enabled\"><div class=\"checkbox-custom\"></div>Enabled</label></div><div class=\"input-field-"
                         "help checkbox-help-margin\">A box</div>\n"),
             std::string("<input type=\"checkbox\" id=\"flag\" name=\"flag\" checked>"),
             std::string("<textarea id=\"notes\" name=\"notes\">a &amp; b</textarea>"),
             // The server's own options.
             std::string("<input type=\"checkbox\" id=\"logging\" name=\"logging\">"),
             std::string("<textarea id=\"certificate\" name=\"certificate\"></textarea>"),
             std::string("<textarea id=\"private-key\" name=\"private-key\"></textarea>"),
             std::string("<button class=\"submit-btn\" type=\"submit\">Submit</button>\n</form>\n</div>\n</div></body>")})
        EXPECT_NE(body.find(expected), std::string::npos) << expected;
    EXPECT_EQ(body.find("<script>"), std::string::npos);

    // Other verbs and paths are not the page.
    EXPECT_EQ(Send(http::verb::put, "/config").result(), http::status::bad_request);
    EXPECT_EQ(Send(http::verb::get, "/api/v1/config").result(), http::status::not_found);
}

TEST_F(ConfigurationPage, AppliesASubmittedFormThroughTheSetters) {
    const auto answer = Submit("name=a%20b+c%2Bd&enabled=on&count=12&flag=1&notes=&unknown=x&na%6De=y&limit=1=2");
    EXPECT_EQ(answer.result(), http::status::accepted);
    EXPECT_NE(answer.body().find("<h4>Configuration Saved</h4>\n<a href=\"/config\">Back to options</a>\n</div></body>"),
              std::string::npos);
    // Values decoded ("+" is a blank in a form), names not; a box sent as "1" is off, as is
    // one not sent; empty values, unknown names and pairs of three parts are left out.
    const Pairs set = Set();
    const Pairs expected{{"name", "a b c+d"}, {"enabled", "1"}, {"count", "12"}, {"flag", "0"}};
    ASSERT_GE(set.size(), expected.size());
    EXPECT_EQ(Pairs(set.begin(), set.begin() + 4), expected);
    EXPECT_EQ(set.size(), 4u);
    // The server's unchecked box was applied as well: debug logging stays off.
    EXPECT_FALSE(std::filesystem::exists(qdrm::lib::logger::Logger::GetLoggingConfigFilename()));
}

TEST_F(ConfigurationPage, ListsEveryRefusalInTheOrderOfTheForm) {
    const auto answer = Submit("count=bad1&name=ok&notes=bad%3Cb%3E&enabled=yes");
    EXPECT_EQ(answer.result(), http::status::bad_request);
    const std::string item = "<li style=\"margin-bottom: 1rem; text-align:justify;\"><span style=\"color:#ec352f\">Could not set "
                             "value for ";
    const std::string expected = "<h4>Error Saving Configuration</h4>\n<ul>\n" + item +
                                 "Count</span><br><span>refused &lt;bad1&gt;</span></li>\n" + item +
                                 "Notes</span><br><span>refused &lt;bad&lt;b&gt;&gt;</span></li>\n</ul>\n"
                                 "<a href=\"/config\">Back to options</a>\n</div></body>";
    EXPECT_NE(answer.body().find(expected), std::string::npos) << answer.body();
    // Accepted values stay applied.
    EXPECT_EQ(Set(), (Pairs{{"count", "bad1"}, {"name", "ok"}, {"notes", "bad<b>"}, {"enabled", "1"}, {"flag", "0"}}));
}

TEST_F(ConfigurationPage, RefusesFormsFromOtherSitesAndRemoteClientsWithoutAdministration) {
    const std::string own = "http://127.0.0.1:" + std::to_string(m_port);
    // The page at 127.0.0.1 posts to localhost: the browser calls that another site,
    // but the origin is the service's own.
    EXPECT_EQ(Submit("name=x", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}).result(), http::status::accepted);
    EXPECT_EQ(Submit("name=y", {{"Origin", "http://attacker.example"}}).result(), http::status::forbidden);
    EXPECT_EQ(Submit("name=z", {{"Sec-Fetch-Site", "cross-site"}}).result(), http::status::forbidden);

    m_factory->m_peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.0.2.9"), 4000);
    m_factory->m_posingAsTls = true;
    m_security->m_configured = true;
    m_security->m_tokens["writer"] = {qdrm::http::JWTScopeType("API.Write")};
    m_security->m_tokens["admin"] = {qdrm::http::JWTScopeType("API.Admin")};
    EXPECT_EQ(Submit("name=w", {{"Authorization", "Bearer writer"}}).result(), http::status::forbidden);
    EXPECT_EQ(Submit("name=v", {{"Authorization", "Bearer admin"}}).result(), http::status::accepted);
    std::vector<std::string> names;
    for (const auto& [key, value] : Set())
        if (key == "name") names.push_back(value);
    EXPECT_EQ(names, (std::vector<std::string>{"x", "v"}));
}

TEST_F(ConfigurationPage, SwitchesDebugLoggingAndSetsTheCertificateWithoutEverShowingTheKey) {
    const auto logConfig = qdrm::lib::logger::Logger::GetLoggingConfigFilename();
    EXPECT_EQ(Submit("logging=on").result(), http::status::accepted);
    EXPECT_TRUE(std::filesystem::exists(logConfig));
    EXPECT_NE(Send(http::verb::get, "/config").body().find("id=\"logging\" name=\"logging\" checked>"), std::string::npos);
    EXPECT_EQ(Submit("flag=on").result(), http::status::accepted);
    EXPECT_FALSE(std::filesystem::exists(logConfig));

    const std::string certificate = Keys::Get().Text("cert.pem");
    const std::string key = Keys::Get().Text("pkcs8.pem");
    // As a browser sends text areas: CR LF line ends, percent-encoded.
    auto formValue = [](std::string text) {
        std::string crlf;
        for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return qdrm::http::EncodeURI(crlf, false);
    };
    const auto saved = Submit("certificate=" + formValue(certificate) + "&private-key=" + formValue(key));
    EXPECT_EQ(saved.result(), http::status::accepted) << saved.body();
    qdrm::http::CertificateConfiguration stored;
    ASSERT_NO_THROW(qdrm::http::JsonConnectionCertificate::LoadCertificateConfiguration(stored));

    std::string page = Send(http::verb::get, "/config").body();
    const std::string keyBody = key.substr(key.find('\n') + 1, 64);
    EXPECT_EQ(page.find(keyBody), std::string::npos);
    EXPECT_NE(page.find("<textarea id=\"private-key\" name=\"private-key\">********</textarea>"), std::string::npos);
    const std::string area = "<textarea id=\"certificate\" name=\"certificate\">";
    const std::size_t shown = page.find(area) + area.size();
    EXPECT_EQ(page.substr(shown, page.find("</textarea>", shown) - shown), certificate);

    // The form sent back as it was shown keeps the certificate and its key.
    EXPECT_EQ(Submit("certificate=" + formValue(certificate) + "&private-key=" + formValue("********")).result(),
              http::status::accepted);
    ASSERT_NO_THROW(qdrm::http::JsonConnectionCertificate::LoadCertificateConfiguration(stored));
    EXPECT_EQ(stored.GetPrivateKeyContent(), key);

    // A key that makes no key is refused with the store's reason.
    const auto refused = Submit("private-key=" + formValue("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_EQ(refused.result(), http::status::bad_request);
    EXPECT_NE(refused.body().find("Configure API Private Key</span><br><span>Could not set private key : "), std::string::npos);
    ASSERT_NO_THROW(qdrm::http::JsonConnectionCertificate::LoadCertificateConfiguration(stored));
}

}  // namespace
