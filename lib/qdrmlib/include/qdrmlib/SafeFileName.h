#pragma once
// The rule for file names built from text a device or client supplied (hub serial
// numbers, organisation ids, firmware names): such text never chooses a folder.
#include <string_view>

namespace qdrm::lib {

// True for a non-empty name of only A-Z, a-z, 0-9, '.', '_' and '-' that does not
// begin with a dot and holds no "..": it names an entry of the folder it is joined to,
// nothing hidden and nothing elsewhere.
bool IsSafeFileName(std::string_view name) noexcept;

}  // namespace qdrm::lib
