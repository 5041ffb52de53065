/*
 * Formats printf-style arguments in two passes, the first only measuring on a copy, since a
 * va_list once read cannot be read again.
 */
#include "qdrmlib/FormatText.h"

#include <cstdio>

namespace qdrm::lib {

std::string FormatText(const char* format, va_list arguments) {
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (length <= 0) return text;
    // The extra byte takes the terminator that vsnprintf writes.
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace qdrm::lib
