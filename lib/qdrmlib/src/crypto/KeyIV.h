#pragma once
// Private to the string cipher (and its tests).
#include <string>
#include <string_view>

namespace qdrm::lib::detail {

// A 32-byte key and 16-byte vector that depend only on the seed text, the same in
// every build: CityHash64 of the seed, then one hash_combine step per byte.
void GetKeyIV(std::string& key, std::string& iv, std::string_view seed);

}  // namespace qdrm::lib::detail
