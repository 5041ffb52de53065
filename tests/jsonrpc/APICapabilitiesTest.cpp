/*
 * Checks that the names of capabilities and communication modes are matched exactly and that the
 * version text agrees with the version numbers.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "qdrmapi/jsonrpc/APICapabilities.h"
#include "qdrmcommon/APIVersion.h"

namespace {

using namespace qdrm::api;

TEST(APICapabilities, NameOnlyTheKnownCapabilitiesAndModesExactly) {
    EXPECT_EQ(detail::GetAPICapabilityFromString("crash-report"), APICapabilities::CrashReport);
    EXPECT_EQ(detail::GetAPICapabilityFromString("protobuf"), APICapabilities::Protobuf);
    EXPECT_EQ(detail::GetAPICapabilityFromString("notification"), APICapabilities::Notification);
    EXPECT_EQ(detail::GetDataCommunicationModeFromString("protobuf"), DataCommunicationMode::Protobuf);
    // Names are neither trimmed nor folded: another case, a trailing space and the empty text all
    // give None.
    for (const char* text : {"Protobuf", "protobuf ", ""}) {
        EXPECT_EQ(detail::GetAPICapabilityFromString(text), APICapabilities::None) << text;
        EXPECT_EQ(detail::GetDataCommunicationModeFromString(text), DataCommunicationMode::None) << text;
    }
    EXPECT_EQ(detail::GetAPICapabilityString(APICapabilities::Notification), "notification");
    // A value without a name gives an empty text, so callers have to expect one.
    EXPECT_EQ(detail::GetAPICapabilityString(static_cast<APICapabilities>(3)), "");
    EXPECT_EQ(detail::GetDataCommunicationModeString(DataCommunicationMode::Protobuf), "protobuf");
    EXPECT_EQ(detail::GetDataCommunicationModeString(DataCommunicationMode::None), "");
}

TEST(APIVersion, TheSemanticVersionAgreesWithTheRecord) {
    const auto version = APIVersion::GetSystemVersion();
    char expected[64];
    // Building the text from the record's fields shows that both sources agree. The literal below
    // also pins the version itself, so it has to change with every new one.
    std::snprintf(expected, sizeof expected, "%u.%u.%u-%s+%u", version.m_major, version.m_minor, version.m_patch,
                  APIVersion::GetSystemBranchName(), version.m_build);
    EXPECT_STREQ(APIVersion::GetSemanticVersion(), expected);
    EXPECT_STREQ(expected, "3.24.0-beta+110");
}

}  // namespace
