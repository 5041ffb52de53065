#pragma once
// Capture and readable rendering of the current call stack.
#include <cstddef>
#include <string>

#include <boost/container/small_vector.hpp>

namespace qdrm::lib {

using CallStack = boost::container::small_vector<void*, 64>;

// The return addresses of the calling thread, innermost first, without the
// innermost `skip` frames (this function itself is never included).
CallStack CaptureCallStack(std::size_t skip);

// One line per frame: index, module, symbol (demangled) and offset.
void RenderCallStack(const CallStack& stack, std::string& out);

}  // namespace qdrm::lib
