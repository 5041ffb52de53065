#pragma once
// The failure of one stage of an outgoing connection attempt.
#include <boost/system/error_code.hpp>

#include "qdrmlib/Exception.h"

namespace qdrm::http {

class HttpHelpersException : public qdrm::exception {
public:
    enum class Type { SslSetup = 1, Resolving = 2, Connecting = 3, Handshake = 4, Writing = 5, Reading = 6, Shutdown = 7 };

    // The message is the stage text, " (", the error's own text and ")".
    HttpHelpersException(Type type, const boost::system::error_code& ec);

    Type GetType() const noexcept { return m_type; }
    const boost::system::error_code& GetCode() const noexcept { return m_code; }
    // "ssl setup", "resolving", ... ; empty for a type outside the list.
    static const char* StageText(Type type) noexcept;

private:
    Type m_type;
    boost::system::error_code m_code;
};

}  // namespace qdrm::http
