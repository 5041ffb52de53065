#pragma once
// A client's script of command lines for one hub, as the REST command route takes it: the
// lines in a text/plain body, a line each.
#include <string>

#include "HttpTestClient.h"

namespace qdrm::test {

inline HttpTestClient::Request CommandScript(const std::string& serial, std::string lines) {
    auto post = HttpTestClient::Get("/api/v1/hubs/" + serial + "/command");
    post.method(boost::beast::http::verb::post);
    post.set(boost::beast::http::field::content_type, "text/plain");
    post.body() = std::move(lines);
    return post;
}

}  // namespace qdrm::test
