/*
 * Builds exception messages from printf-style arguments. Given a cause, it adds that exception's
 * text on a line of its own, so a chain reads from the outermost failure inwards.
 */
#include "firmware_updater/FirmwareException.h"

#include <cstdarg>
#include <cstdio>

namespace qdrm::firmware_updater {

namespace {

// Text beyond 1023 characters is cut off; an empty or failed result falls back to the bare format.
std::string Format(const char* format, va_list args) {
    char text[1024];
    const int written = std::vsnprintf(text, sizeof text, format, args);
    std::string message = written > 0 ? std::string(text) : std::string(format);
    while (message.size() > 1 && message.back() == '\n') message.pop_back();
    return message;
}

}  // namespace

firmware_exception::firmware_exception(const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_message = Format(format, args);
    va_end(args);
}

firmware_exception::firmware_exception(const std::exception& cause, const char* format, ...) {
    va_list args;
    va_start(args, format);
    m_message = Format(format, args);
    va_end(args);
    m_message.append("\ncaused by ").append(cause.what());
}

}  // namespace qdrm::firmware_updater
