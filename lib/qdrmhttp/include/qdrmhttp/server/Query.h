#pragma once
// A request target taken apart: its path, taken segment by segment, and its named
// arguments (names lower-cased and found without regard to case, values kept raw).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qdrmhttp/server/Message.h"
#include "qdrmlib/IgnoringCase.h"

namespace qdrm::http {

class Query {
public:
    using Arguments = std::map<std::string, std::string, LessIgnoringCase>;

    Query() = default;
    // The query of the request's target; keeps the request.
    explicit Query(std::shared_ptr<Request> request);

    // True when the target has a path or arguments. False for a "%" without two
    // hexadecimal digits after it, which leaves the path and the arguments as they were.
    bool Parse(std::string_view target);
    // The next segment of the path, empty when none is left: /api/v1/auth gives
    // "api", "v1", "auth", then "".
    std::string ConsumePath();
    // The path with `arguments` first (in their order) and then the stored arguments
    // whose names are not among them; nothing is encoded.
    std::string ReformQueryWithNewArguments(const std::map<std::string, std::string>& arguments) const;

    enum class Number { Absent, Read, NotANumber };
    // The one reader of numbers from a query (callers answer 400 for NotANumber). Found:
    // the value percent-decoded, then its leading decimal digits ("12ab" reads 12), with
    // a leading "-" for a negative number. No leading digit, or a number outside min..max,
    // is NotANumber. `out` is 0 unless Read.
    static Number ReadNumber(std::int64_t& out, const Arguments& arguments, std::string_view name,
                             std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
    // Empty (also "?a" without "=") or "true": true; "false": false; both found. Anything
    // else, or absent: false, not found.
    static bool GetArgumentHelper(bool& out, const Arguments& arguments, std::string_view name);
    // The percent-decoded value, empty for "?a=" and "?a"; empty and false when absent.
    static bool GetArgumentHelper(std::string& out, const Arguments& arguments, std::string_view name);

    std::string m_decoded;
    std::string m_fullPath;
    std::string m_path;
    Arguments m_arguments;
    std::int32_t m_reserved = 0;
    std::shared_ptr<Request> m_request;
};

}  // namespace qdrm::http
