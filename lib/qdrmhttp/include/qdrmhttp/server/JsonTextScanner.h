#pragma once
// Finds where the JSON texts of a stream end while the bytes arrive, looking at each byte
// once: it follows strings and their escapes, numbers, literals, comments and the nesting
// of arrays and objects, as the system's JSON parse reads them (comments and trailing
// commas allowed), and says at the first byte that no text may hold. The texts it cuts
// are parsed only once they are complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qdrm::http {

class JsonTextScanner {
public:
    enum class Event {
        // Every byte was looked at; the text (if one started) goes on.
        NeedMore,
        // A text ended just before the byte at `at`.
        Ended,
        // The byte at `at` can be in no text.
        Invalid,
    };

    // With `byteOrderMarks` a UTF-8 byte-order mark may stand between texts.
    explicit JsonTextScanner(bool byteOrderMarks) noexcept : m_byteOrderMarks(byteOrderMarks) {}

    // Looks at `bytes` from `at` on (the bytes before were seen by earlier calls) and
    // moves `at` to where it stopped.
    Event Scan(std::string_view bytes, std::size_t& at);
    // The bytes seen since the scanner was last between texts: the text so far, with the
    // comments in front of it.
    std::size_t Length() const noexcept { return m_length; }
    // Between texts, with no comment or mark begun: what was seen can be dropped.
    bool Idle() const noexcept { return m_stack.empty() && m_expect == Expect::TopValue && m_lex == Lex::None; }
    // The text is a number that would be complete if no byte followed.
    bool NumberMayEnd() const noexcept;
    // Back to between texts, after a text was taken.
    void Reset() noexcept;

private:
    enum class Expect : std::uint8_t { TopValue, Value, ValueOrArrayEnd, KeyOrObjectEnd, Colon, CommaOrEnd };
    enum class Lex : std::uint8_t {
        None,
        String,
        Escape,
        Hex,
        Minus,
        Zero,
        Integer,
        Dot,
        Fraction,
        Exponent,
        ExponentSign,
        ExponentDigits,
        Literal,
        Slash,
        LineComment,
        BlockComment,
        BlockCommentStar,
        Mark1,
        Mark2,
    };
    // What one byte did: taken; to be looked at again in the new state; taken as the
    // last of a text; the first after a text; no text's.
    enum class Step { Next, Again, Ended, EndedBefore, Invalid };

    Step Take(unsigned char c);
    Step Structure(unsigned char c);
    Step BeginValue(unsigned char c);
    Step Close(unsigned char c);
    Step ValueDone();
    Step EndNumber();

    std::string m_stack;  // '{' or '[' per open container
    std::size_t m_length = 0;
    const char* m_literal = nullptr;
    Expect m_expect = Expect::TopValue;
    Lex m_lex = Lex::None;
    std::uint8_t m_hexLeft = 0;
    bool m_key = false;
    const bool m_byteOrderMarks;
};

}  // namespace qdrm::http
