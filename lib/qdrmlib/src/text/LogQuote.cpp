/*
 * Shortens a long text for the log to a prefix and its full size; the tail comes on top of
 * kMaxLogQuote.
 */
#include "qdrmlib/LogQuote.h"

#include <cstdio>

#include "qdrmlib/Utf8Text.h"

namespace qdrm::lib {

std::string LogQuote(std::string_view text) {
    if (text.size() <= kMaxLogQuote) return std::string(text);
    char tail[48];
    std::snprintf(tail, sizeof tail, "... [%zu bytes in all]", text.size());
    std::string quoted(Utf8Prefix(text, kMaxLogQuote));
    quoted += tail;
    return quoted;
}

}  // namespace qdrm::lib
