/*
 * Formats a printf-style message into the text of an exception that carries an HTTP status.
 */
#include "qdrmhttp/server/HttpException.h"

#include <cstdarg>
#include <cstdio>

namespace qdrm::http {

namespace {

std::string Format(const char* format, va_list args) {
    va_list copy;
    // Measuring uses up the list it reads, so args is kept for the second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

http_exception::http_exception(unsigned status, const char* format, ...) : std::runtime_error(""), m_status(status) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    // The variadic arguments are readable only in the body, after the base was built empty, so its
    // text is assigned here.
    static_cast<std::runtime_error&>(*this) = std::runtime_error(text);
}

}  // namespace qdrm::http
