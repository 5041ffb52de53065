#pragma once
// The fixed 64-bit text hash of the system (CityHash64, release 1.0 with the
// constants k0..k3). Its results are stored and compared across runs, so it never
// depends on the process, the platform or the standard library.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qdrm::lib {

std::uint64_t CityHash64(const void* data, std::size_t length) noexcept;

inline std::uint64_t CityHash64(std::string_view text) noexcept { return CityHash64(text.data(), text.size()); }

}  // namespace qdrm::lib
