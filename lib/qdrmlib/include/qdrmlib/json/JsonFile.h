#pragma once
// JSON texts parsed, and files read and written whole.
#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json {

// The one parse of the system, for files and network texts alike: comments and trailing
// commas allowed, numbers exact (one that no double holds is kParseErrorNumberTooBig),
// arrays and objects nested at most kMaxDepth deep. `doc` is replaced by a fresh
// document, so references into the old one are invalid. The result converts to true when
// the text parsed; otherwise it holds the error code (a text nested too deeply gives
// kParseErrorTooDeep) and its byte offset, and `doc` is null.
rapidjson::ParseResult ParseJSONText(rapidjson::Document& doc, std::string_view text);

// The first of the texts that a stream holds one after the other, parsed as ParseJSONText
// does. On success `length` covers the text with the white space and the finished
// comments after it; whatever follows is left alone. On kParseErrorDocumentEmpty it
// covers the white space and finished comments in front. `reachedEnd` tells whether the
// parse looked at the end of `text`: a failure there may go away once more text arrives,
// a failure before it never does (a NUL byte is a character there, not the end).
rapidjson::ParseResult ParseFirstJSONText(rapidjson::Document& doc, std::string_view text, std::size_t& length,
                                          bool& reachedEnd);

// The text of a JSON file: as ParseJSONText after a leading UTF-8 byte-order mark is
// skipped (the offset of an error counts it).
rapidjson::ParseResult ParseJSONFileText(rapidjson::Document& doc, std::string_view text);

// Reads the file and parses it as ParseJSONFileText does. A file that cannot be read
// gives false with `ec` set and `doc` untouched. Text that does not parse (an empty file
// included) gives false with `ec` clear and the parse error in `parsed` when given.
bool LoadJSONFile(rapidjson::Document& doc, const std::filesystem::path& path, boost::system::error_code& ec,
                  rapidjson::ParseResult* parsed = nullptr);

// Writes the value in the pretty form (as ToString), replacing the file atomically.
bool SaveJSONFile(const rapidjson::Value& doc, const std::filesystem::path& path, boost::system::error_code& ec);

}  // namespace qdrm::json
