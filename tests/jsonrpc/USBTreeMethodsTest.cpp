// The USB tree methods over the lab fixture's tree: the tree by either method, and the
// descriptors of one node by serial number or location, with their refusals.
#include <gtest/gtest.h>

#include <string>

#include "JsonRpcTestSupport.h"
#include "USBTreeTestBed.h"

namespace qdrm::test {
namespace {

class USBTreeMethods : public USBTreeTestBed {
protected:
    void SetUp() override {
        USBTreeTestBed::SetUp();
        // The flag is static, so a value left by an earlier test would carry over into this one.
        // It is cleared before each test.
        lib::TaskManager::m_shuttingDown.store(false);
        Load("lab");
        MakeTree();
        Scan();
    }
    // The params are pasted into the request as raw JSON, so callers pass a complete array. A text
    // that does not parse is reported as a failure, but the call still goes on.
    std::string Call(const std::string& params, const std::string& method = "qdrm_get_usb") {
        rapidjson::Document request;
        EXPECT_TRUE(json::ParseJSONFileText(
            request, R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}"));
        json::DocumentCreator reply;
        m_api.Run(json::DocumentCreatorReference(reply), json::ConstValueReference(request));
        return json::ToString(reply.GetDocument(), false);
    }
    // The message is inserted without escaping, so it must not contain double quotes or
    // backslashes. Every refusal tested here has the code -32602.
    static std::string Error(const std::string& message) {
        return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")" + message + R"("}})";
    }

    // Declared before the API object, which takes it in its initializer; members are built in
    // order of declaration.
    RecordingConnection m_connection;
    api::JsonRpcApi m_api{m_connection};
};

TEST_F(USBTreeMethods, TheTreeByEitherMethod) {
    const std::string tree = Call("[]", "qdrm_get_usbtree");
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(tree.rfind(R"({"jsonrpc":"2.0","id":1,"result":[{)", 0), 0u) << tree;
    EXPECT_NE(tree.find(R"("SerialNumber":"PX7A0001")"), std::string::npos) << tree;
    EXPECT_NE(tree.find(R"("HostController":{"Type":)"), std::string::npos) << tree;
    EXPECT_EQ(Call(R"(["tree"])"), tree);
    EXPECT_EQ(Call(R"(["TREE"])"), tree);
}

TEST_F(USBTreeMethods, DescriptorsOfOneNode) {
    const std::string plain = Call(R"(["descriptors", "PX7A0001"])");
    EXPECT_EQ(plain.rfind(R"({"jsonrpc":"2.0","id":1,"result":{)", 0), 0u) << plain;
    EXPECT_EQ(plain.find("RawBytes"), std::string::npos) << plain;
    // The same node by its location (0x14110000).
    EXPECT_EQ(Call(R"(["descriptors", 336658432])"), plain);
    // Both forms show the same first bytes, 0x12 and 0x01, the length of 18 and the type of a
    // device descriptor. The format names are accepted in either case.
    EXPECT_NE(Call(R"(["descriptors", "PX7A0001", "HEX"])").find(R"("RawBytes":"1201)"), std::string::npos);
    EXPECT_NE(Call(R"(["descriptors", "PX7A0001", "base64"])").find(R"("RawBytes":"EgE)"), std::string::npos);

    EXPECT_EQ(Call(R"(["descriptors", 335544320])"),
              Error("No USB information for the USB node at 14000000 because the node is a USB Host Controller"));
    // 17956864 is 0x01120000, a well-formed location with no node.
    EXPECT_EQ(Call(R"(["descriptors", 17956864])"), Error("No USB node found matching location ID 01120000"));
    // 16920576 is 0x01023000. After the bus byte 01 the first port digit is 0, which ends the path
    // at depth 0, so the 2 and 3 behind it make it invalid.
    EXPECT_EQ(Call(R"(["descriptors", 16920576])"),
              Error("Invalid LocationID 01023000. There are trailing digits after depth 0"));
    EXPECT_EQ(Call(R"(["descriptors", null])"),
              Error("Usage: qdrm_get_usb('tree') or qdrm_get_usb('descriptors', locationID | serialNumber)"));
    EXPECT_EQ(Call(R"(["descriptors", -4])"),
              Error("qdrm_get_usb('descriptors') expects either a serial number or a location ID"));
    EXPECT_EQ(Call("[5]"), Error("Usage: qdrm_get_usb('tree'), qdrm_get_usb('endpoints') or "
                                 "qdrm_get_usb('descriptors', locationID | serialNumber)"));
}

}  // namespace
}  // namespace qdrm::test
