#pragma once
// The OpenAPI documents of this program's API, merged over the network library's own.
#include <string>
#include <string_view>

namespace qdrm::swagger {

// The document's text; false for a name this program has no document of.
bool GetSwaggerFileAPI(std::string& text, std::string_view name);

}  // namespace qdrm::swagger
