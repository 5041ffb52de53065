#include "qdrmapi/jsonrpc/DictionaryResult.h"

#include <algorithm>

namespace qdrm::api {

namespace {

unsigned char Fold(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

}  // namespace

std::string DictionaryResult::GetErrorMessage() const {
    const char* text = http::GetJsonRpcApiErrorCodeString(m_code);
    std::string message = text ? text : "";
    if (!m_detail.empty()) message.append(" - ").append(m_detail);
    return message;
}

bool container_less_ignore_case::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Fold(x) < Fold(y); });
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

}  // namespace qdrm::api
