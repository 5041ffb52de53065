#pragma once
// Property values turned into ordinary values: texts, lists of texts, integers of a
// given width, maps and variants. Nothing here throws, except for data of 4 GiB or
// more split into texts (gsl::narrowing_error).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/any.hpp>

#include "qdrmplatform/property/PropertyValue.h"

namespace qdrm::core_foundation {

using platform::PropertyValue;
using StringList = std::vector<std::string>;
using IntegerMap = std::map<std::string, std::int64_t>;
// Values hold one of: bool, std::int64_t, double, std::string, PropertyValue::Bytes.
using AnyMap = std::map<std::string, boost::any>;

// A text's UTF-8 form; anything else empties `out` and gives false.
bool GetCFValue(std::string& out, const PropertyValue& object);
// Appends the text elements of an array (others skipped); true exactly for an array.
bool GetCFValue(StringList& out, const PropertyValue& object);
// Appends the texts between NUL bytes of a data value; true when `out` is then non-empty.
bool CFDataRefToVector(StringList& out, const PropertyValue& data);
// A dictionary's text keys with boolean (0/1) and integer-convertible number values;
// false (map untouched) for anything but a dictionary.
bool CFDictRefToMap(IntegerMap& out, const PropertyValue& dictionary);
// A dictionary's values that CFTypeToAny accepts.
bool CFDictRefToMap(AnyMap& out, const PropertyValue& dictionary);
// bool, integer, floating, text or bytes into `out`; other kinds fail and leave it.
bool CFTypeToAny(boost::any& out, const PropertyValue& object);
// A readable text of any value, for logs and diagnostics.
bool CFToString(std::string& out, const PropertyValue& object);

// A property value already read, converted into `out`:
// text: as GetCFValue;
// list: an array's texts or a data value's NUL-separated texts; true whenever the value exists;
// maps: a dictionary through CFDictRefToMap; true whenever the value exists;
// integers: a number that fits the target (0 and false otherwise, and when absent), or
//   data of exactly the target's size copied byte for byte; other kinds give false and
//   leave `out` unchanged.
bool GetCFPropertyHelper(std::string& out, const PropertyValue& object);
bool GetCFPropertyHelper(StringList& out, const PropertyValue& object);
bool GetCFPropertyHelper(IntegerMap& out, const PropertyValue& object);
bool GetCFPropertyHelper(AnyMap& out, const PropertyValue& object);
bool GetCFPropertyHelper(std::int32_t& out, const PropertyValue& object);
bool GetCFPropertyHelper(std::uint8_t& out, const PropertyValue& object);
bool GetCFPropertyHelper(std::uint16_t& out, const PropertyValue& object);
bool GetCFPropertyHelper(std::uint32_t& out, const PropertyValue& object);
bool GetCFPropertyHelper(std::uint64_t& out, const PropertyValue& object);

}  // namespace qdrm::core_foundation
