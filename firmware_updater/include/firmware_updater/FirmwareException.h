#pragma once
// The exception of the firmware updater: a printf-style message, optionally chained to
// the exception that caused it.
#include <exception>
#include <string>

namespace qdrm::firmware_updater {

class firmware_exception : public std::exception {
public:
    // At most 1023 characters; trailing line feeds are dropped; an empty result keeps the format.
    explicit firmware_exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The formatted text, then "\ncaused by " and the cause's text.
    firmware_exception(const std::exception& cause, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace qdrm::firmware_updater
