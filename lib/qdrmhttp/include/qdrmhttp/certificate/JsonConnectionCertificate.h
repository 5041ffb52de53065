#pragma once
// The server certificate store ("certificate.cfg" in the settings folder) and the checks
// of bearer tokens against the key sets of the organisations in the organisation file.
// Every operation reads or writes the files anew; nothing is kept in memory but the two
// callback lists and, for a few minutes, the identity providers' documents.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "qdrmhttp/certificate/CertificateConfiguration.h"
#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmhttp/server/TokenGrant.h"
#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/json/RapidJson.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http {

// A failure of a token, a key set or an organisation's configuration.
class jwt_exception : public qdrm::exception {
public:
    explicit jwt_exception(std::string message) { m_message = std::move(message); }
};

class JsonConnectionCertificate {
public:
    JsonConnectionCertificate() = delete;

    // Reads and checks the stored configuration, which must build a TLS context; throws on any problem.
    static void LoadCertificateConfiguration(CertificateConfiguration& configuration);
    // The stored configuration as it stands, unchecked (a certificate may still wait for
    // its key); throws when the file cannot be read.
    static void ReadCertificateConfiguration(CertificateConfiguration& configuration);
    // Writes the file (mode 0600) with the contents of the record, files read in.
    static void SaveCertificateConfiguration(const CertificateConfiguration& configuration);
    // Checks, saves and announces true; throws, the file unchanged, when the texts or
    // the TLS context they make are not right.
    static void SetCertificateConfiguration(const CertificateConfiguration& configuration);
    // Deletes the file (a missing one is no error) and announces false.
    static void ClearCertificateConfiguration();
    static bool HasCertificateConfiguration();
    static std::shared_ptr<boost::asio::ssl::context> CreateCertificateContext();
    // A server context (TLS 1.2 at least) with the chain and key; throws when they do not make one.
    static std::shared_ptr<boost::asio::ssl::context> CreateCertificateContext(
        const CertificateConfiguration& configuration);
    static bool ValidateCertificateConfiguration(const CertificateConfiguration& configuration);
    // The PEM header checks; throws qdrm::exception.
    static void ValidateFileContents(const CertificateConfiguration& configuration);
    // An unencrypted PKCS#8 key or a PKCS#1 RSA key, from the first character.
    static bool IsPrivateKeyContent(std::string_view text);
    static bool IsCertificateContent(std::string_view text);
    static bool IsPrivateKeyFile(const std::filesystem::path& path);
    static bool IsCertificateFile(const std::filesystem::path& path);

    // A bearer token is valid, with the scopes it grants in `scopes` (replaced); false
    // with the reason in `error`. Never throws. The identity providers' documents are
    // kept a few minutes (fetched again for a key the kept set lacks).
    static bool ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token);
    // As above, with the issuing organisation and the end of the grant.
    static bool ValidateJWT(std::string& error, TokenGrant& grant, std::string_view token);
    // How long the identity providers' documents are kept (5 minutes; zero keeps none),
    // and after how long a kept key set is fetched again for a key it lacks (30 s);
    // forgets what is kept. For benchmarks and tests.
    static void SetIdentityDocumentTimes(std::chrono::seconds timeToLive, std::chrono::seconds renewAfter);
    // Organisations that may issue tokens are configured (the organisation file loads).
    static bool HaveJWKSConfig();
    // Checks the source (a text or an object with "jwks_uri") by fetching it, stores it
    // under the id and announces it; throws on failure.
    static void AddJWKOrganisation(std::string_view id, const rapidjson::Value& source);
    static void RemoveJWKOrganisation(std::string_view id);
    // One organisation's entry as an object; throws http_exception 404 when there is none.
    static bool GetJWKOrganisation(rapidjson::Document& entry, std::string_view id);
    // The organisation's key set and the issuer its OpenID document names (empty when it names none).
    static void LoadJWK(std::string& keySet, std::string& issuer, std::string_view id);
    static void ValidateJWKConfiguration(const rapidjson::Value& source);
    static void ValidateJWKConfigurationString(std::string_view uri);
    static void ValidateJWKConfigurationObject(const rapidjson::Value& document);

    // true after a certificate was set, false after it was cleared.
    static inline lib::Callbacks<std::function<void(bool)>> m_onCertificateChanged;
    // The organisation id and true after an organisation was added, false after it was removed.
    static inline lib::Callbacks<std::function<void(const std::string&, bool)>> m_onAuthorizationChanged;
};

// The store's file: "certificate.cfg" in the settings folder ("certificate-unit-tests.cfg"
// for programs named "ut-..."); throws when the program's name is unknown.
std::filesystem::path GetKeyStorageFilename();

namespace detail {
// The file as a JSON document (comments and trailing commas allowed); throws.
void LoadJSONFile(rapidjson::Document& document, const std::filesystem::path& path);
// Pretty-printed, mode 0600; throws.
void SaveJSONFile(const rapidjson::Value& document, const std::filesystem::path& path);
// The password enciphered under the private key's PEM text, as Base64; false on failure.
bool EncryptPassword(std::string& out, std::string_view password, std::string_view keyMaterial);
bool DecryptPassword(std::string& out, std::string_view stored, std::string_view keyMaterial);
}  // namespace detail

}  // namespace qdrm::http
