#pragma once
// Request paths of the cloud. Serial numbers, ids and organisation ids come from hubs,
// devices, the cloud and the organisation file: each goes into a path as one
// percent-encoded segment, so that no "/", "?", "#" or ".." in it changes what is asked.
#include <string>
#include <string_view>

namespace qdrm::http::cloud {

// Letters, digits and "-", ".", "_", "~" as they are; every other byte as "%" and two
// upper-case hexadecimal digits. A text of dots alone ("..") has its dots encoded.
inline std::string EncodeCloudSegment(std::string_view text) {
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

}  // namespace qdrm::http::cloud
