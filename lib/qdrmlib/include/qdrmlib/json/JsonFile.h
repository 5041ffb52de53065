#pragma once
// JSON files read and written whole.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

// Reads the file and parses it (comments and trailing commas allowed; a leading UTF-8
// byte-order mark is skipped). A file that cannot be read gives false with `ec` set and
// `doc` untouched. Otherwise `doc` is replaced by a fresh document, so references into
// the old one are invalid; text that does not parse (an empty file included) gives false
// with `ec` clear and the parse error and its offset kept in `doc`.
bool LoadJSONFile(rapidjson::Document& doc, const std::filesystem::path& path, boost::system::error_code& ec);

// Parses the text of a JSON file into `doc` (replaced by a fresh document), as
// LoadJSONFile does after reading: a leading UTF-8 byte-order mark is skipped. False when
// it does not parse; the parse error and its offset are kept in `doc`.
bool ParseJSONFileText(rapidjson::Document& doc, std::string_view text);

// Writes the value in the pretty form (as ToString), replacing the file atomically.
bool SaveJSONFile(const rapidjson::Value& doc, const std::filesystem::path& path, boost::system::error_code& ec);

}  // namespace qdrm::json
