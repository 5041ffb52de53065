/*
 * Reads firmware files, some from fixtures on disk and some from texts put together here, and
 * checks the images that result or the exact message of the failure. FirmwareClass reads one file
 * and files its images in m_firmware under a two-letter code, with several images of the same
 * version allowed for one code. FirmwareFilesClass keeps the files that loaded by path and picks
 * one by code and version. FailureOf runs a call and returns the message it failed with, or "<no
 * failure>". The last tests cover the version numbers, the text helpers and the exception that the
 * reading relies on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "FailureText.h"
#include "TempFolder.h"
#include "firmware_updater/FirmwareClass.h"
#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/FirmwareVersion.h"

using namespace qdrm::firmware_updater;
using qdrm::test::FailureOf;
using qdrm::test::TempFolder;

namespace {

// The build has to define QDRM_FIRMWARE_FIXTURES as a string literal with the folder of the
// fixtures.
std::string Fixture(const std::string& name) { return std::string(QDRM_FIRMWARE_FIXTURES) + "/" + name; }

// A complete image under the code `type` (none when empty) with `blocks` data lines.
std::string Image(const std::string& version, const std::string& type, int blocks = 1) {
    std::string text = "*format enfir1\n*firmware_version " + version + "\n";
    // The value joins a type number and a code, as in "12-mc". Without this line the reader takes
    // the code from the file name.
    if (!type.empty()) text += "*firmware_type " + type + "\n";
    text += "*ktvect 0A0B0C0D\n@00112233\n";
    // Each line is one block of its own: 8 digits make 4 bytes, the smallest block the reader
    // takes.
    for (int i = 0; i < blocks; ++i) text += "00112233\n";
    return text + "*flash_crc DEADBEEF\n";
}

}  // namespace

TEST(FirmwareFile, ReadsASingleImage) {
    FirmwareClass file;
    file.ReadFirmwareFile(Fixture("single.enfir"));
    ASSERT_EQ(file.m_firmware.size(), 1u);
    ASSERT_EQ(file.m_firmware.at("mc").size(), 1u);
    const FirmwareInstance& image = *file.m_firmware.at("mc").front();
    EXPECT_TRUE(image.m_valid);
    EXPECT_EQ(image.m_format, 1);
    EXPECT_EQ(image.m_firmwareCode, "mc");
    EXPECT_EQ(image.m_firmwareType, 0x12);
    EXPECT_EQ(image.m_firmwareVersion, "1.2.3");
    EXPECT_EQ(image.m_ktvect, (ByteString{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(image.m_atValue, (ByteString{0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(image.m_flashCrc, (ByteString{0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_EQ(image.m_blocks.size(), 2u);
    EXPECT_EQ(encodehex(image.m_blocks[0]), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(encodehex(image.m_blocks[1]), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(file.GetVersion("mc"), "1.2.3");
    // A code the file does not hold gives an empty version rather than an exception, so callers
    // must check for that before comparing.
    EXPECT_EQ(file.GetVersion("db"), "");
}

TEST(FirmwareFile, ReadsAlternativesAndSeveralCodesFromOneFile) {
    // Carriage returns, trailing blanks and text between images; two "mc" images whose
    // versions 2.0 and 2.0.0 encode alike, and a display image.
    FirmwareClass file;
    file.ReadFirmwareFile(Fixture("hub-multi-2.0.enfir"));
    ASSERT_EQ(file.m_firmware.size(), 2u);
    const auto& main = file.m_firmware.at("mc");
    // Images that share a code are alternatives and keep their order in the file. Their versions
    // have to encode to the same number, not to be the same text.
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0]->m_atValue, (ByteString{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(main[1]->m_atValue, (ByteString{0xB0, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(encodehex(main[1]->m_blocks.at(0)), "44444444555555556666666677777777");
    ASSERT_EQ(file.m_firmware.at("db").size(), 1u);
    EXPECT_EQ(file.m_firmware.at("db")[0]->m_firmwareType, 3);
    EXPECT_EQ(file.GetVersion("mc"), "2.0");
    EXPECT_EQ(file.GetVersion("db"), "0.21");
}

// An unknown format is no failure: the call returns normally, and only an empty m_firmware shows
// that there was nothing to use.
TEST(FirmwareFile, FilesInAnotherFormatLoadWithoutFirmware) {
    FirmwareClass file;
    file.ReadFirmwareFile(Fixture("enfir2-only.enfir"));
    EXPECT_TRUE(file.m_firmware.empty());
}

TEST(FirmwareFile, BrokenFilesFailWithTheirLine) {
    struct Case {
        const char* file;
        const char* message;  // after the path
    };
    // The number in brackets is the line at which reading stopped. Messages about a missing piece
    // carry no line, because there is none to point at.
    const Case cases[] = {
        {"bad-hex.enfir", "(6) : File is corrupt (non-hex digit found)"},
        {"lower-hex.enfir", "(7) : File is corrupt (non-hex digit found)"},
        {"crc-7.enfir", "(7) : File has an invalid flash_crc tag"},
        {"crc-9.enfir", "(7) : File has an invalid flash_crc tag"},
        {"odd-digits.enfir", "(6) : File is corrupt (odd number of digits)"},
        {"no-version.enfir", " : File is missing a firmware version string"},
        {"crc-before-version.enfir", " : File is missing a firmware version string"},
        {"no-at.enfir", " : File is missing @ tag"},
        {"mismatched.enfir", nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = Fixture(c.file);
        FirmwareClass file;
        // The null message marks the mismatch, whose text contains neither path nor line and so
        // cannot be put together like the others.
        const std::string expected = c.message ? "Invalid firmware file " + path + c.message
                                               : std::string("File has mismatched versions for 'mc'");
        EXPECT_EQ(FailureOf([&] { file.ReadFirmwareFile(path); }), expected) << c.file;
    }
    // The image before the mismatch stays filed.
    FirmwareClass file;
    EXPECT_THROW(file.ReadFirmwareFile(Fixture("mismatched.enfir")), firmware_exception);
    // Images are filed one by one as they are completed, and a later failure does not take them
    // out again. After an exception the object may therefore hold part of a file.
    EXPECT_EQ(file.GetVersion("mc"), "1.2");
}

TEST(FirmwareFile, EachMissingPieceIsNamed) {
    const std::string data = "00112233\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"*format enfir1\n*firmware_version 1.0\n*ktvect 0A0B0C0D\n@00\n*flash_crc 00000000\n",
         "File is missing program data"},
        {"*format enfir1\n*firmware_version 1.0\n@00\n" + data + "*flash_crc 00000000\n", "File is missing a ktvect"},
        // A tag without a value is an empty value.
        {"*format enfir1\n*ktvect\n", "(2) : File has an invalid ktvect tag"},
        {"*format enfir1\n*firmware_version 1.0\n*ktvect 0A0B0C0D\n@0\n", "(4) : File is corrupt (odd number of digits)"},
    };
    for (const Case& c : cases) {
        FirmwareClass file;
        const std::string failure = FailureOf([&] { file.ReadFirmwareText(c.text, "t.enfir"); });
        // A message that begins with a line number follows the path directly, the others come
        // after " : ". The second argument of ReadFirmwareText is only a name here; no such file
        // has to exist.
        EXPECT_EQ(failure, "Invalid firmware file t.enfir" + std::string(c.message[0] == '(' ? "" : " : ") + c.message);
    }
    // A "*format" line without a second word opens nothing; its image is ignored.
    FirmwareClass file;
    // The first 15 characters are "*format enfir1" and its line end, so the cut leaves an image
    // without its opening line. The "*ktvect 0" in front has an odd number of digits and would
    // fail if an image were open, which shows that such lines are skipped.
    file.ReadFirmwareText("*format\n*ktvect 0\n" + Image("1.0", "12-mc").substr(15), "t.enfir");
    EXPECT_TRUE(file.m_firmware.empty());
}

TEST(FirmwareFile, BlocksTheBootloaderCannotTakeAreRefusedWhenTheFileIsRead) {
    // Two hex digits make one byte. The block under test is the sixth line, after the four header
    // lines and a good block of 4 bytes, hence the "(6)" in the message below.
    const auto withBlock = [](std::size_t bytes) {
        return "*format enfir1\n*firmware_version 1.0\n*ktvect 0A0B0C0D\n@00\n00112233\n" +
               std::string(bytes * 2, 'A') + "\n*flash_crc 00000000\n";
    };
    // The largest block a packet carries, and the smallest, are taken.
    for (const std::size_t bytes : {std::size_t{768}, std::size_t{4}}) {
        FirmwareClass file;
        file.ReadFirmwareText(withBlock(bytes), "t.enfir");
        // The text has no type line and "t.enfir" holds no code, so the image is filed under the
        // default "un".
        ASSERT_EQ(file.m_firmware.count("un"), 1u) << bytes;
        EXPECT_EQ(file.m_firmware.at("un").front()->m_blocks.back().size(), bytes);
    }
    // Too long for a packet, or not whole 4-byte words: the file holds no firmware.
    for (const std::size_t bytes : {std::size_t{770}, std::size_t{772}, std::size_t{6}, std::size_t{1}}) {
        FirmwareClass file;
        EXPECT_EQ(FailureOf([&] { file.ReadFirmwareText(withBlock(bytes), "t.enfir"); }),
                  "Invalid firmware file t.enfir(6) : Program data block of " + std::to_string(bytes) +
                      " bytes (the bootloader takes blocks of at most 768 bytes, a multiple of 4)");
        EXPECT_TRUE(file.m_firmware.empty()) << bytes;
    }
}

TEST(FirmwareFile, ImagesWithoutACodeTakeItFromTheFileName) {
    // The second image of a file is display firmware when it is small and old, or when
    // the name gives no code; otherwise it joins the first under the name's code.
    struct Case {
        std::string name;
        std::string secondVersion;
        int secondBlocks;
        std::vector<std::string> codes;
        std::string failure;
    };
    const std::string mismatch = "File has mismatched versions for 'mc'";
    // The cases sit on both sides of the limits: version 0.26 with 19 blocks is still display
    // firmware, while 0.27 is too new and 20 blocks are too many. Those two join the first image
    // under "mc", where their versions do not match its 0.10. With "firmware.enfir" the name gives
    // no code, so even version 1.0 with 40 blocks becomes "db".
    const Case cases[] = {
        {"hub-mc-1.4.2.enfir", "0.26", 19, {"db", "mc"}, "<no failure>"},
        {"hub-mc-1.4.2.enfir", "0.27", 1, {"mc"}, mismatch},
        {"hub-mc-1.4.2.enfir", "0.20", 20, {"mc"}, mismatch},
        {"firmware.enfir", "1.0", 40, {"db", "un"}, "<no failure>"},
    };
    for (const Case& c : cases) {
        FirmwareClass file;
        // The first image is old and small as well, yet it is filed under the name's code: the
        // display rule applies to the second image only.
        const std::string text = Image("0.10", "") + Image(c.secondVersion, "", c.secondBlocks);
        EXPECT_EQ(FailureOf([&] { file.ReadFirmwareText(text, "/some/folder/" + c.name); }), c.failure) << c.name;
        std::vector<std::string> codes;
        // The codes come out in alphabetical order, not in the order of the file, which is why
        // "db" stands before "mc" in the expected lists.
        for (const auto& [code, images] : file.m_firmware) codes.push_back(code);
        EXPECT_EQ(codes, c.codes) << c.name << " " << c.secondVersion;
    }
}

TEST(FirmwareFile, CodesFromFileNames) {
    struct Case {
        const char* path;
        const char* code;
        bool defaulted;
    };
    // The code is the first two characters of a piece after a hyphen, so "db 2" gives "db". The
    // piece in front of the first hyphen does not count: "fw-1.enfir" falls back to "un" although
    // "fw" would be long enough. Folders in the path are ignored.
    const Case cases[] = {
        {"hub-mc-1.4.2.enfir", "mc", false}, {"/a/b/fw-db 2.enfir", "db", false}, {"firmware.enfir", "un", true},
        {"x-ps-3-1.2.enfir", "ps", false},  {"fw-0x.enfir", "0x", false},
        // Pieces too short for a code are passed over like versions.
        {"fw-1.enfir", "un", true},         {"a-st-b.enfir", "st", false},
    };
    for (const Case& c : cases) {
        // Tells a code found in the name from the fallback "un", which the returned text alone
        // could not do.
        bool defaulted = false;
        EXPECT_EQ(FirmwareClass::GetFirmwareCodeFromName(defaulted, c.path), c.code) << c.path;
        EXPECT_EQ(defaulted, c.defaulted) << c.path;
    }
}

TEST(FirmwareFile, VersionsEncodeToNumbers) {
    // Major, minor and patch are shifted by 16, 8 and 0 bits, and a missing patch counts as 0.
    // That makes versions comparable as plain numbers.
    EXPECT_EQ(EncodeFirmwareVersion("1.2.3"), 0x010203u);
    EXPECT_EQ(EncodeFirmwareVersion("1.2"), 0x010200u);
    EXPECT_EQ(EncodeFirmwareVersion("1.2"), EncodeFirmwareVersion("1.2.0"));
    EXPECT_EQ(EncodeFirmwareVersion("1.0.10"), 0x01000Au);
    // 300 << 8 is 0x12C00 and 2 << 16 is 0x20000, together 0x32C00, the same number as version
    // 3.44. The order of versions holds only while minor and patch stay below 256.
    EXPECT_EQ(EncodeFirmwareVersion("2.300"), 2u << 16 | 300u << 8);  // not masked: 300 spills into the major field
    // Without a readable major and minor number the result is 0, which is also what version 0.0
    // gives.
    for (const char* none : {"", "1", "x.1", "v1.2"}) EXPECT_EQ(EncodeFirmwareVersion(none), 0u) << none;
}

TEST(FirmwareFile, FilesAreChosenByCodeAndVersion) {
    TempFolder folder;
    FirmwareFilesClass files;
    // LoadFirmware reports a file it cannot read by returning false; the exception does not reach
    // the caller.
    EXPECT_FALSE(files.LoadFirmware((folder / "missing.enfir").string()));
    const auto a = folder.Write("a.enfir", Image("1.5", "12-mc"));
    const auto b = folder.Write("b.enfir", Image("2.0.0", "12-mc") + Image("0.20", "3-db"));
    const auto c = folder.Write("c.enfir", Image("2.0", "12-mc"));
    for (const auto& path : {a, b, c}) EXPECT_TRUE(files.LoadFirmware(path.string()));
    EXPECT_EQ(files.GetFirmwareFromCode("mc", ""), files.m_files.at(b.string()));  // the highest; first on a tie
    // The wanted version is compared by its encoded number, so "1.5.0" finds the file that says
    // "1.5". An empty version asks for the highest one.
    EXPECT_EQ(files.GetFirmwareFromCode("mc", "1.5.0"), files.m_files.at(a.string()));
    EXPECT_EQ(files.GetFirmwareFromCode("mc", "2.0"), files.m_files.at(b.string()));
    EXPECT_EQ(files.GetFirmwareFromCode("db", ""), files.m_files.at(b.string()));
    EXPECT_EQ(files.GetFirmwareFromCode("mc", "3.0"), nullptr);
    EXPECT_EQ(files.GetFirmwareFromCode("ps", ""), nullptr);
}

TEST(FirmwareFile, AFileThatFailsIsPrintedAndLeftOut) {
    FirmwareFilesClass files;
    const std::string path = Fixture("crc-7.enfir");
    // Standard output is held back until GetCapturedStdout, so nothing between the two calls
    // appears on the console.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(files.LoadFirmware(path));
    // The path appears twice because LoadFirmware puts its own prefix in front of the exception's
    // text, which already names the file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Invalid firmware file " + path + " : Invalid firmware file " + path +
                  "(7) : File has an invalid flash_crc tag\n");
    EXPECT_TRUE(files.m_files.empty());
}

TEST(FirmwareFile, UnreadableFilesFailWithTheSystemReason) {
    TempFolder folder;
    FirmwareClass file;
    const std::string missing = (folder / "missing.enfir").string();
    EXPECT_EQ(FailureOf([&] { file.ReadFirmwareFile(missing); }),
              "Error opening " + missing + " : No such file or directory");
    // A folder can be opened for reading and only fails once it is read, hence "reading from" here
    // and "opening" for the missing file.
    EXPECT_EQ(FailureOf([&] { file.ReadFirmwareFile(folder.Path().string()); }),
              "Error reading from " + folder.Path().string() + " : Is a directory");
    // A file larger than the limit is refused before it is read.
    const std::string large = folder.Write("large.enfir", "").string();
    // Extends the empty file to one byte over the limit without writing any data, so the test
    // stays quick whatever the limit is.
    ASSERT_EQ(::truncate(large.c_str(), FirmwareClass::kMaxFileSize + 1), 0);
    EXPECT_EQ(FailureOf([&] { file.ReadFirmwareFile(large); }), "Error reading from " + large + " : File too large");
}

TEST(FirmwareText, HexSplitAndTrim) {
    // Only upper-case digits have a value here, so "a0" becomes 0x00 and not 0xA0. An odd number
    // of digits gives an empty result, the same as empty input, so a caller that must tell them
    // apart has to check the length itself.
    EXPECT_EQ(decodehex("00FFa0"), (ByteString{0x00, 0xFF, 0x00}));  // 'a' counts as 0
    EXPECT_TRUE(decodehex("ABC").empty());
    EXPECT_TRUE(decodehex("").empty());
    EXPECT_EQ(encodehex(ByteString{0x01, 0xAB, 0xF0}), "01ABF0");
    // Empty pieces at the start and in the middle are kept, but nothing follows the last
    // separator, so five pieces by count of commas become four.
    EXPECT_EQ(split(",a,,b,", ','), (std::vector<std::string>{"", "a", "", "b"}));
    EXPECT_TRUE(split("", ',').empty());
    std::string text = " \t x y \r\n";
    // Trims the caller's text in place and returns the result too, so the original text is lost.
    EXPECT_EQ(trim(text), "x y");
    EXPECT_EQ(text, "x y");
    EXPECT_TRUE(startsWith("*format", "*f"));
    EXPECT_FALSE(endsWith("a.enfir", ".ENFIR"));
}

TEST(FirmwareException, LongMessagesAreCut) {
    const std::string long_text(2000, 'x');
    // The first argument is a printf-style format, so a text from outside goes in through "%s"; a
    // percent sign in it would otherwise be taken as a directive.
    const firmware_exception e("%s", long_text.c_str());
    // 1023 characters and the closing NUL make 1024 bytes; anything beyond that is dropped without
    // an error.
    EXPECT_EQ(std::string(e.what()), std::string(1023, 'x'));
    EXPECT_STREQ(firmware_exception("\n").what(), "\n");  // a single character stays
}
