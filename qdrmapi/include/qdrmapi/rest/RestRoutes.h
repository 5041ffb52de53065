#pragma once
// The REST API's routes as data (verb, key, scope) and the matching of a request path
// against a route key. Free of the HTTP message types, so tools and tests can read the
// routing without the network library's headers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdrm::api {

struct RestRouteName {
    std::string verb;   // "GET", "POST" or "DELETE"
    std::string key;    // "api/v1/hubs/{hubId}"; five keys begin with "/"
    std::string scope;  // the scope a token must grant; empty for none
    bool alwaysRequireScope = false;
};

// Every route of the REST API: the GET routes, then POST, then DELETE, each in key order.
std::vector<RestRouteName> ListRestRoutes();

// Appends the path's segments to `out`: a leading separator is skipped, every further
// one ends a segment (so empty segments stay), and the text after the last is always
// appended (an empty path gives one empty segment).
void SplitPathElements(std::vector<std::string>& out, std::string_view path, char separator);

// Parameter name and the request segment it captured, in key order.
using PathCaptures = std::vector<std::pair<std::string, std::string>>;

// Whether the key matches the request's segments: as many segments, each literal one
// equal byte for byte, each parameter ("{name}") filled by a non-empty segment. On a
// match `captures` holds the parameters; otherwise its content is unspecified.
bool MatchRouteKey(std::string_view key, const std::vector<std::string>& requestSegments, PathCaptures& captures);

}  // namespace qdrm::api
