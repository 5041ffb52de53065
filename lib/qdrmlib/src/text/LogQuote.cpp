#include "qdrmlib/LogQuote.h"

#include <cstdio>

namespace qdrm::lib {

std::string LogQuote(std::string_view text) {
    if (text.size() <= kMaxLogQuote) return std::string(text);
    std::size_t cut = kMaxLogQuote;
    // Back to the start of the character the cut falls in: at most three continuation bytes.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    char tail[48];
    std::snprintf(tail, sizeof tail, "... [%zu bytes in all]", text.size());
    std::string quoted(text.substr(0, cut));
    quoted += tail;
    return quoted;
}

}  // namespace qdrm::lib
