// The running service checks its organisations with the cloud when it starts: the test
// identity provider refuses the secret of one of them, which the service then removes
// from organisation.json, keeping its entry in organisation.removed.json and both files
// for its user alone; an organisation whose grant the provider's policy refuses stays, and
// so does one whose token endpoint moved to another host, which refuses a request that
// left the secret behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "IdentityProvider.h"
#include "RunningService.h"
#include "ScriptedHttpServer.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;

// The service starts once the organisation file names an organisation whose secret the
// identity provider refuses, one whose grant its policy refuses, one it knows, one that
// only names a key set and one whose provider's token endpoint answers with a redirect to
// another host (of another port), which refuses every secret.
class StartUpCheck : public qdrm::test::ApiPort {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_provider.Ready()) << m_provider.Output();
        ASSERT_NE(m_moved.Port(), 0);
        ASSERT_NE(m_elsewhere.Port(), 0);
        const std::string uri = m_provider.OpenIdUrl("org-a", false);
        m_folder.Write(Bin() / "organisation.json",
                       R"({"refused": {"id": "refused", "secret": "invalid", "jwks_uri": ")" + uri + R"("},
                           "policy": {"id": "policy", "secret": "unauthorised", "jwks_uri": ")" + uri + R"("},
                           "good": {"id": "good", "secret": "good", "jwks_uri": ")" + uri + R"("},
                           "moved": {"id": "moved", "secret": "good", "jwks_uri": "http://127.0.0.1:)" +
                           std::to_string(m_moved.Port()) + R"(/openid"},
                           "keys": {"jwks_uri": "https://idp.example/keys"}})");
        // Its lines tell when the check of each organisation has ended.
        m_logSections = "http.cloud\n";
        ApiPort::SetUp();
    }

    qdrm::test::TempFolder m_idpFolder;
    qdrm::test::IdentityProvider m_provider{m_idpFolder.Path()};
    qdrm::test::ScriptedHttpServer m_elsewhere{
        [](const std::string&) { return qdrm::test::ScriptedAnswer{401, R"({"error": "invalid_client"})"}; }};
    qdrm::test::ScriptedHttpServer m_moved{[this](const std::string& target) {
        const std::string here = "http://127.0.0.1:" + std::to_string(m_moved.Port());
        if (target == "/openid") return qdrm::test::ScriptedAnswer{200, R"({"token_endpoint": ")" + here + R"(/token"})"};
        return qdrm::test::ScriptedAnswer{302, "", false, "http://127.0.0.1:" + std::to_string(m_elsewhere.Port()) + "/token"};
    }};
};

std::set<std::string> Ids(const std::string& text) {
    rapidjson::Document file;
    std::set<std::string> ids;
    if (!qdrm::json::ParseJSONText(file, text) || !file.IsObject()) return {"<not an object: " + text + ">"};
    for (const auto& member : file.GetObject()) ids.insert(member.name.GetString());
    return ids;
}

TEST_F(StartUpCheck, RemovesTheOrganisationTheIdentityProviderRefuses) {
    std::set<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
        ids = Ids(qdrm::test::TempFolder::Read(Bin() / "organisation.json"));
        if (!ids.count("refused")) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(WaitForLog("Could not get access token for org moved : 401"));
    ids = Ids(qdrm::test::TempFolder::Read(Bin() / "organisation.json"));
    EXPECT_EQ(ids, (std::set<std::string>{"good", "keys", "moved", "policy"}));
    for (const char* name : {"organisation.json", "organisation.removed.json"}) {
        struct stat status {};
        ASSERT_EQ(::stat((Bin() / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    }
    // The refused entry, whole, to be copied back once its secret is mended.
    rapidjson::Document kept;
    ASSERT_TRUE(qdrm::json::ParseJSONText(kept, qdrm::test::TempFolder::Read(Bin() / "organisation.removed.json")));
    ASSERT_TRUE(kept.IsArray() && kept.Size() == 1u);
    EXPECT_STREQ(kept[0]["organisation"].GetString(), "refused");
    EXPECT_EQ(qdrm::json::ToString(kept[0]["entry"], false),
              R"({"id":"refused","secret":"invalid","jwks_uri":")" + m_provider.OpenIdUrl("org-a", false) + R"("})");
}

}  // namespace
