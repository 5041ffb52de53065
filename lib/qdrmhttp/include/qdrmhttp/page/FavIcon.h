#pragma once
// The service's icon, a PNG image of 128 x 128 pixels, served as the site's favicon.
#include <cstddef>

namespace qdrm::http {

extern const unsigned char QapiFavIcon128[];
extern const std::size_t QapiFavIcon128Size;

}  // namespace qdrm::http
