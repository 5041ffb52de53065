#pragma once
// The server's TLS certificate (or chain, leaf first), its private key and the key's
// password, each given as PEM text or as a file to read it from.
#include <filesystem>
#include <string>
#include <string_view>

#include "qdrmlib/json/ValueReference.h"

namespace qdrm::http {

class CertificateConfiguration {
public:
    // A key or certificate that has not been given yet: its check is skipped, and a
    // configuration whose key is absent builds no TLS context and announces nothing.
    static constexpr std::string_view kAbsent = "absent";

    // The content when there is one, otherwise the file's whole text; throws
    // boost::system::system_error when that file cannot be read.
    std::string GetPrivateKeyContent() const;
    std::string GetCertificateContent() const;

    // Adds the first certificate's "subject", "issuer", "serial_number", "algorithm",
    // "extensions" and "validity" to `object`; writes nothing for text that is no certificate.
    void PopulateConfigurationToJSON(json::ValueReference object) const;

    std::filesystem::path m_privateKeyPath;
    std::filesystem::path m_certificatePath;
    std::string m_privateKeyContent;
    std::string m_certificateContent;
    // The key's password in the clear, in memory only.
    std::string m_password;
};

}  // namespace qdrm::http
