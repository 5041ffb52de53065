#pragma once
// What the JSON-RPC and the REST API share: the scopes their tables require.
#include "qdrmhttp/server/JWTScopeType.h"

namespace qdrm::api {

class JsonHelpers {
public:
    // Needs no grant.
    static const http::JWTScopeType SCOPE_API_NONE;
    static const http::JWTScopeType SCOPE_API_READ;
    static const http::JWTScopeType SCOPE_API_WRITE;
    static const http::JWTScopeType SCOPE_API_ADMIN;
    static const http::JWTScopeType SCOPE_API_DFU;
};

}  // namespace qdrm::api
