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
        ASSERT_NE(python.Wait(10s), -1);
        const std::string& out = python.Output();
        const std::size_t split = out.find('\0');
        ASSERT_NE(split, std::string::npos) << out;
        EXPECT_EQ(ToString(doc, false), out.substr(0, split)) << text;
        EXPECT_EQ(ToString(doc, true), out.substr(split + 1)) << text;
    }
}

}  // namespace
