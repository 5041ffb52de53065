#include "qdrmlib/LogQuote.h"

#include <cstdio>

#include "qdrmlib/Utf8Text.h"

namespace qdrm::lib {

std::string LogQuote(std::string_view text) {
    // What a peer sent reaches the log with its control bytes escaped: it can neither
    // forge a line nor drive the terminal of whoever reads the log.
    if (text.size() <= kMaxLogQuote) return PrintableText(text);
    std::size_t cut = kMaxLogQuote;
    // Back to the start of the character the cut falls in: at most three continuation bytes.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    char tail[48];
    std::snprintf(tail, sizeof tail, "... [%zu bytes in all]", text.size());
    return PrintableText(text.substr(0, cut)) + tail;
}

}  // namespace qdrm::lib
