// The running service checks its organisations with the cloud when it starts: the test
// identity provider refuses the secret of one of them, which the service then removes
// from organisation.json, keeping its entry in organisation.removed.json and both files
// for its user alone; an organisation whose grant the provider's policy refuses stays.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "IdentityProvider.h"
#include "RunningService.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using namespace std::chrono_literals;

// The service starts once the organisation file names an organisation whose secret the
// identity provider refuses, one whose grant its policy refuses, one it knows and one
// that only names a key set.
class StartUpCheck : public qdrm::test::ApiPort {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_provider.Ready()) << m_provider.Output();
        const std::string uri = m_provider.OpenIdUrl("org-a", false);
        m_folder.Write(Bin() / "organisation.json",
                       R"({"refused": {"id": "refused", "secret": "invalid", "jwks_uri": ")" + uri + R"("},
                           "policy": {"id": "policy", "secret": "unauthorised", "jwks_uri": ")" + uri + R"("},
                           "good": {"id": "good", "secret": "good", "jwks_uri": ")" + uri + R"("},
                           "keys": {"jwks_uri": "https://idp.example/keys"}})");
        ApiPort::SetUp();
    }

    qdrm::test::TempFolder m_idpFolder;
    qdrm::test::IdentityProvider m_provider{m_idpFolder.Path()};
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
    EXPECT_EQ(ids, (std::set<std::string>{"good", "keys", "policy"}));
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
