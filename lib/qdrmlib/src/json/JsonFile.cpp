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

// The bytes of a text for the reader, which also notes whether it looked past the last:
// there it reads the NUL that ends every text for the reader.
class TextStream {
public:
    using Ch = char;

    explicit TextStream(std::string_view text) noexcept : m_text(text) {}

    Ch Peek() const noexcept {
        if (m_at < m_text.size()) return m_text[m_at];
        m_reachedEnd = true;
        return '\0';
    }
    Ch Take() noexcept {
        const Ch c = Peek();
        if (m_at < m_text.size()) ++m_at;
        return c;
    }
    std::size_t Tell() const noexcept { return m_at; }
    bool ReachedEnd() const noexcept { return m_reachedEnd; }

    // Only parsing in place writes to the stream.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
    mutable bool m_reachedEnd = false;
};

// The length of the white space and finished comments at the start of `text`. An open
// comment is left: the rest of it may still come. So is a comment with a NUL byte, which
// the reader takes for the end of the text, as it does everywhere else.
std::size_t SkipSpaceAndComments(std::string_view text) noexcept {
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
            continue;
        }
        if (c != '/' || at + 1 >= text.size()) break;
        std::size_t end;
        if (text[at + 1] == '/') {
            end = text.find('\n', at + 2);
            if (end == std::string_view::npos) break;
            end += 1;
        } else if (text[at + 1] == '*') {
            end = text.find("*/", at + 2);
            if (end == std::string_view::npos) break;
            end += 2;
        } else {
            break;
        }
        if (text.substr(at, end - at).find('\0') != std::string_view::npos) break;
        at = end;
    }
    return at;
}

// The document builds itself from the reader's events, passed through the limits.
template <unsigned Flags = kReadFlags, typename Stream>
rapidjson::ParseResult Parse(rapidjson::Document& doc, Stream& input) {
    rapidjson::Document fresh;
    doc.Swap(fresh);
    rapidjson::ParseResult result;
    auto parse = [&](rapidjson::Document& builder) {
        detail::Limits<rapidjson::Document, true> limits(builder);
        rapidjson::Reader reader;
        result = reader.Parse<Flags>(input, limits);
        if (limits.NumberTooBig()) result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
        return !result.IsError();
    };
    doc.Populate(parse);
    return result;
}

}  // namespace

rapidjson::ParseResult ParseJSONText(rapidjson::Document& doc, std::string_view text) {
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
    return Parse(doc, input);
}

rapidjson::ParseResult ParseFirstJSONText(rapidjson::Document& doc, std::string_view text, std::size_t& length,
                                          bool& reachedEnd) {
    TextStream input(text);
    const rapidjson::ParseResult result = Parse<kReadFlags | rapidjson::kParseStopWhenDoneFlag>(doc, input);
    reachedEnd = input.ReachedEnd();
    length = 0;
    if (!result.IsError())
        length = input.Tell() + SkipSpaceAndComments(text.substr(input.Tell()));
    else if (result.Code() == rapidjson::kParseErrorDocumentEmpty)
        length = SkipSpaceAndComments(text);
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
