#pragma once
// The OpenAPI documents of the recorder's API, merged over the network library's own.
#include <string>
#include <string_view>

namespace qdrm::swagger {

// The document's text; false for a name the recorder has no document of.
bool GetSwaggerFileRecorder(std::string& text, std::string_view name);

}  // namespace qdrm::swagger
