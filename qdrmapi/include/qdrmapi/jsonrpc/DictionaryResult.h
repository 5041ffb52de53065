#pragma once
// The outcome of reading or writing one hub key: a JSON-RPC error code (Ok for success)
// and a detail text the client sees after the code's own text.
#include <string>
#include <string_view>

#include "qdrmhttp/jsonrpc/JsonRpcApiErrorCodes.h"
#include "qdrmlib/IgnoringCase.h"

namespace qdrm::api {

struct DictionaryResult {
    http::JsonRpcApiErrorCodes m_code = http::JsonRpcApiErrorCodes::Ok;
    std::string m_detail;

    DictionaryResult() = default;
    DictionaryResult(http::JsonRpcApiErrorCodes code, std::string_view detail = {}) : m_code(code), m_detail(detail) {}

    bool IsOk() const noexcept { return m_code == http::JsonRpcApiErrorCodes::Ok; }
    // The code's text, then " - " and the detail when there is one.
    std::string GetErrorMessage() const;
};

}  // namespace qdrm::api
