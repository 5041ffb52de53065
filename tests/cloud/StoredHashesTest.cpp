// The stored hashes of what was posted, per organisation, and the path segments of the
// cloud requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "CapturingAppender.h"
#include "TempFolder.h"
#include "qdrmapi/cloud/CloudPaths.h"
#include "qdrmapi/cloud/StoredCloudHashes.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/json/JsonText.h"

namespace {

namespace fs = std::filesystem;
using qdrm::api::StoredHashChanges;
namespace detail = qdrm::api::detail;

// Each test gets its own temporary folder, while the settings path and the log appender are shared
// by the whole process, so the constructor points the one at the new folder and empties the other.
class StoredHashes : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so the folder already exists when its path is
    // taken. Without the Clear, errors logged by an earlier test would be counted in this one.
    StoredHashes() {
        qdrm::lib::Settings::m_settingsPath = m_folder.Path();
        m_log.Clear();
    }
    // Returns the loaded document as compact text and leaves the result of the load in m_loaded,
    // which therefore speaks only of the latest call.
    std::string Load(const char* org = "org1", const char* kind = "devices") {
        qdrm::json::DocumentCreator document;
        m_loaded = detail::GetStoredHashes(document, org, kind);
        return qdrm::json::ToString(document.GetDocument(), false);
    }
    std::size_t Errors() { return m_log.Matching("Could not load cloud storage file").size(); }

    qdrm::test::TempFolder m_folder;
    qdrm::test::CapturingAppender& m_log = qdrm::test::CapturingAppender::Instance();
    bool m_loaded = false;
};

TEST_F(StoredHashes, EachOrganisationHasAFileOfEachKindInTheCloudFolder) {
    EXPECT_EQ(detail::GetStoredHashesFilename("org1", "hubs"), m_folder.Path() / "cloud" / "org1-hubs.json");
    // Nothing has been saved yet, so the folder has to be there by the time the file name is
    // returned.
    EXPECT_TRUE(fs::is_directory(m_folder.Path() / "cloud"));

    qdrm::json::DocumentCreator document;
    // The hash is 2^64 - 1, the largest unsigned 64-bit value; a detour through a double would
    // round it to 2^64. The unknown member "note" must survive the round trip too.
    document.GetDocument().Parse(R"({"S1": {"id": "a", "hash": 18446744073709551615, "note": 1}})");
    ASSERT_TRUE(detail::SaveStoredHashes(document, "org1", "devices"));
    EXPECT_EQ(Load(), R"({"S1":{"id":"a","hash":18446744073709551615,"note":1}})");
    EXPECT_TRUE(m_loaded);
}

TEST_F(StoredHashes, AFileThatCannotBeUsedCountsAsEmpty) {
    EXPECT_EQ(Load(), "{}");  // missing: silently
    EXPECT_FALSE(m_loaded);
    EXPECT_EQ(Errors(), 0u);
    // Valid JSON that is not an object, broken JSON and an empty file: each gives an empty object
    // and logs one error.
    for (const char* text : {"[]", "{not json", ""}) {
        m_folder.Write("cloud/org1-devices.json", text);
        EXPECT_EQ(Load(), "{}") << text;
        EXPECT_FALSE(m_loaded) << text;
    }
    // Each error names the file.
    const auto errors = m_log.Matching("Could not load cloud storage file");
    // Three from the loop alone, as the missing file logged nothing.
    ASSERT_EQ(errors.size(), 3u);
    const std::string file = (m_folder.Path() / "cloud" / "org1-devices.json").string();
    for (const auto& error : errors) EXPECT_NE(error.message.find(file), std::string::npos) << error.message;
}

TEST_F(StoredHashes, AFileThatCannotBeWrittenIsNamed) {
    // A regular file where the folder should be: no write reaches below it, even as root.
    m_folder.Write("cloud", "in the way");
    qdrm::json::DocumentCreator document;
    // The document itself can be saved, so the failure below can come only from the path.
    document.GetDocument().SetObject();
    EXPECT_FALSE(detail::SaveStoredHashes(document, "org1", "hubs"));
    const auto errors = m_log.Matching("Could not save cloud storage file");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find((m_folder.Path() / "cloud" / "org1-hubs.json").string()), std::string::npos)
        << errors[0].message;
}

TEST_F(StoredHashes, OrganisationIdsThatCouldNameOtherFilesAreRefused) {
    // The last id is a letter outside ASCII, written as its two UTF-8 bytes.
    for (const char* id : {"../x", "a/b", "", ".", "x y", "\xc3\xa9"}) {
        EXPECT_FALSE(qdrm::api::IsUsableOrganisationId(id)) << id;
        EXPECT_TRUE(detail::GetStoredHashesFilename(id, "hubs").empty()) << id;
        qdrm::json::DocumentCreator document;
        EXPECT_FALSE(detail::SaveStoredHashes(document, id, "hubs")) << id;
    }
    // An iterator equal to the end iterator means an empty folder: a refused id does not even
    // leave the cloud folder behind.
    EXPECT_EQ(fs::directory_iterator(m_folder.Path()) == fs::directory_iterator(), true);
    for (const std::string& id : std::vector<std::string>{"org_1", "A-b", "3b3b9bc4-42be-46b3-9cdf-4fde385ae72a", std::string(64, 'x')})
        EXPECT_TRUE(qdrm::api::IsUsableOrganisationId(id)) << id;
    // With the 64 characters accepted above, this pins the longest usable id at 64.
    EXPECT_FALSE(qdrm::api::IsUsableOrganisationId(std::string(65, 'x')));
}

TEST_F(StoredHashes, ChangesApplyToTheFileAsItIsWhenSaved) {
    m_folder.Write("cloud/org1-devices.json", R"({"A": {"id": "1", "hash": 1, "note": "kept"}, "B": {"id": "2", "hash": 2},
                                                 "C": {"id": "3", "hash": 3},
                                                 "G": {"id": "7", "hash": 7, "note": "kept"}})");
    // The changes are only recorded here and meet the file's content in ApplyTo. Entry A takes id
    // 10 and hash 11 but keeps its note, B goes, and C keeps its id without the hash.
    StoredHashChanges changes;
    changes.Set("A", "10", 11);
    changes.Remove("B");
    changes.ForgetHash("C");
    changes.Set("D", "4", 4);
    changes.Remove("missing");
    // Taken up from the cloud's list: the id without a hash, where no entry is by then.
    changes.Adopt("E", "6");
    // A has an entry by then, so this changes nothing: its id stays 10, not 7. E has none and gets
    // one with just the id.
    changes.Adopt("A", "7");
    // Marked gone in the cloud: the id of the record marked, without a hash, whatever was there.
    changes.SetId("G", "70");
    // F has no entry, so SetId creates one, whereas G loses its hash 7 and keeps its note.
    changes.SetId("F", "8");
    StoredHashChanges later;
    later.Set("D", "5", 5);
    // Appended changes come after those already recorded, so D ends with id 5 and hash 5 instead
    // of 4 and 4.
    changes.Append(later);

    qdrm::json::DocumentCreator document;
    detail::GetStoredHashes(document, "org1", "devices");
    EXPECT_TRUE(changes.ApplyTo(document.GetDocument()));
    // The comparison is of text, so order counts as well: the remaining entries keep their places
    // and the new ones follow them.
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false),
              R"({"A":{"id":"10","hash":11,"note":"kept"},"C":{"id":"3"},"G":{"id":"70","note":"kept"},)"
              R"("D":{"id":"5","hash":5},"E":{"id":"6"},"F":{"id":"8"}})");
    StoredHashChanges nothing;
    nothing.Remove("B");
    // B is already gone from the document, and the result tells that nothing was changed.
    EXPECT_FALSE(nothing.ApplyTo(document.GetDocument()));
}

// A slash inside a text must not start a new segment, and a percent sign is escaped itself so that
// it cannot pass for the start of an escape. Dots stay as they are within a longer text, but "."
// and ".." alone would be read as steps in the path. Bytes outside ASCII are escaped one by one.
TEST(CloudPaths, EachTextBecomesOneSegment) {
    struct Case {
        const char* text;
        const char* segment;
    };
    // The list type is spelled out because nested braces alone give the loop no type to deduce.
    for (const Case& c : std::initializer_list<Case>{{"SIM00001", "SIM00001"},
                                                      {"AB/01", "AB%2F01"},
                                                      {"a b?c#d&e", "a%20b%3Fc%23d%26e"},
                                                      {"x.y-z_~", "x.y-z_~"},
                                                      {"..", "%2E%2E"},
                                                      {".", "%2E"},
                                                      {"%", "%25"},
                                                      {"\xc3\xa9", "%C3%A9"}})
        EXPECT_EQ(qdrm::api::EncodeCloudSegment(c.text), c.segment) << c.text;
}

}  // namespace
