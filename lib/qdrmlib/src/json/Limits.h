#pragma once
// The one place that bounds what a JSON value may hold: every parse, copy and write hands
// its events through this filter, which stops the producer when arrays and objects nest
// deeper than kMaxDepth. A stopped reader reports kParseErrorTooDeep; a stopped Accept
// returns false and the caller throws. A reading filter also turns the text of each
// number into its exact value, and stops at one that no double holds.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json::detail {

struct NumberValue {
    enum class Kind { Int, Uint, Int64, Uint64, Double };
    Kind m_kind;
    std::int64_t m_signed;
    std::uint64_t m_unsigned;
    double m_double;
};

// The value of a number's text whose syntax the reader has checked: an integer as the
// narrowest of the library's integer kinds that holds it, anything else as the nearest
// double (one below the smallest is zero). False when it is beyond the largest double.
bool ReadNumber(std::string_view text, NumberValue& value);

inline constexpr std::string_view kNumberStandIn = "0e0";

template <typename Handler, bool Reading = false>
class Limits {
public:
    using Ch = char;

    explicit Limits(Handler& handler) noexcept : m_handler(handler) {}

    void SetNumberStandIn(std::string_view* slot) noexcept { m_standIn = slot; }
    bool TooDeep() const noexcept { return m_tooDeep; }
    bool NumberTooBig() const noexcept { return m_numberTooBig; }
    // Throws the depth error when the limit stopped the producer.
    void ThrowIfTooDeep() const {
        if (m_tooDeep) throw std::runtime_error(kTooDeepText);
    }

    bool Null() { return m_handler.Null(); }
    bool Bool(bool value) { return m_handler.Bool(value); }
    bool Int(int value) { return m_handler.Int(value); }
    bool Uint(unsigned value) { return m_handler.Uint(value); }
    bool Int64(std::int64_t value) { return m_handler.Int64(value); }
    bool Uint64(std::uint64_t value) { return m_handler.Uint64(value); }
    bool Double(double value) { return m_handler.Double(value); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
        if constexpr (Reading)
            return Number(std::string_view(text, length));
        else
            return m_handler.RawNumber(text, length, true);
    }
    // Texts are always copied, so that a copy never refers into its source.
    bool String(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
        return m_handler.String(text, length, true);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool /*copy*/) { return m_handler.Key(text, length, true); }
    bool StartObject() { return Enter() && m_handler.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --m_depth;
        return m_handler.EndObject(members);
    }
    bool StartArray() { return Enter() && m_handler.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --m_depth;
        return m_handler.EndArray(elements);
    }

private:
    bool Number(std::string_view text) {
        if (m_standIn && !m_standIn->empty() && text == kNumberStandIn) text = std::exchange(*m_standIn, {});
        NumberValue value;
        if (!ReadNumber(text, value)) {
            m_numberTooBig = true;
            return false;
        }
        switch (value.m_kind) {
            case NumberValue::Kind::Int:
                return m_handler.Int(static_cast<int>(value.m_signed));
            case NumberValue::Kind::Uint:
                return m_handler.Uint(static_cast<unsigned>(value.m_unsigned));
            case NumberValue::Kind::Int64:
                return m_handler.Int64(value.m_signed);
            case NumberValue::Kind::Uint64:
                return m_handler.Uint64(value.m_unsigned);
            case NumberValue::Kind::Double:
                break;
        }
        return m_handler.Double(value.m_double);
    }
    bool Enter() {
        if (m_depth == kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    Handler& m_handler;
    std::string_view* m_standIn = nullptr;
    unsigned m_depth = 0;
    bool m_tooDeep = false;
    bool m_numberTooBig = false;
};

}  // namespace qdrm::json::detail
