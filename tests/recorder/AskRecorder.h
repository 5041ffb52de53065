#pragma once
// One request to the recorder's HTTP handler in this process, as from a browser on this
// computer; the recorder singleton must exist.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qdrmhttp/server/Message.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm::test {

inline http::Response AskRecorder(const std::string& target) {
    namespace beast_http = boost::beast::http;
    auto connection = std::make_shared<RecorderClientConnection>(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7000), false);
    auto request = std::make_shared<http::Request>(beast_http::verb::get, target, 11);
    request->set(beast_http::field::host, "localhost");
    http::Response response;
    EXPECT_TRUE(connection->OnHttpApiRequest(response, request)) << target;
    return response;
}

}  // namespace qdrm::test
