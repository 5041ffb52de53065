/*
 * Replaces the five characters special to markup with named entities, byte by byte in one pass.
 */
#include "qdrmlib/TextEscapes.h"

namespace qdrm {

std::string EscapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            // Text already escaped is escaped again: "&lt;" becomes "&amp;lt;".
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace qdrm
