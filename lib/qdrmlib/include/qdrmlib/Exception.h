#pragma once
// An exception whose message is built from a printf-style format.
#include <exception>
#include <string>

namespace qdrm {

class exception : public std::exception {
public:
    // A format the C library rejects leaves the message empty; nothing is cut.
    explicit exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~exception() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

protected:
    exception() = default;
    std::string m_message;
};

}  // namespace qdrm
