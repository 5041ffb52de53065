/*
 * Joins an error code's text and the detail with " - "; a code without text counts as empty.
 */
#include "qdrmapi/jsonrpc/DictionaryResult.h"

#include <algorithm>

namespace qdrm::api {

std::string DictionaryResult::GetErrorMessage() const {
    const char* text = http::GetJsonRpcApiErrorCodeString(m_code);
    std::string message = text ? text : "";
    if (!m_detail.empty()) message.append(" - ").append(m_detail);
    return message;
}

}  // namespace qdrm::api
