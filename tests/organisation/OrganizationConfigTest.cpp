/*
 * Checks how organisation secrets are read, saved, removed and kept private, using real files in a
 * temporary folder. Two static values steer the class under test: the settings path chooses the
 * folder and the organisation file name chooses between the service's file and the recorder's. The
 * fixture sets both before each test. Constructing an OrganizationConfig reads the file and either
 * fills its three members or leaves them empty and logs one error, so the tests look at the
 * members, the captured log and the file modes together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonText.h"

namespace {

namespace fs = std::filesystem;
using qdrm::http::cloud::OrganizationConfig;
using qdrm::test::CapturingAppender;
using qdrm::test::TempFolder;

constexpr const char* kId = "3f2c0e4a-9d7b-4c1e-8a55-0b6f1d2e3c4b";

class OrganisationFile : public ::testing::Test {
protected:
    // The file name is set each time because the recorder tests change it, and statics outlive a
    // test. The log is cleared so that counts start from zero.
    void SetUp() override {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        OrganizationConfig::m_organizationFilename = "organisation.json";
        CapturingAppender::Instance().Clear();
    }
    // The path is static but the folder goes with the fixture, so later code must not be left
    // pointing into it.
    void TearDown() override { qdrm::lib::Settings::m_settingsPath.clear(); }

    fs::path File(const char* name = "organisation.json") const { return m_folder / name; }
    // Follows symbolic links, so it gives the mode of a link's target. A file that cannot be
    // examined gives 0, which differs from the modes expected here.
    static unsigned Mode(const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
    // The error lines logged since the test began.
    static std::vector<std::string> Errors() {
        // Callers in a loop rely on Take emptying the capture: each call then returns just the
        // errors since the last one. Lines of other levels are taken along and dropped. Only the
        // first line of a message is kept.
        std::vector<std::string> errors;
        for (const auto& entry : CapturingAppender::Instance().Take())
            if (entry.type == qdrm::lib::logger::level::Error)
                errors.push_back(entry.message.substr(0, entry.message.find('\n')));
        return errors;
    }

    TempFolder m_folder;
};

TEST_F(OrganisationFile, ACompleteEntryIsFound) {
    m_folder.Write("organisation.json", std::string(R"({"other": {"secret": "x"}, ")") + kId +
                                            R"(": {"secret": "s3", "jwks_uri": "https://idp/.well-known/openid-configuration", "id": "kept"}})");
    const OrganizationConfig config(kId);
    // The id is the one asked for; the "id" member inside the entry, "kept", has no effect.
    EXPECT_EQ(config.m_id, kId);
    EXPECT_EQ(config.m_secret, "s3");
    EXPECT_EQ(config.m_jwksUri, "https://idp/.well-known/openid-configuration");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(OrganisationFile, AnIncompleteEntryGivesNoConfigurationAndSaysWhy) {
    const std::string id = kId;
    struct Case {
        std::string file;
        std::string error;
    };
    // The order of the checks shows in the errors: organisation, then secret, then jwks_uri. A
    // value of the wrong type counts as missing, so an entry that is plain text instead of an
    // object is reported as lacking its secret.
    const Case cases[] = {
        {R"(["x"])", "Could not find organisation in config : " + id},
        {R"("text")", "Could not find organisation in config : " + id},
        {R"({"someone-else": {"secret": "s", "jwks_uri": "u"}})", "Could not find organisation in config : " + id},
        {R"({")" + id + R"(": {"jwks_uri": "u"}})", "Could not find secret in config : " + id},
        {R"({")" + id + R"(": {"secret": 5, "jwks_uri": "u"}})", "Could not find secret in config : " + id},
        {R"({")" + id + R"(": "u"})", "Could not find secret in config : " + id},
        {R"({")" + id + R"(": {"secret": "s"}})", "Could not find jwks_uri in config : " + id},
        {R"({")" + id + R"(": {"secret": "s", "jwks_uri": ["u"]}})", "Could not find jwks_uri in config : " + id},
        {"{", "Could not load organisation file : Missing a name for object member"},
    };
    for (const Case& c : cases) {
        m_folder.Write("organisation.json", c.file);
        const OrganizationConfig config(id);
        // All or nothing: when only jwks_uri is missing, the secret that was found must not be
        // left in the object.
        EXPECT_TRUE(config.m_id.empty() && config.m_secret.empty() && config.m_jwksUri.empty()) << c.file;
        EXPECT_EQ(Errors(), std::vector<std::string>{c.error}) << c.file;
    }
}

TEST_F(OrganisationFile, AMissingFileIsALoadFailure) {
    rapidjson::Document doc;
    boost::system::error_code ec;
    EXPECT_FALSE(OrganizationConfig::LoadOrganisationFile(doc, ec));
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);

    const OrganizationConfig config(kId);
    EXPECT_TRUE(config.m_id.empty());
    const auto errors = Errors();
    // The log covers both the direct load and the constructor, so one error means that loading
    // alone logs nothing and the constructor reports the failure.
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 tests for a prefix; the rest is the system's own wording.
    EXPECT_EQ(errors[0].rfind("Could not load organisation file : ", 0), 0u) << errors[0];
}

TEST_F(OrganisationFile, SavedPrettyPrintedForTheOwnerAlone) {
    // An older file readable by everyone is narrowed too.
    m_folder.Write("organisation.json", "{}");
    ASSERT_EQ(::chmod(File().c_str(), 0644), 0);

    rapidjson::Document doc;
    doc.Parse(R"({"org": {"secret": "s", "jwks_uri": "u"}})");
    boost::system::error_code ec;
    ASSERT_TRUE(OrganizationConfig::SaveOrganisationFile(doc, ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(File()), "{\n  \"org\": {\n    \"secret\": \"s\",\n    \"jwks_uri\": \"u\"\n  }\n}");
    EXPECT_EQ(Mode(File()), 0600u);

    // Saving again with no file there shows that a new file gets the mode too, and not just one
    // that is narrowed.
    fs::remove(File());
    ASSERT_TRUE(OrganizationConfig::SaveOrganisationFile(doc, ec)) << ec.message();
    EXPECT_EQ(Mode(File()), 0600u);
}

// The cloud section tells users to write the file themselves, which leaves it 0644.
TEST_F(OrganisationFile, AHandWrittenFileIsMadePrivateOnReadingOrWarnedAbout) {
    const auto warnings = [] {
        std::vector<std::string> lines;
        for (const auto& entry : CapturingAppender::Instance().Take())
            if (entry.type == qdrm::lib::logger::level::Warn)
                lines.push_back(entry.message.substr(0, entry.message.find('\n')));
        return lines;
    };
    const std::string text = std::string(R"({")") + kId + R"(": {"secret": "s3", "jwks_uri": "u"}})";
    m_folder.Write("organisation.json", text);
    ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
    EXPECT_EQ(OrganizationConfig(kId).m_secret, "s3");
    EXPECT_EQ(Mode(File()), 0600u);
    EXPECT_EQ(warnings(), std::vector<std::string>{File().string() +
                                                   " holds secrets but other users had access to it (mode 0644): it is "
                                                   "now 0600"});
    // The first read already narrowed the file, so the second finds nothing to change or to warn
    // about.
    EXPECT_EQ(OrganizationConfig(kId).m_secret, "s3");
    EXPECT_TRUE(warnings().empty());

    // A file of another user's is not the service's to change: it is warned about, once.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
    // Group access alone is enough for a warning. The mode is set before the owner changes, and
    // the expected text below names both.
    ASSERT_EQ(::chmod(File().c_str(), 0640), 0);
    ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);
    EXPECT_EQ(OrganizationConfig(kId).m_secret, "s3");
    EXPECT_EQ(OrganizationConfig(kId).m_secret, "s3");
    EXPECT_EQ(Mode(File()), 0640u);
    EXPECT_EQ(warnings(), std::vector<std::string>{File().string() +
                                                   " holds secrets but other users have access to it (mode 0640); it "
                                                   "belongs to user 65534, not to this service's user 0, so it is left "
                                                   "as it is: make it 0600"});
}

// Files that hold secrets end as regular files of mode 0600 whatever stood at their path:
// a symbolic link there (to a file every user may read in another folder, to nothing, to
// itself) is replaced by the file, and never followed: what it pointed to stays as it was.
TEST_F(OrganisationFile, SecretFilesEndPrivateWhateverLinkStoodAtTheirPath) {
    TempFolder elsewhere;
    const std::string entry = R"({"org": {"secret": "s", "jwks_uri": "u"}})";
    const fs::path removed = File("organisation.removed.json");
    struct Case {
        const char* what;
        fs::path target;
        const char* targetText;  // written at the target with mode 0644, or none
    };
    const Case cases[] = {
        {"a file of mode 0644 elsewhere", elsewhere / "shared.json", "[]"},
        {"nothing", elsewhere / "missing.json", nullptr},
        {"itself", removed, nullptr},
    };
    // Three link targets times two secret files make six rounds. Each starts by removing both
    // paths, which takes away a leftover link itself and not what it points to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& secret : {File(), removed}) {
            // The removed-file path in the table only marks the "itself" case: the target then
            // becomes whichever secret file this round is about, so the link points to its own
            // name.
            const fs::path target = c.target == removed ? secret : c.target;
            fs::remove(File());
            fs::remove(removed);
            if (c.targetText) {
                elsewhere.Write(target.filename(), c.targetText);
                ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
            }
            fs::create_symlink(target, secret);
            // Removing an organisation needs a file that lists it. When the link stands at
            // organisation.json itself, nothing may be written first, because the write would go
            // through the link.
            if (secret != File()) m_folder.Write("organisation.json", entry);
            rapidjson::Document doc;
            doc.Parse(entry.c_str());
            boost::system::error_code ec;
            if (secret == File())
                EXPECT_TRUE(OrganizationConfig::SaveOrganisationFile(doc, ec)) << ec.message();
            else if (target != secret)
                EXPECT_EQ(OrganizationConfig::RemoveOrganisations({{"org", "refused"}}),
                          std::vector<std::string>{"org"});
            else
                // A loop cannot be read: what the file holds is unknown, so nothing is removed.
                EXPECT_TRUE(OrganizationConfig::RemoveOrganisations({{"org", "refused"}}).empty());
            if (target == secret && secret == removed) continue;
            // The status is taken without following links; otherwise a link to a regular file
            // would pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(secret))) << secret;
            EXPECT_EQ(Mode(secret), 0600u) << secret;
            EXPECT_NE(TempFolder::Read(secret).find("\"secret\": \"s\""), std::string::npos) << secret;
            if (c.targetText) {
                EXPECT_EQ(TempFolder::Read(target), c.targetText);
                EXPECT_EQ(Mode(target), 0644u);
            } else if (target != secret) {
                EXPECT_FALSE(fs::exists(target)) << target;
            }
        }
    }
}

// An empty file of removed organisations (or one of blanks alone, as "echo > file" leaves
// it) is an empty list, not a broken one.
TEST_F(OrganisationFile, AnEmptyFileOfRemovedOrganisationsIsAnEmptyList) {
    for (const char* empty : {"", "\n", " \r\n\t", "\xEF\xBB\xBF\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(empty)));
        // Written again in each round because the removal in the round before took the
        // organisation out.
        m_folder.Write("organisation.json", R"({"org": {"secret": "s", "jwks_uri": "u"}})");
        m_folder.Write("organisation.removed.json", empty);
        EXPECT_EQ(OrganizationConfig::RemoveOrganisations({{"org", "refused"}}), std::vector<std::string>{"org"});
        EXPECT_NE(TempFolder::Read(File("organisation.removed.json")).find("\"organisation\": \"org\""),
                  std::string::npos);
    }
}

TEST_F(OrganisationFile, AFailedSaveIsReported) {
    // Below a regular file nothing can be written, also for root.
    m_folder.Write("plain", "x");
    // A path below a regular file fails for what it is and not for its permissions, which root
    // would pass.
    qdrm::lib::Settings::m_settingsPath = m_folder / "plain";
    rapidjson::Document doc;
    doc.SetObject();
    boost::system::error_code ec;
    EXPECT_FALSE(OrganizationConfig::SaveOrganisationFile(doc, ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not save organisation file : " + ec.message()});
}

TEST_F(OrganisationFile, TheRecorderStartsWithACopyOfTheServicesFile) {
    m_folder.Write("organisation.json", R"({"a": {"secret": "s", "jwks_uri": "u"}})");
    OrganizationConfig::m_organizationFilename = "organisation.recorder.json";
    // Asking for the file name is what makes the copy, so this call must come before the files are
    // compared.
    EXPECT_EQ(OrganizationConfig::GetOrganisationStorageFilename(), File("organisation.recorder.json"));
    EXPECT_EQ(TempFolder::Read(File("organisation.recorder.json")), TempFolder::Read(File()));
    EXPECT_EQ(Mode(File("organisation.recorder.json")), 0600u);
    EXPECT_EQ(OrganizationConfig("a").m_secret, "s");

    // From then on each keeps its own.
    rapidjson::Document doc;
    doc.Parse(R"({"b": {"secret": "t", "jwks_uri": "v"}})");
    boost::system::error_code ec;
    ASSERT_TRUE(OrganizationConfig::SaveOrganisationFile(doc, ec));
    EXPECT_EQ(TempFolder::Read(File()), R"({"a": {"secret": "s", "jwks_uri": "u"}})");
    // A save replaces the whole file instead of merging into it, so the copied entry is gone from
    // the recorder's file while the service's still has it.
    EXPECT_TRUE(OrganizationConfig("a").m_id.empty());
    EXPECT_EQ(OrganizationConfig("b").m_secret, "t");
}

TEST_F(OrganisationFile, TheRecorderWithoutAnyFileStartsEmpty) {
    OrganizationConfig::m_organizationFilename = "organisation.recorder.json";
    EXPECT_EQ(OrganizationConfig::GetOrganisationStorageFilename(), File("organisation.recorder.json"));
    // With no service file to copy, the name is returned and nothing is created.
    EXPECT_FALSE(fs::exists(File("organisation.recorder.json")));
}

TEST_F(OrganisationFile, ChangesMadeUnderTheLockAreNeverLost) {
    constexpr int kThreads = 4, kChanges = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kChanges; ++i) {
                // Held by name until the end of the round, so that load, change and save are one
                // step. Without it two threads could load the same text, and the later save would
                // drop the other's member.
                const auto lock = OrganizationConfig::LockOrganisationFile();
                rapidjson::Document doc;
                boost::system::error_code ec;
                // The first writer finds no file, so a failed load starts an empty object.
                if (!OrganizationConfig::LoadOrganisationFile(doc, ec) || !doc.IsObject()) doc.SetObject();
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                // The key is copied into the document's allocator, since the document would
                // otherwise point into a string that belongs to this round.
                doc.AddMember(rapidjson::Value(name.c_str(), doc.GetAllocator()), rapidjson::Value(i), doc.GetAllocator());
                OrganizationConfig::SaveOrganisationFile(doc, ec);
            }
        });
    }
    for (auto& writer : writers) writer.join();

    rapidjson::Document doc;
    boost::system::error_code ec;
    ASSERT_TRUE(OrganizationConfig::LoadOrganisationFile(doc, ec));
    // The names, from "0-0" to "3-24", are all different, so 4 times 25 changes must leave 100
    // members; a lost update would leave fewer.
    EXPECT_EQ(doc.MemberCount(), static_cast<unsigned>(kThreads * kChanges)) << qdrm::json::ToString(doc, false);
}

}  // namespace
