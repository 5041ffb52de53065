#include "qdrmlib/json/JsonFile.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <string>

#include "json/Limits.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::json {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Numbers reach the limits as text, which read them exactly: the library's own exact
// conversion reads outside its tables and fails its own checks on some numbers.
constexpr unsigned kReadFlags = kParseFlags | rapidjson::kParseNumbersAsStringsFlag;
}  // namespace

rapidjson::ParseResult ParseJSONText(rapidjson::Document& doc, std::string_view text) {
    rapidjson::Document fresh;
    doc.Swap(fresh);
    rapidjson::ParseResult result;
    // The document builds itself from the reader's events, passed through the limits.
    auto parse = [&](rapidjson::Document& builder) {
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
        detail::Limits<rapidjson::Document, true> limits(builder);
        rapidjson::Reader reader;
        result = reader.Parse<kReadFlags>(input, limits);
        if (limits.NumberTooBig()) result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
        return !result.IsError();
    };
    doc.Populate(parse);
    return result;
}

rapidjson::ParseResult ParseJSONFileText(rapidjson::Document& doc, std::string_view text) {
    // Editors on some systems start a UTF-8 file with a byte-order mark; it is no JSON.
    const bool marked = text.starts_with(kByteOrderMark);
    if (marked) text.remove_prefix(kByteOrderMark.size());
    rapidjson::ParseResult result = ParseJSONText(doc, text);
    if (result.IsError() && marked) result.Set(result.Code(), result.Offset() + kByteOrderMark.size());
    return result;
}

bool LoadJSONFile(rapidjson::Document& doc, const std::filesystem::path& path, boost::system::error_code& ec,
                  rapidjson::ParseResult* parsed) {
    std::string text;
    if (!lib::ReadFile(text, path, ec)) {
        // An empty file is read fine; its text just holds no document.
        if (ec != boost::system::error_code(ENODATA, boost::system::generic_category())) return false;
        ec.clear();
    }
    const rapidjson::ParseResult result = ParseJSONFileText(doc, text);
    if (parsed) *parsed = result;
    return !result.IsError();
}

bool SaveJSONFile(const rapidjson::Value& doc, const std::filesystem::path& path, boost::system::error_code& ec) {
    return lib::WriteFile(ToString(doc, true), path, ec);
}

}  // namespace qdrm::json
