#pragma once
// The network server's certificate and token checks done by the certificate store and
// the organisations of the organisation file. A service sets it (ConnectionSecurity::Set)
// before its server starts.
#include "qdrmhttp/server/ConnectionSecurity.h"

namespace qdrm::http {

class CertificateStoreSecurity : public ConnectionSecurity {
public:
    bool HasCertificateConfiguration() override;
    std::shared_ptr<boost::asio::ssl::context> CreateCertificateContext() override;
    bool HaveJWKSConfig() override;
    bool ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token) override;
    bool ValidateToken(std::string& error, TokenGrant& grant, std::string_view token) override;
};

}  // namespace qdrm::http
