#pragma once
// The one way into RapidJSON: every include of it goes through this header, so that
// every translation unit sees the same configuration. A failed precondition inside the
// library throws std::runtime_error whose message is the failed condition's text.
#if defined(RAPIDJSON_ASSERT)
#error "RapidJSON was configured elsewhere; include qdrmlib/json/RapidJson.h before any RapidJSON header"
#endif

#include <stdexcept>

namespace qdrm::json::detail {
[[noreturn]] void ThrowFailedCondition(const char* condition);
}  // namespace qdrm::json::detail

#define RAPIDJSON_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::qdrm::json::detail::ThrowFailedCondition(#condition))
#define RAPIDJSON_HAS_STDSTRING 1

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace qdrm::json {

// Every parse in the system allows comments and a trailing comma before ']' or '}', and
// keeps its own stack instead of recursing (a deeply nested text cannot exhaust the
// thread's). qdrm::json::ParseJSONText adds the limits and exact numbers.
inline constexpr unsigned kParseFlags =
    rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag | rapidjson::kParseIterativeFlag;

// Arrays and objects nest at most this deep in a text that is parsed and in a value that
// is copied or written: copying and writing recurse once per level.
inline constexpr unsigned kMaxDepth = 512;
// The parse error of a text nested deeper, a code of its own after the library's, and
// the message of the std::runtime_error that copying or writing a deeper value throws.
inline constexpr rapidjson::ParseErrorCode kParseErrorTooDeep =
    static_cast<rapidjson::ParseErrorCode>(rapidjson::kParseErrorUnspecificSyntaxError + 1);
inline constexpr const char* kTooDeepText = "The document is nested too deeply";

}  // namespace qdrm::json
