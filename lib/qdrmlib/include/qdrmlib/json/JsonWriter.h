#pragma once
// JSON text written event by event, for a large answer that need not be built as a
// document first: the same text that ToString gives for the value those events make
// (pretty or compact, strings made valid UTF-8, infinity and NaN as null). Events out of
// order (a key outside an object or without its value, a value where a key belongs, an
// end that does not match what is open, a second value at the top) throw
// std::runtime_error, as does nesting deeper than kMaxDepth.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace qdrm::json {

class JsonWriter {
public:
    explicit JsonWriter(bool pretty = true);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& StartObject();
    JsonWriter& EndObject();
    JsonWriter& StartArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);

    JsonWriter& Null();
    JsonWriter& Value(std::string_view text);
    JsonWriter& Value(const char* text) { return Value(std::string_view(text)); }
    JsonWriter& Value(const std::string& text) { return Value(std::string_view(text)); }
    // As a document keeps numbers: unsigned stay unsigned, signed stay signed, floating
    // ones become double.
    template <typename T>
        requires std::is_arithmetic_v<T>
    JsonWriter& Value(T value) {
        if constexpr (std::is_same_v<T, bool>)
            return Bool(value);
        else if constexpr (std::is_floating_point_v<T>)
            return Double(static_cast<double>(value));
        else if constexpr (std::is_signed_v<T>)
            return Int64(static_cast<std::int64_t>(value));
        else
            return Uint64(static_cast<std::uint64_t>(value));
    }

    // Key and value in one.
    template <typename T>
    JsonWriter& Member(std::string_view key, const T& value) {
        return Key(key).Value(value);
    }

    // Room for a text of about this size, so that a large one is not moved as it grows.
    void Reserve(std::size_t bytes);

    // The whole text; throws when an object or array is still open or nothing was written.
    std::string Take();

private:
    JsonWriter& Bool(bool value);
    JsonWriter& Int64(std::int64_t value);
    JsonWriter& Uint64(std::uint64_t value);
    JsonWriter& Double(double value);

    class Output;
    std::unique_ptr<Output> m_output;
};

}  // namespace qdrm::json
