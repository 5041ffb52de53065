// The server's own options on the configuration page: debug logging and the server
// certificate with its private key.
#include <filesystem>
#include <mutex>

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"
#include "qdrmhttp/config/ConfigurationPageOption.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/Logger.h"

namespace qdrm::http {

namespace {

using Type = ConfigurationPageOptionType;

// What the page shows for a configured key: never the key itself. The setter takes
// any text with a "*" back as "unchanged".
constexpr const char* kKeyPlaceholder = "********";

// The stored configuration as it stands, or an empty one.
CertificateConfiguration StoredConfiguration() {
    CertificateConfiguration configuration;
    try {
        JsonConnectionCertificate::ReadCertificateConfiguration(configuration);
    } catch (const std::exception&) {
        configuration = {};
    }
    return configuration;
}

std::string Given(const std::string& text) { return text == CertificateConfiguration::kAbsent ? std::string() : text; }

// The stored texts; empty when nothing is stored. Throws when a named file cannot be read.
std::string CertificateText(const CertificateConfiguration& configuration) {
    if (configuration.m_certificateContent.empty() && configuration.m_certificatePath.empty()) return {};
    return Given(configuration.GetCertificateContent());
}
std::string KeyText(const CertificateConfiguration& configuration) {
    if (configuration.m_privateKeyContent.empty() && configuration.m_privateKeyPath.empty()) return {};
    return Given(configuration.GetPrivateKeyContent());
}

// Browsers send text areas with CR LF line ends; the texts are kept with LF alone.
std::string WithoutCarriageReturns(std::string text) {
    std::erase(text, '\r');
    return text;
}

std::string GetLogging() { return std::filesystem::exists(lib::logger::Logger::GetLoggingConfigFilename()) ? "1" : "0"; }

std::string SetLogging(const std::string& value) {
    if (value == "1") {
        auto* logger = lib::logger::default_logger();
        const boost::system::error_code ec = logger ? logger->SetEnabledLoggingSections({{"*", true}})
                                                    : boost::system::errc::make_error_code(boost::system::errc::io_error);
        return ec ? "Could not enable debug logging : " + ec.message() : std::string();
    }
    std::error_code ec;
    std::filesystem::remove(lib::logger::Logger::GetLoggingConfigFilename(), ec);
    return ec ? "Could not remove logging config file : " + ec.message() : std::string();
}

std::string GetCertificate() {
    try {
        return CertificateText(StoredConfiguration());
    } catch (const std::exception&) {
        return {};
    }
}

std::string SetCertificate(const std::string& value) {
    if (value.empty()) return {};
    try {
        CertificateConfiguration configuration = StoredConfiguration();
        // The form sends the shown certificate back with every submission; the key that
        // belongs to it stays.
        if (WithoutCarriageReturns(value) == WithoutCarriageReturns(CertificateText(configuration)))
            return {};
        configuration.m_certificatePath.clear();
        configuration.m_certificateContent = WithoutCarriageReturns(value);
        // A new certificate waits for its key.
        configuration.m_privateKeyPath.clear();
        configuration.m_privateKeyContent = CertificateConfiguration::kAbsent;
        configuration.m_password.clear();
        JsonConnectionCertificate::SetCertificateConfiguration(configuration);
    } catch (const std::exception& e) {
        return std::string("Could not set certificate : ") + e.what();
    }
    return {};
}

std::string GetPrivateKey() {
    try {
        return KeyText(StoredConfiguration()).empty() ? std::string() : kKeyPlaceholder;
    } catch (const std::exception&) {
        return {};
    }
}

std::string SetPrivateKey(const std::string& value) {
    if (value.empty() || value.find('*') != std::string::npos) return {};
    try {
        CertificateConfiguration configuration = StoredConfiguration();
        configuration.m_privateKeyPath.clear();
        configuration.m_privateKeyContent = WithoutCarriageReturns(value);
        JsonConnectionCertificate::SetCertificateConfiguration(configuration);
    } catch (const std::exception& e) {
        return std::string("Could not set private key : ") + e.what();
    }
    return {};
}

void Add(const char* key, const char* title, ConfigurationPageOption::Getter getter,
         ConfigurationPageOption::Setter setter, Type type, const char* help) {
    auto& options = ConfigurationPage::m_options;
    options.emplace_back(key, title, std::move(getter), std::move(setter), type);
    options.back().m_help = help;
}

}  // namespace

void SocketConnection::SetupConfigPage() {
    // Once per process, however often a server is made.
    static std::once_flag registered;
    std::call_once(registered, [] {
        Add("logging", "Debug Logging", GetLogging, SetLogging, Type::Checkbox,
            "Enable debug logging for the API. This is useful for diagnostics when communicating with Quendarium "
            "support.");
        Add("certificate", "Configure API Certificate", GetCertificate, SetCertificate, Type::MultiLineText,
            "The certificate used for the server. This is required for HTTPS connections. Both the certificate and "
            "private key are required.");
        Add("private-key", "Configure API Private Key", GetPrivateKey, SetPrivateKey, Type::MultiLineText,
            "The private key used for the certificate. This is required for HTTPS connections. Both the certificate "
            "and private key are required. For security, the private key is not shown if already configured.");
    });
}

}  // namespace qdrm::http
