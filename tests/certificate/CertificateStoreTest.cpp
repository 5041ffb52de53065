// The server certificate store on files of its own, with keys and certificates from openssl.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "TestKeys.h"
#include "FailureText.h"
#include "TempFolder.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonFile.h"

namespace {

using qdrm::test::FailureOf;
using qdrm::http::CertificateConfiguration;
using qdrm::http::JsonConnectionCertificate;
using qdrm::test::Keys;
using qdrm::test::TempFolder;

class CertificateStore : public ::testing::Test {
protected:
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        m_subscription = JsonConnectionCertificate::m_onCertificateChanged.Register([this](bool set) { m_announced.push_back(set); });
    }
    void TearDown() override { qdrm::lib::Settings::m_settingsPath.clear(); }

    static CertificateConfiguration Contents(const char* key, const char* certificate = "cert.pem",
                                             const std::string& password = {}) {
        CertificateConfiguration configuration;
        configuration.m_privateKeyContent = Keys::Get().Text(key);
        configuration.m_certificateContent = Keys::Get().Text(certificate);
        configuration.m_password = password;
        return configuration;
    }
    std::string File() const { return (m_folder / "certificate-unit-tests.cfg").string(); }
    rapidjson::Document Stored() const {
        rapidjson::Document document;
        qdrm::json::LoadJSONFile(document, File(), m_ignored);
        return document;
    }
    
    TempFolder m_folder;
    std::vector<bool> m_announced;
    std::shared_ptr<qdrm::lib::CallbackHandleImplBase> m_subscription;
    mutable boost::system::error_code m_ignored;
};

TEST_F(CertificateStore, TakesUnencryptedPkcs8AndPkcs1KeysAndCertificatesFromTheirFirstCharacter) {
    const Keys& keys = Keys::Get();
    struct Case {
        std::string text;
        bool key, certificate;
    } cases[] = {
        {keys.Text("pkcs8.pem"), true, false},           {keys.Text("pkcs1.pem"), true, false},
        {keys.Text("pkcs1-encrypted.pem"), true, false}, {keys.Text("pkcs8-encrypted.pem"), false, false},
        {keys.Text("ec.pem"), false, false},             {" " + keys.Text("pkcs8.pem"), false, false},
        {"-----BEGIN PRIVATE KEY----", false, false},    {keys.Text("cert.pem"), false, true},
        {"\n" + keys.Text("cert.pem"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(JsonConnectionCertificate::IsPrivateKeyContent(c.text), c.key);
        EXPECT_EQ(JsonConnectionCertificate::IsCertificateContent(c.text), c.certificate);
    }
    EXPECT_TRUE(JsonConnectionCertificate::IsPrivateKeyFile(keys.Path("pkcs1.pem")));
    EXPECT_FALSE(JsonConnectionCertificate::IsCertificateFile(keys.Path("pkcs1.pem")));
    EXPECT_FALSE(JsonConnectionCertificate::IsCertificateFile(keys.Path("missing.pem")));

    for (const char* refused : {"ec.pem", "pkcs8-encrypted.pem"})
        EXPECT_EQ(FailureOf([&] { JsonConnectionCertificate::SetCertificateConfiguration(Contents(refused)); }),
                  "Private key content is not valid");
    // A certificate out of its dates would make every client refuse the service.
    EXPECT_EQ(FailureOf([&] { JsonConnectionCertificate::SetCertificateConfiguration(Contents("pkcs8.pem", "expired.pem")); })
                  .rfind("The certificate expired on ", 0),
              0u);
    EXPECT_EQ(FailureOf([&] { JsonConnectionCertificate::SetCertificateConfiguration(Contents("pkcs8.pem", "future.pem")); })
                  .rfind("The certificate is not valid before ", 0),
              0u);
    CertificateConfiguration blank = Contents("pkcs8.pem");
    blank.m_certificateContent.insert(0, " ");
    EXPECT_EQ(FailureOf([&] { JsonConnectionCertificate::SetCertificateConfiguration(blank); }),
              "Certificate content is not valid");
    EXPECT_FALSE(std::filesystem::exists(File()));
    EXPECT_TRUE(m_announced.empty());
}

TEST_F(CertificateStore, StoresAWorkingPairForItsOwnerAloneAndAnnouncesIt) {
    JsonConnectionCertificate::SetCertificateConfiguration(Contents("pkcs8.pem"));
    EXPECT_EQ(m_announced, std::vector<bool>{true});
    EXPECT_EQ(qdrm::test::FileMode(File()), 0600u);
    const rapidjson::Document stored = Stored();
    ASSERT_TRUE(stored.IsObject());
    EXPECT_EQ(stored.MemberCount(), 2u);
    EXPECT_EQ(std::string(stored["certificate-content"].GetString()), Keys::Get().Text("cert.pem"));

    CertificateConfiguration loaded;
    JsonConnectionCertificate::LoadCertificateConfiguration(loaded);
    EXPECT_EQ(loaded.m_privateKeyContent, Keys::Get().Text("pkcs8.pem"));
    EXPECT_TRUE(loaded.m_password.empty());
    EXPECT_TRUE(JsonConnectionCertificate::HasCertificateConfiguration());
    EXPECT_NE(JsonConnectionCertificate::CreateCertificateContext(), nullptr);

    // A key of another pair makes no TLS context: nothing changes.
    const std::string before = TempFolder::Read(File());
    EXPECT_NE(FailureOf([&] { JsonConnectionCertificate::SetCertificateConfiguration(Contents("other.pem")); })
                  .find("use_private_key"),
              std::string::npos);
    EXPECT_EQ(TempFolder::Read(File()), before);
    EXPECT_EQ(m_announced.size(), 1u);

    // A file that others could read is narrowed on the next save.
    ::chmod(File().c_str(), 0644);
    JsonConnectionCertificate::SaveCertificateConfiguration(Contents("pkcs1.pem"));
    EXPECT_EQ(qdrm::test::FileMode(File()), 0600u);

    // A link to a file every user may read, in another folder, is replaced, never followed.
    TempFolder elsewhere;
    elsewhere.Write("shared.cfg", "{}");
    ASSERT_EQ(::chmod((elsewhere / "shared.cfg").c_str(), 0644), 0);
    std::filesystem::remove(File());
    std::filesystem::create_symlink(elsewhere / "shared.cfg", File());
    JsonConnectionCertificate::SaveCertificateConfiguration(Contents("pkcs8.pem"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(File())));
    EXPECT_EQ(qdrm::test::FileMode(File()), 0600u);
    EXPECT_EQ(TempFolder::Read(elsewhere / "shared.cfg"), "{}");
    EXPECT_EQ(qdrm::test::FileMode(elsewhere / "shared.cfg"), 0644u);
}

TEST_F(CertificateStore, KeepsTheKeysPasswordEncipheredAndNeedsItToLoad) {
    EXPECT_NE(FailureOf([&] {
                  JsonConnectionCertificate::SetCertificateConfiguration(Contents("pkcs1-encrypted.pem", "cert.pem", "wrong"));
              }),
              "<no failure>");
    EXPECT_FALSE(std::filesystem::exists(File()));

    JsonConnectionCertificate::SetCertificateConfiguration(Contents("pkcs1-encrypted.pem", "cert.pem", "s3cret"));
    EXPECT_EQ(TempFolder::Read(File()).find("s3cret"), std::string::npos);
    CertificateConfiguration loaded;
    JsonConnectionCertificate::LoadCertificateConfiguration(loaded);
    EXPECT_EQ(loaded.m_password, "s3cret");

    // A stored password that no longer deciphers leaves the key locked.
    rapidjson::Document stored = Stored();
    stored["password"].SetString("AAAAAAAAAAAAAAAAAAAAAA==");
    qdrm::json::SaveJSONFile(stored, File(), m_ignored);
    EXPECT_FALSE(JsonConnectionCertificate::HasCertificateConfiguration());
    EXPECT_THROW(JsonConnectionCertificate::LoadCertificateConfiguration(loaded), std::exception);
}

TEST_F(CertificateStore, ReadsFilesInOnSavingAndPathsOnLoading) {
    CertificateConfiguration byPath;
    byPath.m_privateKeyPath = Keys::Get().Path("pkcs8.pem");
    byPath.m_certificatePath = Keys::Get().Path("cert.pem");
    JsonConnectionCertificate::SetCertificateConfiguration(byPath);
    const rapidjson::Document stored = Stored();
    EXPECT_FALSE(stored.HasMember("certificate"));
    EXPECT_FALSE(stored.HasMember("private-key"));
    EXPECT_EQ(std::string(stored["private-key-content"].GetString()), Keys::Get().Text("pkcs8.pem"));

    // A file written by hand with paths only.
    m_folder.Write("certificate-unit-tests.cfg", "{\"certificate\": \"" + Keys::Get().Path("cert.pem") +
                                                     "\", \"private-key\": \"" + Keys::Get().Path("pkcs1.pem") + "\",}");
    CertificateConfiguration loaded;
    JsonConnectionCertificate::LoadCertificateConfiguration(loaded);
    EXPECT_EQ(loaded.m_privateKeyContent, Keys::Get().Text("pkcs1.pem"));

    byPath.m_privateKeyPath = m_folder / "missing.pem";
    EXPECT_THROW(JsonConnectionCertificate::SetCertificateConfiguration(byPath), boost::system::system_error);
}

TEST_F(CertificateStore, WaitsForAnAbsentKeyAndAnnouncesEveryClearing) {
    CertificateConfiguration waiting = Contents("pkcs8.pem");
    waiting.m_privateKeyContent = "absent";
    JsonConnectionCertificate::SetCertificateConfiguration(waiting);
    EXPECT_TRUE(m_announced.empty());
    EXPECT_TRUE(std::filesystem::exists(File()));
    EXPECT_FALSE(JsonConnectionCertificate::HasCertificateConfiguration());

    JsonConnectionCertificate::ClearCertificateConfiguration();
    EXPECT_FALSE(std::filesystem::exists(File()));
    JsonConnectionCertificate::ClearCertificateConfiguration();
    EXPECT_EQ(m_announced, (std::vector<bool>{false, false}));
    EXPECT_THROW(JsonConnectionCertificate::LoadCertificateConfiguration(waiting), boost::system::system_error);
}

}  // namespace
