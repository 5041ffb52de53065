/*
 * Offers certificate and token checks by passing each call straight to JsonConnectionCertificate,
 * whose results and error texts come back unchanged.
 */
#include "qdrmhttp/certificate/CertificateStoreSecurity.h"

#include "qdrmhttp/certificate/JsonConnectionCertificate.h"

namespace qdrm::http {

bool CertificateStoreSecurity::HasCertificateConfiguration() {
    return JsonConnectionCertificate::HasCertificateConfiguration();
}

std::shared_ptr<boost::asio::ssl::context> CertificateStoreSecurity::CreateCertificateContext() {
    return JsonConnectionCertificate::CreateCertificateContext();
}

bool CertificateStoreSecurity::HaveJWKSConfig() { return JsonConnectionCertificate::HaveJWKSConfig(); }

bool CertificateStoreSecurity::ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token) {
    return JsonConnectionCertificate::ValidateJWT(error, scopes, token);
}

// Calls the same ValidateJWT name as above: the type of the second argument, a TokenGrant instead
// of a set of scopes, picks the overload.
bool CertificateStoreSecurity::ValidateToken(std::string& error, TokenGrant& grant, std::string_view token) {
    return JsonConnectionCertificate::ValidateJWT(error, grant, token);
}

}  // namespace qdrm::http
