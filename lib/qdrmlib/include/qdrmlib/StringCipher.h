#pragma once
// AES-256-CBC (PKCS#7 padding) of a text under a key and initialisation vector
// derived at run time from a seed text the caller supplies. The output is raw
// bytes; callers that store it encode it themselves. Note that anyone holding the
// seed can decrypt: it keeps a text from being readable at a glance, no more.
#include <string>
#include <string_view>

namespace qdrm::lib {

// `out` receives 16 * (floor(L / 16) + 1) bytes for L bytes of `text`. False when
// OpenSSL fails (`out` is then of no use). Texts over 2^31 - 1 bytes throw
// gsl::narrowing_error.
bool EncryptString(std::string& out, std::string_view text, std::string_view seed);

// False for data that is empty, not whole blocks, or fails the padding check (wrong
// seed or damaged data).
bool DecryptString(std::string& out, std::string_view data, std::string_view seed);

}  // namespace qdrm::lib
