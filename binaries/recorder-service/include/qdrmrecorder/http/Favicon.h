#pragma once
// The icon browsers ask the recorder for ("/favicon.ico").
#include <string_view>

namespace qdrm {

// PNG bytes.
std::string_view QuendariumFavIcon128();

}  // namespace qdrm
