// The server certificate store: certificate.cfg read, checked, written and removed.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

#include "OpenSslText.h"
#include "files/PrivateFile.h"
#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/StringCipher.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::http {

namespace {

namespace asio_ssl = boost::asio::ssl;

constexpr std::string_view kPkcs8Header = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kRsaHeader = "-----BEGIN RSA PRIVATE KEY-----";
constexpr std::string_view kCertificateHeader = "-----BEGIN CERTIFICATE-----";

// Set, clear and save write the one file; they take turns.
std::mutex& StoreMutex() {
    static std::mutex mutex;
    return mutex;
}

// A member that must be a text when present.
bool ReadText(const rapidjson::Document& document, const char* name, std::string& out) {
    const auto found = document.FindMember(name);
    if (found == document.MemberEnd()) return false;
    if (!found->value.IsString()) throw std::runtime_error(std::string("\"") + name + "\" is not a text");
    out.assign(found->value.GetString(), found->value.GetStringLength());
    return true;
}

// An empty file counts as read, with no content.
void ReadInto(std::string& content, const std::filesystem::path& path) {
    if (path.empty()) return;
    boost::system::error_code ec;
    if (!lib::ReadFile(content, path, ec) && ec && ec.value() != ENODATA) throw boost::system::system_error(ec);
}

void SaveLocked(const CertificateConfiguration& configuration) {
    CertificateConfiguration copy = configuration;
    if (copy.m_certificateContent.empty()) ReadInto(copy.m_certificateContent, copy.m_certificatePath);
    if (copy.m_privateKeyContent.empty()) ReadInto(copy.m_privateKeyContent, copy.m_privateKeyPath);

    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    auto add = [&](const char* name, const std::string& text) {
        document.AddMember(rapidjson::StringRef(name), rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator),
                           allocator);
    };
    if (!copy.m_certificatePath.empty() && copy.m_certificateContent.empty()) add("certificate", copy.m_certificatePath.string());
    if (!copy.m_privateKeyPath.empty() && copy.m_privateKeyContent.empty()) add("private-key", copy.m_privateKeyPath.string());
    add("certificate-content", copy.m_certificateContent);
    add("private-key-content", copy.m_privateKeyContent);
    if (!copy.m_password.empty()) {
        std::string stored;
        if (!detail::EncryptPassword(stored, copy.m_password, copy.m_privateKeyContent)) stored.clear();
        add("password", stored);
    }
    detail::SaveJSONFile(document, GetKeyStorageFilename());
}

}  // namespace

std::filesystem::path GetKeyStorageFilename() {
    std::filesystem::path executable;
    boost::system::error_code ec;
    if (!lib::GetExecutableFilename(executable, ec)) throw boost::system::system_error(ec);
    const std::string name = executable.filename().string();
    return lib::Settings::m_settingsPath / (name.starts_with("ut-") ? "certificate-unit-tests.cfg" : "certificate.cfg");
}

namespace detail {

void LoadJSONFile(rapidjson::Document& document, const std::filesystem::path& path) {
    boost::system::error_code ec;
    rapidjson::ParseResult parsed;
    if (json::LoadJSONFile(document, path, ec, &parsed)) return;
    if (ec) throw boost::system::system_error(ec);
    throw qdrm::exception("Failed to parse JSON file : %s", json::GetRapidJsonParseErrorString(parsed.Code()));
}

void SaveJSONFile(const rapidjson::Value& document, const std::filesystem::path& path) {
    boost::system::error_code ec;
    if (!WritePrivateFile(json::ToString(document, true), path, ec)) throw boost::system::system_error(ec);
}

bool EncryptPassword(std::string& out, std::string_view password, std::string_view keyMaterial) {
    std::string cipher;
    if (!lib::EncryptString(cipher, password, keyMaterial)) return false;
    out = base64::Encode(cipher);
    return true;
}

bool DecryptPassword(std::string& out, std::string_view stored, std::string_view keyMaterial) {
    try {
        return lib::DecryptString(out, base64::Decode(stored), keyMaterial);
    } catch (const base64::parse_error&) {
        return false;
    }
}

}  // namespace detail

bool JsonConnectionCertificate::IsPrivateKeyContent(std::string_view text) {
    return text.starts_with(kPkcs8Header) || text.starts_with(kRsaHeader);
}

bool JsonConnectionCertificate::IsCertificateContent(std::string_view text) { return text.starts_with(kCertificateHeader); }

bool JsonConnectionCertificate::IsPrivateKeyFile(const std::filesystem::path& path) {
    std::string text;
    boost::system::error_code ec;
    return lib::ReadFile(text, path, ec) && IsPrivateKeyContent(text);
}

bool JsonConnectionCertificate::IsCertificateFile(const std::filesystem::path& path) {
    std::string text;
    boost::system::error_code ec;
    return lib::ReadFile(text, path, ec) && IsCertificateContent(text);
}

void JsonConnectionCertificate::ValidateFileContents(const CertificateConfiguration& configuration) {
    const std::string key = configuration.GetPrivateKeyContent();
    const std::string certificate = configuration.GetCertificateContent();
    if (key != CertificateConfiguration::kAbsent && !IsPrivateKeyContent(key))
        throw qdrm::exception("Private key content is not valid");
    if (certificate != CertificateConfiguration::kAbsent && !IsCertificateContent(certificate))
        throw qdrm::exception("Certificate content is not valid");
}

std::shared_ptr<asio_ssl::context> JsonConnectionCertificate::CreateCertificateContext(
    const CertificateConfiguration& configuration) {
    auto context = std::make_shared<asio_ssl::context>(asio_ssl::context::tls_server);
    ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // An idle connection holds no record buffers (some 34 KiB): thousands of them wait
    // between their requests.
    ::SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code ec;
    // Always answered from here: without a callback OpenSSL would ask on the terminal.
    context->set_password_callback([password = configuration.m_password](std::size_t, asio_ssl::context::password_purpose) {
        return password;
    }, ec);
    if (ec) throw boost::system::system_error(ec, "set_password_callback");
    context->set_options(asio_ssl::context::default_workarounds);
    const std::string certificate = configuration.GetCertificateContent();
    const std::string key = configuration.GetPrivateKeyContent();
    context->use_certificate_chain(boost::asio::buffer(certificate), ec);
    if (ec) throw boost::system::system_error(ec, "use_certificate_chain");
    context->use_private_key(boost::asio::buffer(key), asio_ssl::context::pem, ec);
    if (ec) throw boost::system::system_error(ec, "use_private_key");
    return context;
}

std::shared_ptr<asio_ssl::context> JsonConnectionCertificate::CreateCertificateContext() {
    CertificateConfiguration configuration;
    LoadCertificateConfiguration(configuration);
    return CreateCertificateContext(configuration);
}

bool JsonConnectionCertificate::ValidateCertificateConfiguration(const CertificateConfiguration& configuration) {
    return CreateCertificateContext(configuration) != nullptr;
}

void JsonConnectionCertificate::LoadCertificateConfiguration(CertificateConfiguration& configuration) {
    CertificateConfiguration loaded;
    ReadCertificateConfiguration(loaded);
    ValidateFileContents(loaded);
    CreateCertificateContext(loaded);
    configuration = std::move(loaded);
}

void JsonConnectionCertificate::ReadCertificateConfiguration(CertificateConfiguration& configuration) {
    rapidjson::Document document;
    detail::LoadJSONFile(document, GetKeyStorageFilename());
    if (!document.IsObject()) throw std::runtime_error("The certificate file holds no JSON object");

    CertificateConfiguration loaded;
    std::string certificatePath, keyPath;
    if (document.HasMember("certificate-content") && document.HasMember("private-key-content")) {
        ReadText(document, "certificate-content", loaded.m_certificateContent);
        ReadText(document, "private-key-content", loaded.m_privateKeyContent);
    } else if (ReadText(document, "certificate", certificatePath) && ReadText(document, "private-key", keyPath)) {
        loaded.m_certificatePath = certificatePath;
        loaded.m_privateKeyPath = keyPath;
        ReadInto(loaded.m_certificateContent, loaded.m_certificatePath);
        ReadInto(loaded.m_privateKeyContent, loaded.m_privateKeyPath);
    }
    std::string stored;
    if (document.HasMember("password") && document["password"].IsString() && ReadText(document, "password", stored))
        if (!detail::DecryptPassword(loaded.m_password, stored, loaded.m_privateKeyContent)) loaded.m_password.clear();
    configuration = std::move(loaded);
}

void JsonConnectionCertificate::SaveCertificateConfiguration(const CertificateConfiguration& configuration) {
    std::lock_guard lock(StoreMutex());
    SaveLocked(configuration);
}

namespace {

// The server's certificate must be good now: one that has expired or is not valid yet
// would make every client refuse the service. Throws with the date.
void CheckCertificateDates(const std::string& pem) {
    const detail::BioPtr input(::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<X509, decltype(&::X509_free)> certificate(
        input ? ::PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr, &::X509_free);
    if (!certificate) throw qdrm::exception("Certificate content is not valid");
    auto date = [](const ASN1_TIME* time) {
        const detail::BioPtr out = detail::NewMemoryBio();
        if (!out || ::ASN1_TIME_print(out.get(), time) != 1) return std::string("an unreadable date");
        return detail::TakeText(out.get());
    };
    const ASN1_TIME* notBefore = ::X509_get0_notBefore(certificate.get());
    const ASN1_TIME* notAfter = ::X509_get0_notAfter(certificate.get());
    if (::X509_cmp_current_time(notBefore) > 0)
        throw qdrm::exception("The certificate is not valid before %s", date(notBefore).c_str());
    if (::X509_cmp_current_time(notAfter) < 0)
        throw qdrm::exception("The certificate expired on %s", date(notAfter).c_str());
}

}  // namespace

void JsonConnectionCertificate::SetCertificateConfiguration(const CertificateConfiguration& configuration) {
    const bool keyGiven = configuration.GetPrivateKeyContent() != CertificateConfiguration::kAbsent;
    {
        std::lock_guard lock(StoreMutex());
        ValidateFileContents(configuration);
        if (const std::string certificate = configuration.GetCertificateContent();
            certificate != CertificateConfiguration::kAbsent)
            CheckCertificateDates(certificate);
        if (keyGiven) CreateCertificateContext(configuration);
        SaveLocked(configuration);
    }
    if (keyGiven) m_onCertificateChanged.Notify(true);
}

void JsonConnectionCertificate::ClearCertificateConfiguration() {
    {
        std::lock_guard lock(StoreMutex());
        std::error_code ec;
        if (!std::filesystem::remove(GetKeyStorageFilename(), ec) && ec && ec != std::errc::no_such_file_or_directory)
            throw std::filesystem::filesystem_error("Could not remove the certificate file", GetKeyStorageFilename(), ec);
    }
    m_onCertificateChanged.Notify(false);
}

bool JsonConnectionCertificate::HasCertificateConfiguration() {
    try {
        CertificateConfiguration configuration;
        LoadCertificateConfiguration(configuration);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace qdrm::http
