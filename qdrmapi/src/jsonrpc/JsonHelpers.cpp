#include "qdrmapi/jsonrpc/JsonHelpers.h"

namespace qdrm::api {

const http::JWTScopeType JsonHelpers::SCOPE_API_NONE{};
const http::JWTScopeType JsonHelpers::SCOPE_API_READ{"API.Read"};
const http::JWTScopeType JsonHelpers::SCOPE_API_WRITE{"API.Write"};
const http::JWTScopeType JsonHelpers::SCOPE_API_ADMIN{"API.Admin"};
const http::JWTScopeType JsonHelpers::SCOPE_API_DFU{"API.DFU"};

}  // namespace qdrm::api
