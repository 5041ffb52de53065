/*
 * Pins the text that belongs to each JSON-RPC error code, and checks that other numbers, success
 * among them, give a null pointer instead of a text.
 */
#include <gtest/gtest.h>

#include <string>

#include "qdrmhttp/jsonrpc/JsonRpcApiErrorCodes.h"

namespace {

using qdrm::http::GetJsonRpcApiErrorCodeString;
using qdrm::http::JsonRpcApiErrorCodes;

TEST(JsonRpcApiErrorCodes, EveryCodeHasItsFixedText) {
    // The numbers are written out instead of being taken from the enum, so a changed enum value or
    // a reworded text fails here. A new code needs a row of its own to be covered.
    const std::pair<std::int32_t, const char*> table[] = {
        {-32700, "Parse error"},
        {-32600, "Invalid request"},
        {-32601, "Method not found"},
        {-32602, "Invalid params"},
        {-32603, "Internal error"},
        {-32000, "No memory to spare"},
        {-10001, "ID not found"},
        {-10002, "No handling thread"},
        {-10003, "Key not found"},
        {-10004, "Error setting value"},
        {-10005, "Invalid handle"},
        {-10006, "Timeout on communication"},
        {-10007, "Socket connection to remote has dropped"},
        {-10008, "This method has been removed"},
        {-10009, "System not ready. Try again"},
        {-10010, "Error performing firmware update"},
        {-10011, "Firmware file error"},
        {-10012, "Device not found"},
        {-10013, "Hub not found"},
        {-10014, "Could not open serial port connection to hub"},
        {-10015, "Invalid dynamic hub specified"},
        {-10016, "Hub is locked"},
        {-10017, "Missing firmware"},
        {-10018, "Permission denied"},
    };
    for (const auto& [code, text] : table) {
        const char* found = GetJsonRpcApiErrorCodeString(code);
        ASSERT_NE(found, nullptr) << code;
        EXPECT_STREQ(found, text) << code;
    }
    EXPECT_STREQ(GetJsonRpcApiErrorCodeString(JsonRpcApiErrorCodes::HubLocked), "Hub is locked");
}

TEST(JsonRpcApiErrorCodes, SuccessAndUnknownValuesHaveNoText) {
    // Mostly neighbours of known codes: -10000 and -10019 enclose the run from -10001 to -10018,
    // -32604 follows -32603, and 10001 is a known code without its sign.
    for (const std::int32_t code : {0, 1, -1, -32001, -32099, -32604, -10000, -10019, 10001})
        EXPECT_EQ(GetJsonRpcApiErrorCodeString(code), nullptr) << code;
}

}  // namespace
