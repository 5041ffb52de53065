#include "qdrmlib/json/JsonFile.h"

#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "json/Limits.h"
#include "qdrmlib/WholeFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::json {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Numbers reach the limits as text, which read them exactly: the library's own exact
// conversion reads outside its tables and fails its own checks on some numbers.
constexpr unsigned kReadFlags = kParseFlags | rapidjson::kParseNumbersAsStringsFlag;

// A number's text at `m_offset` that the reader is shown as kNumberStandIn.
struct StandIn {
    std::size_t m_offset;
    std::size_t m_length;
};

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The end of the number whose text starts at `at` (a '-' or a digit), as the reader
// scans it: the sign, "0" or digits without a leading zero, a fraction with digits, an
// exponent with digits. `digits` and `exponentDigits` count the integer digits and the
// exponent's digits after its leading zeros.
std::size_t NumberEnd(std::string_view text, std::size_t at, std::size_t& digits, std::size_t& exponentDigits) {
    const auto digitAt = [&](std::size_t i) { return i < text.size() && IsDigit(text[i]); };
    digits = exponentDigits = 0;
    std::size_t i = at;
    if (text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i, digits = 1;
    } else {
        while (digitAt(i)) ++i, ++digits;
    }
    if (digits == 0) return i;
    if (i < text.size() && text[i] == '.' && digitAt(i + 1)) {
        ++i;
        while (digitAt(i)) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        if (digitAt(e)) {
            while (e < text.size() && text[e] == '0') ++e;
            while (digitAt(e)) ++e, ++exponentDigits;
            i = e;
        }
    }
    return i;
}

// The numbers outside strings and comments that the reader's own scanner may refuse
// although a double holds them: those with an exponent of three digits or more, or with
// 300 integer digits or more. A number that the reader would find malformed where it
// ends is left to the reader.
std::vector<StandIn> FindLongNumbers(std::string_view text) {
    std::vector<StandIn> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            i = text.find('\n', i + 2);
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i = text.find("*/", i + 2);
            if (i != std::string_view::npos) i += 2;
        } else if (c == '-' || IsDigit(c)) {
            std::size_t digits = 0, exponentDigits = 0;
            const std::size_t end = NumberEnd(text, i, digits, exponentDigits);
            const bool complete = end == text.size() || !(IsDigit(text[end]) || text[end] == '.' ||
                                                          text[end] == 'e' || text[end] == 'E');
            if (complete && (exponentDigits >= 3 || digits >= 300)) found.push_back({i, end - i});
            i = std::max(end, i + 1);
        } else {
            ++i;
        }
    }
    return found;
}

// The bytes of a text for the reader, which also notes whether it looked past the last:
// there it reads the NUL that ends every text for the reader. A NUL byte inside the text
// is shown as it is. Numbers given as stand-ins are shown as kNumberStandIn, their own
// text left in the slot for the limits; offsets are always those of the text.
class TextStream {
public:
    using Ch = char;

    explicit TextStream(std::string_view text, std::vector<StandIn> standIns = {},
                        std::string_view* slot = nullptr) noexcept
        : m_text(text), m_standIns(std::move(standIns)), m_slot(slot) {
        m_plainEnd = PlainEnd();
    }

    // Every byte passes here: the bytes up to the next stand-in (or the end) take the first test alone.
    Ch Peek() const noexcept { return m_at < m_plainEnd ? m_text[m_at] : PeekPastPlain(); }
    Ch Take() noexcept { return m_at < m_plainEnd ? m_text[m_at++] : TakePastPlain(); }
    std::size_t Tell() const noexcept { return m_at; }
    bool ReachedEnd() const noexcept { return m_reachedEnd; }

    // Only parsing in place writes to the stream.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    // Where the plain bytes from m_at on end: the next stand-in, or the end of the text.
    std::size_t PlainEnd() const noexcept {
        return m_next < m_standIns.size() ? std::min(m_standIns[m_next].m_offset, m_text.size()) : m_text.size();
    }
    Ch PeekPastPlain() const noexcept {
        if (m_inStandIn) return detail::kNumberStandIn[m_standInAt];
        if (m_next < m_standIns.size() && m_standIns[m_next].m_offset == m_at) return detail::kNumberStandIn[0];
        if (m_at < m_text.size()) return m_text[m_at];
        m_reachedEnd = true;
        return '\0';
    }
    Ch TakePastPlain() noexcept {
        if (!m_inStandIn && m_next < m_standIns.size() && m_standIns[m_next].m_offset == m_at) {
            m_inStandIn = true;
            m_standInAt = 0;
        }
        if (m_inStandIn) {
            const Ch c = detail::kNumberStandIn[m_standInAt];
            if (++m_standInAt == detail::kNumberStandIn.size()) {
                const StandIn& number = m_standIns[m_next++];
                *m_slot = m_text.substr(number.m_offset, number.m_length);
                m_at = number.m_offset + number.m_length;
                m_inStandIn = false;
                m_plainEnd = PlainEnd();
            }
            return c;
        }
        const Ch c = PeekPastPlain();
        if (m_at < m_text.size()) ++m_at;
        return c;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::size_t m_plainEnd = 0;
    mutable bool m_reachedEnd = false;
    std::vector<StandIn> m_standIns;
    std::size_t m_next = 0;  // the first stand-in not yet read
    bool m_inStandIn = false;
    std::size_t m_standInAt = 0;
    std::string_view* m_slot;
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

// The document builds itself from the reader's events, passed through the limits. When
// the reader's own scanner refused a number, the text is read once more with the long
// numbers shown as stand-ins, so that only the limits judge them.
template <unsigned Flags>
rapidjson::ParseResult Parse(rapidjson::Document& doc, std::string_view text, std::size_t& end, bool& reachedEnd) {
    std::vector<StandIn> standIns;
    for (bool again = true; again;) {
        again = false;
        rapidjson::Document fresh;
        doc.Swap(fresh);
        std::string_view slot;
        TextStream input(text, standIns, &slot);
        rapidjson::ParseResult result;
        auto parse = [&](rapidjson::Document& builder) {
            detail::Limits<rapidjson::Document, true> limits(builder);
            limits.SetNumberStandIn(&slot);
            rapidjson::Reader reader;
            result = reader.Parse<Flags>(input, limits);
            if (limits.NumberTooBig()) {
                result.Set(rapidjson::kParseErrorNumberTooBig, result.Offset());
            } else if (limits.TooDeep()) {
                result.Set(kParseErrorTooDeep, result.Offset());
            } else if (result.Code() == rapidjson::kParseErrorNumberTooBig && standIns.empty()) {
                standIns = FindLongNumbers(text);
                again = !standIns.empty();
            }
            return !result.IsError();
        };
        doc.Populate(parse);
        if (again) continue;
        end = input.Tell();
        reachedEnd = input.ReachedEnd();
        return result;
    }
    return {};
}

}  // namespace

rapidjson::ParseResult ParseJSONText(rapidjson::Document& doc, std::string_view text) {
    std::size_t end = 0;
    bool reachedEnd = false;
    rapidjson::ParseResult result = Parse<kReadFlags>(doc, text, end, reachedEnd);
    // The reader takes a NUL byte for the end of the text; whatever follows it is no JSON.
    if (result && end != text.size()) {
        result.Set(rapidjson::kParseErrorDocumentRootNotSingular, end);
        rapidjson::Document fresh;
        doc.Swap(fresh);
    }
    return result;
}

rapidjson::ParseResult ParseFirstJSONText(rapidjson::Document& doc, std::string_view text, std::size_t& length,
                                          bool& reachedEnd) {
    std::size_t end = 0;
    const rapidjson::ParseResult result = Parse<kReadFlags | rapidjson::kParseStopWhenDoneFlag>(doc, text, end, reachedEnd);
    length = 0;
    if (!result.IsError())
        length = end + SkipSpaceAndComments(text.substr(end));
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
