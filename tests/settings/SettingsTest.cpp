#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../pool/PoolTestSupport.h"
#include "ChildProcess.h"
#include "Errno.h"
#include "TempFolder.h"
#include "TextPattern.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmlib/json/ValueCopy.h"

namespace {

namespace fs = std::filesystem;
using namespace qdrm::lib;
using namespace qdrm::test;

// The file as python3's json module reads it, with sorted keys; "ERROR" when it cannot.
std::string AsPythonSees(const fs::path& file) {
    return ChildProcess::OutputOf({"/usr/bin/python3", "-c",
                                   "import json,sys\n"
                                   "try:\n"
                                   "  print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))\n"
                                   "except Exception:\n"
                                   "  print('ERROR')",
                                   file.string()});
}

class SettingsTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        Settings::m_settingsPath = m_folder.Path();
        Settings::m_crashReportFolder = m_folder / "crash-reports";
        CreatePool(2);
        TimerManager::CreateOnce();
    }
    void TearDown() override {
        Settings::Destroy();
        PoolTest::TearDown();
    }
    static Settings& Store() { return Settings::CreateOnce(); }
    // Destroys the store (saving what is unsaved) and reads it again, as a restart does.
    static Settings& Restart() {
        Settings::Destroy();
        return Store();
    }
    static fs::path File() { return Settings::GetSettingsFilename(); }
    static std::size_t Saves() { return Sink().Matching("Saved Settings:").size(); }
    // The file holds the text (it is replaced whole: a save shows all of it at once).
    static bool FileHas(std::string_view text) { return TempFolder::Read(File()).find(text) != std::string::npos; }

    TempFolder m_folder;
};

TEST_F(SettingsTest, ChangesLandInTheFileAfterTheDelayedSaveAndSurviveARestart) {
    EXPECT_EQ(File(), m_folder / "ut-settings.cfg");
    Store().Set("apple-fix", true);
    Store().Set("console-width", std::int32_t{120});
    EXPECT_TRUE(Store().IsDirty());
    ASSERT_TRUE(Eventually([] { return Saves() == 1; }));
    EXPECT_EQ(TempFolder::Read(File()), "{\n  \"apple-fix\": true,\n  \"console-width\": 120\n}");
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": true, "console-width": 120})");
    EXPECT_EQ(Saves(), 1u);
    EXPECT_EQ(Sink().Matching("{ JobWrapper Settings::SaveSettings }").empty(), false);

    // The same value again is no change.
    Store().Set("apple-fix", true);
    EXPECT_FALSE(Store().IsDirty());

    Settings& restarted = Restart();
    EXPECT_TRUE(restarted.Get("apple-fix")->IsBool());
    EXPECT_TRUE(restarted.Get("apple-fix")->GetBool());
    EXPECT_EQ(restarted.Get("console-width")->GetInt(), 120);
    EXPECT_TRUE(restarted.Get("missing")->IsNull());
    EXPECT_FALSE(restarted.IsDirty());
}

// A settings text may hold DEL and C1 controls in its strings (JSON lets them through
// raw; a client's value is saved so): the lines that quote the file show them escaped.
TEST_F(SettingsTest, TheFileReachesTheLogEscaped) {
    {
        std::ofstream file(m_folder / "ut-settings.cfg", std::ios::binary);
        file << "{\"hub-name\": \"\xc2\x9b" "2J\x7f\xc2\x9d" "0;PWNED\xc2\x9c\"}";
    }
    Sink().Clear();
    Store().Set("console-width", std::int32_t{99});
    ASSERT_TRUE(Eventually([] { return Saves() >= 1; }));
    ASSERT_FALSE(Sink().Matching("Loading Settings:").empty());
    for (const char* raw : {"\xc2\x9b", "\x7f", "\xc2\x9d"}) {
        const auto found = Sink().Matching(raw);
        EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found.empty() ? "" : found.front().message);
    }
}

TEST_F(SettingsTest, ABurstOfChangesIsSavedOnce) {
    Store().Set("console-width", std::int32_t{80});
    std::this_thread::sleep_for(100ms);
    Store().Set("console-height", std::int32_t{24});
    std::this_thread::sleep_for(100ms);
    Store().Set("battery-update-enabled", false);
    ASSERT_TRUE(Eventually([] { return Saves() >= 1; }));
    EXPECT_EQ(AsPythonSees(File()),
              R"({"battery-update-enabled": false, "console-height": 24, "console-width": 80})");
    EXPECT_EQ(Saves(), 1u);
}

TEST_F(SettingsTest, WithoutTimersTheDestructorSaves) {
    TimerManager::Destroy();
    Store().Set("battery-update-frequency-seconds", std::int32_t{30});
    EXPECT_FALSE(fs::exists(File()));
    Settings::Destroy();
    EXPECT_EQ(AsPythonSees(File()), R"({"battery-update-frequency-seconds": 30})");
}

TEST_F(SettingsTest, DeletingTheLastKeyDeletesTheFile) {
    Store().Set("apple-fix", false);
    ASSERT_TRUE(Eventually([] { return Saves() == 1; }));
    ASSERT_TRUE(fs::exists(File()));
    Store().Delete("missing");
    EXPECT_FALSE(Store().IsDirty());
    Store().Delete("apple-fix");
    EXPECT_TRUE(Store().IsDirty());
    ASSERT_TRUE(Eventually([] { return Saves() == 2; }));
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(Sink().Matching("Saved Settings: none").size(), 1u);
    EXPECT_FALSE(Store().IsDirty());
}

TEST_F(SettingsTest, LegacyTypedEntriesAreConvertedAndTheFileRewritten) {
    m_folder.Write("ut-settings.cfg", R"({
        "battery-update-concurrency": {"type": "int", "value": 3},
        "x": {"a": 1},
        "apple-fix": false,
        "console-width": {"type": "int", "value": "wide"},
        "battery-update-enabled": {"type": "bool", "value": true},
        "console-height": {"type": "bool", "value": 1},
        "kept": {"type": "text", "value": "v"},
        "no-value": {"type": "int", "value": null}
    })");
    EXPECT_EQ(Store().Get("battery-update-concurrency")->GetInt(), 3);
    EXPECT_EQ(Store().Get("x")["a"]->GetInt(), 1);
    EXPECT_FALSE(Store().IsDirty());
    EXPECT_EQ(AsPythonSees(File()),
              R"({"apple-fix": false, "battery-update-concurrency": 3, "battery-update-enabled": true, )"
              R"("console-height": false, "console-width": 0, "kept": {"type": "text", "value": "v"}, )"
              R"("no-value": {"type": "int", "value": null}, "x": {"a": 1}})");
    // Written in the order the file had.
    const std::string text = TempFolder::Read(File());
    EXPECT_LT(text.find("battery-update-concurrency"), text.find("apple-fix"));
    EXPECT_LT(text.find("apple-fix"), text.find("console-width"));
}

TEST_F(SettingsTest, AFileThatDoesNotParseIsKeptAsBadBeforeTheFirstSave) {
    const std::string broken = "{ \"apple-fix\": tru, \"console-width\": 100 }";
    m_folder.Write("ut-settings.cfg", broken);
    EXPECT_TRUE(Store().Get("apple-fix")->IsNull());
    EXPECT_TRUE(Store().Get("console-width")->IsNull());
    const fs::path bad = m_folder / "ut-settings.cfg.bad";
    EXPECT_EQ(Settings::GetBadSettingsFilename(), bad);
    EXPECT_EQ(Sink().Matching("is not valid JSON").size(), 1u);
    EXPECT_EQ(Sink().Matching(bad.string()).size(), 1u) << "the warning names the file it will be kept as";
    EXPECT_EQ(TempFolder::Read(File()), broken) << "untouched until the first save";
    EXPECT_FALSE(fs::exists(bad));

    Store().Set("apple-fix", true);
    ASSERT_TRUE(Eventually([] { return Saves() == 1; }));
    EXPECT_EQ(TempFolder::Read(bad), broken);
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": true})");

    // Kept once: the next save just writes.
    Store().Set("apple-fix", false);
    ASSERT_TRUE(Eventually([] { return Saves() == 2; }));
    EXPECT_EQ(TempFolder::Read(bad), broken);
    EXPECT_EQ(Sink().Matching("Kept the settings file").size(), 1u);
}

// Every level would cost a call when the value is read, copied or written back.
TEST_F(SettingsTest, AFileNestedTooDeeplyIsKeptAsBadNeverRead) {
    const std::string deep = "{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') +
                             ", \"console-width\": 90}";
    m_folder.Write("ut-settings.cfg", deep);
    EXPECT_TRUE(Store().Get("a")->IsNull());
    EXPECT_TRUE(Store().Get("console-width")->IsNull());
    EXPECT_EQ(Sink().Matching("is not valid JSON (The document is nested too deeply at offset 517)").size(), 1u);
    Store().Set("console-width", std::int32_t{80});
    boost::system::error_code ec;
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(Settings::GetBadSettingsFilename()), deep);
    EXPECT_EQ(AsPythonSees(File()), R"({"console-width": 80})");
}

TEST_F(SettingsTest, EveryFileThatDidNotParseIsKept) {
    const fs::path bad = Settings::GetBadSettingsFilename();
    m_folder.Write("ut-settings.cfg", "first broken");
    Store().Set("apple-fix", true);
    boost::system::error_code ec;
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    for (const char* text : {"second broken", "third broken"}) {
        m_folder.Write("ut-settings.cfg", text);
        EXPECT_FALSE(Store().RestoreSettingsImpl(ec));
        ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    }
    EXPECT_EQ(TempFolder::Read(bad), "first broken");
    EXPECT_EQ(TempFolder::Read(bad.string() + ".1"), "second broken");
    EXPECT_EQ(TempFolder::Read(bad.string() + ".2"), "third broken");
    EXPECT_EQ(Sink().Matching("Kept the settings file that could not be read as " + bad.string() + ".2").size(), 1u);
    EXPECT_EQ(Sink().Matching("it is kept as " + bad.string() + ".2 when").size(), 1u) << "the name it gets";
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": true})");
}

TEST_F(SettingsTest, AnEmptiedDocumentOverABadFileKeepsTheFileToo) {
    m_folder.Write("ut-settings.cfg", "not json");
    Store().Set("apple-fix", true);
    Store().Delete("apple-fix");
    boost::system::error_code ec;
    EXPECT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_EQ(TempFolder::Read(m_folder / "ut-settings.cfg.bad"), "not json");
}

// What an administrator writes into the file while the program runs is never undone by
// a save of the program's own: the save writes the keys it changed onto the file as it is.
TEST_F(SettingsTest, AHandEditStaysThroughASaveOfAnotherKeyAndIsReadFromThen) {
    m_folder.Write("ut-settings.cfg", R"({"apple-fix": false, "client-queue-limit-mib": 4, "console-width": 90})");
    EXPECT_EQ(Store().Get("client-queue-limit-mib")->GetInt(), 4);
    m_folder.Write("ut-settings.cfg", R"({"apple-fix": false, "client-queue-limit-mib": 2, "console-width": 90,
        "trusted-host-names": ["admin.example"]})");
    Store().Set("battery-update-enabled", true);
    ASSERT_TRUE(Eventually([] { return Saves() == 1; }));
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": false, "battery-update-enabled": true, )"
                                    R"("client-queue-limit-mib": 2, "console-width": 90, )"
                                    R"("trusted-host-names": ["admin.example"]})");
    // Read from the save on, where a key is read at each use.
    EXPECT_EQ(Store().Get("client-queue-limit-mib")->GetInt(), 2);
    EXPECT_EQ(Store().Get("trusted-host-names")->Size(), 1u);

    // A key the program deletes stays deleted, one it changes takes its value, and a key
    // an administrator added meanwhile stays, whatever comes first in the file.
    m_folder.Write("ut-settings.cfg", R"({"console-height": 30, "apple-fix": false, "console-width": 100,
        "battery-update-enabled": true, "client-queue-limit-mib": 2})");
    Store().Delete("apple-fix");
    Store().Set("console-width", std::int32_t{120});
    boost::system::error_code ec;
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(AsPythonSees(File()), R"({"battery-update-enabled": true, "client-queue-limit-mib": 2, )"
                                    R"("console-height": 30, "console-width": 120})");
    EXPECT_EQ(Store().Get("console-height")->GetInt(), 30);

    // Deleting every key the program knows of leaves the file with the hand edits.
    m_folder.Write("ut-settings.cfg", R"({"console-width": 120, "battery-adb-server": "10.1.1.1:5037"})");
    for (const char* key : {"battery-update-enabled", "client-queue-limit-mib", "console-height", "console-width"})
        Store().Delete(key);
    EXPECT_TRUE(Store().GetAll()->ObjectEmpty());
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(AsPythonSees(File()), R"({"battery-adb-server": "10.1.1.1:5037"})");
    // With nothing left, the file goes.
    Store().Delete("battery-adb-server");
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_FALSE(fs::exists(File()));
    // And a file written again by hand meanwhile is a file of hand edits.
    Store().Set("console-width", std::int32_t{80});
    m_folder.Write("ut-settings.cfg", R"({"console-height": 40})");
    Settings& restarted = Restart();
    EXPECT_EQ(AsPythonSees(File()), R"({"console-height": 40, "console-width": 80})");
    EXPECT_EQ(restarted.Get("console-height")->GetInt(), 40);
}

TEST_F(SettingsTest, AFileBrokenSinceItWasReadIsLeftAloneAndTheSaveRefusedUntilMended) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    EXPECT_EQ(Store().Get("console-width")->GetInt(), 90);
    boost::system::error_code ec;
    // An edit under way, and one that made the file something else than settings.
    for (const char* broken : {R"({"console-width": 90, "client-queue-limit-mib": )", "[90]"}) {
        m_folder.Write("ut-settings.cfg", broken);
        Store().Set("console-height", std::int32_t{30});
        EXPECT_FALSE(Store().SaveSettingsImpl(ec));
        EXPECT_EQ(ec, Errno(EBADMSG));
        EXPECT_EQ(TempFolder::Read(File()), broken);
        EXPECT_TRUE(Store().IsDirty()) << "the change waits for the next save";
        EXPECT_FALSE(fs::exists(Settings::GetBadSettingsFilename())) << "nor is it moved aside";
    }
    EXPECT_EQ(Sink().Matching("The settings were not saved: the settings file " + File().string() +
                              " is no longer valid JSON").size(), 1u);
    EXPECT_EQ(Sink().Matching("The settings were not saved").size(), 1u) << "once for the episode";

    // Mended by hand: the change lands on the mended file.
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90, "client-queue-limit-mib": 3})");
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(AsPythonSees(File()), R"({"client-queue-limit-mib": 3, "console-height": 30, "console-width": 90})");
    EXPECT_FALSE(Store().IsDirty());
    EXPECT_TRUE(Store().HeldInMemory().keys.empty());
}

TEST_F(SettingsTest, AReplacedFileHoldsAgainstChangesMadeBeforeIt) {
    Store().Set("console-width", std::int32_t{80});
    Store().Delete("console-height");
    boost::system::error_code ec;
    ASSERT_TRUE(Store().ReplaceFile(R"({"console-height": 24, "apple-fix": true})", ec)) << ec.message();
    Store().Set("apple-fix", false);
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": false, "console-height": 24})");
}

TEST_F(SettingsTest, AByteOrderMarkIsSkipped) {
    m_folder.Write("ut-settings.cfg", "\xEF\xBB\xBF{\"apple-fix\": false, \"console-width\": 90}");
    EXPECT_TRUE(Store().Get("apple-fix")->IsFalse());
    EXPECT_EQ(Store().Get("console-width")->GetInt(), 90);
    EXPECT_TRUE(Sink().Matching("is not valid JSON").empty());
}

TEST_F(SettingsTest, AValueReadStaysValidWhateverChangesAfterwards) {
    Store().Set("console-width", std::int32_t{120});
    const qdrm::json::ValueCopy width = Store().Get("console-width");
    // Enough members to move the document's storage, then the key itself changes and goes.
    for (std::int32_t i = 0; i < 200; ++i) Store().Set("k" + std::to_string(i), i);
    Store().Set("console-width", std::int32_t{7});
    Store().Delete("console-width");
    EXPECT_EQ(width->GetInt(), 120);
    EXPECT_TRUE(Store().Get("console-width")->IsNull());
}

TEST_F(SettingsTest, ARootThatIsNoObjectReadsAsNullAndRefusesValues) {
    m_folder.Write("ut-settings.cfg", "[1, 2]");
    EXPECT_TRUE(Store().Get("apple-fix")->IsNull());
    try {
        Store().Set("apple-fix", true);
        FAIL() << "Set over an array";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IsObject()");
    }
    m_folder.Write("ut-settings.cfg", "null");
    boost::system::error_code ec;
    EXPECT_TRUE(Store().RestoreSettingsImpl(ec));
    Store().Set("apple-fix", true);
    EXPECT_TRUE(Store().Get("apple-fix")->GetBool());
}

TEST_F(SettingsTest, RestoreReportsWhyItKeptTheSettings) {
    TimerManager::Destroy();
    Store().Set("apple-fix", true);
    boost::system::error_code ec;
    EXPECT_FALSE(Store().RestoreSettingsImpl(ec));
    EXPECT_EQ(ec, Errno(ENOENT));
    m_folder.Write("ut-settings.cfg", "{");
    EXPECT_FALSE(Store().RestoreSettingsImpl(ec));
    EXPECT_EQ(ec, Errno(EBADMSG));
    EXPECT_TRUE(Store().Get("apple-fix")->GetBool());
}

TEST_F(SettingsTest, AFailedSaveIsLoggedAndKeepsTheChange) {
    m_folder.Write("plain-file", "x");
    Settings::m_settingsPath = m_folder / "plain-file" / "settings";
    TimerManager::Destroy();
    Store().Set("apple-fix", true);
    boost::system::error_code ec;
    EXPECT_FALSE(Store().SaveSettingsImpl(ec));
    EXPECT_EQ(ec, Errno(ENOTDIR));
    EXPECT_TRUE(Store().IsDirty());
    EXPECT_EQ(Sink().Matching("The settings were not saved: the settings file " + File().string() +
                              " could not be written (Not a directory); the changes are held in memory only")
                  .size(),
              1u);
    const Settings::Unsaved unsaved = Store().HeldInMemory();
    EXPECT_EQ(unsaved.keys, std::vector<std::string>{"apple-fix"});
    EXPECT_NE(unsaved.reason.find("could not be written (Not a directory)"), std::string::npos) << unsaved.reason;
}

// "touch", "> file" or an editor that leaves a line end: a file without a value holds no
// settings, whether it was so at the start or was emptied while the program ran.
TEST_F(SettingsTest, AnEmptyOrBlankFileIsAnEmptySettingsObject) {
    for (const std::string text : {"", "\n", " \r\n\t", "\xEF\xBB\xBF\n"}) {
        for (const bool atStart : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " bytes, at start " << atStart);
            m_folder.Write("ut-settings.cfg", atStart ? text : R"({"console-width": 90})");
            Settings& settings = Restart();
            if (atStart)
                EXPECT_TRUE(settings.Get("console-width")->IsNull());
            else
                m_folder.Write("ut-settings.cfg", text);
            // Emptied a while ago (a file emptied a moment ago may be a rewrite under way).
            fs::last_write_time(File(), fs::file_time_type::clock::now() - 2s);
            settings.Set("apple-fix", false);
            boost::system::error_code ec;
            EXPECT_TRUE(settings.SaveSettingsImpl(ec)) << ec.message();
            EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": false})");
            EXPECT_FALSE(fs::exists(Settings::GetBadSettingsFilename())) << "nothing there to keep";
            EXPECT_TRUE(Restart().Get("apple-fix")->IsFalse());
            EXPECT_TRUE(Sink().Matching("The settings were not saved").empty());
            fs::remove(File());
        }
    }
}

// An editor rewrites a file by emptying it, then writing: a file emptied a moment ago is
// not written over, and the change lands on what the editor wrote.
TEST_F(SettingsTest, AFileEmptiedAMomentAgoIsLeftToTheRewriteUnderWay) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    Store().Set("console-height", std::int32_t{30});
    m_folder.Write("ut-settings.cfg", "");
    boost::system::error_code ec;
    EXPECT_FALSE(Store().SaveSettingsImpl(ec));
    EXPECT_EQ(TempFolder::Read(File()), "");
    EXPECT_NE(Store().HeldInMemory().reason.find(" was emptied a moment ago, maybe by a rewrite under way"),
              std::string::npos)
        << Store().HeldInMemory().reason;
    m_folder.Write("ut-settings.cfg", R"({"console-width": 91})");
    ASSERT_TRUE(Eventually([] { return FileHas("console-height"); })) << TempFolder::Read(File());
    EXPECT_EQ(AsPythonSees(File()), R"({"console-height": 30, "console-width": 91})");

    // Emptied for good: the change lands once the moment has passed.
    Store().Set("console-height", std::int32_t{31});
    m_folder.Write("ut-settings.cfg", "");
    EXPECT_FALSE(Store().SaveSettingsImpl(ec));
    ASSERT_TRUE(Eventually([] { return FileHas("console-height"); }, Settings::kRetryPeriod + 10s));
    EXPECT_EQ(AsPythonSees(File()), R"({"console-height": 31})");
}

// Only old typed entries are rewritten: any other object an administrator wrote stays,
// whether it was in the file at the start or added while the program ran.
TEST_F(SettingsTest, HandWrittenObjectValuesStayThroughASaveOfAnotherKey) {
    m_folder.Write("ut-settings.cfg", R"({"lab-notes": {"rack": 4, "owner": {"name": "lab"}}, "apple-fix": false,
        "console-width": {"type": "int", "value": 90}})");
    EXPECT_EQ(Store().Get("lab-notes")["rack"]->GetInt(), 4);
    EXPECT_EQ(AsPythonSees(File()),
              R"({"apple-fix": false, "console-width": 90, "lab-notes": {"owner": {"name": "lab"}, "rack": 4}})");
    m_folder.Write("ut-settings.cfg", R"({"lab-notes": {"rack": 4, "owner": {"name": "lab"}}, "apple-fix": false,
        "console-width": 90, "later": {"a": [1, {"b": null}]}, "old": {"type": "bool", "value": true}})");
    Store().Set("console-height", std::int32_t{30});
    boost::system::error_code ec;
    ASSERT_TRUE(Store().SaveSettingsImpl(ec)) << ec.message();
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": false, "console-height": 30, "console-width": 90, )"
                                    R"("lab-notes": {"owner": {"name": "lab"}, "rack": 4}, )"
                                    R"("later": {"a": [1, {"b": null}]}, "old": true})");
    EXPECT_EQ(Restart().Get("later")["a"]->Size(), 2u);
}

// A change refused for a broken file waits in memory, is said to, and is written once the
// file is mended, without another change or a read of the settings to push it.
TEST_F(SettingsTest, ARefusedChangeIsWrittenOnceTheFileIsMendedAndSaidToWaitMeanwhile) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    EXPECT_EQ(Store().Get("console-width")->GetInt(), 90);
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90, "client-queue-limit-mib": )");
    Store().Set("console-height", std::int32_t{30});
    ASSERT_TRUE(Eventually([] { return !Store().HeldInMemory().keys.empty(); }));
    const Settings::Unsaved unsaved = Store().HeldInMemory();
    EXPECT_EQ(unsaved.keys, std::vector<std::string>{"console-height"});
    EXPECT_NE(unsaved.reason.find(" is no longer valid JSON "), std::string::npos) << unsaved.reason;
    EXPECT_EQ(Sink().Matching("the changes are held in memory only until it can be written").size(), 1u);

    // Mended by hand, with a key of the administrator's.
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90, "client-queue-limit-mib": 3})");
    ASSERT_TRUE(Eventually([] { return FileHas("console-height"); }, 5s)) << TempFolder::Read(File());
    EXPECT_EQ(AsPythonSees(File()), R"({"client-queue-limit-mib": 3, "console-height": 30, "console-width": 90})");
    EXPECT_TRUE(Store().HeldInMemory().keys.empty());
    EXPECT_TRUE(Store().HeldInMemory().reason.empty());

    // A file that flaps between broken and mended takes the next change once it holds,
    // and the refusals meanwhile are the same episode: one line.
    m_folder.Write("ut-settings.cfg", "[");
    Store().Set("console-height", std::int32_t{31});
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(150ms);
        m_folder.Write("ut-settings.cfg", i % 2 == 0 ? R"({"console-width": 90})" : "{");
    }
    m_folder.Write("ut-settings.cfg", R"({"console-width": 92})");
    ASSERT_TRUE(Eventually([] { return !Store().IsDirty() && TempFolder::Read(File()).find("console-width\": 92") !=
                                                                   std::string::npos; },
                           5s))
        << TempFolder::Read(File());
    const std::string now = AsPythonSees(File());
    EXPECT_TRUE(now == R"({"console-height": 31, "console-width": 92})" || now == R"({"console-width": 92})") << now;
    EXPECT_EQ(Sink().Matching("The settings were not saved:").size(), 1u);
}

// Where the file cannot be watched (its folder is not there yet), the save is tried again
// at a steady pace.
TEST_F(SettingsTest, ARefusedChangeIsTriedAgainAtASteadyPace) {
    Settings::m_settingsPath = m_folder / "later";
    Store().Set("apple-fix", true);
    ASSERT_TRUE(Eventually([] { return !Store().HeldInMemory().keys.empty(); }));
    fs::create_directory(m_folder / "later");
    ASSERT_TRUE(Eventually([] { return FileHas("apple-fix"); }, Settings::kRetryPeriod + 10s));
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": true})");
}

// Threads that change settings and save at once while the file is broken: every change
// is in the file once it is mended.
TEST_F(SettingsTest, ChangesAndSavesAtOnceOverABrokenFileAllLandOnceItIsMended) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    Store();
    m_folder.Write("ut-settings.cfg", "{");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (std::int32_t i = 0; i < 50; ++i) {
                Store().Set("thread-" + std::to_string(t), i);
                boost::system::error_code ec;
                EXPECT_FALSE(Store().SaveSettingsImpl(ec));
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(TempFolder::Read(File()), "{");
    EXPECT_EQ(Store().HeldInMemory().keys.size(), 4u);
    m_folder.Write("ut-settings.cfg", R"({"console-width": 91})");
    ASSERT_TRUE(Eventually([] { return FileHas("thread-3"); }, 5s)) << TempFolder::Read(File());
    EXPECT_EQ(AsPythonSees(File()), R"({"console-width": 91, "thread-0": 49, "thread-1": 49, "thread-2": 49, )"
                                    R"("thread-3": 49})");
}

// The stop's last save runs while logging still does: a change the file cannot take is
// logged as lost, and the retries end with it.
TEST_F(SettingsTest, TheStopsLastSaveLogsAChangeItCannotWriteAsLost) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    Store().Set("console-height", std::int32_t{30});
    Store().SaveBeforeStop();
    EXPECT_EQ(AsPythonSees(File()), R"({"console-height": 30, "console-width": 90})");
    EXPECT_TRUE(Sink().Matching("lost").empty());

    m_folder.Write("ut-settings.cfg", "[");
    Store().Set("console-height", std::int32_t{31});
    Store().Set("apple-fix", true);
    Store().SaveBeforeStop();
    EXPECT_EQ(Sink().Matching("The settings changed since the last save are lost at this stop: apple-fix, "
                              "console-height (the settings file " + File().string() + " is no longer valid JSON")
                  .size(),
              1u);
    // Mended after the stop: nothing retries any more.
    m_folder.Write("ut-settings.cfg", "{}");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(TempFolder::Read(File()), "{}");
    // A later change is saved as usual.
    Store().Set("apple-fix", false);
    ASSERT_TRUE(Eventually([] { return FileHas("apple-fix"); }));
    EXPECT_EQ(AsPythonSees(File()), R"({"apple-fix": false, "console-height": 31})");
}

// An administrator's tool rewrites the file in place (it is empty for a moment) again and
// again while saves run: no save takes that moment for the file and writes over the text.
TEST_F(SettingsTest, AFileRewrittenInPlaceWhileSavesRunKeepsItsText) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    Store().Set("console-height", std::int32_t{0});
    std::atomic<bool> done{false};
    std::atomic<int> overwritten{0};
    std::thread saver([&] {
        while (!done.load()) {
            boost::system::error_code ec;
            // Every text the tool writes has the key: a save that read none took an empty moment.
            if (Store().SaveSettingsImpl(ec) && Store().Get("console-width")->IsNull()) ++overwritten;
        }
    });
    for (int round = 1; round <= 500; ++round) {
        Store().Set("console-height", std::int32_t{round});
        m_folder.Write("ut-settings.cfg", R"({"console-width": )" + std::to_string(round) + "}");
    }
    done.store(true);
    saver.join();
    EXPECT_EQ(overwritten.load(), 0);
    // The last change lands on one of the tool's texts.
    ASSERT_TRUE(Eventually([] { return !Store().IsDirty(); }, Settings::kRetryPeriod + 10s));
    ASSERT_TRUE(Eventually([] { return FileHas(R"("console-height": 500)"); }, Settings::kRetryPeriod + 10s));
    EXPECT_TRUE(FileHas(R"("console-width": )")) << TempFolder::Read(File());
}

// A file emptied the moment before the stop may be a rewrite under way, or emptied for
// good: the stop has no later try, so it waits the moment out and writes the change.
TEST_F(SettingsTest, TheStopsLastSaveWaitsOutAFileEmptiedAMomentAgo) {
    m_folder.Write("ut-settings.cfg", R"({"console-width": 90})");
    Store().Set("console-height", std::int32_t{30});
    m_folder.Write("ut-settings.cfg", "");
    Store().SaveBeforeStop();
    EXPECT_EQ(AsPythonSees(File()), R"({"console-height": 30})");
    EXPECT_TRUE(Sink().Matching("lost").empty());
    EXPECT_TRUE(Sink().Matching("were not saved").empty());
    EXPECT_TRUE(Store().HeldInMemory().keys.empty());
}

// A stop while retries run (the file flapping under them) ends them without waiting on
// itself: the change is either in the file or logged as lost, never both, never neither.
TEST_F(SettingsTest, AStopWhileRetriesRunEndsThem) {
    for (int round = 0; round < 10; ++round) {
        m_folder.Write("ut-settings.cfg", "{}");
        Settings& settings = Restart();
        m_folder.Write("ut-settings.cfg", "[");
        Sink().Clear();
        settings.Set("console-width", std::int32_t{100 + round});
        boost::system::error_code ec;
        EXPECT_FALSE(settings.SaveSettingsImpl(ec));
        std::atomic<bool> stopped{false};
        std::thread flapping([&] {
            for (int i = 0; !stopped.load(); ++i) {
                m_folder.Write("ut-settings.cfg", i % 2 == 0 ? "{}" : "[");
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 10));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
        settings.SaveBeforeStop();
        stopped.store(true);
        flapping.join();
        const bool lost = !Sink().Matching("are lost at this stop: console-width").empty();
        EXPECT_NE(lost, !settings.IsDirty()) << "round " << round;
    }
}

TEST_F(SettingsTest, ConcurrentChangesAreAllSaved) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string own = "thread-" + std::to_string(t);
            for (std::int32_t i = 0; i < kRounds; ++i) {
                Store().Set(own, i);
                Store().Set("shared", i % 2 == 0);
                if (Store().Get(own)->GetInt() != i) ADD_FAILURE() << own;
                if (i % 50 == 0) {
                    boost::system::error_code ec;
                    Store().SaveSettingsImpl(ec);
                }
                Store().Delete("gone");
                Store().Set("gone", i);
            }
        });
    for (auto& thread : threads) thread.join();
    Store().Delete("gone");
    ASSERT_TRUE(Eventually([] { return !Store().IsDirty(); }));
    Settings& restarted = Restart();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(restarted.Get("thread-" + std::to_string(t))->GetInt(), kRounds - 1);
    EXPECT_TRUE(restarted.Get("shared")->IsBool());
    EXPECT_TRUE(restarted.Get("gone")->IsNull());
}

TEST_F(SettingsTest, CrashFileNames) {
    EXPECT_EQ(Settings::GetCrashHashFilename(31), m_folder / "crash-reports" / "0000001f.count");
    EXPECT_EQ(Settings::GetCrashHashFilename(0x123456789abcdefull).filename(), "123456789abcdef.count");
    EXPECT_FALSE(fs::exists(m_folder / "crash-reports"));

    ThreadNameScope name("a/b.c");
    const fs::path report = Settings::GetCrashFilename(31, "log");
    EXPECT_TRUE(fs::is_directory(m_folder / "crash-reports")) << "made for the report";
    EXPECT_EQ(report.parent_path(), m_folder / "crash-reports");
    const TextPattern form(R"(0000001f-ut-settings-crash-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d-\d{3},\d{3}_a-b-c\.log)");
    EXPECT_TRUE(form.Matches(report.filename().string())) << report;

    qdrm::FixedString<256> mix;
    {
        ThreadNameScope worker("TaskManager:3");
        Settings::GetTimeStampThreadNameMix(mix);
    }
    EXPECT_TRUE(mix.view().ends_with("_TaskManager-3")) << mix.view();
}

}  // namespace
