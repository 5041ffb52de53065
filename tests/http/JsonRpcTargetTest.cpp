// Where a target's JSON-RPC text starts, on a route path and elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "qdrmhttp/server/JsonRpcTarget.h"
#include "qdrmhttp/uri/URI.h"

namespace {

using qdrm::http::DecodeURI;
using qdrm::http::FindJsonRpcText;

constexpr std::size_t kNone = std::string::npos;

TEST(JsonRpcTarget, BracketsOnRoutesAreDataUnlessTheyCarryJsonRpc) {
    struct Case {
        const char* target;
        // What starts the JSON text in the decoded target, on another path and on a route; empty: none.
        const char* elsewhere;
        const char* onRoute;
    };
    for (const Case& c : {
             // The forms the JSON-RPC clients use stay JSON-RPC everywhere.
             Case{R"(/{"id":1})", R"({"id":1})", R"({"id":1})"},
             Case{"/%7B%22id%22%3A1%7D", R"({"id":1})", R"({"id":1})"},
             Case{"/[1]", "[1]", "[1]"},
             Case{R"(/?jsonrpc={"id":1})", R"({"id":1})", R"({"id":1})"},
             Case{"/?JsonRpc=%5B1%5D", "[1]", "[1]"},
             Case{R"(/?authorization=abc&jsonrpc={"id":1})", R"({"id":1})", R"({"id":1})"},
             Case{R"(/api/v1/hubs?jsonrpc={"id":1})", R"({"id":1})", R"({"id":1})"},
             // The text alone as the query, "=" inside it or not.
             Case{R"(/?{"id":1})", R"({"id":1})", R"({"id":1})"},
             Case{R"(/?{"a":"b=c"})", R"({"a":"b=c"})", R"({"a":"b=c"})"},
             // Data of a route: in a path segment, in a named argument.
             Case{"/api/v1/search/Pix%5Bel%5D", "[el]", ""},
             Case{"/?search=a%7B3%7D", "{3}", ""},
             Case{"/api/v1/hubs/%7Bx%7D/ports/1?note=[a]&b=%7B", "{x}/ports/1?note=[a]&b={", ""},
             // Data first, then the JSON text: the text is found after the data.
             Case{"/?search=a%7B3%7D&jsonrpc=%5B2%5D", "{3}&jsonrpc=[2]", "[2]"},
             Case{"/x/%5B1%5D?a=1&&jsonrpc=[2]", "[1]?a=1&&jsonrpc=[2]", "[2]"},
             Case{"/api/v1/hubs?verbose", "", ""},
             Case{"/", "", ""},
         }) {
        SCOPED_TRACE(c.target);
        const std::string decoded = DecodeURI(c.target);
        const std::size_t elsewhere = FindJsonRpcText(c.target, false);
        const std::size_t onRoute = FindJsonRpcText(c.target, true);
        EXPECT_EQ(elsewhere == kNone ? "" : decoded.substr(elsewhere), c.elsewhere);
        EXPECT_EQ(onRoute == kNone ? "" : decoded.substr(onRoute), c.onRoute);
    }
}

}  // namespace
