// The one builder of the recorder's JSON-RPC requests, which the collector and the
// notification watcher both send.
#include <gtest/gtest.h>

#include "qdrmlib/json/JsonText.h"
#include "qdrmlib/json/RapidJson.h"
#include "qdrmrecorder/JsonRpcRequest.h"

namespace {

TEST(JsonRpcRequest, ArgumentsKeepTheirOrderAndKindAndTextsAreEscaped) {
    rapidjson::Document request;
    qdrm::MakeJsonRpcRequest(request, 7, "qdrm_connection_data", {"HUB \"1\"\\", "protobuf", true});
    EXPECT_EQ(qdrm::json::ToString(request, false),
              R"({"jsonrpc":"2.0","id":7,"method":"qdrm_connection_data","params":["HUB \"1\"\\","protobuf",true]})");
    qdrm::MakeJsonRpcRequest(request, 0, "qdrm_discover", {});
    EXPECT_EQ(qdrm::json::ToString(request, false), R"({"jsonrpc":"2.0","id":0,"method":"qdrm_discover","params":[]})");
}

}  // namespace
