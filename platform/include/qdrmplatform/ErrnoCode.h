#pragma once
// The error code of an errno value, as every layer reports a failed system call.
#include <boost/system/error_code.hpp>

namespace qdrm::platform {

inline boost::system::error_code ErrnoCode(int error) { return {error, boost::system::generic_category()}; }

}  // namespace qdrm::platform
