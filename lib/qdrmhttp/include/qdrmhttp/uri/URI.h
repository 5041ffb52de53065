#pragma once
// Percent-encoding and decoding of URI text, and the query variables of a request target.
#include <map>
#include <string>
#include <string_view>

namespace qdrm::http {

// Every byte except letters, digits and ! ' ( ) * - . _ ~ as "%XX" (upper-case hex).
// With `query` the first "?" is encoded too and everything after it is kept as it is.
std::string EncodeURI(std::string_view text, bool query);
// As EncodeURI, keeping "/" as well.
std::string EncodePath(std::string_view text, bool query);
// "%" with two hexadecimal digits becomes that byte, whatever its value; a "%" without
// two digits after it stays as it is.
std::string DecodeURI(std::string_view text);

// Cuts `uri` at its first "?" and adds the "&"-separated variables after it to
// `variables`: "key=value" stores the decoded value under the literal key, replacing an
// earlier one; a bare "key" stores an empty value unless the key is present. False, and
// nothing changed, without a "?"; otherwise whether `variables` holds any entry.
bool ExtractVariablesFromURI(std::map<std::string, std::string>& variables, std::string& uri);

}  // namespace qdrm::http
