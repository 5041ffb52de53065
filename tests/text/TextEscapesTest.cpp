#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "qdrmlib/TextEscapes.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/FixedString.h"

namespace {

using namespace std::string_literals;

// The one escaper of text bound for a log line, a terminal or a program's output: every C0
// byte, DEL and every C1 control (a byte 0x80-0x9F alone, or the code point in UTF-8)
// has a visible form, and nothing else changes.
TEST(PrintableText, EscapesEveryControlByteAndNothingElse) {
    // clang-format off
    static const char* const kC0[32] = {
        "\\x00", "\\x01", "\\x02", "\\x03", "\\x04", "\\x05", "\\x06", "\\x07",
        "\\x08", "\\t",   "\\n",   "\\x0B", "\\x0C", "\\r",   "\\x0E", "\\x0F",
        "\\x10", "\\x11", "\\x12", "\\x13", "\\x14", "\\x15", "\\x16", "\\x17",
        "\\x18", "\\x19", "\\x1A", "\\e",   "\\x1C", "\\x1D", "\\x1E", "\\x1F",
    };
    static const char* const kC1[32] = {
        "\\x80", "\\x81", "\\x82", "\\x83", "\\x84", "\\x85", "\\x86", "\\x87",
        "\\x88", "\\x89", "\\x8A", "\\x8B", "\\x8C", "\\x8D", "\\x8E", "\\x8F",
        "\\x90", "\\x91", "\\x92", "\\x93", "\\x94", "\\x95", "\\x96", "\\x97",
        "\\x98", "\\x99", "\\x9A", "\\x9B", "\\x9C", "\\x9D", "\\x9E", "\\x9F",
    };
    // clang-format on
    const auto expect = [](const std::string& control, const std::string& shown) {
        EXPECT_EQ(qdrm::PrintableText("a" + control + "b"), "a" + shown + "b") << testing::PrintToString(control);
    };
    for (int byte = 0x00; byte < 0x20; ++byte) expect(std::string(1, static_cast<char>(byte)), kC0[byte]);
    expect("\x7F", "\\x7F");
    for (int byte = 0x80; byte < 0xA0; ++byte) {
        // Alone, as a byte that starts no UTF-8 character, and as U+0080 to U+009F.
        expect(std::string(1, static_cast<char>(byte)), kC1[byte - 0x80]);
        expect(std::string{'\xC2', static_cast<char>(byte)}, kC1[byte - 0x80]);
    }
    // Printable ASCII and UTF-8 stay as they are: a space, a backslash, no-break space, e
    // acute, the euro sign, a character beyond U+FFFF.
    const std::string printable = " ~\\\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C";
    EXPECT_EQ(qdrm::PrintableText(printable), printable);
    // Bytes that are no UTF-8 (a stray continuation, a cut sequence, an overlong form, a
    // surrogate) each show as themselves, escaped.
    EXPECT_EQ(qdrm::PrintableText("\xA9x\xE2\x82\xC0\xAF\xED\xA0\x80"), "\\xA9x\\xE2\\x82\\xC0\\xAF\\xED\\xA0\\x80");
}

TEST(ConvertHttpRequestEscapeCodes, DecodesOrRefuses) {
    const struct {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"a%20b", true, "a b"}, {"%41%6a", true, "Aj"}, {"a+b", true, "a+b"},  {"%00", true, "\0"s},
        {"", true, ""},         {"50%", false, "50"},   {"x%4", false, "x"},   {"%G1", false, ""},
        {"ok%2", false, "ok"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(qdrm::ConvertHttpRequestEscapeCodes(out, c.in.cbegin(), c.in.cend()), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string appended = "keep:";
    std::string in = "%7E";
    EXPECT_TRUE(qdrm::ConvertHttpRequestEscapeCodes(appended, in.begin(), in.end()));
    EXPECT_EQ(appended, "keep:~");
}

TEST(CP1252toUTF8, ConvertsAndEscapes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\x80", "\xE2\x82\xAC"}, {"\x81", "\\x81"},  {"\xA0", " "},      {"\xAD", "\\xAD"},
        {"\xE9", "\xC3\xA9"},     {"\x1B", "\\e"},  {"\x07", "\\x07"},    {"\x00"s, "\\x00"},
        {"\x09\x0A\x0D", "\\t\\n\\r"}, {"Hub 7\x7F", "Hub 7\\x7F"}, {"\x99", "\xE2\x84\xA2"},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        qdrm::CP1252toUTF8(out, c.in, true);
        EXPECT_EQ(out, c.out);
    }
    std::string out = "A";
    qdrm::CP1252toUTF8(out, qdrm::FixedString<32>("\xE9"), false);
    EXPECT_EQ(out, "A\xC3\xA9");
    // One escaper: every C0 byte and DEL reads as PrintableText writes it.
    for (int byte = 0; byte < 0x80; ++byte) {
        if (byte >= 0x20 && byte < 0x7F) continue;
        const std::string one(1, static_cast<char>(byte));
        qdrm::CP1252toUTF8(out, one, true);
        EXPECT_EQ(out, qdrm::PrintableText(one)) << byte;
    }
}

// ASCII is checked a word at a time: a byte that breaks the text is found wherever it
// stands in or after a run of ASCII, and a sequence split across words still counts.
TEST(IsValidUtf8, FindsABrokenByteAtEveryPlaceAfterAsciiRuns) {
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string ascii(at, 'a');
        for (const std::string& bad : {"\xFF"s, "\xC3"s, "\xE2\x82"s, "\xED\xA0\x80"s, "\x80"s}) {
            EXPECT_FALSE(qdrm::IsValidUtf8(ascii + bad)) << at;
            EXPECT_FALSE(qdrm::IsValidUtf8(ascii + bad + std::string(9, 'z'))) << at;
        }
        EXPECT_TRUE(qdrm::IsValidUtf8(ascii)) << at;
        EXPECT_TRUE(qdrm::IsValidUtf8(ascii + "\xE2\x82\xAC" + ascii + "\xF0\x9F\x94\x8C" + ascii)) << at;
    }
}

// The table against python3's own Windows-1252 codec; the bytes python cannot
// decode are the unassigned ones, which stay escaped.
TEST(CP1252toUTF8, TableMatchesPythonsCodec) {
    const char* script =
        "python3 -c \"import sys\n"
        "for b in range(0x80,0x100):\n"
        "  try: s=bytes([b]).decode('cp1252')\n"
        "  except UnicodeDecodeError: s='\\\\\\\\x%02X'%b\n"
        "  if b==0xA0: s=' '\n"
        "  if b==0xAD: s='\\\\\\\\xAD'\n"
        "  sys.stdout.buffer.write(s.encode()+b'\\\\n')\"";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(script, "r"), pclose);
    ASSERT_TRUE(pipe);
    char line[64];
    for (int b = 0x80; b < 0x100; ++b) {
        ASSERT_TRUE(fgets(line, sizeof line, pipe.get())) << "python3 gave too few lines";
        std::string expected(line);
        expected.pop_back();
        std::string out;
        qdrm::CP1252toUTF8(out, std::string(1, static_cast<char>(b)), true);
        EXPECT_EQ(out, expected) << std::hex << b;
    }
}

}  // namespace
