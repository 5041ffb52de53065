#pragma once
// The catalogue's 24 x 24 XPM pictures of the hub models that have one.

namespace qdrm::api::icons {

extern const char* const Kestrin8_24_Colour_xpm[];
extern const char* const VQ8S_24_xpm[];
extern const char* const VQ15S_24_xpm[];
extern const char* const QS15_24_xpm[];
extern const char* const MW4_24_xpm[];

}  // namespace qdrm::api::icons
