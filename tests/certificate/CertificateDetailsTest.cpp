// The certificate described as JSON, and certificate times read as UTC.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "TestKeys.h"
#include "qdrmhttp/certificate/CertificateConfiguration.h"
#include "qdrmhttp/certificate/CertificateDetails.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::http::CertificateConfiguration;
using qdrm::test::Keys;

// The machine's zone is nine hours off UTC while a test runs.
class InTokyo : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because setenv may invalidate the pointer that getenv returned.
        if (const char* zone = ::getenv("TZ")) m_zone = zone;
        ::setenv("TZ", "Asia/Tokyo", 1);
        ::tzset();
    }
    // tzset comes last because the C library keeps the zone it has already read until told to read
    // TZ again.
    void TearDown() override {
        if (m_zone.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_zone.c_str(), 1);
        ::tzset();
    }
    std::string m_zone;
};

// Takes both ASN.1 forms: a two-digit year, as in 700101000000Z, and a four-digit one, as in
// 20500101000000Z.
std::int64_t TimeOf(const char* text) {
    ASN1_TIME* time = ::ASN1_TIME_new();
    ::ASN1_TIME_set_string(time, text);
    const std::int64_t seconds = qdrm::http::ASN1_GetTimeT(time);
    ::ASN1_TIME_free(time);
    return seconds;
}

TEST_F(InTokyo, ReadsCertificateTimesAsUtc) {
    // Read as Tokyo local time, this would give -32400, nine hours too early.
    EXPECT_EQ(TimeOf("700101000000Z"), 0);
    // Two-digit years 50 to 99 mean 19xx and 00 to 49 mean 20xx, so this is the last second the
    // short form can hold. The next line is one second later and needs four digits.
    EXPECT_EQ(TimeOf("491231235959Z"), 2524607999);  // 2049-12-31 23:59:59
    EXPECT_EQ(TimeOf("20500101000000Z"), 2524608000);
    // The fraction is dropped, giving the same whole second as the line above.
    EXPECT_EQ(TimeOf("20500101000000.5Z"), 2524608000);
}

std::unique_ptr<qdrm::json::DocumentCreator> Describe(const std::string& certificate) {
    CertificateConfiguration configuration;
    configuration.m_certificateContent = certificate;
    auto document = std::make_unique<qdrm::json::DocumentCreator>();
    qdrm::json::ValueReference root(*document);
    // A new document holds null; making it an object first means that a certificate which adds no
    // members reads as {}.
    root.GetValue().SetObject();
    configuration.PopulateConfigurationToJSON(root);
    return document;
}

std::string SerialFromOpenssl(const std::string& path) {
    const std::string out = qdrm::test::ChildProcess::OutputOf({"/usr/bin/openssl", "x509", "-in", path, "-noout", "-serial"});
    // openssl prints serial=<hex>, so the value starts just after the equals sign.
    return out.substr(out.find('=') + 1);
}

TEST_F(InTokyo, DescribesTheCertificate) {
    const auto described = Describe(Keys::Get().Text("cert.pem"));
    const rapidjson::Document& d = described->GetDocument();
    std::vector<std::string> members;
    for (const auto& m : d.GetObject()) members.emplace_back(m.name.GetString());
    // RapidJSON keeps members in the order they were added, so this comparison fixes their order
    // as well as their names.
    EXPECT_EQ(members, (std::vector<std::string>{"subject", "issuer", "serial_number", "algorithm", "extensions", "validity"}));
    EXPECT_EQ(qdrm::json::ToString(d["subject"], false), R"({"C":"GB","O":"Example","CN":"host"})");
    EXPECT_EQ(qdrm::json::ToString(d["issuer"], false), R"({"C":"GB","O":"Example","CN":"host"})");
    EXPECT_EQ(std::string(d["serial_number"].GetString()), SerialFromOpenssl(Keys::Get().Path("cert.pem")));
    EXPECT_EQ(std::string(d["algorithm"].GetString()), "sha256WithRSAEncryption");
    EXPECT_EQ(qdrm::json::ToString(d["extensions"], false), R"({"subjectAltName":["host.example","IP Address:127.0.0.1"]})");
    // Made just now for one day. openssl reads the clock once for each end, and on a loaded
    // machine seconds may pass between the two; a field read wrongly is minutes off or more.
    const std::int64_t notBefore = d["validity"]["not_before"].GetInt64();
    const std::int64_t lifetime = d["validity"]["not_after"].GetInt64() - notBefore;
    EXPECT_GE(lifetime, 86400);
    EXPECT_LE(lifetime, 86400 + 60);
    // The lifetime cannot reveal a zone error, since both ends would shift alike. Comparing with
    // the clock does: nine hours is 32400 seconds, far beyond 600.
    EXPECT_LT(std::llabs(notBefore - static_cast<std::int64_t>(::time(nullptr))), 600);
}

TEST_F(InTokyo, FindsAnAlternativeNameThatIsTheFirstExtensionAndDescribesNoText) {
    // OpenSSL numbers extensions from 0 and reports a missing one as -1, so index 0 must count as
    // found.
    const auto first = Describe(Keys::Get().Text("other-cert.pem"));
    EXPECT_EQ(qdrm::json::ToString(first->GetDocument()["extensions"], false), R"({"subjectAltName":["first.example"]})");

    // Covers text without PEM markers, markers around a body too short to be a certificate, and no
    // text.
    for (const char* text : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ""}) {
        const auto none = Describe(text);
        EXPECT_EQ(qdrm::json::ToString(none->GetDocument(), false), "{}") << text;
    }
}

}  // namespace
