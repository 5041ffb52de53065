#pragma once
// The test for file names that come from outside (devices, clients, other machines).
#include <string_view>

namespace qdrm::lib {

// True for a name made only of A-Z, a-z, 0-9, ".", "_" and "-", not empty, not starting
// with "." and holding no "..": it names an entry of the folder it is joined to, nothing
// hidden and nothing elsewhere.
bool IsPlainFileName(std::string_view name) noexcept;

}  // namespace qdrm::lib
