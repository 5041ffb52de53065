#pragma once
// The one place that bounds what a JSON value may hold: every parse, copy and write hands
// its events through this filter, which stops the producer when arrays and objects nest
// deeper than kMaxDepth. A stopped reader reports kParseErrorTooDeep; a stopped Accept
// returns false and the caller throws. A reading filter also stops at a number that no
// double holds (the library reads it as infinity or NaN, which no writer puts back).
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json::detail {

template <typename Handler, bool Reading = false>
class Limits {
public:
    using Ch = char;

    explicit Limits(Handler& handler) noexcept : m_handler(handler) {}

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
    bool Double(double value) {
        if constexpr (Reading) {
            if (!std::isfinite(value)) {
                m_numberTooBig = true;
                return false;
            }
        }
        return m_handler.Double(value);
    }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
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
    bool Enter() {
        if (m_depth == kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        ++m_depth;
        return true;
    }

    Handler& m_handler;
    unsigned m_depth = 0;
    bool m_tooDeep = false;
    bool m_numberTooBig = false;
};

}  // namespace qdrm::json::detail
