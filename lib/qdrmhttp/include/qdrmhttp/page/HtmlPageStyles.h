#pragma once
// The style sheet of the service's built-in HTML pages.
#include <string_view>

namespace qdrm::http {

std::string_view GetHtmlPageStyles();

}  // namespace qdrm::http
