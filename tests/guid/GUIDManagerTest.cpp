#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <string>

#include "CapturingAppender.h"
#include "ChildProcess.h"
#include "TempFolder.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/MachineGUID.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/StringCipher.h"

namespace {

namespace fs = std::filesystem;
using namespace qdrm::lib;
using namespace qdrm::test;

constexpr const char* kName = "quendarium-hub-api";

// python3's uuid.uuid5 in the nil namespace.
std::string PythonUUID5(const std::string& name) {
    return ChildProcess::OutputOf({"/usr/bin/python3", "-c",
                                   "import sys,uuid\nprint(uuid.uuid5(uuid.UUID(int=0), sys.argv[1]))", name});
}

class GUIDManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings::m_settingsPath = m_folder.Path();
        CapturingAppender::Instance().Clear();
    }
    void TearDown() override { GUIDManager::Destroy(); }

    // A start of the program: the manager made afresh.
    static std::string Start() {
        GUIDManager::Destroy();
        return GUIDManager::Create(kName).GetGUIDString();
    }
    fs::path GUIDFile() const { return m_folder / "quendarium-hub-api.guid"; }

    TempFolder m_folder;
};

TEST_F(GUIDManagerTest, TheFirstStartDerivesTheGUIDFromMachineAndNameAndKeepsIt) {
    // The machine part is the 32 hexadecimal digits of the machine id, the name follows directly.
    const std::string expected = PythonUUID5(GetMachineGUID() + kName);
    ASSERT_EQ(expected.size(), 36u) << expected;
    EXPECT_EQ(Start(), expected);
    EXPECT_EQ(TempFolder::Read(GUIDFile()), expected);

    // Stable across runs, and made the same again when the file is lost.
    EXPECT_EQ(Start(), expected);
    fs::remove(GUIDFile());
    EXPECT_EQ(Start(), expected);
    EXPECT_EQ(TempFolder::Read(GUIDFile()), expected);
}

TEST_F(GUIDManagerTest, AStoredGUIDIsTakenAsItIs) {
    m_folder.Write("quendarium-hub-api.guid", "0123ABCD-EF01-4567-89AB-CDEF01234567\n");
    EXPECT_EQ(Start(), "0123abcd-ef01-4567-89ab-cdef01234567");
    EXPECT_EQ(TempFolder::Read(GUIDFile()), "0123ABCD-EF01-4567-89AB-CDEF01234567\n") << "not rewritten";
}

TEST_F(GUIDManagerTest, AFileWithoutAGUIDIsTreatedAsMissingNeverAsZero) {
    const std::string expected = PythonUUID5(GetMachineGUID() + kName);
    for (const char* text : {"not a guid", "00000000-0000-0000-0000-00000000000", "00000000-0000-0000-0000-000000000000",
                             "0123abcdef014567-89ab-cdef01234567", "0123abcd-ef01-4567-89ab-cdef0123456g"}) {
        CapturingAppender::Instance().Clear();
        m_folder.Write("quendarium-hub-api.guid", text);
        EXPECT_EQ(Start(), expected) << text;
        EXPECT_EQ(TempFolder::Read(GUIDFile()), expected) << text;
        EXPECT_EQ(CapturingAppender::Instance().Matching("holds no GUID").size(), 1u) << text;
    }
}

TEST_F(GUIDManagerTest, TheLegacyFileIsCarriedOverAndDeleted) {
    const std::string bytes = "\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32\x10";
    std::string enciphered;
    ASSERT_TRUE(EncryptString(enciphered, bytes, GetMachineGUID()));
    const fs::path legacy = m_folder.Write("ut-guid-GUID.dat", enciphered);
    EXPECT_EQ(GUIDManager::GetOldGUIDSaveFilename(), legacy);

    EXPECT_EQ(Start(), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(TempFolder::Read(GUIDFile()), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_EQ(Start(), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST_F(GUIDManagerTest, ALegacyFileWithoutAGUIDIsIgnored) {
    std::string shortText;
    ASSERT_TRUE(EncryptString(shortText, "too short", GetMachineGUID()));
    std::string zeros;
    ASSERT_TRUE(EncryptString(zeros, std::string(16, '\0'), GetMachineGUID()));
    for (const std::string& data : {std::string("garbage that is no cipher text"), shortText, zeros}) {
        fs::remove(GUIDFile());
        const fs::path legacy = m_folder.Write("ut-guid-GUID.dat", data);
        EXPECT_EQ(Start(), PythonUUID5(GetMachineGUID() + kName));
        EXPECT_TRUE(fs::exists(legacy));
    }
}

TEST_F(GUIDManagerTest, ParsingTheTextForm) {
    struct Case {
        const char* text;
        const char* parsed;  // null: refused
    };
    const Case cases[] = {
        {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
        {"  01234567 -89AB-cdef-0123-456789ABCDEF trailing", "01234567-89ab-cdef-0123-456789abcdef"},
        {"\t01 23 45 67-89ab-cdef-0123-456789abcdef", "01234567-89ab-cdef-0123-456789abcdef"},
        {"{01234567-89ab-cdef-0123-456789abcdef}", nullptr},
        {"0123456789abcdef0123456789abcdef", nullptr},
        {"01234567-89ab-cdef-0123-456789abcde", nullptr},
        {"01234567-89ab-cdef-0123", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        boost::uuids::uuid guid{};
        guid.data[0] = 0x5a;
        const bool ok = GUIDManager::ParseGUID(c.text, guid);
        EXPECT_EQ(ok, c.parsed != nullptr) << c.text;
        if (c.parsed) {
            EXPECT_EQ(boost::uuids::to_string(guid), c.parsed) << c.text;
        } else {
            EXPECT_EQ(guid.data[0], 0x5a) << "untouched: " << c.text;
        }
    }
}

TEST(GUIDForDevice, FromAnIdAndFromANumberAndAText) {
    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(std::uint64_t{0}), "7164726d-0000-0000-0000-000000000000");
    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(~std::uint64_t{0}), "7164726d-0000-0000-ffff-ffffffffffff");
    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(std::uint64_t{0x0123456789ABCDEF}),
              "7164726d-0000-0000-0123-456789abcdef");

    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(std::uint16_t{1452}, "ABC123"), PythonUUID5("1452ABC123"));
    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(std::uint16_t{1452}, "ABC123"),
              "c4af8ec9-822f-5d3e-83f2-9144752fc71d");
    EXPECT_EQ(GUIDManager::GenerateGUIDForDevice(std::uint16_t{65535}, "ünïcode serial"),
              PythonUUID5("65535ünïcode serial"));
}

}  // namespace
