/*
 * Converts property values into C++ strings, integers, lists, maps and boost::any. The GetCFValue,
 * CFDataRefToVector and CFDictRefToMap functions each take one kind of value and tell whether it
 * was that kind; the GetCFPropertyHelper overloads pick among them by the type of the target.
 * Numbers take one of two ways: GetCFNumber widens them to 64 bits for maps, boost::any and text,
 * while NumberInto checks them against the exact width of an integer target. A failure resets some
 * outputs and leaves others as they were, so callers must go by the result.
 */
#include "qdrmlib/corefoundation/Conversions.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include <gsl/narrow>

#include "qdrmplatform/FixedString.h"

namespace qdrm::core_foundation {

using platform::NumberType;
using platform::PropertyNumber;

namespace {

// Both powers are exact as doubles, while 2^63 - 1 and 2^64 - 1 are not and would round up to
// them. The upper comparisons below are therefore exclusive.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The stored form and the declared type must agree. A number where they differ is neither integer
// nor floating, and the conversions below refuse it.
bool IsIntegerType(const PropertyNumber& n) {
    const NumberType t = n.Type();
    return !n.IsFloating() && (t == NumberType::SInt16 || t == NumberType::SInt32 || t == NumberType::SInt64);
}

bool IsFloatingType(const PropertyNumber& n) {
    const NumberType t = n.Type();
    return n.IsFloating() && (t == NumberType::Float || t == NumberType::Double);
}

// The integer as its type's width holds it.
std::int64_t IntegerOfItsWidth(const PropertyNumber& n) {
    // The stored 64 bits are cut to the declared width: 65535 declared as SInt16 becomes -1.
    switch (n.Type()) {
        case NumberType::SInt16: return static_cast<std::int16_t>(n.Integer());
        case NumberType::SInt32: return static_cast<std::int32_t>(n.Integer());
        default: return n.Integer();
    }
}

// Only 16-, 32- and 64-bit integers and Float/Double convert; every other type fails.
bool GetCFNumber(std::int64_t& out, const PropertyNumber& n) {
    if (IsIntegerType(n)) {
        out = IntegerOfItsWidth(n);
        return true;
    }
    if (IsFloatingType(n)) {
        // 2^63 itself does not fit a signed 64-bit integer.
        const double v = n.Floating();
        // NaN fails both comparisons. The check must come before the cast, which is undefined for
        // a value out of range; in range it truncates, so -2.9 gives -2.
        if (v >= -kTwoTo63 && v < kTwoTo63) {
            out = static_cast<std::int64_t>(v);
            return true;
        }
    }
    out = 0;
    return false;
}

bool GetCFNumber(double& out, const PropertyNumber& n) {
    if (IsIntegerType(n)) {
        // Beyond 2^53 the nearest double is taken: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(IntegerOfItsWidth(n));
        return true;
    }
    // NaN and the infinities count as failures, so a true result means a finite number.
    if (IsFloatingType(n) && std::isfinite(n.Floating())) {
        out = n.Floating();
        return true;
    }
    out = 0;
    return false;
}

// A source of `SourceBits` into T: a source no wider than T is taken (negative values
// wrap into unsigned targets); a wider one must fit, unsigned targets comparing the
// source's bit pattern as unsigned.
template <typename T, int SourceBits>
bool IntegerInto(T& out, std::int64_t value) {
    // digits leaves out the sign bit: std::int32_t gives 31 + 1 = 32, std::uint8_t gives 8.
    constexpr int targetBits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (SourceBits <= targetBits) {
        // A 16-bit -1 becomes 65535 in std::uint16_t and 4294967295 in std::uint32_t.
        out = static_cast<T>(value);
        return true;
    } else if constexpr (std::is_signed_v<T>) {
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(value);
        return true;
    } else {
        using Pattern = std::conditional_t<SourceBits == 16, std::uint16_t,
                                           std::conditional_t<SourceBits == 32, std::uint32_t, std::uint64_t>>;
        // A negative source never fits here, unlike in the branch for targets at least as wide: a
        // 32-bit -1 has the pattern 4294967295, which is above the 65535 of std::uint16_t.
        const auto pattern = static_cast<Pattern>(value);
        if (pattern > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(pattern);
        return true;
    }
}

// A floating value must lie within T's range, bounds included; it is truncated toward zero.
template <typename T>
bool FloatingInto(T& out, double value) {
    // The range is tested before truncation. For std::uint8_t 254.9 gives 254, but 255.5 and -0.5
    // are refused, although truncating them would give 255 and 0. NaN is refused as well.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    bool inRange;
    // The bound of 2^64 suits std::uint64_t, the only 8-byte target used below; a signed one would
    // need 2^63.
    if constexpr (sizeof(T) == 8) {
        // The top bound is not a double; every double below 2^64 fits.
        inRange = value >= low && value < kTwoTo64;
    } else {
        inRange = value >= low && value <= static_cast<double>(std::numeric_limits<T>::max());
    }
    if (!inRange) return false;
    out = static_cast<T>(value);
    return true;
}

// Turns the type known at run time into the SourceBits that IntegerInto needs at compile time. On
// failure out is left alone, and IntegerProperty sets it to 0.
template <typename T>
bool NumberInto(T& out, const PropertyNumber& n) {
    if (IsIntegerType(n)) {
        switch (n.Type()) {
            case NumberType::SInt16: return IntegerInto<T, 16>(out, IntegerOfItsWidth(n));
            case NumberType::SInt32: return IntegerInto<T, 32>(out, IntegerOfItsWidth(n));
            default: return IntegerInto<T, 64>(out, n.Integer());
        }
    }
    if (IsFloatingType(n)) return FloatingInto(out, n.Floating());
    return false;
}

// Null and a number that does not fit set out to 0. Any other value that fails, such as text, a
// Boolean or Data of another size, leaves out as it was.
template <typename T>
bool IntegerProperty(T& out, const PropertyValue& object) {
    if (object.IsNull()) {
        out = 0;
        return false;
    }
    if (const PropertyNumber* number = object.AsNumber()) {
        if (NumberInto(out, *number)) return true;
        out = 0;
        return false;
    }
    if (const PropertyValue::Bytes* data = object.AsData(); data && data->size() == sizeof(T)) {
        // The bytes are taken in the machine's own order: 01 00 00 00 reads as 1 on a
        // little-endian one.
        std::memcpy(&out, data->data(), sizeof(T));
        return true;
    }
    return false;
}

}  // namespace

bool GetCFValue(std::string& out, const PropertyValue& object) {
    if (const std::string* text = object.AsText()) {
        out = *text;
        return true;
    }
    out.clear();
    return false;
}

// Appends to what the list holds. Elements that are not text are passed over, and the result is
// true for any array, even an empty one.
bool GetCFValue(StringList& out, const PropertyValue& object) {
    const PropertyValue::Array* array = object.AsArray();
    if (!array) return false;
    out.reserve(out.size() + array->size());
    for (const PropertyValue& element : *array)
        if (const std::string* text = element.AsText()) out.push_back(*text);
    return true;
}

// Splits the data at its NUL bytes and appends the pieces. "a\0b\0" gives "a" and "b", with no
// empty piece after the last NUL, while "a\0\0b" gives an empty one in the middle. A last piece
// without a NUL runs to the end.
bool CFDataRefToVector(StringList& out, const PropertyValue& data) {
    const PropertyValue::Bytes* bytes = data.AsData();
    if (!bytes) return false;
    // gsl::narrow throws when the size does not fit 32 bits, rather than cutting it.
    const std::uint32_t length = gsl::narrow<std::uint32_t>(bytes->size());
    const char* begin = reinterpret_cast<const char*>(bytes->data());
    std::uint32_t offset = 0;
    while (offset < length) {
        const void* nul = std::memchr(begin + offset, '\0', length - offset);
        const std::uint32_t end = nul ? static_cast<std::uint32_t>(static_cast<const char*>(nul) - begin) : length;
        out.emplace_back(begin + offset, end - offset);
        offset = nul ? end + 1 : length;
    }
    return !out.empty();
}

bool CFDictRefToMap(IntegerMap& out, const PropertyValue& dictionary) {
    const PropertyValue::Dictionary* entries = dictionary.AsDictionary();
    if (!entries) return false;
    // Cleared only once the value is known to be a dictionary; otherwise the caller's map is kept.
    out.clear();
    for (const auto& [key, value] : *entries) {
        if (const bool* flag = value.AsBoolean()) {
            out[key] = *flag ? 1 : 0;
        } else if (const PropertyNumber* number = value.AsNumber()) {
            std::int64_t converted = 0;
            // An entry that does not convert is left out, and the result is still true.
            if (GetCFNumber(converted, *number)) out[key] = converted;
        }
    }
    return true;
}

bool CFDictRefToMap(AnyMap& out, const PropertyValue& dictionary) {
    const PropertyValue::Dictionary* entries = dictionary.AsDictionary();
    if (!entries) return false;
    out.clear();
    for (const auto& [key, value] : *entries) {
        boost::any converted;
        if (CFTypeToAny(converted, value)) out[key] = std::move(converted);
    }
    return true;
}

// The any holds bool, double, std::int64_t, std::string or Bytes, and any_cast must name that
// exact type: even a 16-bit number is held as std::int64_t. Null, dates, arrays and dictionaries
// fail, so CFDictRefToMap leaves out nested containers.
bool CFTypeToAny(boost::any& out, const PropertyValue& object) {
    switch (object.Kind()) {
        case platform::PropertyKind::Boolean: out = *object.AsBoolean(); return true;
        case platform::PropertyKind::Number: {
            // A floating number stays floating: its fraction is part of the value.
            const PropertyNumber& number = *object.AsNumber();
            if (IsFloatingType(number)) {
                double value = 0;
                if (!GetCFNumber(value, number)) return false;
                out = value;
                return true;
            }
            std::int64_t value = 0;
            if (!GetCFNumber(value, number)) return false;
            out = value;
            return true;
        }
        case platform::PropertyKind::Text: out = *object.AsText(); return true;
        case platform::PropertyKind::Data: out = *object.AsData(); return true;
        default: return false;
    }
}

bool CFToString(std::string& out, const PropertyValue& object) {
    switch (object.Kind()) {
        case platform::PropertyKind::Null: out.clear(); return false;
        case platform::PropertyKind::Text: out = *object.AsText(); return true;
        case platform::PropertyKind::Number: {
            const PropertyNumber& number = *object.AsNumber();
            if (IsFloatingType(number)) {
                double value = 0;
                FixedString<64> formatted;
                // "%f" writes six decimals, so 0.5 becomes "0.500000".
                if (GetCFNumber(value, number) && formatted.sprintf("%f", value)) {
                    out = formatted.view();
                    return true;
                }
            } else if (std::int64_t value = 0; GetCFNumber(value, number)) {
                out = std::to_string(value);
                return true;
            }
            out.clear();
            return false;
        }
        case platform::PropertyKind::Boolean: out = *object.AsBoolean() ? "true" : "false"; return true;
        case platform::PropertyKind::Data: {
            const PropertyValue::Bytes& bytes = *object.AsData();
            out.assign(bytes.begin(), bytes.end());
            return true;
        }
        // Containers give only their size: an array of three elements becomes "[3]".
        case platform::PropertyKind::Array: out = "[" + std::to_string(object.AsArray()->size()) + "]"; return true;
        case platform::PropertyKind::Dictionary:
            out = "{" + std::to_string(object.AsDictionary()->size()) + "}";
            return true;
        case platform::PropertyKind::Date: {
            const double seconds = object.AsDate()->m_secondsSince1970;
            // Seconds lose their fraction, so -1.5 becomes "-1". NaN, the infinities and values
            // too large for the cast take the other branch.
            if (seconds > -kTwoTo63 && seconds < kTwoTo63) {
                out = std::to_string(static_cast<std::int64_t>(seconds));
            } else {
                FixedString<64> formatted;
                formatted.sprintf("%.0f", std::trunc(seconds));
                out = formatted.view();
            }
            return true;
        }
    }
    out = "Unknown";
    return false;
}

bool GetCFPropertyHelper(std::string& out, const PropertyValue& object) { return GetCFValue(out, object); }

// True says only that the property is not null. A value of another kind, such as a number, also
// gives true and adds nothing to the list; the two map overloads below work the same way.
bool GetCFPropertyHelper(StringList& out, const PropertyValue& object) {
    if (object.IsNull()) return false;
    if (object.AsArray()) {
        GetCFValue(out, object);
    } else if (object.AsData()) {
        CFDataRefToVector(out, object);
    }
    return true;
}

bool GetCFPropertyHelper(IntegerMap& out, const PropertyValue& object) {
    if (object.IsNull()) return false;
    CFDictRefToMap(out, object);
    return true;
}

bool GetCFPropertyHelper(AnyMap& out, const PropertyValue& object) {
    if (object.IsNull()) return false;
    CFDictRefToMap(out, object);
    return true;
}

// For these, true means that a value was converted. The target's width also decides which Data is
// taken: two bytes suit only std::uint16_t.
bool GetCFPropertyHelper(std::int32_t& out, const PropertyValue& object) { return IntegerProperty(out, object); }
bool GetCFPropertyHelper(std::uint8_t& out, const PropertyValue& object) { return IntegerProperty(out, object); }
bool GetCFPropertyHelper(std::uint16_t& out, const PropertyValue& object) { return IntegerProperty(out, object); }
bool GetCFPropertyHelper(std::uint32_t& out, const PropertyValue& object) { return IntegerProperty(out, object); }
bool GetCFPropertyHelper(std::uint64_t& out, const PropertyValue& object) { return IntegerProperty(out, object); }

}  // namespace qdrm::core_foundation
