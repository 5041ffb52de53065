/*
 * Formats a printf-style message in a fixed buffer and keeps it only when append_vsprintf reports
 * success.
 */
#include "qdrmlib/Exception.h"

#include <cstdarg>

#include "qdrmplatform/FixedString.h"

namespace qdrm {

exception::exception(const char* format, ...) {
    FixedString<256> text;
    va_list args;
    va_start(args, format);
    const bool ok = text.append_vsprintf(format, args);
    va_end(args);
    if (ok) m_message.assign(text.data(), text.size());
}

}  // namespace qdrm
