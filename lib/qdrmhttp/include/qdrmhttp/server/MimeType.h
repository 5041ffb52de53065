#pragma once
// The content type of a path, by its extension.
#include <string_view>

namespace qdrm::http {

// "text/html" for a path without a known extension.
std::string_view mime_type(std::string_view path);

}  // namespace qdrm::http
