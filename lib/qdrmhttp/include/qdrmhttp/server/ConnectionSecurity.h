#pragma once
// What the network server needs of the certificate store and the token checks: whether
// a server certificate is configured, its TLS context, and bearer-token validation. The
// default has no certificate and no token configuration, so the server listens on the
// loopback address only, serves no TLS, and no token is ever valid.
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmhttp/server/TokenGrant.h"

namespace boost::asio::ssl {
class context;
}

namespace qdrm::http {

class ConnectionSecurity {
public:
    virtual ~ConnectionSecurity() = default;

    virtual bool HasCertificateConfiguration() { return false; }
    // The TLS server context of the configured certificate; throws when it cannot be built.
    virtual std::shared_ptr<boost::asio::ssl::context> CreateCertificateContext() { return nullptr; }
    // Organisations that may issue tokens are configured.
    virtual bool HaveJWKSConfig() { return false; }
    // True with the token's scopes when it is valid; otherwise false with the reason.
    virtual bool ValidateJWT(std::string& error, std::set<JWTScopeType>& scopes, std::string_view token) {
        static_cast<void>(scopes);
        static_cast<void>(token);
        error = "No token validation configured";
        return false;
    }
    // As ValidateJWT, with the issuer and the end of the grant where the check knows
    // them. May take a while (documents fetched): never called on a network thread.
    virtual bool ValidateToken(std::string& error, TokenGrant& grant, std::string_view token) {
        return ValidateJWT(error, grant.scopes, token);
    }

    // The process's instance; the default one until Set replaces it.
    static std::shared_ptr<ConnectionSecurity> Get();
    static void Set(std::shared_ptr<ConnectionSecurity> security);
};

}  // namespace qdrm::http
