#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdrm::test {

inline std::string ToHex(const void* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}
inline std::string ToHex(std::string_view bytes) { return ToHex(bytes.data(), bytes.size()); }

inline std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

}  // namespace qdrm::test
