#pragma once
#include <cstdint>

namespace qdrm::lib::logger {

// Log levels as a bit mask; a line carries exactly one level, a sink or a section
// accepts any combination.
using LogType = std::uint32_t;

namespace level {
inline constexpr LogType None = 0;
inline constexpr LogType Assert = 1;  // the line carries the call stack; a crash report is saved
inline constexpr LogType Trace = 2;   // the line carries the call stack
inline constexpr LogType Debug = 4;
inline constexpr LogType Info = 8;
inline constexpr LogType Warn = 16;
inline constexpr LogType Error = 32;
inline constexpr LogType All = 63;
}  // namespace level

}  // namespace qdrm::lib::logger
