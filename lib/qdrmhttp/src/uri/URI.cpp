/*
 * Percent-encodes and decodes URI text and splits a query string into variables. Encoding works
 * byte by byte, so a UTF-8 character of several bytes becomes several escapes. EncodeURI and
 * EncodePath share one routine and differ in whether a slash is kept.
 */
#include "qdrmhttp/uri/URI.h"

#include <vector>

#include "qdrmlib/StringHelpers.h"

namespace qdrm::http {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char byte) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) return true;
    switch (byte) {
        case '!': case '\'': case '(': case ')': case '*': case '-': case '.': case '_': case '~': return true;
        default: return false;
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Encode(std::string_view text, bool query, bool keepSlash) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (IsUnreserved(byte) || (keepSlash && byte == '/')) {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        out.push_back('%');
        // The high four bits come first: a space, 0x20, becomes "%20".
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0x0F]);
        if (query && byte == '?') {
            out.append(text.substr(i + 1));
            break;
        }
    }
    return out;
}

}  // namespace

std::string EncodeURI(std::string_view text, bool query) { return Encode(text, query, false); }

std::string EncodePath(std::string_view text, bool query) { return Encode(text, query, true); }

std::string DecodeURI(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign. An incomplete or invalid one,
        // such as "%4" at the end or "%zz", is copied as it stands, so decoding never fails; "%41"
        // gives 4 * 16 + 1 = 65, "A".
        const bool escape = text[i] == '%' && i + 2 < text.size();
        const int high = escape ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) {
            out.push_back(text[i]);
            continue;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool ExtractVariablesFromURI(std::map<std::string, std::string>& variables, std::string& uri) {
    const std::size_t question = uri.find('?');
    if (question == std::string::npos) return false;
    // The query is copied before uri is cut, because the tokens are views into that copy.
    const std::string query = uri.substr(question + 1);
    uri.resize(question);

    std::vector<std::string_view> tokens;
    tokenise(tokens, query, "&");
    for (const std::string_view token : tokens) {
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) {
            // A name without "=" gets an empty value but does not replace an earlier one, whereas
            // a name with "=" does: "a=1&a" leaves "1", and "a=1&a=2" leaves "2".
            variables.try_emplace(std::string(token));
            continue;
        }
        variables.insert_or_assign(std::string(token.substr(0, equals)), DecodeURI(token.substr(equals + 1)));
    }
    return !variables.empty();
}

}  // namespace qdrm::http
