#pragma once
// A printf-formatted text of any length, for functions that take a format and its
// arguments as `...` and keep or pass on the result.
#include <cstdarg>
#include <string>

namespace qdrm::lib {

// `arguments` is read once, as vsnprintf reads it; a format error gives an empty text.
std::string FormatText(const char* format, va_list arguments);

}  // namespace qdrm::lib
