/*
 * Exercises FirmwareFileStore on a real folder: uploads are added as plain text, zlib or gzip,
 * then listed, fetched, matched to a type and removed, and the file system is compared with what
 * the store reports. Image builds a small firmware text, which Gzip and Zlib wrap in the encodings
 * an upload may have. The fixture points the static settings path at its own temporary folder
 * before each test, and the store keeps its files in the firmware subfolder there. Several tests
 * write into that subfolder directly, so that the store meets files, links and folders it did not
 * create.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <string>

#include "FailureText.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/CompressedText.h"
#include "qdrmlib/Settings.h"

using qdrm::api::FirmwareFileStore;
using qdrm::test::FailureOf;
using qdrm::test::TempFolder;
namespace fs = std::filesystem;

namespace {

std::string Image(const std::string& version, const std::string& type) {
    // The store keys a version by the part of the type after the dash, so "12-mc" is listed as
    // "mc". The data line is 32 hex digits, 16 bytes, which meets the rule that blocks are a
    // multiple of 4. Images can be joined into one file with several types.
    return "*format enfir1\n*firmware_version " + version + "\n*firmware_type " + type +
           "\n*ktvect 0A0B0C0D\n@00112233\n00112233445566778899AABBCCDDEEFF\n*flash_crc DEADBEEF\n";
}

std::string Gzip(const std::string& text) {
    z_stream stream{};
    // A window value of 31 is 15 plus 16, which makes zlib write a gzip header instead of its own.
    // The buffer gets the upper bound and some room because a single deflate call must reach the
    // end of the stream; total_out then gives the real size.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return qdrm::base64::Encode(out);
}

std::string Zlib(const std::string& text) {
    std::string encoded;
    EXPECT_TRUE(qdrm::base64::CompressAndEncode(encoded, text));
    return encoded;
}

// Each test has a settings folder of its own; the store's cache follows the folder.
class FirmwareStore : public testing::Test {
protected:
    void SetUp() override { qdrm::lib::Settings::m_settingsPath = m_settings.Path(); }
    // The settings path is static and outlives the fixture, so it is cleared before m_settings is
    // destroyed; otherwise it would go on naming this test's folder.
    void TearDown() override { qdrm::lib::Settings::m_settingsPath.clear(); }

    fs::path Stored(const std::string& name) const { return m_settings / "firmware" / name; }
    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        for (const auto& [path, versions] : FirmwareFileStore::GetFiles()) names.push_back(fs::path(path).filename());
        return names;
    }

    TempFolder m_settings;
};

TEST_F(FirmwareStore, PlainAndCompressedUploadsStoreTheSameFile) {
    const std::string text = Image("1.4.2", "12-mc") + Image("0.20", "3-db");
    // Names lose their directories and gain .enfir unless they end in it: fw.bin becomes
    // fw.bin.enfir, dir/zlib.enfir becomes zlib.enfir and /etc/gzip becomes gzip.enfir.
    FirmwareFileStore::Add("fw.bin", text);
    FirmwareFileStore::Add("dir/zlib.enfir", Zlib(text));
    FirmwareFileStore::Add("/etc/gzip", Gzip(text));
    for (const char* name : {"fw.bin.enfir", "zlib.enfir", "gzip.enfir"})
        EXPECT_EQ(TempFolder::Read(Stored(name)), text) << name;
    EXPECT_FALSE(fs::exists(m_settings / "etc"));
    const auto files = FirmwareFileStore::GetFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at(Stored("zlib.enfir").string()), (FirmwareFileStore::Versions{{"db", "0.20"}, {"mc", "1.4.2"}}));
    std::string fetched;
    FirmwareFileStore::Get(fetched, "../../gzip");
    EXPECT_EQ(fetched, text);
}

TEST_F(FirmwareStore, ExistingNamesAndPlantedLinksAreNeverWritten) {
    FirmwareFileStore::Add("fw", Image("1.0", "12-mc"));
    // "fw" and "fw.enfir" are one stored name, so the second upload collides. Neither the file nor
    // the listed version may change.
    EXPECT_EQ(FailureOf([] { FirmwareFileStore::Add("fw.enfir", Image("2.0", "12-mc")); }),
              "Failed to add firmware file : File already exists - remove it first");
    EXPECT_EQ(TempFolder::Read(Stored("fw.enfir")), Image("1.0", "12-mc"));
    EXPECT_EQ(FirmwareFileStore::GetFiles().at(Stored("fw.enfir").string()).at("mc"), "1.0");

    // A symbolic link in the folder, to a file or to nowhere, is not followed.
    TempFolder elsewhere;
    const fs::path victim = elsewhere.Write("victim", "keep me");
    fs::create_symlink(victim, Stored("link.enfir"));
    // The target does not exist, so a check that follows links would call the name free, and the
    // write would then create new-file outside the store.
    fs::create_symlink(elsewhere / "new-file", Stored("dangling.enfir"));
    for (const char* name : {"link", "dangling"})
        EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Add(name, Image("1.0", "12-mc")); }),
                  "Failed to add firmware file : File already exists - remove it first");
    EXPECT_EQ(TempFolder::Read(victim), "keep me");
    EXPECT_FALSE(fs::exists(elsewhere / "new-file"));
    // Removing a link removes the link only.
    FirmwareFileStore::Remove("link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Stored("link.enfir"))));
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(FirmwareStore, RefusedUploadsLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::string upload;
        std::string failure;
    };
    // Comes to one byte over the cap once the 13 characters of "*format enfir" are put in front.
    const std::string tooLarge(FirmwareFileStore::kMaxFileSize + 1 - 13, 'A');
    // Text that opens with "*format enfir" is taken as plain; other uploads that are not empty are
    // decoded from base64 and decompressed. The cap holds for the decompressed size, which case e
    // exceeds with a small upload. The number after a path in the messages is the line in the
    // firmware text. In case h, 1540 digits make 770 bytes, above 768 and no multiple of 4.
    const Case cases[] = {
        {"a", "", "Data is empty"},
        {"b", "*format enfir2\n*firmware_version 1.0\n", "Failed to add firmware file : Not a valid firmware file"},
        {"c", "not base64!", "Failed to add firmware file : parse error: character [32 ' '] out of bounds"},
        {"d", qdrm::base64::Encode(std::string("no zlib here")),
         "Failed to add firmware file : Failed to decode and decompress data"},
        {"e", Zlib(std::string(FirmwareFileStore::kMaxFileSize + 1, 'x')),
         "Failed to add firmware file : File is larger than 16777216 bytes"},
        {"f", "*format enfir" + tooLarge, "Failed to add firmware file : File is larger than 16777216 bytes"},
        {"g", "*format enfir1\n*firmware_version 1.0\n@0\n",
         "Failed to add firmware file : Failed to read firmware version : Invalid firmware file " +
             (m_settings / "firmware" / "g.enfir").string() + "(3) : File is corrupt (odd number of digits)"},
        // A block that no bootloader packet carries: refused here, never at the update.
        {"h", "*format enfir1\n*firmware_version 1.0\n*ktvect 0A0B0C0D\n@00\n" + std::string(770 * 2, 'A') +
                  "\n*flash_crc 00000000\n",
         "Failed to add firmware file : Failed to read firmware version : Invalid firmware file " +
             (m_settings / "firmware" / "h.enfir").string() +
             "(5) : Program data block of 770 bytes (the bootloader takes blocks of at most 768 bytes, a multiple of 4)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Add(c.name, c.upload); }), c.failure) << c.name;
        EXPECT_FALSE(fs::exists(Stored(c.name + ".enfir"))) << c.name;
    }
    EXPECT_TRUE(Listed().empty());
    // Only the names the store writes are there: no temporary file is left either.
    EXPECT_TRUE(fs::is_empty(m_settings / "firmware"));
}

TEST_F(FirmwareStore, NamesAreReducedAndChecked) {
    // The last path component counts: "dir/" leaves an empty name and "x/.." leaves "..". A
    // leading dot, spaces, control characters and bytes beyond ASCII are refused as well.
    for (const char* bad : {"", "dir/", ".hidden", "a b", "tab\there", "x/..", "n\xC3\xA4me"})
        EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Add(bad, Image("1.0", "12-mc")); }),
                  "Failed to add firmware file : Invalid file name")
            << bad;
    EXPECT_EQ(FailureOf([] { FirmwareFileStore::Remove("."); }), "Failed to remove firmware file : Invalid file name");
    std::string text = "unchanged";
    EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Get(text, ".."); }), "Failed to get firmware file : Invalid file name");
    EXPECT_EQ(text, "unchanged");
    FirmwareFileStore::Add("../../outside", Image("1.0", "12-mc"));
    EXPECT_TRUE(fs::exists(Stored("outside.enfir")));
    // Two levels above the firmware folder is where the name would lead if its directories were
    // kept.
    EXPECT_FALSE(fs::exists(m_settings.Path().parent_path() / "outside.enfir"));
}

TEST_F(FirmwareStore, ANameStandsForAStoredRegularFileWithinTheCapOrForNothing) {
    FirmwareFileStore::Add("hub", Image("1.0", "12-mc"));
    TempFolder elsewhere;
    fs::create_symlink(Stored("hub.enfir"), Stored("link.enfir"));
    fs::create_symlink(elsewhere.Write("outside", Image("1.0", "12-mc")), Stored("outside.enfir"));
    fs::create_directory(Stored("folder.enfir"));
    ASSERT_EQ(::mkfifo(Stored("fifo.enfir").c_str(), 0600), 0);
    const fs::path large = m_settings.Write("firmware/large.enfir", Image("1.0", "12-mc"));
    // Growing the file leaves its valid beginning in place, so the size alone is the reason for
    // the refusal.
    fs::resize_file(large, FirmwareFileStore::kMaxFileSize + 1);
    struct Case {
        const char* name;
        boost::system::errc::errc_t error;  // success: the stored file
        const char* path;                   // the file the name stands for
    };
    const Case cases[] = {
        {"hub", boost::system::errc::success, "hub.enfir"},
        {"../../hub.enfir", boost::system::errc::success, "hub.enfir"},
        // Links are never followed, to a stored file or out of the folder.
        {"link", boost::system::errc::no_such_file_or_directory, "link.enfir"},
        {"outside", boost::system::errc::no_such_file_or_directory, "outside.enfir"},
        {"folder", boost::system::errc::no_such_file_or_directory, "folder.enfir"},
        // Not waited on: the FIFO has no writer.
        {"fifo", boost::system::errc::no_such_file_or_directory, "fifo.enfir"},
        {"missing", boost::system::errc::no_such_file_or_directory, "missing.enfir"},
        {"large", boost::system::errc::file_too_large, "large.enfir"},
        {"a b", boost::system::errc::invalid_argument, "a b.enfir"},
    };
    for (const Case& c : cases) {
        fs::path path;
        EXPECT_EQ(FirmwareFileStore::FindStoredFile(path, c.name).value(), c.error) << c.name;
        EXPECT_EQ(path, Stored(c.path)) << c.name;
        std::string text = "stale";
        // Runs even after FindStoredFile has failed, on the path it filled in regardless:
        // ReadStoredFile must reach the same error by itself and clear the old text. Get, by
        // contrast, leaves the text alone when the name is invalid.
        EXPECT_EQ(FirmwareFileStore::ReadStoredFile(text, path, c.name).value(), c.error) << c.name;
        EXPECT_EQ(text, c.error == boost::system::errc::success ? Image("1.0", "12-mc") : "") << c.name;
    }
    // The file the store reads for a client's "get" is the same one.
    std::string text;
    // No space stands before the colon here because system_error joins the prefix and the message
    // of the code; the store's own messages use " : ".
    EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Get(text, "link"); }),
              "Failed to get firmware file: No such file or directory");
    EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Get(text, "large"); }), "Failed to get firmware file: File too large");
}

TEST_F(FirmwareStore, RemovingAMissingFileIsNoSuchFile) {
    // Caught by hand because the error code matters here as well as the text. FAIL returns from
    // the test if nothing is thrown.
    try {
        FirmwareFileStore::Remove("missing");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_STREQ(e.what(), "Failed to remove firmware file: No such file or directory");
    }
    // A file copied into the folder by hand is removed whether or not the cache knew it.
    FirmwareFileStore::Add("known", Image("1.0", "12-mc"));
    m_settings.Write("firmware/by-hand.enfir", Image("1.1", "12-mc"));
    FirmwareFileStore::Remove("by-hand.enfir");
    FirmwareFileStore::Remove("known");
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(fs::is_empty(m_settings / "firmware"));
}

TEST_F(FirmwareStore, TheFolderIsScannedBeforeTheFirstChange) {
    // Files present before the first call, one of them unreadable, and one that is no
    // firmware file by its name.
    m_settings.Write("firmware/old-mc-1.0.enfir", Image("1.0", "12-mc"));
    m_settings.Write("firmware/broken.enfir", "*format enfir1\n*flash_crc 1\n");
    m_settings.Write("firmware/notes.txt", "hello");
    const qdrm::test::ScopedJobPool pool;
    // The first store call of the test. Had Add listed its own file without reading the folder,
    // the names below would lack the two older ones.
    FirmwareFileStore::Add("new", Image("2.0", "3-db"));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"broken.enfir", "new.enfir", "old-mc-1.0.enfir"}));
    const auto files = FirmwareFileStore::GetFiles();
    // An unreadable file stays in the list with no versions, and so it matches no type below.
    EXPECT_TRUE(files.at(Stored("broken.enfir").string()).empty());

    std::string name = "unchanged";
    // A type without a file gives false and leaves the argument alone; a match gives the bare file
    // name, not its path.
    EXPECT_FALSE(FirmwareFileStore::FindFirmwareFileForType(name, "ps"));
    EXPECT_EQ(name, "unchanged");
    EXPECT_TRUE(FirmwareFileStore::FindFirmwareFileForType(name, "db"));
    EXPECT_EQ(name, "new.enfir");
    EXPECT_TRUE(FirmwareFileStore::FindFirmwareFileForType(name, "mc"));
    EXPECT_EQ(name, "old-mc-1.0.enfir");
}

TEST_F(FirmwareStore, GetChecksTheFileStart) {
    m_settings.Write("firmware/empty.enfir", "");
    m_settings.Write("firmware/other.enfir", "hello");
    m_settings.Write("firmware/two.enfir", "*format enfir2\nanything");
    std::string text;
    EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Get(text, "empty"); }), "Failed to get firmware file : File is empty");
    EXPECT_EQ(FailureOf([&] { FirmwareFileStore::Get(text, "other"); }),
              "Failed to get firmware file : File is not in the correct format");
    // Get checks for the opening "*format enfir" and not the number after it, so enfir2, which Add
    // refuses, can still be fetched.
    FirmwareFileStore::Get(text, "two.enfir");
    EXPECT_EQ(text, "*format enfir2\nanything");
    try {
        FirmwareFileStore::Get(text, "missing");
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
        EXPECT_STREQ(e.what(), "Failed to get firmware file: No such file or directory");
    }
}

}  // namespace
