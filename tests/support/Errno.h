#pragma once
// The error code that the system's functions report for an errno value.
#include <boost/system/error_code.hpp>

namespace qdrm::test {

inline boost::system::error_code Errno(int value) { return {value, boost::system::generic_category()}; }

}  // namespace qdrm::test
