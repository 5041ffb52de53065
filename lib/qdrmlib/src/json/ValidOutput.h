#pragma once
// The filter between the limits and a writer, so that every text written is JSON that a
// strict reader takes: strings that are not UTF-8 (device strings, an id echoed from a
// request) are written as Windows-1252, as hub text is kept, and a number that no JSON
// text can hold (infinity, NaN) is written as null.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json::detail {

template <typename Writer>
class ValidOutput {
public:
    using Ch = char;

    // `knownValid`: an earlier writing of the same value found every string UTF-8, so that
    // none is checked again (a text written twice, to be measured first, is checked once).
    explicit ValidOutput(Writer& writer, bool knownValid = false) noexcept
        : m_writer(writer), m_knownValid(knownValid) {}

    // Every string written so far was UTF-8 as it came.
    bool AllValid() const noexcept { return m_allValid; }

    bool Null() { return m_writer.Null(); }
    bool Bool(bool value) { return m_writer.Bool(value); }
    bool Int(int value) { return m_writer.Int(value); }
    bool Uint(unsigned value) { return m_writer.Uint(value); }
    bool Int64(std::int64_t value) { return m_writer.Int64(value); }
    bool Uint64(std::uint64_t value) { return m_writer.Uint64(value); }
    bool Double(double value) { return std::isfinite(value) ? m_writer.Double(value) : m_writer.Null(); }
    bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
        return m_writer.RawNumber(text, length, copy);
    }
    bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (Valid(view)) return m_writer.String(text, length, copy);
        const std::string converted = Utf8FromUnknownText(view);
        return m_writer.String(converted.data(), static_cast<rapidjson::SizeType>(converted.size()), true);
    }
    bool Key(const Ch* text, rapidjson::SizeType length, bool copy) {
        const std::string_view view(text, length);
        if (Valid(view)) return m_writer.Key(text, length, copy);
        const std::string converted = Utf8FromUnknownText(view);
        return m_writer.Key(converted.data(), static_cast<rapidjson::SizeType>(converted.size()), true);
    }
    bool StartObject() { return m_writer.StartObject(); }
    bool EndObject(rapidjson::SizeType members) { return m_writer.EndObject(members); }
    bool StartArray() { return m_writer.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return m_writer.EndArray(elements); }

private:
    bool Valid(std::string_view text) noexcept {
        if (m_knownValid || IsValidUtf8(text)) return true;
        m_allValid = false;
        return false;
    }

    Writer& m_writer;
    const bool m_knownValid;
    bool m_allValid = true;
};

}  // namespace qdrm::json::detail
