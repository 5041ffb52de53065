/*
 * Checks how text is encoded into and decoded from URIs, how a query is split off, which addresses
 * count as loopback and how the program's agent name is kept. Tables of input and expected output
 * drive the encoding, decoding and address tests, and a failing row prints its input, so a new
 * edge case is one more row. Only the agent name outlives the call that sets it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/uri/Loopback.h"
#include "qdrmhttp/uri/URI.h"

namespace {

using namespace qdrm::http;
using namespace std::string_literals;
using Variables = std::map<std::string, std::string>;

TEST(EncodeURI, KeepsOnlyTheUnreservedCharacters) {
    struct Case {
        std::string text;
        bool query;
        std::string uri;
        std::string path;
    };
    // The s suffix keeps the length of the literal; without it the row that starts with \x00 would
    // be an empty string.
    const Case cases[] = {
        {"a b/c", false, "a%20b%2Fc", "a%20b/c"},
        {"\xC3\xA9", false, "%C3%A9", "%C3%A9"},
        {"AZaz09!'()*-._~", false, "AZaz09!'()*-._~", "AZaz09!'()*-._~"},
        {"\x00\x7F\xFF%+&="s, false, "%00%7F%FF%25%2B%26%3D", "%00%7F%FF%25%2B%26%3D"},
        // The first "?" is encoded and everything after it kept.
        {"x y?a=b c?d", true, "x%20y%3Fa=b c?d", "x%20y%3Fa=b c?d"},
        {"x y?a", false, "x%20y%3Fa", "x%20y%3Fa"},
        {"/p q", true, "%2Fp%20q", "/p%20q"},
        {"", true, "", ""},
    };
    for (const Case& c : cases) {
        // The two encoders differ in the slash alone: "a b/c" becomes a%20b%2Fc here and a%20b/c
        // as a path.
        EXPECT_EQ(EncodeURI(c.text, c.query), c.uri) << c.text;
        EXPECT_EQ(EncodePath(c.text, c.query), c.path) << c.text;
    }
}

TEST(DecodeURI, DecodesTwoHexDigitsIntoAnyByteAndLeavesOtherEscapesAlone) {
    // A percent sign without two hexadecimal digits right after it stays, and decoding goes on at
    // the next character: "%%41" keeps the first sign and turns %41 into A. Blanks and signs are
    // no digits, and "+" is not a blank.
    const std::pair<std::string, std::string> cases[] = {
        {"a%41b", "aAb"},
        {"a%C3%A9", "a\xC3\xA9"},
        {"%2f%2F", "//"},
        {"%00x"s, "\x00x"s},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%4G", "%4G"},
        {"% 41", "% 41"},
        {"%+4", "%+4"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {EncodeURI("\x01 é/?\xFF", false), "\x01 é/?\xFF"},
    };
    for (const auto& [text, decoded] : cases) EXPECT_EQ(DecodeURI(text), decoded) << text;
}

TEST(ExtractVariablesFromURI, SplitsTheQueryIntoDecodedValues) {
    Variables variables;
    // The last value wins (a is 2), but the closing "b" without "=" does not clear the 3 before
    // it. Values are decoded, names are not, and a name may be empty.
    std::string uri = "/x?a=1&&b&c=%41&a=2&=v&d%41=x%3Dy&b=3&b";
    EXPECT_TRUE(ExtractVariablesFromURI(variables, uri));
    EXPECT_EQ(uri, "/x");
    EXPECT_EQ(variables, (Variables{{"a", "2"}, {"b", "3"}, {"c", "A"}, {"", "v"}, {"d%41", "x=y"}}));
}

TEST(ExtractVariablesFromURI, WithoutAQuestionMarkChangesNothing) {
    Variables variables{{"kept", "1"}};
    std::string uri = "/x&a=1";
    EXPECT_FALSE(ExtractVariablesFromURI(variables, uri));
    EXPECT_EQ(uri, "/x&a=1");
    EXPECT_EQ(variables, (Variables{{"kept", "1"}}));
}

TEST(ExtractVariablesFromURI, AnEmptyQueryCountsEntriesThatWereThere) {
    // The result tells whether the map holds anything afterwards, not whether the query added to
    // it; the query is cut off the URI either way.
    Variables none;
    std::string uri = "/x?&&";
    EXPECT_FALSE(ExtractVariablesFromURI(none, uri));
    EXPECT_EQ(uri, "/x");

    Variables some{{"a", "1"}};
    uri = "/y?a";
    EXPECT_TRUE(ExtractVariablesFromURI(some, uri));
    EXPECT_EQ(uri, "/y");
    EXPECT_EQ(some, (Variables{{"a", "1"}}));
}

TEST(IsLoopbackAddress, AcceptsTheWholeLoopbackBlockAndItsMappedForm) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},  {"127.1.2.3", true},        {"127.255.255.255", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:127.9.9.9", true}, {"10.0.0.1", false},       {"128.0.0.1", false},
        {"0.0.0.0", false},   {"::2", false},             {"::", false},             {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false}, {"fe80::1", false},
    };
    for (const auto& [text, loopback] : cases)
        EXPECT_EQ(IsLoopbackAddress(boost::asio::ip::make_address(text)), loopback) << text;
}

TEST(ProgramAgentName, IsEmptyUntilSetAndKeepsACopy) {
    // Holds only while nothing else in this test program has set the name before.
    EXPECT_EQ(GetProgramAgentName(), "");
    std::string name = "Quendarium Hub API";
    SetProgramAgentName(name);
    // Changes the caller's string in place, which a stored view or pointer would show.
    name.assign("changed");
    EXPECT_EQ(GetProgramAgentName(), "Quendarium Hub API");
}

}  // namespace
