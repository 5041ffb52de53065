/*
 * Detects a tracing process from the kernel's status text; an unreadable file or absent field
 * counts as none.
 */
#include <cstdlib>
#include <string>

#include "qdrmlib/CallStack.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm {

bool IsDebuggerPresent() {
    std::string status;
    boost::system::error_code ec;
    if (!lib::ReadFile(status, "/proc/self/status", ec)) return false;
    // The leading newline ties the match to a line start.
    const std::string_view key = "\nTracerPid:";
    const std::size_t at = status.find(key);
    if (at == std::string::npos) return false;
    return std::strtol(status.c_str() + at + key.size(), nullptr, 10) != 0;
}

}  // namespace qdrm
