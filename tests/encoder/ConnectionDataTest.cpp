// The snapshot text of qdrm_connection_data, decoded as the recorder would: Base64,
// then zlib, then one qdrm.pbs.Device.
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "DataStorage_protobuf.pb.h"
#include "SnapshotText.h"
#include "TestHub.h"
#include "qdrmapi/encoder/ConnectionData.h"
#include "qdrmlib/CompressedText.h"

namespace {

using namespace qdrm;
using api::DataCommunicationMode;

TEST(ConnectionData, ModeTextNamesTheEncoding) {
    EXPECT_EQ(api::detail::GetDataCommunicationModeFromString("protobuf"), DataCommunicationMode::Protobuf);
    for (const char* other : {"", "Protobuf", "protobuf ", "json", "proto"})
        EXPECT_EQ(api::detail::GetDataCommunicationModeFromString(other), DataCommunicationMode::None) << other;
}

TEST(ConnectionData, TextIsTheCompressedFullSnapshot) {
    test::TestHub hub;
    std::string text;
    ASSERT_TRUE(api::EncodeConnectionData(hub.m_device, DataCommunicationMode::Protobuf, text));

    // python3 prints the zlib header and the decompressed bytes in hexadecimal.
    const std::string decoded = test::ChildProcess::OutputOf(
        {"/usr/bin/python3", "-c",
         "import sys, base64, zlib\n"
         "raw = base64.b64decode(sys.argv[1], validate=True)\n"
         "print(raw[:2].hex(), zlib.decompress(raw).hex())",
         text});
    ASSERT_EQ(decoded.substr(0, 5), "7801 ") << decoded;  // zlib at level 1
    std::string bytes;
    for (std::size_t i = 5; i + 1 < decoded.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(decoded.substr(i, 2), nullptr, 16)));

    // The hub's up time counts seconds, and python may take one to start: it is left out.
    const auto withoutUpTime = [](std::string snapshot) {
        const std::size_t line = snapshot.find("  m_systemUpTime: ");
        if (line != std::string::npos)
            snapshot.erase(line, snapshot.find('\n', line) + 1 - line);
        return snapshot;
    };
    auto encoder = api::EncodedUnitData::Create(hub.m_device, DataCommunicationMode::Protobuf);
    encoder->Save(api::SaveType::Full);
    const std::string snapshot = test::DecodeSnapshot(bytes);
    EXPECT_NE(snapshot.find("  m_systemUpTime: "), std::string::npos);
    EXPECT_EQ(withoutUpTime(snapshot), withoutUpTime(test::DecodeSnapshot(encoder->GetBuffer().view())));
    EXPECT_EQ(snapshot.rfind("m_keyFrame: true\n", 0), 0u);
    EXPECT_NE(snapshot.find("m_serialNumber: \"QH12345\""), std::string::npos);
}

// Health readings that are not current are no readings: the snapshot leaves the health
// out while they are not, keeps the ports, and carries the health again once they are.
TEST(ConnectionData, HealthGoesOnlyWhileItIsCurrent) {
    test::TestHub hub;
    const auto snapshot = [&] {
        std::string text, bytes;
        pbs::Device message;
        EXPECT_TRUE(api::EncodeConnectionData(hub.m_device, DataCommunicationMode::Protobuf, text));
        EXPECT_TRUE(base64::DecodeAndDecompress(bytes, text));
        EXPECT_TRUE(message.ParseFromString(bytes));
        return message;
    };
    EXPECT_EQ(snapshot().m_health().m_5vone().m_current(), 5.125f);
    ASSERT_TRUE(hub.m_device->IsReadingCurrent(api::HeldReading::Health));
    hub.Lock(hub.Data().m_health)->m_valid = false;
    ASSERT_FALSE(hub.m_device->IsReadingCurrent(api::HeldReading::Health));
    const pbs::Device stale = snapshot();
    EXPECT_FALSE(stale.has_m_health());
    EXPECT_EQ(stale.m_slots().m_slots_size(), 2);
    EXPECT_EQ(stale.m_hardwareinfo().m_serialnumber(), "QH12345");
    hub.Lock(hub.Data().m_health)->m_valid = true;
    EXPECT_EQ(snapshot().m_health().m_5vone().m_current(), 5.125f);
}

TEST(ConnectionData, OtherModesHaveNoAnswer) {
    test::FakeHub device;
    std::string text = "untouched";
    EXPECT_FALSE(api::EncodeConnectionData(device, DataCommunicationMode::None, text));
    EXPECT_EQ(text, "untouched");
}

}  // namespace
