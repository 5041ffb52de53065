#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "qdrmlib/TextEscapes.h"
#include "qdrmplatform/FixedString.h"

namespace {

using namespace std::string_literals;

TEST(EscapedString, MakesSerialTrafficPrintable) {
    const std::string raw = "\x41\x00\x07\x09\x1B\x7F\xC3\x0D\x0A"s;
    EXPECT_EQ(qdrm::EscapedString(raw), "A\\0^G\\t\x1B\x7F\\xC3\\r\\n");
    EXPECT_EQ(qdrm::EscapedString("\x01\x1A\x1C"s), "^A^Z\x1C");
    // The same through a fixed text.
    EXPECT_EQ(qdrm::EscapedString<qdrm::FixedString<1024>>(raw).view(), "A\\0^G\\t\x1B\x7F\\xC3\\r\\n");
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
        {"\xE9", "\xC3\xA9"},     {"\x1B", "\\x1B"},  {"\x07", "\\a"},    {"\x00"s, "\\x00"},
        {"\x09\x0A\x0D", "\\t\\n\\r"}, {"Hub 7\x7F", "Hub 7\x7F"}, {"\x99", "\xE2\x84\xA2"},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        qdrm::CP1252toUTF8(out, c.in, true);
        EXPECT_EQ(out, c.out);
    }
    std::string out = "A";
    qdrm::CP1252toUTF8(out, qdrm::FixedString<32>("\xE9"), false);
    EXPECT_EQ(out, "A\xC3\xA9");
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
