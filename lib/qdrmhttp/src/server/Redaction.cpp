/*
 * Masks secret values in text bound for the log while leaving the rest readable. One forward scan
 * copies ordinary characters and stops at a bearer token or at a known secret name standing as a
 * whole word. The character after the name then selects the form: a quoted JSON member, a query
 * argument with "=", or a header line with ":". Each form finds its own end of value, writes the
 * mask in its place and resumes the scan behind it.
 */
#include "qdrmhttp/server/Redaction.h"

#include <array>

#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::http {

namespace {

// Of one fixed length, so the log does not show how long the secret was.
constexpr std::string_view kMask = "********";
// Must stay in lower case: MatchesAt lowers the text but compares these names as they are.
constexpr std::array<std::string_view, 6> kSecretNames{"password",     "secret",        "client_secret",
                                                       "private-key", "access_token", "authorization"};

char Lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsNameCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool MatchesAt(std::string_view text, std::size_t at, std::string_view name) noexcept {
    if (at + name.size() > text.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (Lower(text[at + i]) != name[i]) return false;
    return true;
}

// The length of the secret name starting at `at`, as a whole word; 0 for none.
std::size_t SecretNameAt(std::string_view text, std::size_t at) noexcept {
    // Inside a longer word nothing matches: at the "s" of "client_secret" the preceding "_" gives
    // 0.
    if (at > 0 && IsNameCharacter(text[at - 1])) return 0;
    std::size_t longest = 0;
    for (const std::string_view name : kSecretNames) {
        if (!MatchesAt(text, at, name)) continue;
        const std::size_t end = at + name.size();
        if (end < text.size() && IsNameCharacter(text[end])) continue;
        longest = std::max(longest, name.size());
    }
    return longest;
}

// Where the JSON value starting at `at` ends: after the closing quote of a string, or
// before the next separator of any other value.
std::size_t EndOfJsonValue(std::string_view text, std::size_t at) noexcept {
    if (at < text.size() && text[at] == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            // An escaped character is stepped over, so the value "a\"b" ends at its last quote and
            // not at the inner one.
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        // A string that never closes, as in text cut short, runs to the end, so its remainder is
        // masked too.
        return text.size();
    }
    if (at < text.size() && (text[at] == '{' || text[at] == '[')) {
        int depth = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            if (text[i] == '"') {
                // Strings are skipped whole so that brackets within them do not change the depth;
                // the 1 taken off is given back by the loop's ++i.
                i = EndOfJsonValue(text, i) - 1;
            } else if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return text.size();
    }
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i])) ++i;
    return i;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (MatchesAt(text, i, "bearer ") && (i == 0 || !IsNameCharacter(text[i - 1]))) {
            std::size_t end = i + 7;
            while (end < text.size() && !IsSpace(text[end]) && text[end] != '"' && text[end] != '&') ++end;
            out.append(text.substr(i, 7)).append(kMask);
            i = end;
            continue;
        }
        const std::size_t nameLength = SecretNameAt(text, i);
        if (nameLength == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t next = i + nameLength;
        out.append(text.substr(i, nameLength));
        // Both quotes must touch the name.
        const bool quoted = i > 0 && text[i - 1] == '"' && next < text.size() && text[next] == '"';
        if (quoted) {
            // A JSON member: the name's closing quote, the colon, then the value.
            std::size_t colon = next + 1;
            while (colon < text.size() && IsSpace(text[colon])) ++colon;
            if (colon < text.size() && text[colon] == ':') {
                std::size_t value = colon + 1;
                while (value < text.size() && IsSpace(text[value])) ++value;
                const bool isString = value < text.size() && text[value] == '"';
                // Copies the closing quote, the colon and any spaces unchanged: "password": "abc"
                // becomes "password": "********".
                out.append(text.substr(next, value - next));
                // A number, object or array is replaced whole by the bare mask, so the logged text
                // may no longer parse as JSON.
                out.append(isString ? "\"" : "").append(kMask).append(isString ? "\"" : "");
                next = EndOfJsonValue(text, value);
            }
        } else if (next < text.size() && text[next] == '=') {
            std::size_t end = next + 1;
            while (end < text.size() && text[end] != '&' && !IsSpace(text[end]) && text[end] != '"') ++end;
            out.append("=").append(kMask);
            next = end;
        } else if (next < text.size() && text[next] == ':') {
            // A header value may hold spaces and commas, so everything up to the line end is
            // masked.
            std::size_t end = next + 1;
            while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
            out.append(": ").append(kMask);
            next = end;
        }
        // Without a separator, next is just behind the name, which stays as it was; either way the
        // scan moves forward.
        i = next;
    }
    return out;
}

std::string QuotedForLog(std::string_view text) {
    // Masked before it is escaped: a header's secret runs to the end of its line.
    return PrintableText(RedactSecrets(lib::LogQuote(text)));
}

}  // namespace qdrm::http
