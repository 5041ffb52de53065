/*
 * Finds where one JSON text ends in a stream that may arrive in pieces, without building a
 * document. Scan gives the bytes to Take, which keeps the token it is inside in m_lex; between
 * tokens Structure checks each byte against m_expect, and m_stack holds the brackets still open. A
 * finished value goes through ValueDone or EndNumber, which report the end of the text once no
 * bracket is open. This state lives in members, so a scan that ran out of bytes goes on with the
 * next piece, but Reset must run after an ended text before the next begins.
 */
#include "qdrmhttp/server/JsonTextScanner.h"

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http {

namespace {

bool IsDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool IsHexDigit(unsigned char c) noexcept { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The caller owns the position and passes it back in for the next piece. After Ended it stands
// just past the text, after Invalid on the byte that broke it. As m_length counts the bytes of the
// text so far, the text starts at the position less m_length.
JsonTextScanner::Event JsonTextScanner::Scan(std::string_view bytes, std::size_t& at) {
    while (at < bytes.size()) {
        // What comes before a text does not count towards its length: "  [1]" ends with a length
        // of 3, not 5.
        if (Idle()) m_length = 0;
        if (m_lex == Lex::String) {
            // The bytes of a string that need no thought go in one run.
            std::size_t end = at;
            while (end < bytes.size()) {
                // Without the cast, bytes from 0x80 up would be negative where char is signed, and
                // would look like control characters.
                const auto c = static_cast<unsigned char>(bytes[end]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++end;
            }
            m_length += end - at;
            at = end;
            if (at == bytes.size()) break;
        }
        switch (Take(static_cast<unsigned char>(bytes[at]))) {
            case Step::Next:
                ++at;
                ++m_length;
                break;
            // Neither position nor length moves. The same byte is read again, now as structure,
            // because EndNumber has set m_lex back to None.
            case Step::Again:
                break;
            case Step::Ended:
                ++at;
                ++m_length;
                return Event::Ended;
            // The byte that ended the number stays unread: "12 " ends with a length of 2 and the
            // position on the space.
            case Step::EndedBefore:
                return Event::Ended;
            case Step::Invalid:
                return Event::Invalid;
        }
    }
    return Event::NeedMore;
}

// A number at the top has no closing byte, so the caller asks this when the bytes run out. It is
// true after "0", "12", "1.5" or "1e3", and false after "-", "1." or "1e+", which need another
// digit. Inside a bracket it is false, as the closing bracket must still come.
bool JsonTextScanner::NumberMayEnd() const noexcept {
    return m_stack.empty() &&
           (m_lex == Lex::Zero || m_lex == Lex::Integer || m_lex == Lex::Fraction || m_lex == Lex::ExponentDigits);
}

// m_byteOrderMarks is a setting and survives. m_hexLeft and m_literal need no reset, since they
// are set on entering the states that read them.
void JsonTextScanner::Reset() noexcept {
    m_stack.clear();
    m_length = 0;
    m_expect = Expect::TopValue;
    m_lex = Lex::None;
    m_key = false;
}

JsonTextScanner::Step JsonTextScanner::Take(unsigned char c) {
    switch (m_lex) {
        case Lex::None:
            return Structure(c);
        case Lex::String:
            if (c == '"') {
                m_lex = Lex::None;
                if (!m_key) return ValueDone();
                m_key = false;
                m_expect = Expect::Colon;
                return Step::Next;
            }
            if (c == '\\') {
                m_lex = Lex::Escape;
                return Step::Next;
            }
            return c < 0x20 ? Step::Invalid : Step::Next;
        case Lex::Escape:
            switch (c) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    m_lex = Lex::String;
                    return Step::Next;
                case 'u':
                    m_lex = Lex::Hex;
                    // Counted in a member, so an escape may be split between two reads. Only the
                    // digits are checked, not whether surrogates come in pairs.
                    m_hexLeft = 4;
                    return Step::Next;
                default:
                    return Step::Invalid;
            }
        case Lex::Hex:
            if (!IsHexDigit(c)) return Step::Invalid;
            if (--m_hexLeft == 0) m_lex = Lex::String;
            return Step::Next;
        case Lex::Minus:
            if (!IsDigit(c)) return Step::Invalid;
            m_lex = c == '0' ? Lex::Zero : Lex::Integer;
            return Step::Next;
        case Lex::Zero:
        case Lex::Integer:
            // No digit may follow a leading zero. "[01]" ends the number at the 1, which is then
            // refused because a comma or bracket is expected there.
            if (IsDigit(c) && m_lex == Lex::Integer) return Step::Next;
            if (c == '.') {
                m_lex = Lex::Dot;
                return Step::Next;
            }
            if (c == 'e' || c == 'E') {
                m_lex = Lex::Exponent;
                return Step::Next;
            }
            return EndNumber();
        case Lex::Dot:
            if (!IsDigit(c)) return Step::Invalid;
            m_lex = Lex::Fraction;
            return Step::Next;
        case Lex::Fraction:
            if (IsDigit(c)) return Step::Next;
            if (c == 'e' || c == 'E') {
                m_lex = Lex::Exponent;
                return Step::Next;
            }
            return EndNumber();
        case Lex::Exponent:
            if (c == '+' || c == '-') {
                m_lex = Lex::ExponentSign;
                return Step::Next;
            }
            [[fallthrough]];
        case Lex::ExponentSign:
            if (!IsDigit(c)) return Step::Invalid;
            m_lex = Lex::ExponentDigits;
            return Step::Next;
        case Lex::ExponentDigits:
            return IsDigit(c) ? Step::Next : EndNumber();
        case Lex::Literal:
            // m_literal points at the letters still to come. The last one ends the value at once,
            // without a look at the byte after it.
            if (c != static_cast<unsigned char>(*m_literal)) return Step::Invalid;
            if (*++m_literal != '\0') return Step::Next;
            m_lex = Lex::None;
            return ValueDone();
        // Comments leave m_expect alone, so they may stand between any two tokens.
        case Lex::Slash:
            if (c == '/')
                m_lex = Lex::LineComment;
            else if (c == '*')
                m_lex = Lex::BlockComment;
            else
                return Step::Invalid;
            return Step::Next;
        // A NUL byte would end the parse of the text inside a comment: it is no comment's.
        case Lex::LineComment:
            if (c == '\n') m_lex = Lex::None;
            return c == 0 ? Step::Invalid : Step::Next;
        case Lex::BlockComment:
            if (c == '*') m_lex = Lex::BlockCommentStar;
            return c == 0 ? Step::Invalid : Step::Next;
        case Lex::BlockCommentStar:
            if (c == '/')
                m_lex = Lex::None;
            else if (c != '*')
                m_lex = Lex::BlockComment;
            return c == 0 ? Step::Invalid : Step::Next;
        // The rest of the byte order mark EF BB BF. m_expect is still TopValue afterwards, so a
        // value must follow.
        case Lex::Mark1:
            if (c != 0xBB) return Step::Invalid;
            m_lex = Lex::Mark2;
            return Step::Next;
        case Lex::Mark2:
            if (c != 0xBF) return Step::Invalid;
            m_lex = Lex::None;
            return Step::Next;
    }
    return Step::Invalid;
}

JsonTextScanner::Step JsonTextScanner::Structure(unsigned char c) {
    if (IsSpace(c)) return Step::Next;
    if (c == '/') {
        m_lex = Lex::Slash;
        return Step::Next;
    }
    switch (m_expect) {
        case Expect::TopValue:
            if (c == 0xEF && m_byteOrderMarks) {
                m_lex = Lex::Mark1;
                return Step::Next;
            }
            return BeginValue(c);
        case Expect::Value:
            return BeginValue(c);
        case Expect::ValueOrArrayEnd:
            return c == ']' ? Close(c) : BeginValue(c);
        case Expect::KeyOrObjectEnd:
            if (c == '}') return Close(c);
            if (c != '"') return Step::Invalid;
            m_lex = Lex::String;
            m_key = true;
            return Step::Next;
        case Expect::Colon:
            if (c != ':') return Step::Invalid;
            m_expect = Expect::Value;
            return Step::Next;
        case Expect::CommaOrEnd:
            if (c == ',') {
                // Reading m_stack.back() relies on CommaOrEnd being set only while a bracket is
                // open. The closing bracket is allowed after the comma as well, so "[1,]" passes.
                m_expect = m_stack.back() == '{' ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
                return Step::Next;
            }
            return Close(c);
    }
    return Step::Invalid;
}

JsonTextScanner::Step JsonTextScanner::BeginValue(unsigned char c) {
    switch (c) {
        case '{':
        case '[':
            // The parse refuses deeper texts; no need to follow them further.
            if (m_stack.size() >= json::kMaxDepth) return Step::Invalid;
            m_stack.push_back(static_cast<char>(c));
            m_expect = c == '{' ? Expect::KeyOrObjectEnd : Expect::ValueOrArrayEnd;
            return Step::Next;
        case '"':
            m_lex = Lex::String;
            m_key = false;
            return Step::Next;
        case '-':
            m_lex = Lex::Minus;
            return Step::Next;
        case '0':
            m_lex = Lex::Zero;
            return Step::Next;
        case 't':
            // The first letter is matched already; only the rest is left to compare.
            m_literal = "rue";
            break;
        case 'f':
            m_literal = "alse";
            break;
        case 'n':
            m_literal = "ull";
            break;
        default:
            if (!IsDigit(c)) return Step::Invalid;
            m_lex = Lex::Integer;
            return Step::Next;
    }
    m_lex = Lex::Literal;
    return Step::Next;
}

JsonTextScanner::Step JsonTextScanner::Close(unsigned char c) {
    // The test for an empty stack must come first, as back() needs an element. Any byte that is no
    // closing bracket is refused here too, which Structure counts on after a value.
    if (m_stack.empty() || (c == '}' && m_stack.back() != '{') || (c == ']' && m_stack.back() != '[') ||
        (c != '}' && c != ']'))
        return Step::Invalid;
    m_stack.pop_back();
    return ValueDone();
}

// Close pops before it calls this. In "[[1]]" the inner bracket leaves one open and asks for a
// comma or an end, while the outer one leaves none and ends the text.
JsonTextScanner::Step JsonTextScanner::ValueDone() {
    if (m_stack.empty()) return Step::Ended;
    m_expect = Expect::CommaOrEnd;
    return Step::Next;
}

JsonTextScanner::Step JsonTextScanner::EndNumber() {
    // The byte after a number is the next thing's: the end of a text at the top, the
    // comma or bracket after it inside one.
    m_lex = Lex::None;
    if (m_stack.empty()) return Step::EndedBefore;
    // In "[12]" the "]" ends the number, is taken again under CommaOrEnd and then closes the
    // array.
    m_expect = Expect::CommaOrEnd;
    return Step::Again;
}

}  // namespace qdrm::http
