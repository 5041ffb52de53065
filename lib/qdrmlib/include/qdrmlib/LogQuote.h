#pragma once
// What a peer sent (a client, a hub, a phone, the cloud) as a log line may quote it: a
// peer that sends megabytes must not fill the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace qdrm::lib {

// The most bytes of a peer's text one log line quotes.
inline constexpr std::size_t kMaxLogQuote = 256;

// `text` whole when it is short; otherwise its first kMaxLogQuote bytes (never ending
// inside a UTF-8 character) and how long it was, as "... [N bytes in all]".
std::string LogQuote(std::string_view text);

}  // namespace qdrm::lib
