#pragma once
// Request texts made fit for a log: the values of secrets are replaced by "********".
#include <string>
#include <string_view>

namespace qdrm::http {

// Replaces the value after each of the names password, secret, client_secret,
// private-key, access_token and authorization (any letter case) where it stands as a
// JSON member ("name": value), a query or form argument (name=value) or a header
// (name: value, to the end of its line), and the token after every "Bearer ".
std::string RedactSecrets(std::string_view text);

// A peer's text for one log line: cut as LogQuote cuts it, its secrets masked, and its
// control bytes escaped, so that it can neither forge a line nor drive the terminal of
// whoever reads the log.
std::string QuotedForLog(std::string_view text);

}  // namespace qdrm::http
