// The saved USB-tree file holds one serialised USBTreeSavedData; its wire form is
// checked against protoc's reading of the schema and against fixed bytes.
#include <gtest/gtest.h>

#include <string>

#include "Protoc.h"
#include "USBTreeSavedData.pb.h"
#include "WireHelpers.h"

namespace pbs = qdrm::pbs;
using qdrm::test::Bytes;
using qdrm::test::Hex;
using qdrm::test::LogCapture;

namespace {

// Pins how a map from host controller keys to peak figures is written and read as protobuf. Put
// builds messages whose bytes are compared with fixed hex or with protoc's text; in the other
// direction, protoc's encoding is parsed back. The remaining tests cover a key that is not valid
// UTF-8, with the runtime's log captured, and the full type names.
const char* const kTreeSchema = "USBTreeSavedData.proto";

void Put(pbs::USBTreeSavedData& data, const std::string& key, unsigned memory, unsigned endpoints) {
    auto& usage = (*data.mutable_m_hostcontrollers())[key];
    usage.set_m_peakmemory(memory);
    usage.set_m_peakendpoints(endpoints);
}

}  // namespace

TEST(USBTreeSavedDataSchema, WritesTheExactBytes) {
    pbs::USBTreeSavedData data;
    Put(data, "k", 1, 2);
    // 0A opens map field 1 and 09 is its length: three bytes of key (0A 01 6B, "k") and six of
    // value (12 04, then 08 01 for the memory and 10 02 for the endpoints).
    EXPECT_EQ(Hex(data.SerializeAsString()), "0A 09 0A 01 6B 12 04 08 01 10 02");

    // Key and value are written even when they are default.
    pbs::USBTreeSavedData empty;
    Put(empty, "", 0, 0);
    EXPECT_EQ(Hex(empty.SerializeAsString()), "0A 04 0A 00 12 00");
}

TEST(USBTreeSavedDataSchema, DecodesWithProtoc) {
    pbs::USBTreeSavedData data;
    // 4000000000 lies above 2147483647, so a field read as signed 32-bit would not print this
    // number.
    Put(data, "PCI0@14,0", 4000000000u, 32);
    const auto result = qdrm::test::ProtocDecode("qdrm.pbs.USBTreeSavedData", kTreeSchema, data.SerializeAsString());
    ASSERT_EQ(result.m_exitCode, 0) << result.m_err;
    EXPECT_EQ(result.m_out, R"(m_hostControllers {
  key: "PCI0@14,0"
  value {
    m_peakMemory: 4000000000
    m_peakEndpoints: 32
  }
}
)");
}

TEST(USBTreeSavedDataSchema, ProtocEncodedFileParsesAndTheLaterDuplicateKeyWins) {
    const auto result = qdrm::test::ProtocEncode("qdrm.pbs.USBTreeSavedData", kTreeSchema, R"(
        m_hostControllers { key: "xhci-1" value { m_peakMemory: 5000 m_peakEndpoints: 12 } }
        m_hostControllers { key: "xhci-2" value { m_peakMemory: 700 } }
        m_hostControllers { key: "xhci-1" value { m_peakMemory: 6000 m_peakEndpoints: 9 } })");
    ASSERT_EQ(result.m_exitCode, 0) << result.m_err;

    pbs::USBTreeSavedData data;
    ASSERT_TRUE(data.ParseFromString(result.m_out)) << Hex(result.m_out);
    const auto& map = data.m_hostcontrollers();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("xhci-1").m_peakmemory(), 6000u);
    EXPECT_EQ(map.at("xhci-1").m_peakendpoints(), 9u);
    EXPECT_EQ(map.at("xhci-2").m_peakmemory(), 700u);
    // The text gave xhci-2 no endpoints, and an absent number reads as 0.
    EXPECT_EQ(map.at("xhci-2").m_peakendpoints(), 0u);
}

TEST(USBTreeSavedDataSchema, InvalidUtf8KeyIsReportedOnWriteAndFailsTheRead) {
    LogCapture log;
    pbs::USBTreeSavedData data;
    Put(data, "hc\xFF", 1, 1);
    // Serialising reports the bad key but still returns bytes, which the parse below then refuses.
    // The capture has to exist before this call.
    const std::string bytes = data.SerializeAsString();
    ASSERT_FALSE(LogCapture::Lines().empty());
    EXPECT_NE(LogCapture::Lines().front().find("'qdrm.pbs.USBTreeSavedData.MHostControllersEntry.key'"),
              std::string::npos)
        << LogCapture::Lines().front();

    pbs::USBTreeSavedData back;
    EXPECT_FALSE(back.ParseFromString(bytes));
}

TEST(USBTreeSavedDataSchema, TypeNamesCarryThePackage) {
    EXPECT_EQ(pbs::USBTreeSavedData().GetTypeName(), "qdrm.pbs.USBTreeSavedData");
    EXPECT_EQ(pbs::USBTreeHostControllerMemoryUsage().GetTypeName(), "qdrm.pbs.USBTreeHostControllerMemoryUsage");
}
