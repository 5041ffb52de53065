#pragma once
// The identity providers' documents (OpenID configuration, key set), fetched over https:
// a forged key set would make forged tokens valid. Plain http is allowed only for
// addresses of this machine's loopback, where tests run their providers.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qdrmlib/json/RapidJson.h"

namespace qdrm::http::detail {

// The failure texts of one kind of fetch: a bad status (with "%d"), an empty body, no JSON.
struct FetchTexts {
    const char* badStatus;
    const char* empty;
    const char* notJson;
};

// An https address, or a plain http one of this machine's loopback.
bool IsTrustedDocumentAddress(std::string_view uri);
// The refusal of an address that is not trusted, quoting it (outside text) escaped and cut.
std::string UntrustedDocumentAddress(std::string_view uri);
// Throws jwt_exception for an address that is neither https nor plain loopback.
void CheckDocumentAddress(std::string_view uri);
// One fetch of a document may take this long, and the document be this large.
inline constexpr std::chrono::seconds kFetchTimeLimit{5};
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// GETs the document (the address rule applies to every redirect too) and parses it;
// returns its text. Throws jwt_exception with the texts.
std::string FetchDocument(rapidjson::Document& document, std::string_view uri, const FetchTexts& texts);

}  // namespace qdrm::http::detail
