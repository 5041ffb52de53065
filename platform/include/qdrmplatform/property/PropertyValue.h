#pragma once
// One property value as the device registry and the network configuration hand
// them out: nothing, a boolean, a number that keeps its number type, a text, raw
// bytes, a list, a map with text keys, or a date.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>

namespace qdrm::platform {

// Number type codes. A number remembers the type it was stored with, because the
// conversions accept some types and refuse others whatever the value.
enum class NumberType : std::uint8_t {
    SInt8 = 1,
    SInt16 = 2,
    SInt32 = 3,
    SInt64 = 4,
    Float32 = 5,
    Float64 = 6,
    Char = 7,
    Short = 8,
    Int = 9,
    Long = 10,
    LongLong = 11,
    Float = 12,
    Double = 13,
    CFIndex = 14,
    NSInteger = 15,
    CGFloat = 16,
};

class PropertyNumber {
public:
    static PropertyNumber SInt16(std::int16_t value) { return {NumberType::SInt16, std::int64_t{value}}; }
    static PropertyNumber SInt32(std::int32_t value) { return {NumberType::SInt32, std::int64_t{value}}; }
    static PropertyNumber SInt64(std::int64_t value) { return {NumberType::SInt64, value}; }
    static PropertyNumber Float(float value) { return {NumberType::Float, double{value}}; }
    static PropertyNumber Double(double value) { return {NumberType::Double, value}; }
    // A number of any type code holding an integer or a floating value.
    static PropertyNumber OfType(NumberType type, std::int64_t value) { return {type, value}; }
    static PropertyNumber OfType(NumberType type, double value) { return {type, value}; }

    NumberType Type() const noexcept { return m_type; }
    bool IsFloating() const noexcept { return std::holds_alternative<double>(m_value); }
    std::int64_t Integer() const noexcept { return IsFloating() ? 0 : std::get<std::int64_t>(m_value); }
    double Floating() const noexcept { return IsFloating() ? std::get<double>(m_value) : 0.0; }

    friend bool operator==(const PropertyNumber&, const PropertyNumber&) = default;

private:
    PropertyNumber(NumberType type, std::variant<std::int64_t, double> value) : m_type(type), m_value(value) {}

    NumberType m_type;
    std::variant<std::int64_t, double> m_value;
};

struct PropertyDate {
    double m_secondsSince1970 = 0.0;
    friend bool operator==(const PropertyDate&, const PropertyDate&) = default;
};

enum class PropertyKind : std::uint8_t { Null, Boolean, Number, Text, Data, Array, Dictionary, Date };

class PropertyValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyValue>;
    using Dictionary = boost::container::flat_map<std::string, PropertyValue, std::less<>>;

    PropertyValue() noexcept = default;
    // Only a real bool makes a boolean; integers and pointers must not slip in.
    template <typename B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
    PropertyValue(B value) : m_value(value) {}
    PropertyValue(PropertyNumber value) : m_value(value) {}
    PropertyValue(std::string value) : m_value(std::move(value)) {}
    PropertyValue(std::string_view value) : m_value(std::string(value)) {}
    PropertyValue(const char* value) : m_value(std::string(value ? value : "")) {}
    PropertyValue(Bytes value) : m_value(std::move(value)) {}
    PropertyValue(Array value) : m_value(std::move(value)) {}
    PropertyValue(Dictionary value) : m_value(std::move(value)) {}
    PropertyValue(PropertyDate value) : m_value(value) {}

    // Raw bytes given as a byte string (may hold NULs).
    static PropertyValue Data(std::string_view bytes) { return Bytes(bytes.begin(), bytes.end()); }

    PropertyKind Kind() const noexcept { return static_cast<PropertyKind>(m_value.index()); }
    bool IsNull() const noexcept { return Kind() == PropertyKind::Null; }

    const bool* AsBoolean() const noexcept { return std::get_if<bool>(&m_value); }
    const PropertyNumber* AsNumber() const noexcept { return std::get_if<PropertyNumber>(&m_value); }
    const std::string* AsText() const noexcept { return std::get_if<std::string>(&m_value); }
    const Bytes* AsData() const noexcept { return std::get_if<Bytes>(&m_value); }
    const Array* AsArray() const noexcept { return std::get_if<Array>(&m_value); }
    const Dictionary* AsDictionary() const noexcept { return std::get_if<Dictionary>(&m_value); }
    const PropertyDate* AsDate() const noexcept { return std::get_if<PropertyDate>(&m_value); }

    // The member `key` of a dictionary; null when absent or when this is no dictionary.
    const PropertyValue* Find(std::string_view key) const noexcept;

    friend bool operator==(const PropertyValue& a, const PropertyValue& b);

private:
    // The alternatives follow PropertyKind's order.
    std::variant<std::monostate, bool, PropertyNumber, std::string, Bytes, Array, Dictionary, PropertyDate> m_value;
};

}  // namespace qdrm::platform
