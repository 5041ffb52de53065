#pragma once
// The scripts and the style sheet of the API browser page, served from the program.
#include <array>
#include <string_view>

namespace qdrm::swagger {

inline constexpr std::array<std::string_view, 3> kSwaggerPageAssets = {
    "/swagger/swagger-ui-bundle.js", "/swagger/swagger-ui.css", "/swagger/pako.min.js"};

}  // namespace qdrm::swagger
