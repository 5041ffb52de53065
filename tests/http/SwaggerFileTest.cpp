// The OpenAPI documents: lookup and aliases, the merge of a program's documents over the
// library's, the filled placeholders and the organisations offered to the browser page.
#include <gtest/gtest.h>

#include <map>

#include "TempFolder.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/swagger/SwaggerFile.h"
#include "qdrmlib/ApplicationVersion.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::swagger::SwaggerFile;

// The fetcher, replacer and settings path are process-wide, so TearDown clears them; one left
// behind would reach into later tests. The path points at the test's own folder, where
// organisation.json is looked for.
class Swagger : public ::testing::Test {
protected:
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        qdrm::lib::Settings::m_apiPort = 43999;
        qdrm::lib::version::ApplicationVersion::SetApplicationVersion({3, 24, 0, 110}, "beta", "", "3.24.0-beta+110");
    }
    void TearDown() override {
        SwaggerFile::m_fetcher = nullptr;
        SwaggerFile::m_replacer = nullptr;
        qdrm::lib::Settings::m_settingsPath.clear();
    }
    // A program with these documents.
    void Program(std::map<std::string, std::string> documents) {
        // The lambda owns the map, since the hook is called after Program has returned. False says
        // that the program has no such document.
        SwaggerFile::m_fetcher = [documents = std::move(documents)](std::string& text, std::string_view name) {
            const auto found = documents.find(std::string(name));
            if (found == documents.end()) return false;
            text = found->second;
            return true;
        };
    }
    static rapidjson::Document Parsed(const std::string& text) {
        rapidjson::Document document;
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a failure
        // prints the text and the test goes on.
        EXPECT_TRUE(qdrm::json::ParseJSONText(document, text)) << text;
        return document;
    }

    qdrm::test::TempFolder m_folder;
};

TEST_F(Swagger, ServesTheLibrarysDocumentsAndTheBrowserPageUnderItsAliases) {
    SwaggerFile root;
    ASSERT_TRUE(root.Load("/openapi.json"));
    EXPECT_STREQ(root.GetType(), "application/json");
    const rapidjson::Document document = Parsed(root.m_content);
    EXPECT_STREQ(document["openapi"].GetString(), "3.0.0");
    EXPECT_STREQ(document["info"]["version"].GetString(), "3.24.0-beta+110");
    EXPECT_STREQ(document["servers"][0]["url"].GetString(), "http://localhost:43999");
    // The library alone brings three paths; the merge test below counts on this when it expects
    // four.
    EXPECT_EQ(document["paths"].MemberCount(), 3u);

    for (const char* alias : {"/swagger", "/api/v1/swagger", "/help", "/api/v1/help", "/swagger.html"}) {
        SwaggerFile page;
        ASSERT_TRUE(page.Load(alias)) << alias;
        EXPECT_EQ(page.m_name, "/swagger.html");
        EXPECT_STREQ(page.GetType(), "text/html");
        EXPECT_NE(page.m_content.find("<title>" + std::string(qdrm::http::GetProgramAgentName()) + "</title>"),
                  std::string::npos);
        EXPECT_EQ(page.m_content.find("${"), std::string::npos);
        // Scripts, style sheets and images come from the service itself, never from another site.
        for (const std::string attribute : {"src=\"", "href=\""})
            for (std::size_t at = page.m_content.find(attribute); at != std::string::npos;
                 at = page.m_content.find(attribute, at + 1)) {
                // Eight characters are enough to tell the cases apart: a second slash, as in
                // "//host", would name another site, while "data:" holds the content in the
                // address itself.
                const std::string address = page.m_content.substr(at + attribute.size(), 8);
                EXPECT_TRUE((address[0] == '/' && address[1] != '/') || address.starts_with("data:")) << address;
            }
    }
    // Names are matched exactly: other capitals, or a slash at the end, find nothing, for aliases
    // as well.
    for (const char* none : {"/", "/OPENAPI.JSON", "/openapi.json/", "/swagger/", "/nothing.json"}) {
        SwaggerFile missing;
        EXPECT_FALSE(missing.Load(none)) << none;
    }
}

TEST_F(Swagger, MergesTheProgramsDocumentOverTheLibrarysAndServesItsOwnAlone) {
    Program({{"/openapi.json", R"({"info": {"title": "Own", "description": "Own API"},
                                   "tags": [{"name": "Hubs"}],
                                   "paths": {"/api/v1/hubs": {"$ref": "api/v1/hubs/openapi.json"}},
                                   "x-own": [1, 2]})"},
             {"/own.json", R"({"a": "${SERVICE_URI}"})"},
             {"/broken.txt", "not json ${API_VERSION}"}});
    SwaggerFile root;
    ASSERT_TRUE(root.Load("/openapi.json"));
    const rapidjson::Document document = Parsed(root.m_content);
    EXPECT_STREQ(document["info"]["title"].GetString(), "Own");
    EXPECT_STREQ(document["info"]["version"].GetString(), "3.24.0-beta+110");
    // Two tags of the library come first and the program's is appended; the size is asserted
    // because the lines below index up to 2.
    ASSERT_EQ(document["tags"].Size(), 3u);
    EXPECT_STREQ(document["tags"][0]["name"].GetString(), "Authentication");
    EXPECT_STREQ(document["tags"][1]["name"].GetString(), "Certificate");
    EXPECT_STREQ(document["tags"][2]["name"].GetString(), "Hubs");
    EXPECT_EQ(document["paths"].MemberCount(), 4u);
    EXPECT_TRUE(document["paths"].HasMember("/api/v1/auth"));
    EXPECT_EQ(qdrm::json::ToString(document["x-own"], false), "[1,2]");

    SwaggerFile own;
    ASSERT_TRUE(own.Load("/own.json"));
    // The space after the colon is kept: a document that only the program has is filled in as
    // text, not written anew from parsed JSON.
    EXPECT_EQ(own.m_content, R"({"a": "http://localhost:43999"})");
    SwaggerFile text;
    ASSERT_TRUE(text.Load("/broken.txt"));
    EXPECT_STREQ(text.GetType(), "text/plain");
    EXPECT_EQ(text.m_content, "not json 3.24.0-beta+110");
}

TEST_F(Swagger, MergesArraysByAppendingAndObjectsMemberByMember) {
    rapidjson::Document target = Parsed(R"({"a": [1], "b": {"x": 1, "y": [2]}, "c": "old", "d": 5})");
    const rapidjson::Document source = Parsed(R"({"a": [2, 3], "b": {"y": [3], "z": null}, "c": {"new": true}, "d": [6]})");
    // Arrays join, so [1] and [2, 3] give [1,2,3]; objects merge inside; values of differing types
    // are replaced, so 5 becomes [6]. A null is stored and does not delete the member. New values
    // need the target's allocator to live as long as the target.
    qdrm::swagger::MergeJsonValues(target, source, target.GetAllocator());
    EXPECT_EQ(qdrm::json::ToString(target, false), R"({"a":[1,2,3],"b":{"x":1,"y":[2,3],"z":null},"c":{"new":true},"d":[6]})");
}

TEST_F(Swagger, FillsEveryPlaceholderWhateverTheLengthsOfTheValues) {
    // Values shorter than their placeholders must not make the search skip the next one.
    SwaggerFile::m_replacer = [](std::string& text) {
        SwaggerFile::ReplaceAll(text, "${EXAMPLE_PORT}", [] { return std::string("1"); });
    };
    SwaggerFile file;
    // The first placeholder has 15 characters and its value one, so the second then begins at
    // index 1; going on from index 15 would miss it. ${API_VERSION} grows instead, from 14 to 15.
    // This test writes no organisation.json, so the last gives {}.
    file.SetContent("${EXAMPLE_PORT}${EXAMPLE_PORT}|${API_VERSION}${SERVICE_URI}|${SERVICE_NAME}|${ORGANIZATIONS}");
    EXPECT_EQ(file.m_content, "11|3.24.0-beta+110http://localhost:43999|" + std::string(qdrm::http::GetProgramAgentName()) + "|{}");
}

TEST_F(Swagger, OffersTheTokenEndpointsOfOrganisationsThatCanExchangeTokens) {
    // Only "org-a" and "tricky" qualify: an entry needs a secret and a jwks_uri ending in
    // /.well-known/openid-configuration, which /oauth2/token then replaces. "no-secret" and
    // "plain" have no secret, and the address of "key-set" ends otherwise.
    m_folder.Write("organisation.json", R"({
        "org-a": {"id": "org-a", "secret": "s", "jwks_uri": "https://idp.example/org-a/.well-known/openid-configuration"},
        "no-secret": {"id": "no-secret", "jwks_uri": "https://idp.example/x/.well-known/openid-configuration"},
        "key-set": {"id": "key-set", "secret": "s", "jwks_uri": "https://idp.example/keys"},
        "plain": "https://idp.example/plain/.well-known/openid-configuration",
        "tricky": {"id": "</script><script>alert(1)</script>", "secret": "s",
                   "jwks_uri": "https://idp.example/t/.well-known/openid-configuration"}})");
    // Escaping < and > keeps an id with "</script>" from ending a script element that the text is
    // inserted into; a JSON reader gets the same id back.
    EXPECT_EQ(qdrm::swagger::GetAllOrganizationsForInsertion(),
              R"({"org-a":"https://idp.example/org-a/oauth2/token",)"
              R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e":"https://idp.example/t/oauth2/token"})");
    m_folder.Write("organisation.json", "[1]");
    // A file that is valid JSON but not an object counts as having no organisations.
    EXPECT_EQ(qdrm::swagger::GetAllOrganizationsForInsertion(), "{}");
}

}  // namespace
