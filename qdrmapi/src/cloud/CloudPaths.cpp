#include "qdrmapi/cloud/CloudPaths.h"

namespace qdrm::api {

std::string EncodeCloudSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // "." and ".." would name this folder or the one above, so their dots are encoded too.
    const bool dotsOnly = text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved && !dotsOnly) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace qdrm::api
