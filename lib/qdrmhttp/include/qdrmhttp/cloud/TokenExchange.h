#pragma once
// The client-credentials exchange of one organisation of the organisation file: its
// secret for a bearer token of one audience and scope. Nothing is cached; every token
// is a whole exchange.
#include <string>
#include <string_view>

#include "qdrmhttp/cloud/AccessToken.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"

namespace qdrm::http::cloud {

class TokenExchange {
public:
    // `audience` must outlive the exchange (one of the CloudConfiguration constants).
    TokenExchange(std::string_view organisationId, std::string_view audience);
    TokenExchange(OrganizationConfig configuration, std::string_view audience);

    // Fetches the organisation's OpenID configuration, then asks its token endpoint for
    // a token of `scope` (space-separated scope names), each request one try within the
    // token request deadline. Never throws for network or protocol failures: the token says
    // what failed. A token endpoint that refuses the secret (see
    // AccessToken::m_secretRefused) removes the organisation from the organisation file.
    AccessToken GetAccessToken(std::string_view scope) const;

    // Removes the organisation's whole entry from the organisation file, kept in the file
    // of removed organisations (OrganizationConfig::RemoveOrganisations); the removal is
    // logged with `why` (the answer that caused it).
    static void RemoveOrganization(std::string_view organisationId, std::string_view why);
    // The address requests with a token from `tokenEndpoint` for `audience` go to.
    static std::string BaseAddress(std::string_view tokenEndpoint, std::string_view audience);

    OrganizationConfig m_configuration;
    std::string_view m_audience;
};

// Checks every organisation of the organisation file with the cloud once and removes
// those the cloud rejects; run as a job when a service's server starts.
void ValidateCloudConfiguration();

}  // namespace qdrm::http::cloud
