// qdrm_certificate and qdrm_authentication on a connection whose peer and token the test
// decides, with the certificate store and the organisation file in a folder of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "TempFolder.h"
#include "TestKeys.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::api::JsonRpcApi;
using qdrm::http::JWTScopeType;
using qdrm::test::Keys;

// Each test builds a JSON-RPC request as text, runs it through a JsonRpcApi and compares the
// serialised result or error as one string. The fixture keeps the temporary folder, the connection
// and the API object together. Because the API works on that same connection, assigning to its
// address, token flag or scopes changes how the next call is judged. Files written to the folder
// and changes made by one call stay for the later calls of the same test, so the order of the
// steps matters.
constexpr const char* kCertificateUsage =
    "params should be: ['get'], ['remove'] or ['set', {'private-key': <filename>, 'certificate': <filename>, "
    "'password': <optional>}]";
// Compared character for character, so a change in the wording of the server's message has to be
// repeated here.
constexpr const char* kAuthenticationUsage =
    "params should be: ['add', <organisation id>, {'jwks_uri': <uri>} | <open-id uri>}] or ['remove', <organisation "
    "id>] or ['get']";

class Connection : public qdrm::http::CommonApiInterface {
public:
    const char* GetLoggingName() const override { return "peer"; }
    // Read at call time from the public field, so a test can turn a local client into a remote one
    // between two calls.
    boost::asio::ip::address GetRemoteEndpointAddress() override { return m_address; }
    void PostNotification(const rapidjson::Value&) override {}
    bool HasAuthorisedScope(const JWTScopeType& scope, bool force) const override {
        // A scope without a name is granted to everybody. Without a token everything is granted
        // unless force is set: with m_tokened false, force true and an empty set, a named scope
        // falls through to the lookup and is refused.
        if (scope.m_name.empty() || (!m_tokened && !force)) return true;
        // A plain set lookup, so a scope brings no other with it; a test that needs two must put
        // both in.
        return m_scopes.count(scope) != 0;
    }
    void SetTimeoutEnabled(bool) override {}
    void UpdateInactivityTimeoutTimer() override {}
    void SetRemoteDebugName(std::string_view) override {}

    // Loopback and no token are the starting state, so a test that changes nothing acts as a local
    // client.
    boost::asio::ip::address m_address = boost::asio::ip::make_address("127.0.0.1");
    bool m_tokened = false;
    std::set<JWTScopeType> m_scopes;
};

class SecurityMethods : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is static and shared by the whole program, so it has to be set before the first
        // call of each test.
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        // Another test of this program may have shut a pool down; no request runs then.
        qdrm::lib::TaskManager::m_shuttingDown.store(false);
    }
    // m_folder is destroyed after TearDown, so the static path must be emptied here or it would go
    // on naming this test's folder.
    void TearDown() override { qdrm::lib::Settings::m_settingsPath.clear(); }

    // "result" or "error" of the reply to `method` with `params` (JSON text).
    std::string Call(const char* method, const std::string& params) {
        rapidjson::Document request;
        // The parameters are pasted in unquoted, so callers pass valid JSON such as ["get"]; plain
        // strings go through Quoted first.
        const std::string text =
            std::string(R"({"jsonrpc": "2.0", "id": 1, "method": ")") + method + R"(", "params": )" + params + "}";
        // A parse failure is recorded but does not stop the call, so a typing error in a test
        // shows up here first.
        EXPECT_TRUE(qdrm::json::ParseJSONText(request, text)) << text;
        qdrm::json::DocumentCreator reply;
        m_api.Run(qdrm::json::DocumentCreatorReference(reply), qdrm::json::ConstValueReference(request));
        const rapidjson::Document& answer = reply.GetDocument();
        // The error is looked at first. The fallback "<nothing>" has no JSON quotes, so it cannot
        // be mistaken for a serialised result.
        if (answer.HasMember("error")) return qdrm::json::ToString(answer["error"], false);
        return answer.HasMember("result") ? qdrm::json::ToString(answer["result"], false) : "<nothing>";
    }
    // Adds code before message and uses the same serialiser as Call, because the comparison is on
    // text: member order and escaping have to agree.
    static std::string Error(int code, const std::string& message) {
        rapidjson::Document error(rapidjson::kObjectType);
        error.AddMember("code", code, error.GetAllocator());
        error.AddMember("message", rapidjson::Value(message.c_str(), error.GetAllocator()), error.GetAllocator());
        return qdrm::json::ToString(error, false);
    }
    // PEM texts contain line breaks, which JSON does not allow unescaped inside a string;
    // serialising a string value escapes them.
    static std::string Quoted(const std::string& text) {
        rapidjson::Document value;
        value.SetString(text.c_str(), value.GetAllocator());
        return qdrm::json::ToString(value, false);
    }
    // Either argument may be a file name or a whole PEM text; both are escaped the same way and no
    // password is sent.
    std::string Set(const std::string& key, const std::string& certificate) {
        return Call("qdrm_certificate", R"(["set", {"private-key": )" + Quoted(key) + R"(, "certificate": )" +
                                            Quoted(certificate) + "}]");
    }

    qdrm::test::TempFolder m_folder;
    Connection m_connection;
    // Declared after m_connection because it is constructed with it; members are built in order of
    // declaration and destroyed in reverse.
    JsonRpcApi m_api{m_connection};
};

TEST_F(SecurityMethods, CertificateChecksItsParameters) {
    const std::string usage = kCertificateUsage;
    // An object instead of an array gets the bare usage text; the array cases below add a reason,
    // with arguments counted from 0.
    EXPECT_EQ(Call("qdrm_certificate", R"({"get": 1})"), Error(-32602, usage));
    EXPECT_EQ(Call("qdrm_certificate", "[]"), Error(-32602, usage + " : Not enough arguments"));
    EXPECT_EQ(Call("qdrm_certificate", "[5]"), Error(-32602, usage + " : Argument 0 incorrect"));
    EXPECT_EQ(Call("qdrm_certificate", R"(["set"])"), Error(-32602, usage + " : Not enough arguments"));
    EXPECT_EQ(Call("qdrm_certificate", R"(["set", "x"])"), Error(-32602, usage + " : Argument 1 incorrect"));
    // The second argument is an object as required, but a member has the wrong type, and that is
    // answered without naming an argument.
    EXPECT_EQ(Call("qdrm_certificate", R"(["set", {"private-key": 1, "certificate": "c"}])"), Error(-32602, usage));
    EXPECT_EQ(Call("qdrm_certificate", R"(["GET"])"), Error(-32602, usage));
    const std::string nothing = Call("qdrm_certificate", R"(["get"])");
    // rfind with position 0 tests for a prefix. The rest of the message gives the cause and is
    // left open.
    EXPECT_EQ(nothing.rfind(R"({"error":"Could not load certificate : )", 0), 0u) << nothing;
}

TEST_F(SecurityMethods, CertificateTakesPemTextsOrFilesOfTheCertificatesFolderOnly) {
    const std::string refusal =
        "Error setting certificate configuration : the certificate and the key must be PEM texts or readable files "
        "of the certificates folder";
    // No folder yet, a file elsewhere, a way out of the folder, a file that is not there.
    EXPECT_EQ(Set("key.pem", "cert.pem"), Error(-32602, refusal));
    m_folder.Write("certificates/key.pem", Keys::Get().Text("pkcs8.pem"));
    m_folder.Write("certificates/cert.pem", Keys::Get().Text("cert.pem"));
    m_folder.Write("outside.pem", Keys::Get().Text("pkcs8.pem"));
    // The link itself lies inside the folder and only its target is outside, so checking the name
    // alone would let it through.
    std::filesystem::create_symlink(m_folder / "outside.pem", m_folder / "certificates" / "link.pem");
    // The certificate is a good one in each round, so the refusal can come only from the key. The
    // last entry, ".", names the folder itself rather than a file.
    for (const std::string& key : {Keys::Get().Path("pkcs8.pem"), std::string("../outside.pem"), std::string("link.pem"),
                                   (m_folder / "outside.pem").string(), std::string(".")})
        EXPECT_EQ(Set(key, "cert.pem"), Error(-32602, refusal)) << key;
    EXPECT_EQ(Set("missing.pem", "cert.pem"), Error(-32602, refusal));
    // A key given as text passes the question of where it comes from and is then refused for its
    // content, hence the different message.
    EXPECT_EQ(Set(Keys::Get().Text("ec.pem"), "cert.pem"),
              Error(-32602, "Error setting certificate configuration : Private key content is not valid"));
    // None of the refused calls may have left a stored configuration behind.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "certificate-unit-tests.cfg"));

    // An absolute path is accepted as long as it leads into the certificates folder, unlike the
    // one to outside.pem above.
    EXPECT_EQ(Set("key.pem", (m_folder / "certificates" / "cert.pem").string()), "true");
    // Replaces the configuration just set, this time without any file and with the key in its
    // PKCS#1 form.
    EXPECT_EQ(Set(Keys::Get().Text("pkcs1.pem"), Keys::Get().Text("cert.pem")), "true");
    rapidjson::Document got;
    ASSERT_TRUE(qdrm::json::ParseJSONText(got, Call("qdrm_certificate", R"(["get"])")));
    EXPECT_EQ(std::string(got["certificate"].GetString()), Keys::Get().Text("cert.pem"));
    EXPECT_EQ(std::string(got["issuer"]["O"].GetString()), "Example");
    EXPECT_EQ(Call("qdrm_certificate", R"(["remove"])"), "true");
    EXPECT_FALSE(std::filesystem::exists(m_folder / "certificate-unit-tests.cfg"));
}

TEST_F(SecurityMethods, OnlyALocalClientOrAnAdministratorChangesTheCertificate) {
    m_connection.m_address = boost::asio::ip::make_address("192.0.2.9");
    m_connection.m_tokened = true;
    m_connection.m_scopes = {JWTScopeType("API.Write")};
    const std::string refusal = Error(-32600, "You are not authorised to use this method qdrm_certificate : requires API.Admin");
    EXPECT_EQ(Set(Keys::Get().Text("pkcs8.pem"), Keys::Get().Text("cert.pem")), refusal);
    EXPECT_EQ(Call("qdrm_certificate", R"(["remove"])"), refusal);
    // Nothing has been stored, so "get" still fails; what counts is that it fails for another
    // reason than the missing scope.
    EXPECT_NE(Call("qdrm_certificate", R"(["get"])"), refusal);

    // The address stays remote and API.Write is gone, so the administrator's scope alone must be
    // enough.
    m_connection.m_scopes = {JWTScopeType("API.Admin")};
    EXPECT_EQ(Set(Keys::Get().Text("pkcs8.pem"), Keys::Get().Text("cert.pem")), "true");
}

TEST_F(SecurityMethods, AuthenticationServesLocalClientsAndMasksSecrets) {
    const std::string usage = kAuthenticationUsage;
    EXPECT_EQ(Call("qdrm_authentication", R"(["get"])"),
              Error(-32600, "Could not get organisations : Could not load organisations : No such file or directory"));
    // The secret comes first here but last in the expected replies, so the comparison also fixes
    // where the masked member is put. One organisation is an object, the other a plain string.
    m_folder.Write("organisation.json", R"({"org-a": {"secret": "s", "jwks_uri": "u", "extra": 1}, "org-b": "v"})");
    EXPECT_EQ(Call("qdrm_authentication", R"(["get"])"),
              R"({"org-a":{"jwks_uri":"u","extra":1,"secret":"********"},"org-b":"v"})");
    // A second argument that is not a string is ignored, and the whole list is returned.
    EXPECT_EQ(Call("qdrm_authentication", R"(["get", 7])"),
              R"({"org-a":{"jwks_uri":"u","extra":1,"secret":"********"},"org-b":"v"})");
    EXPECT_EQ(Call("qdrm_authentication", R"(["get", "org-a"])"), R"({"jwks_uri":"u","extra":1,"secret":"********"})");
    // An organisation stored as a plain string is returned as an object with that string as its
    // jwks_uri.
    EXPECT_EQ(Call("qdrm_authentication", R"(["get", "org-b"])"), R"({"jwks_uri":"v"})");
    EXPECT_EQ(Call("qdrm_authentication", R"(["get", "org-x"])"),
              Error(-32600, "Could not get organisations : Organization not defined"));
    EXPECT_EQ(Call("qdrm_authentication", R"(["remove", "org-x"])"),
              Error(-32600, "Could not remove organisation 'org-x' : id not present (org-x)"));
    EXPECT_EQ(Call("qdrm_authentication", R"(["remove", "org-b"])"), "true");
    EXPECT_EQ(Call("qdrm_authentication", R"(["add", "org-c", {"jwks_uri": "https://idp.example/"}])"), Error(-32602, usage));
    EXPECT_EQ(Call("qdrm_authentication", R"(["add", 5])"), Error(-32602, usage + " : Argument 1 incorrect"));
    EXPECT_EQ(Call("qdrm_authentication", R"(["add", "org-c", "http://192.0.2.1/"])"),
              Error(-32600, "Could not add organisation : Only https addresses are accepted for identity documents: "
                            "http://192.0.2.1/"));
    EXPECT_EQ(Call("qdrm_authentication", R"(["list"])"), Error(-32602, usage));

    // The IPv4-mapped IPv6 form of a remote address must not count as local. Here even API.Admin
    // does not help, unlike with the certificate.
    m_connection.m_address = boost::asio::ip::make_address("::ffff:192.0.2.9");
    m_connection.m_tokened = true;
    m_connection.m_scopes = {JWTScopeType("API.Admin")};
    EXPECT_EQ(Call("qdrm_authentication", R"(["get"])"), Error(-32602, "You may only set the JWK from localhost"));
}

}  // namespace
