#pragma once
// An error that becomes an HTTP error reply with its own status: the request router
// answers {"error": {"code": status, "message": text}}.
#include <stdexcept>
#include <string>

namespace qdrm::http {

class http_exception : public std::runtime_error {
public:
    http_exception(unsigned status, const char* format, ...) __attribute__((format(printf, 3, 4)));

    unsigned Status() const noexcept { return m_status; }

private:
    unsigned m_status;
};

}  // namespace qdrm::http
