#include <gtest/gtest.h>

#include <cerrno>

#include "ChildProcess.h"
#include "Errno.h"
#include "TempFolder.h"
#include "qdrmlib/Json.h"

namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using qdrm::json::LoadJSONFile;
using qdrm::json::SaveJSONFile;
using qdrm::json::ToString;
using qdrm::test::TempFolder;

TEST(JsonFile, LoadsRelaxedTextAndReportsParseErrors) {
    struct Case {
        std::string_view content;
        rapidjson::ParseErrorCode error;
        std::size_t offset;   // of the error
        const char* loaded;  // compact form when it loads
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"{\"a\":1,} // note"sv, rapidjson::kParseErrorNone, 0, R"({"a":1})"},
        {"/* list */ [1, 2,]\n"sv, rapidjson::kParseErrorNone, 0, "[1,2]"},
        // Editors may start the file with a UTF-8 byte-order mark.
        {"\xEF\xBB\xBF{\"bom\":true}"sv, rapidjson::kParseErrorNone, 0, R"({"bom":true})"},
        {"{\"a\":1} {\"b\":2}"sv, rapidjson::kParseErrorDocumentRootNotSingular, 8, nullptr},
        {""sv, rapidjson::kParseErrorDocumentEmpty, 0, nullptr},
        {"\xEF\xBB\xBF"sv, rapidjson::kParseErrorDocumentEmpty, 3, nullptr},
        {"{\"a\" 1}"sv, rapidjson::kParseErrorObjectMissColon, 5, nullptr},
        {"\xEF\xBB\xBF{\"a\" 1}"sv, rapidjson::kParseErrorObjectMissColon, 8, nullptr},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        const auto path = folder.Write("doc.json", c.content);
        rapidjson::Document doc;
        error_code ec(EIO, boost::system::generic_category());
        rapidjson::ParseResult parsed(rapidjson::kParseErrorTermination, 99);
        const bool loaded = LoadJSONFile(doc, path, ec, &parsed);
        EXPECT_FALSE(ec) << c.content;
        EXPECT_EQ(parsed.Code(), c.error) << c.content;
        EXPECT_EQ(parsed.Offset(), c.offset) << c.content;
        EXPECT_EQ(loaded, c.loaded != nullptr) << c.content;
        if (c.loaded) {
            EXPECT_EQ(ToString(doc, false), c.loaded);
        } else {
            EXPECT_TRUE(doc.IsNull()) << c.content;
        }
    }
}

// A text cut anywhere fails only at its end; a fault before the end stays a fault. A
// text ends with the white space and finished comments after it.
TEST(JsonFile, TheFirstTextOfAStreamAndWhetherItsFailureLiesAtTheEnd) {
    struct Case {
        std::string_view text;
        rapidjson::ParseErrorCode error;
        std::size_t length;
        bool reachedEnd;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {" {\"a\":[1,2]} \n"sv, rapidjson::kParseErrorNone, 14, false},
        // A number alone is cut where the text ends; it might have gone on.
        {"12"sv, rapidjson::kParseErrorNone, 2, true},
        {"{\"a\":1} /* c */ {"sv, rapidjson::kParseErrorNone, 16, false},
        // An open comment may go on in the next piece, so it is not part of the text.
        {"{} // note"sv, rapidjson::kParseErrorNone, 3, false},
        {"{} // note\n[]"sv, rapidjson::kParseErrorNone, 11, false},
        {"{} /* note"sv, rapidjson::kParseErrorNone, 3, false},
        // Cut inside a number, an escape, a word, a comment: more text may complete them.
        {"{\"a\":1."sv, rapidjson::kParseErrorNumberMissFraction, 0, true},
        {"[\"\\u12"sv, rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, 0, true},
        {"[tr"sv, rapidjson::kParseErrorValueInvalid, 0, true},
        {"/* a"sv, rapidjson::kParseErrorUnspecificSyntaxError, 0, true},
        {" \n"sv, rapidjson::kParseErrorDocumentEmpty, 2, true},
        {"/**/ // a"sv, rapidjson::kParseErrorDocumentEmpty, 5, true},
        // Wrong before the end: no more text helps.
        {"{\"a\" 1"sv, rapidjson::kParseErrorObjectMissColon, 0, false},
        {"{x"sv, rapidjson::kParseErrorObjectMissName, 0, false},
        // A NUL byte is a character like any other, not the end of the text.
        {"{}\0{}"sv, rapidjson::kParseErrorNone, 2, false},
        {"{} // a\0b\n"sv, rapidjson::kParseErrorNone, 3, false},
        {"[\"a\0\"]"sv, rapidjson::kParseErrorStringMissQuotationMark, 0, false},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        std::size_t length = 99;
        bool reachedEnd = !c.reachedEnd;
        const rapidjson::ParseResult result = qdrm::json::ParseFirstJSONText(doc, c.text, length, reachedEnd);
        EXPECT_EQ(result.Code(), c.error) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
        EXPECT_EQ(reachedEnd, c.reachedEnd) << c.text;
        EXPECT_EQ(doc.IsNull(), c.error != rapidjson::kParseErrorNone) << c.text;
    }
}

TEST(JsonFile, AnUnreadableFileLeavesTheDocumentAlone) {
    TempFolder folder;
    rapidjson::Document doc;
    doc.Parse(R"({"kept":1})");
    error_code ec;
    EXPECT_FALSE(LoadJSONFile(doc, folder / "missing.json", ec));
    EXPECT_EQ(ec, qdrm::test::Errno(ENOENT));
    EXPECT_EQ(ToString(doc, false), R"({"kept":1})");
}

TEST(JsonFile, SavesThePrettyFormThatLoadsAgain) {
    TempFolder folder;
    rapidjson::Document doc;
    doc.Parse(R"({"name":"hub","ports":[1,2],"on":true})");
    error_code ec;
    const auto path = folder / "saved.json";
    ASSERT_TRUE(SaveJSONFile(doc, path, ec)) << ec.message();
    EXPECT_EQ(TempFolder::Read(path), ToString(doc, true));

    rapidjson::Document again;
    ASSERT_TRUE(LoadJSONFile(again, path, ec));
    EXPECT_TRUE(again == doc);

    EXPECT_FALSE(SaveJSONFile(doc, folder.Write("plain", "") / "below.json", ec));
    EXPECT_EQ(ec, qdrm::test::Errno(ENOTDIR));
}

// Python's json module writes the same two forms; both must agree byte for byte.
TEST(JsonFile, TextFormsMatchPython) {
    const char* documents[] = {
        R"({"a":[1,2]})",
        R"({"empty":{},"none":[],"null":null,"flags":[true,false]})",
        R"({"text":"quote \" backslash \\ newline \n tab \t é","n":-12,"big":18446744073709551615,"half":1.5,"tenth":0.1})",
        R"([[1,[2,{"deep":[]}]],"x"])",
    };
    TempFolder folder;
    for (const char* text : documents) {
        rapidjson::Document doc;
        doc.Parse(text);
        ASSERT_FALSE(doc.HasParseError()) << text;
        const auto path = folder.Write("in.json", text);
        qdrm::test::ChildProcess python(
            {"/usr/bin/python3", "-c",
             "import json,sys\n"
             "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
             "sys.stdout.write(json.dumps(v,separators=(',',':'),ensure_ascii=False)+'\\0'+"
             "json.dumps(v,indent=2,ensure_ascii=False))",
             path.string()});
        ASSERT_NE(python.Wait(qdrm::test::ChildProcess::kToolLimit), -1);
        const std::string& out = python.Output();
        const std::size_t split = out.find('\0');
        ASSERT_NE(split, std::string::npos) << out;
        EXPECT_EQ(ToString(doc, false), out.substr(0, split)) << text;
        EXPECT_EQ(ToString(doc, true), out.substr(split + 1)) << text;
    }
}

}  // namespace
