// The saved hub file: its name, when it is written, and restoring from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "SnapshotText.h"
#include "TempFolder.h"
#include "TestHub.h"
#include "qdrmapi/data/PlainDeviceData.h"
#include "qdrmapi/encoder/EncodedUnitData.h"
#include "qdrmapi/encoder/SavedHubFile.h"
#include "qdrmlib/Settings.h"

namespace {

using namespace qdrm;
namespace errc = boost::system::errc;

// Every test runs with the static lib::Settings::m_settingsPath pointing at its own temporary
// folder, so a saved hub ends up in that folder's "cache" and not with the user's real settings.
class SavedHubFile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        // The path is shared by the whole process, so the old value is kept here for TearDown to
        // put back; otherwise later tests would go on using this test's folder.
        m_previous = lib::Settings::m_settingsPath;
        lib::Settings::m_settingsPath = m_folder.Path();
    }
    void TearDown() override { lib::Settings::m_settingsPath = m_previous; }

    // Spells out the expected path without calling GetSavedHubFilename, which makes the naming
    // rule itself part of what is tested: "QH12345" gives cache/hub-QH12345.dat.
    std::filesystem::path HubFile(const std::string& serial) const { return m_folder / "cache" / ("hub-" + serial + ".dat"); }

    test::TempFolder m_folder;
    std::filesystem::path m_previous;
};

// Letters, digits, dots, underscores and hyphens are accepted, and a dot may end the name but not
// begin it.
TEST_F(SavedHubFile, NameIsMadeOnlyFromSafeSerialNumbers) {
    boost::system::error_code ec;
    for (const char* serial : {"QH12345", "a.b_c-D9", "x."}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(api::GetSavedHubFilename(serial, ec), HubFile(serial));
        EXPECT_FALSE(ec) << ec.message();
    }
    // Nothing but the calls above has touched the folder, so asking for a name is what creates
    // "cache".
    EXPECT_TRUE(std::filesystem::is_directory(m_folder / "cache"));

    auto& sink = test::CapturingAppender::Instance();
    // Covers the empty text, leading dots, both kinds of slash, a space, a colon, an embedded NUL
    // and a non-ASCII byte. The NUL case needs the explicit length of 4: built from a plain C
    // string it would end at "QH", which is an acceptable serial number.
    const std::vector<std::string> unsafe{"", ".hidden", "..", "../../etc/cron.d/x", "a/b", "a b", "a\\b", "a:b",
                                          std::string("QH\0x", 4), "QH\xC3\xA9"};
    for (const std::string& serial : unsafe) {
        SCOPED_TRACE(serial);
        // The appender is shared and keeps what it captured, so it is emptied for each serial
        // number; the count of 1 below then belongs to this call alone.
        sink.Clear();
        // Without the reset, the invalid_argument of the previous round would satisfy the check
        // even if this call set nothing.
        ec = {};
        EXPECT_TRUE(api::GetSavedHubFilename(serial, ec).empty());
        EXPECT_EQ(ec, errc::make_error_code(errc::invalid_argument));
        EXPECT_EQ(sink.Matching("No saved hub file for serial number").size(), 1u);
    }
    // Asking for a name makes the folder but no file, for accepted and refused serial numbers
    // alike.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder / "cache"), {}), 0);
}

TEST_F(SavedHubFile, FolderThatCannotBeMadeGivesNoName) {
    // The settings path is itself a plain file here, so no "cache" folder can be made below it.
    lib::Settings::m_settingsPath = m_folder.Write("plain-file", "x");
    boost::system::error_code ec;
    EXPECT_TRUE(api::GetSavedHubFilename("QH12345", ec).empty());
    EXPECT_EQ(ec, errc::make_error_code(errc::not_a_directory));
}

TEST_F(SavedHubFile, HoldsTheFullSnapshotAndRestoresIt) {
    test::TestHub hub;
    boost::system::error_code ec;
    ASSERT_TRUE(api::StoreSavedHub(hub.m_device, ec)) << ec.message();
    const std::string file = test::TempFolder::Read(HubFile("QH12345"));

    // A second, independent full save of the same hub gives the expected content. The two can be
    // compared because DecodeSnapshot drops the time stamp, and because TestHub sets the up time
    // half a second past a whole one, so that both saves truncate to the same number.
    auto encoder = api::EncodedUnitData::Create(hub.m_device, api::DataCommunicationMode::Protobuf);
    encoder->Save(api::SaveType::Full);
    EXPECT_EQ(test::DecodeSnapshot(file), test::DecodeSnapshot(encoder->GetBuffer().view()));

    // This hub has not been filled by TestHub, so the values checked below can only have come from
    // the file.
    test::FakeHub dead;
    ASSERT_TRUE(api::RestoreSavedHub(dead, "QH12345", ec)) << ec.message();
    EXPECT_FALSE(ec);
    api::data::PlainDeviceData restored;
    restored = dead.Data();
    EXPECT_EQ(restored.id.m_serialNumber, "QH12345");
    EXPECT_EQ(restored.bd.m_portCount, 2u);
    EXPECT_EQ(restored.state.GetSlotStates().at(1)->m_milliAmps, 480);
}

// A firmware revision of "Absent" lets a hub create its first file but not overwrite an existing
// one; a real revision lifts that limit.
TEST_F(SavedHubFile, HubWithoutFirmwareNeverReplacesAFile) {
    test::TestHub hub;
    hub.Lock(hub.Data().m_id)->m_firmwareRevision = "Absent";
    boost::system::error_code ec;
    ASSERT_TRUE(api::StoreSavedHub(hub.m_device, ec)) << "no file yet: " << ec.message();
    const std::string first = test::TempFolder::Read(HubFile("QH12345"));

    // Changes something that is saved, so that an unwanted rewrite would alter the file.
    hub.Lock(hub.Data().m_health)->m_rebooted = false;
    EXPECT_FALSE(api::StoreSavedHub(hub.m_device, ec));
    // Declining to replace the file is no error: the result is false while ec stays clear, so a
    // caller needs both to tell this from a failed write.
    EXPECT_FALSE(ec);
    EXPECT_EQ(test::TempFolder::Read(HubFile("QH12345")), first);

    hub.Lock(hub.Data().m_id)->m_firmwareRevision = "2.1.7";
    EXPECT_TRUE(api::StoreSavedHub(hub.m_device, ec));
    // The decoded texts are compared rather than the bytes, since a new time stamp alone would
    // already make the bytes differ.
    EXPECT_NE(test::DecodeSnapshot(test::TempFolder::Read(HubFile("QH12345"))), test::DecodeSnapshot(first));
}

TEST_F(SavedHubFile, HubWithAnUnsafeSerialNumberIsNotSaved) {
    test::TestHub hub;
    hub.Lock(hub.Data().m_id)->m_serialNumber = "../../QH1";
    boost::system::error_code ec;
    EXPECT_FALSE(api::StoreSavedHub(hub.m_device, ec));
    EXPECT_EQ(ec, errc::make_error_code(errc::invalid_argument));
    // Not even the folder exists, which shows that the serial number is checked before "cache" is
    // made.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "cache")) << "nothing written anywhere";
}

TEST_F(SavedHubFile, DamagedOrMissingFileChangesNothing) {
    test::TestHub hub;
    api::data::PlainDeviceData before;
    before = hub.Data();
    // Copies the hub's data again and compares it with the copy taken before the first restore, so
    // one check serves all three cases.
    auto unchanged = [&] {
        api::data::PlainDeviceData after;
        after = hub.Data();
        return after.id == before.id && after.bd == before.bd && after.health == before.health &&
               after.state.HasSameSlotStates(before.state);
    };
    boost::system::error_code ec;

    // Cut short in the middle of a text.
    m_folder.Write("cache/hub-QH1.dat", test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Q16" })").substr(0, 5));
    EXPECT_FALSE(api::RestoreSavedHub(hub.m_device, "QH1", ec));
    EXPECT_TRUE(unchanged());

    // This snapshot is complete and follows the schema, but a slot count of -1 is refused. The
    // valid m_hardwareInfo in front of it must not be applied on its own.
    m_folder.Write("cache/hub-QH2.dat", test::EncodeSnapshot(R"(m_hardwareInfo { m_model: "Q16" } m_slots { m_expectedSlots: -1 })"));
    EXPECT_FALSE(api::RestoreSavedHub(hub.m_device, "QH2", ec));
    EXPECT_TRUE(unchanged());

    // A missing file counts as success and still sets ec, so the return value alone does not tell
    // whether anything was restored.
    EXPECT_TRUE(api::RestoreSavedHub(hub.m_device, "QH3", ec)) << "no file: an empty snapshot";
    EXPECT_EQ(ec, errc::make_error_code(errc::no_such_file_or_directory));
    EXPECT_TRUE(unchanged());
}

}  // namespace
