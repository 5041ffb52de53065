#pragma once
// What a validated bearer token grants a connection, and for how long.
#include <cstdint>
#include <set>
#include <string>

#include "qdrmhttp/server/JWTScopeType.h"

namespace qdrm::http {

struct TokenGrant {
    std::set<JWTScopeType> scopes;
    // The organisation that issued the token; empty when not known.
    std::string organisation;
    // The last second (since the epoch) the token is accepted; 0 when no end is known.
    std::int64_t validUntil = 0;
};

}  // namespace qdrm::http
